/*
 * Tables and single checks pin the path rules of both flavours. The flavour is an argument, so the
 * Windows cases run on any host; only the last test asks the system, for the working directory.
 * The paths are plain text and need not exist on disk.
 */
#include "basis/filepath/filepath.h"

#include <gtest/gtest.h>

namespace filepath {
namespace {

constexpr Flavor kWin = Flavor::kWindows;
constexpr Flavor kPosix = Flavor::kPosix;

struct Case {
  Flavor flavor;
  std::string_view in;
  std::string_view want;
};

// In "c:a\..\..\b" the first ".." removes "a"; the second finds nothing to remove and is kept,
// because the path after "c:" is not rooted. In "C:\..\..\x" the root swallows both.
TEST(FilepathTest, Clean) {
  const Case cases[] = {
      {kPosix, "", "."},
      {kPosix, "/", "/"},
      {kPosix, "a//b/./c/", "a/b/c"},
      {kPosix, "/../a/..", "/"},
      {kPosix, "../../a/b/../c", "../../a/c"},
      {kPosix, "a/../..", ".."},
      {kPosix, "a\\b", "a\\b"},  // a backslash is an ordinary character
      {kWin, "", "."},
      {kWin, "C:", "C:."},
      {kWin, "C:\\", "C:\\"},
      {kWin, "C:/logs//a/./b/../c.log", "C:\\logs\\a\\c.log"},
      {kWin, "C:\\..\\..\\x", "C:\\x"},
      {kWin, "c:a\\..\\..\\b", "c:..\\b"},
      {kWin, "\\\\server\\share", "\\\\server\\share"},
      {kWin, "//server/share/x/../y", "\\\\server\\share\\y"},
      {kWin, "\\\\?\\c:\\a\\..\\b", "\\\\?\\c:\\b"},
      {kWin, "\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
      {kWin, "a\\..\\c:\\x", ".\\c:\\x"},  // must not become a drive path
      {kWin, "\\a\\..\\??\\c:\\x", "\\.\\??\\c:\\x"},
      {kWin, "/tessera_host/C:/logs", "\\tessera_host\\C:\\logs"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Clean(c.flavor, c.in), c.want) << c.in;
  }
}

TEST(FilepathTest, VolumeNameAndIsAbs) {
  struct VolCase {
    Flavor flavor;
    std::string_view path;
    std::string_view volume;
    bool abs;
  };
  // A Windows drive path needs a root after the volume to be absolute, which "C:logs" lacks, and
  // "\logs" has a root but no volume. A share counts as absolute even with nothing after it.
  const VolCase cases[] = {
      {kPosix, "/var/log", "", true},
      {kPosix, "var/log", "", false},
      {kPosix, "C:/x", "", false},
      {kWin, "C:\\logs", "C:", true},
      {kWin, "C:/logs", "C:", true},
      {kWin, "C:logs", "C:", false},
      {kWin, "\\logs", "", false},
      {kWin, "logs\\a", "", false},
      {kWin, "\\\\server\\share\\a.log", "\\\\server\\share", true},
      {kWin, "\\\\server\\share", "\\\\server\\share", true},
      {kWin, "\\\\?\\C:\\x", "\\\\?\\C:", true},
      {kWin, "\\\\.\\UNC\\host\\share\\x", "\\\\.\\UNC\\host\\share", true},
  };
  for (const VolCase& c : cases) {
    EXPECT_EQ(VolumeName(c.flavor, c.path), c.volume) << c.path;
    EXPECT_EQ(IsAbs(c.flavor, c.path), c.abs) << c.path;
  }
}

TEST(FilepathTest, SplitKeepsTrailingSeparatorAndVolume) {
  EXPECT_EQ(Split(kWin, "C:\\app\\**\\*.log"), std::make_pair(std::string("C:\\app\\**\\"), std::string("*.log")));
  EXPECT_EQ(Split(kWin, "C:\\"), std::make_pair(std::string("C:\\"), std::string()));
  EXPECT_EQ(Split(kWin, "C:x"), std::make_pair(std::string("C:"), std::string("x")));
  // Split cuts without rewriting, so the slash is not turned into a backslash as Clean would do.
  EXPECT_EQ(Split(kWin, "a/b"), std::make_pair(std::string("a/"), std::string("b")));
  EXPECT_EQ(Split(kPosix, "/var/log/a.log"), std::make_pair(std::string("/var/log/"), std::string("a.log")));
  EXPECT_EQ(Split(kPosix, "a\\b"), std::make_pair(std::string(), std::string("a\\b")));
  EXPECT_EQ(Split(kPosix, "/"), std::make_pair(std::string("/"), std::string()));
}

TEST(FilepathTest, JoinSkipsEmptyPartsAndCleans) {
  EXPECT_EQ(Join(kWin, {"C:\\app\\", "", "*.log"}), "C:\\app\\*.log");
  EXPECT_EQ(Join(kWin, {"", "*", "x"}), "*\\x");
  // Clean looks for a volume only at the start of the joined text, so the drive in the second part
  // becomes an ordinary element.
  EXPECT_EQ(Join(kWin, {"/tessera_host", "C:\\logs\\a.log"}), "\\tessera_host\\C:\\logs\\a.log");
  EXPECT_EQ(Join(kPosix, {"/tessera_host", "/var/log/a.log"}), "/tessera_host/var/log/a.log");
  EXPECT_EQ(Join(kPosix, {"", ""}), "");
  EXPECT_EQ(Join(kPosix, {"a", "../.."}), "..");
}

TEST(FilepathTest, Abs) {
  EXPECT_EQ(Abs(kPosix, "logs/../a.log", "/home/u"), "/home/u/a.log");
  EXPECT_EQ(Abs(kPosix, "/x/./y", "/home/u"), "/x/y");
  EXPECT_EQ(Abs(kWin, "C:\\x\\..\\y", "D:\\w"), "C:\\y");
  EXPECT_EQ(Abs(kWin, "logs\\a.log", "D:\\w"), "D:\\w\\logs\\a.log");
  EXPECT_EQ(Abs(kWin, "\\logs\\a.log", "D:\\w"), "D:\\logs\\a.log");
  // Drive letters compare without case, so "d:" is the drive of the working directory and "a.log"
  // lands in "D:\w". The next case names another drive, so that drive's root is used.
  EXPECT_EQ(Abs(kWin, "d:a.log", "D:\\w"), "D:\\w\\a.log");
  EXPECT_EQ(Abs(kWin, "C:a.log", "D:\\w"), "C:\\a.log");
}

TEST(FilepathTest, HostAbsUsesWorkingDirectory) {
  kit::Result<std::string> cwd = HostGetwd();
  ASSERT_TRUE(cwd) << cwd.error().Message();
  kit::Result<std::string> abs = HostAbs("x/../y");
  ASSERT_TRUE(abs) << abs.error().Message();
  // The element "x" is never looked up, as ".." is resolved in the text. Join cleans *cwd just as
  // HostAbs does, so both sides take the same form.
  EXPECT_EQ(*abs, Join(kHostFlavor, {*cwd, "y"}));
}

}  // namespace
}  // namespace filepath
