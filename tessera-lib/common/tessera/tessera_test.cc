/*
 * Checks digests against fixed values and against the openssl command-line tool, then the identity
 * set-up, the UUID format and the root context. OpensslMd5 supplies the independent digest by way
 * of a temporary file, so MatchesOpensslTool needs that tool on the PATH. The root context is
 * shared by the whole process, so its test cancels only a child.
 */
#include "common/tessera/tessera.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

namespace tessera {
namespace {

// The lower-case hex MD5 of a file's bytes as the openssl tool prints it.
std::string OpensslMd5(const std::string& content) {
  auto dir = std::filesystem::temp_directory_path();
  auto path = dir / ("md5-input-" + std::to_string(::getpid()) + "-" + std::to_string(content.size()));
  {
    // The inner scope closes the stream, which flushes the bytes to disk before the tool reads
    // them.
    std::ofstream out(path, std::ios::binary);
    out << content;
  }
  std::string cmd = "openssl dgst -md5 -r '" + path.string() + "' 2>/dev/null";
  std::string output;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) output += buf;
    ::pclose(p);
  }
  std::filesystem::remove(path);
  // With -r the digest comes first, followed by a space and the file name. If the tool cannot run,
  // the output is empty and the caller's length assertion fails.
  return output.substr(0, output.find(' '));
}

TEST(Md5Encode, KnownDigest) {
  auto d = Md5Encode("abc");
  ASSERT_TRUE(d) << d.error().Message();
  // The full digest is 90015098 3cd24fb0d6963f7d 28e17f72; the middle part is what is kept.
  EXPECT_EQ(*d, "3cd24fb0d6963f7d");
}

TEST(Md5Encode, MatchesOpensslTool) {
  // The digest covers raw bytes, so NULs and invalid UTF-8 must pass through unchanged. The
  // explicit length 14 keeps the string from ending at its first NUL.
  const std::string inputs[] = {
      "abc",
      "6f1a2c1e-8a1b-4c2d-9e3f-0123456789ab",
      std::string("bytes\0with\0nul", 14),
      "\xff\xfe invalid utf-8",
      std::string(10000, 'x'),
  };
  for (const auto& in : inputs) {
    std::string full = OpensslMd5(in);
    ASSERT_EQ(full.size(), 32u) << "openssl dgst gave no digest";
    auto d = Md5Encode(in);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, full.substr(8, 16));
    auto hex = Md5Hex(in);
    ASSERT_TRUE(hex);
    EXPECT_EQ(*hex, full);
  }
}

TEST(Md5Hex, KnownDigests) {
  EXPECT_EQ(*Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(*Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5Encode, EmptyTextFails) {
  auto d = Md5Encode("");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "string is empty");
}

TEST(InitUUID, SetsIdAndDigest) {
  Identity agent;
  // A kit::Error tests true when it holds an error, so false means success here.
  ASSERT_FALSE(InitUUID("abc", agent));
  EXPECT_EQ(agent.UUID, "abc");
  EXPECT_EQ(agent.UUIDDigest, "3cd24fb0d6963f7d");

  // A failed digest keeps the id it was given and the earlier digest.
  auto err = InitUUID("", agent);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "string is empty");
  EXPECT_EQ(agent.UUID, "");
  EXPECT_EQ(agent.UUIDDigest, "3cd24fb0d6963f7d");
}

TEST(NewUUID, CanonicalRandomVersion4) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = NewUUID();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->size(), 36u);
    EXPECT_TRUE(std::regex_match(*u, form)) << *u;
    seen.insert(*u);
  }
  // The set drops duplicates, so 100 entries mean that no id was repeated.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RootContext, OneLiveContextForTheRun) {
  const kit::Context& a = RootContext();
  EXPECT_EQ(&a, &RootContext());
  EXPECT_FALSE(a.Err());
  EXPECT_FALSE(a.Deadline().has_value());
  // Children of the root end with their own cancel, not the root.
  auto [child, cancel] = kit::WithCancel(a);
  cancel();
  EXPECT_TRUE(kit::Is(child.Err(), kit::ErrCanceled));
  EXPECT_FALSE(RootContext().Err());
}

}  // namespace
}  // namespace tessera
