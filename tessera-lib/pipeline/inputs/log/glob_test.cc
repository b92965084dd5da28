#include "pipeline/inputs/log/glob.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pipeline/inputs/log/log_test_util.h"
#include "testsupport/matchers.h"

namespace loginput {
namespace {

using testing::TempDir;
using testing::WriteFile;

class GlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"a", "a-b", "a/x", "a/y", "b", "c[1]"}) std::filesystem::create_directories(dir_ / d);
    for (const char* f : {"a/1.log", "a/2.log", "a/.hidden.log", "a/note.txt", "a-b/1.log", "a/x/deep.log",
                          "a/y/deep.log", "b/B.log", "b/b.log", "c[1]/z.log", "top.log"}) {
      WriteFile(dir_ / f, "x\n");
    }
  }

  std::vector<std::string> Expand(const std::string& pattern) {
    std::vector<std::string> out;
    EXPECT_THAT(Glob(pattern, &out), testsupport::IsOk()) << pattern;
    for (std::string& p : out) p = p.substr(dir_.path().size() + 1);
    return out;
  }

  TempDir dir_{"glob"};
};

// What each pattern finds, in byte order across directories.
TEST_F(GlobTest, ExpandsPatterns) {
  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      // "*" takes names that start with a dot as well.
      {"a/*.log", {"a/.hidden.log", "a/1.log", "a/2.log"}},
      // Across directories: "a-b/" sorts before "a/" by its bytes.
      {"*/1.log", {"a-b/1.log", "a/1.log"}},
      {"*/*/deep.log", {"a/x/deep.log", "a/y/deep.log"}},
      {"a/?.log", {"a/1.log", "a/2.log"}},
      {"a/[2-9].log", {"a/2.log"}},
      {"a/[^1].log", {"a/2.log"}},
      // Case-sensitive.
      {"b/b*", {"b/b.log"}},
      {"b/*", {"b/B.log", "b/b.log"}},
      // No wildcard: the path itself when it exists.
      {"top.log", {"top.log"}},
      {"missing.log", {}},
      {"missing/*.log", {}},
      // A wildcard under a file lists nothing.
      {"top.log/*", {}},
      // An escaped class bracket names the directory literally.
      {"c\\[1\\]/*.log", {"c[1]/z.log"}},
      {"*/*.txt", {"a/note.txt"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Expand(dir_ / c.pattern), c.want) << c.pattern;
  }
}

TEST_F(GlobTest, MalformedPatternIsAnError) {
  for (const std::string p : {"a/[", "a/[]", "a/x\\"}) {
    std::vector<std::string> out{"kept"};
    kit::Error err = Glob(dir_ / p, &out);
    EXPECT_TRUE(kit::Is(err, ErrBadPattern)) << p;
    EXPECT_EQ(err.Message(), "syntax error in pattern");
    EXPECT_EQ(out, std::vector<std::string>{"kept"});
  }
}

}  // namespace
}  // namespace loginput
