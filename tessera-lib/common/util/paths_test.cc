/*
 * Runs the path functions over patterns in Windows and POSIX flavour. Most cases name their
 * flavour explicitly, so the Windows rules are tested on a POSIX host too. Table cases go through
 * ExpectPaths, which wants either an exact error text or an exact, ordered list of paths. Only the
 * symlink test creates files, in a temporary directory of its own.
 */
#include "common/util/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "basis/symlink/fs.h"
#include "common/config.h"

namespace util {
namespace {

using filepath::Flavor;
using Strings = std::vector<std::string>;

// Checks the paths a case gave: its error text when it wants one, else its
// list of paths.
template <class Case>
void ExpectPaths(const Case& c, const kit::Result<Strings>& got) {
  // An empty want_err means that the call must succeed. A failed ASSERT leaves only this helper,
  // so the remaining cases of a table still run.
  if (!c.want_err.empty()) {
    ASSERT_FALSE(got) << c.pattern;
    EXPECT_EQ(got.error().Message(), c.want_err);
  } else {
    ASSERT_TRUE(got) << c.pattern << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.pattern;
  }
}

struct GlobCase {
  Flavor flavor;
  std::string pattern;
  uint8_t depth;
  Strings want;
  std::string want_err;
};

// Depth n gives n + 1 patterns, the first with no directory level in place of "**". Expanded
// Windows patterns come back with backslashes even when written with "/", because expansion cleans
// and joins them, while depth 0 skips both that and the check for a second "**".
TEST(GlobPatternsTest, ExpandsOneDoubleStar) {
  const GlobCase cases[] = {
      {Flavor::kWindows, R"(C:\app\**\*.log)", 2, {R"(C:\app\*.log)", R"(C:\app\*\*.log)", R"(C:\app\*\*\*.log)"}, ""},
      {Flavor::kWindows, "C:/app/**/x/*.log", 1, {R"(C:\app\x\*.log)", R"(C:\app\*\x\*.log)"}, ""},
      {Flavor::kWindows, R"(C:\app\**)", 1, {R"(C:\app)", R"(C:\app\*)"}, ""},
      {Flavor::kWindows, R"(C:\app\**\*.log)", 0, {R"(C:\app\**\*.log)"}, ""},
      {Flavor::kWindows, R"(C:\a\**\b\**\*.log)", 0, {R"(C:\a\**\b\**\*.log)"}, ""},
      {Flavor::kWindows, R"(C:\a\**\b\**\*.log)", 3, {}, R"(multiple ** in "C:\\a\\**\\b\\**\\*.log")"},
      // Without "**" the pattern comes back exactly as given, not cleaned.
      {Flavor::kWindows, "C:/a//b.log", 4, {"C:/a//b.log"}, ""},
      {Flavor::kPosix, "/app/**/*.log", 2, {"/app/*.log", "/app/*/*.log", "/app/*/*/*.log"}, ""},
      {Flavor::kPosix, "/app/**/a/**/*.log", 2, {}, R"(multiple ** in "/app/**/a/**/*.log")"},
      {Flavor::kPosix, "/a/./b//**/c.log", 1, {"/a/b/c.log", "/a/b/*/c.log"}, ""},
      {Flavor::kPosix, "**/x.log", 1, {"x.log", "*/x.log"}, ""},
      // Nothing expands to an empty pattern.
      {Flavor::kPosix, "**", 2, {"*", "*/*"}, ""},
      {Flavor::kPosix, "/var/log/a.log", 8, {"/var/log/a.log"}, ""},
  };
  for (const GlobCase& c : cases) ExpectPaths(c, GlobPatterns(c.pattern, c.depth, c.flavor));
}

TEST(GlobPatternsTest, DeepestDepthEnds) {
  kit::Result<Strings> got = GlobPatterns("/a/**/x", 255, Flavor::kPosix);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 256u);
  EXPECT_EQ(got->front(), "/a/x");
  // The deepest pattern has 255 stars joined by 254 slashes, 509 characters, plus "/a/" and "/x",
  // which makes 514. The sum here is the same: 3 + 510 + 1.
  EXPECT_EQ(got->back().size(), std::string("/a/").size() + 255 * 2 + 1);
}

// The directory and suffix do not appear in the chains; they only decide whether the empty chain
// is listed. It is left out just when both are empty, so depth 2 then gives two chains instead of
// three.
TEST(WildcardsTest, Levels) {
  EXPECT_EQ(Wildcards(2, R"(C:\app\)", "*.log", Flavor::kWindows), (Strings{"", "*", R"(*\*)"}));
  EXPECT_EQ(Wildcards(2, "", "", Flavor::kWindows), (Strings{"*", R"(*\*)"}));
  EXPECT_EQ(Wildcards(1, "", "x", Flavor::kPosix), (Strings{"", "*"}));
  Strings eight = Wildcards(8, "/a/", "", Flavor::kPosix);
  ASSERT_EQ(eight.size(), 9u);
  EXPECT_EQ(eight.back(), "*/*/*/*/*/*/*/*");
}

struct ResolveCase {
  std::string pattern;
  int input_type;
  bool container;
  Strings want;
  std::string want_err;
};

// Depth 1 turns each "**" into exactly two patterns, which keeps the expected lists short. The
// fixed working directory makes relative results independent of where the test process runs.
void RunResolveCases(Flavor flavor, const std::vector<ResolveCase>& cases) {
  for (const ResolveCase& c : cases) {
    ResolveOptions opts;
    opts.flavor = flavor;
    opts.glob_depth = 1;
    opts.container_mode = c.container;
    opts.cwd = flavor == Flavor::kWindows ? R"(D:\work)" : "/work";
    ExpectPaths(c, ResolvePaths({c.pattern}, c.input_type, opts));
  }
}

TEST(ResolvePathsTest, Windows) {
  // The path follows this prefix in quoted form, so each backslash in it appears doubled. The last
  // case has a valid drive path and therefore gets past this check to fail on its second "**"
  // instead.
  const std::string drive_err = "resolve paths fail: Windows collection requires an absolute local drive path: ";
  RunResolveCases(
      Flavor::kWindows,
      {
          {"/C:/logs/a.log", kNoInputType, false, {R"(C:\logs\a.log)"}, ""},
          {"c:/logs/../x/a.log", kNoInputType, false, {R"(c:\x\a.log)"}, ""},
          {R"(C:\app\**\*.log)", kNoInputType, false, {R"(C:\app\*.log)", R"(C:\app\*\*.log)"}, ""},
          {R"(C:\logs\a.log)", kLogFileInputType, true, {R"(\tessera_host\C:\logs\a.log)"}, ""},
          {R"(C:\logs\a.log)", 1, true, {R"(C:\logs\a.log)"}, ""},
          {R"(\\server\share\a.log)", kNoInputType, false, {}, drive_err + R"("\\\\server\\share\\a.log")"},
          {R"(logs\a.log)", kNoInputType, false, {}, drive_err + R"("logs\\a.log")"},
          {"C:a.log", kNoInputType, false, {}, drive_err + R"("C:a.log")"},
          {R"(\logs\a.log)", kNoInputType, false, {}, drive_err + R"("\\logs\\a.log")"},
          {R"(\\?\C:\logs\a.log)", kNoInputType, false, {}, drive_err + R"("\\\\?\\C:\\logs\\a.log")"},
          {"1:/logs/a.log", kNoInputType, false, {}, drive_err + R"("1:/logs/a.log")"},
          {R"(C:\a\**\**\x)", kNoInputType, false, {}, R"(resolve paths fail: multiple ** in "C:\\a\\**\\**\\x")"},
      });
}

// Covers cleaning, the working directory and the host root. The pattern of input type 2 stays
// where it is in container mode, because only kLogFileInputType is moved, and each pattern
// expanded from "**" gets the host root separately.
TEST(ResolvePathsTest, Posix) {
  RunResolveCases(
      Flavor::kPosix,
      {
          {"/var/log/../log//a.log", kNoInputType, false, {"/var/log/a.log"}, ""},
          {"logs/a.log", kNoInputType, false, {"/work/logs/a.log"}, ""},
          {"/var/**/a.log", kLogFileInputType, true, {"/tessera_host/var/a.log", "/tessera_host/var/*/a.log"}, ""},
          {"/var/log/a.log", 2, true, {"/var/log/a.log"}, ""},
          {"/var/**/a/**", kNoInputType, false, {}, R"(resolve paths fail: multiple ** in "/var/**/a/**")"},
      });
}

TEST(ResolvePathsTest, OneBadPatternFailsTheWholeList) {
  ResolveOptions opts;
  opts.flavor = Flavor::kWindows;
  // The first and third patterns are valid, yet the result is an error as a whole, and its message
  // names the pattern that failed.
  kit::Result<Strings> got = ResolvePaths({R"(C:\a.log)", R"(relative\b.log)", R"(C:\c.log)"}, kNoInputType, opts);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("relative"), std::string::npos);
}

TEST(ResolvePathsTest, TakesTheAgentRecordsOptions) {
  common::Config cfg;
  // Depth 0 has to reach ResolvePaths as "leave ** alone" and not fall back to the default of 8.
  // DockerMode by itself is enough for container mode, so the untouched pattern still moves under
  // the host root.
  cfg.Input.Log.RecursiveGlobDepth = 0;
  cfg.DockerMode = true;
  kit::Result<Strings> got = ResolvePaths({"/var/**/a.log"}, kLogFileInputType, ResolveOptionsOf(cfg));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Strings{"/tessera_host/var/**/a.log"});

  // The defaults: depth 8, no container.
  got = ResolvePaths({"/var/**/a.log"}, kLogFileInputType, ResolveOptionsOf(common::BuiltInDefaults()));
  ASSERT_TRUE(got) << got.error().Message();
  // Depth 8 gives the levels 0 to 8, hence nine patterns; the first has no extra directory and no
  // host root.
  EXPECT_EQ(got->size(), 9u);
  EXPECT_EQ(got->front(), "/var/a.log");
}

TEST(ExtractNonWildcardPathTest, Table) {
  struct Case {
    Flavor flavor;
    std::string pattern, prefix, rest;
  };
  const Case cases[] = {
      {Flavor::kWindows, R"(C:\logs\app*\x.log)", R"(C:\logs)", R"(app*\x.log)"},
      {Flavor::kWindows, R"(C:\*.log)", R"(C:\)", "*.log"},
      {Flavor::kWindows, R"(C:\logs\a.log)", R"(C:\logs\a.log)", ""},
      {Flavor::kWindows, "*.log", "", "*.log"},
      {Flavor::kWindows, R"(C:\logs\a?.log)", R"(C:\logs)", "a?.log"},
      {Flavor::kWindows, R"(C:\logs\[ab].log)", R"(C:\logs)", "[ab].log"},
      {Flavor::kWindows, R"(C:\logs\{a,b}\x)", R"(C:\logs)", R"({a,b}\x)"},
      {Flavor::kWindows, "C:/logs/*.log", "", "C:/logs/*.log"},  // only "\" counts
      {Flavor::kWindows, R"(\\srv\share\*.log)", R"(\\srv\share\)", "*.log"},
      {Flavor::kPosix, "/var/log/app*/x.log", "/var/log", "app*/x.log"},
      {Flavor::kPosix, "/*.log", "/", "*.log"},
      {Flavor::kPosix, "/var/log/a.log", "/var/log/a.log", ""},
      {Flavor::kPosix, "a*/b", "", "a*/b"},
  };
  for (const Case& c : cases) {
    auto [prefix, rest] = ExtractNonWildcardPath(c.pattern, c.flavor);
    EXPECT_EQ(prefix, c.prefix) << c.pattern;
    EXPECT_EQ(rest, c.rest) << c.pattern;
  }
}

// The slash is dropped only before a letter, a colon and a forward slash. A digit is no drive
// letter, and a backslash in fourth place leaves the path as it is. "C:" alone fails validation
// because it names a drive without a root.
TEST(NormalizeHostPathTest, DropsTheSlashBeforeADrive) {
  EXPECT_EQ(NormalizeHostPath("/C:/logs"), "C:/logs");
  EXPECT_EQ(NormalizeHostPath("/c:/"), "c:/");
  EXPECT_EQ(NormalizeHostPath("/C:"), "/C:");  // too short
  EXPECT_EQ(NormalizeHostPath("/1:/x"), "/1:/x");
  EXPECT_EQ(NormalizeHostPath("/C:\\x"), "/C:\\x");
  EXPECT_TRUE(ValidateHostPath(R"(C:\x)").ok());
  EXPECT_FALSE(ValidateHostPath("C:").ok());
}

TEST(ResolveSymlinkTest, WholeFileSystemOrHostRoot) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "paths_test.XXXXXX").string();
  // mkdtemp replaces the X characters inside tmpl itself, so from here on tmpl is the name of the
  // new directory.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // The temporary directory may itself lie behind a link. Without the canonical form, the resolved
  // paths below could differ from the expected ones in their leading part.
  const std::string dir = fs::canonical(tmpl).string();
  fs::create_directories(dir + "/v2");
  // The stream is a temporary, so the file is written and closed when this statement ends.
  std::ofstream(dir + "/v2/a.log") << "x";
  // The link's target is relative and is resolved from the directory that holds the link, so
  // current/a.log leads to v2/a.log.
  fs::create_symlink("v2", dir + "/current");
  const basissymlink::EnvFS host(osenv::Default());

  kit::Result<std::string> got = ResolveSymlink(dir + "/current/a.log", false, host);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, dir + "/v2/a.log");

  // In a container mode the path must lie under the host root.
  got = ResolveSymlink(dir + "/current/a.log", true, host);
  // A path outside the host root is an error in container mode; it is not resolved on the whole
  // file system instead.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "evalSymlinksInScope: " + dir + "/current/a.log is not in /tessera_host");

  // The defaults: no container mode.
  got = ResolveSymlink(dir + "/current/a.log", ResolveOptionsOf(common::BuiltInDefaults()).container_mode, host);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, dir + "/v2/a.log");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace util
