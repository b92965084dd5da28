#include "deploy/windows/installer/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/osenv/env.h"
#include "testsupport/temp_dir.h"

namespace installer {
namespace {

TEST(CommandLineTest, ComposedLinesSplitBackExactly) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"C:\\Program Files\\Tessera\\tesserad.exe",
       {"--data-dir", "C:\\data"},
       "\"C:\\Program Files\\Tessera\\tesserad.exe\" --data-dir C:\\data"},
      {"d.exe", {""}, "d.exe \"\""},
      {"d.exe", {"a b", "tab\there"}, "d.exe \"a b\" \"tab\there\""},
      {"d.exe", {"say \"hi\""}, "d.exe \"say \\\"hi\\\"\""},
      {"d.exe", {"dir with space\\"}, "d.exe \"dir with space\\\\\""},
      {"d.exe", {"a\\\\\"b"}, "d.exe \"a\\\\\\\\\\\"b\""},
      {"d.exe", {"plain\\path\\"}, "d.exe plain\\path\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComposeCommandLine(c.program, c.args), c.line);
    std::vector<std::string> want = {c.program};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(SplitCommandLine(c.line), want) << c.line;
  }
  // Lines written by hand: doubled quotes inside quotes, odd backslashes.
  EXPECT_EQ(SplitCommandLine("p.exe \"a\"\"b\" x\\\\\\\"y  z"),
            (std::vector<std::string>{"p.exe", "a\"b", "x\\\"y", "z"}));
}

TEST(ProtectDirectoryTest, RootOwnedAndPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory to root";
  testsupport::TempDir tmp("protect");
  osenv::Env& env = osenv::Default();
  ASSERT_FALSE(ProtectDirectory(env, tmp / "a/b"));
  ASSERT_FALSE(env.CreateDir(tmp / "open", 0777));
  ASSERT_FALSE(ProtectDirectory(env, tmp / "open"));
  for (const std::string& dir : {tmp / "a/b", tmp / "open"}) {
    auto info = env.Stat(dir);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mode & 07777, 0700u) << dir;
    EXPECT_EQ(info->uid, 0u);
    EXPECT_EQ(info->gid, 0u);
  }
  testsupport::WriteFileText(tmp / "file", "x");
  EXPECT_FALSE(ProtectDirectory(env, tmp / "file").ok()) << "a file in the way is not taken over";
}

}  // namespace
}  // namespace installer
