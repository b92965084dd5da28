/*
 * Compares HashHex with a fixed digest of the empty string and with the sha256sum command run
 * through a shell.
 */
#include "lib/cloudapi/cloudapi.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace cloudapi {
namespace {

// The digest of the command-line tool over the same bytes.
std::string Sha256sum(const std::string& input) {
  // The input sits inside single quotes, so it must not contain one; '%s' adds no newline to the
  // hashed bytes.
  std::string cmd = "printf '%s' '" + input + "' | sha256sum";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[128] = {};
  size_t n = fread(buf, 1, sizeof(buf) - 1, p);
  pclose(p);
  return std::string(buf, n).substr(0, 64);
}

TEST(HashHexTest, MatchesSha256sum) {
  EXPECT_EQ(HashHex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  for (std::string in : {"", "abc", "a longer payload with spaces"}) EXPECT_EQ(HashHex(in), Sha256sum(in)) << in;
}

}  // namespace
}  // namespace cloudapi
