#include "pipeline/inputs/log/glob.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pipeline/inputs/log/log_test_util.h"
#include "testsupport/fault_env.h"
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
    EXPECT_THAT(Glob(pattern, &out, osenv::Default()), testsupport::IsOk()) << pattern;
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

// Each match comes with its open directory: examined through it, the entry
// is the file its path names; the directory's type hint is passed on, and
// a visit that answers false ends the walk.
TEST_F(GlobTest, EachMatchThroughItsDirectory) {
  std::vector<std::string> seen;
  ASSERT_THAT(GlobEach(
                  dir_ / "*/*",
                  [&](const GlobEntry& e) {
                    kit::Result<osenv::FileInfo> at = e.Lstat();
                    struct stat by_path;
                    EXPECT_TRUE(at.ok()) << e.Path;
                    EXPECT_EQ(::lstat(e.Path.c_str(), &by_path), 0) << e.Path;
                    if (at.ok()) {
                      EXPECT_EQ(at->ino, by_path.st_ino) << e.Path;
                      EXPECT_EQ(at->IsDir(), S_ISDIR(by_path.st_mode)) << e.Path;
                      if (e.Type) {
                        EXPECT_EQ(*e.Type, at->type) << e.Path;
                      }
                    }
                    EXPECT_EQ(e.Path.substr(e.Path.size() - e.Name.size()), e.Name);
                    seen.push_back(e.Path.substr(dir_.path().size() + 1));
                    return seen.size() < 3;
                  },
                  osenv::Default()),
              testsupport::IsOk());
  EXPECT_EQ(seen, (std::vector<std::string>{"a-b/1.log", "a/.hidden.log", "a/1.log"}));

  // Without a wildcard: the path as the walk found it.
  seen.clear();
  ASSERT_THAT(GlobEach(
                  dir_ / "top.log",
                  [&](const GlobEntry& e) {
                    EXPECT_EQ(e.Name, "top.log");
                    EXPECT_EQ(e.Type, osenv::FileType::kRegular);
                    kit::Result<osenv::FileInfo> at = e.Lstat();
                    EXPECT_TRUE(at.ok() && at->size == 2);
                    seen.push_back(e.Path);
                    return true;
                  },
                  osenv::Default()),
              testsupport::IsOk());
  EXPECT_EQ(seen, std::vector<std::string>{dir_ / "top.log"});
}

// The walk sees the files through the Env it is given: a directory whose
// listing fails gives no names and the others are still walked; an entry
// gone before it is examined fails as Lstat of its path does.
TEST(GlobEnvTest, WalksThroughTheEnv) {
  testsupport::FaultEnv env;
  for (const char* d : {"/glob-env-logs", "/glob-env-logs/a", "/glob-env-logs/b", "/glob-env-logs/c"})
    ASSERT_THAT(env.CreateDir(d, 0755), testsupport::IsOk());
  for (const char* f : {"/glob-env-logs/a/1.log", "/glob-env-logs/b/1.log", "/glob-env-logs/b/2.log",
                        "/glob-env-logs/c/1.log", "/glob-env-logs/top.log"}) {
    env.PutDurable(f, "x\n");
  }
  env.Inject(testsupport::FaultEnv::Op::kList, EACCES, "/glob-env-logs/b", 0, -1);
  std::vector<std::string> out;
  ASSERT_THAT(Glob("/glob-env-logs/*/*.log", &out, env), testsupport::IsOk());
  EXPECT_EQ(out, (std::vector<std::string>{"/glob-env-logs/a/1.log", "/glob-env-logs/c/1.log"}));
  out.clear();
  ASSERT_THAT(Glob("/glob-env-logs/top.log", &out, env), testsupport::IsOk());
  EXPECT_EQ(out, std::vector<std::string>{"/glob-env-logs/top.log"});
  // Not on the host's own file system.
  out.clear();
  ASSERT_THAT(Glob("/glob-env-logs/*/*.log", &out, osenv::Default()), testsupport::IsOk());
  EXPECT_TRUE(out.empty());

  env.ClearFaults();
  std::vector<std::string> errors;
  ASSERT_THAT(GlobEach(
                  "/glob-env-logs/b/*.log",
                  [&](const GlobEntry& e) {
                    if (e.Name == "1.log") {
                      EXPECT_THAT(env.RemoveFile("/glob-env-logs/b/2.log"), testsupport::IsOk());
                    }
                    kit::Result<osenv::FileInfo> at = e.Lstat();
                    errors.push_back(at.ok() ? "" : at.error().Message());
                    return true;
                  },
                  env),
              testsupport::IsOk());
  EXPECT_EQ(errors, (std::vector<std::string>{"", env.Lstat("/glob-env-logs/b/2.log").error().Message()}));
  EXPECT_EQ(errors.back(), "lstat /glob-env-logs/b/2.log: No such file or directory");
}

TEST_F(GlobTest, MalformedPatternIsAnError) {
  for (const std::string p : {"a/[", "a/[]", "a/x\\"}) {
    std::vector<std::string> out{"kept"};
    kit::Error err = Glob(dir_ / p, &out, osenv::Default());
    EXPECT_TRUE(kit::Is(err, ErrBadPattern)) << p;
    EXPECT_EQ(err.Message(), "syntax error in pattern");
    EXPECT_EQ(out, std::vector<std::string>{"kept"});
  }
}

}  // namespace
}  // namespace loginput
