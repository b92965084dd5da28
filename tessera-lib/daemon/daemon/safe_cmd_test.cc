/*
 * Checks the argument filters on plain lists and the agent handle against real processes. The
 * handle tests use a temporary directory for the capture files, so counting its entries shows
 * whether a run cleaned up after itself. Runs that should succeed use the TESSERA_TEST_AGENT
 * program, whose argument words set how much it writes to standard error and its exit code.
 */
#include "daemon/daemon/safe_cmd.h"

#include <gtest/gtest.h>
#include <filesystem>

#include "platform/osenv/env.h"
#include "testsupport/temp_dir.h"

namespace tesseradaemon {
namespace {

int Files(const std::string& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(CollectorArgsTest, DropsTheResourceAndUpgradeOptions) {
  using Args = std::vector<std::string>;
  struct Case {
    Args in, want;
  } cases[] = {
      {{"--home", "H", "-c", "C", "--cpu", "50%", "--memory=1G", "---package-url-template", "T", "-e",
        "--package-public-key", "K"},
       {"--home", "H", "-c", "C", "-e"}},
      {{"--cpu", "--memory", "1G"}, {"1G"}},  // --memory is taken as the value of --cpu
      {{"-e", "--cpu"}, {"-e"}},              // a last option without value goes alone
      {{"cpu", "50%"}, {"cpu", "50%"}},       // not an option
      {{"--httpprof", "127.0.0.1:9", "-cpu=5%", "--memory", "2G"}, {"--httpprof", "127.0.0.1:9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(CollectorArgs(c.in), c.want);
  // The first "-w" takes "D" with it; the last one has nothing after it and goes alone.
  EXPECT_EQ(DropWatchArgs({"-w", "D", "--home", "H", "-w"}), (Args{"--home", "H"}));
  EXPECT_EQ(DropWatchArgs({"--w", "D"}), (Args{"--w", "D"}));
}

TEST(SafeCmdTest, ExitCodesPrintUnsigned) {
  EXPECT_EQ(ExitCodeError(3).Message(), "collector exited with code 3");
  // This value lies above the signed 32-bit range, so a signed conversion would print a negative
  // number.
  EXPECT_EQ(ExitCodeError(0xC0000005u).Message(), "collector exited with code 3221225477");
}

TEST(SafeCmdTest, WithoutARun) {
  testsupport::TempDir dir("cmd");
  SafeCmd cmd(dir.path(), osenv::Default());
  EXPECT_EQ(cmd.Start().Message(), "command not set");
  EXPECT_EQ(cmd.Stop().Message(), "process not started");
  EXPECT_EQ(cmd.GetProcessStatus(), kNotStarted);
  EXPECT_EQ(cmd.GetProcessPID(), 0);
  // Without a run the returned function answers at once instead of blocking.
  RunResult r = cmd.WaitResult()();
  EXPECT_EQ(r.pid, 0);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.err.Message(), "process not started");
  // A program that cannot start leaves the handle and no capture file.
  cmd.SetCmd({dir / "missing", {dir / "missing"}});
  // A kit::Error is true when it holds an error, so this expects the start to fail.
  EXPECT_TRUE(cmd.Start());
  EXPECT_EQ(cmd.GetProcessStatus(), kNotStarted);
  EXPECT_EQ(Files(dir.path()), 0);
}

TEST(SafeCmdTest, RunsEndWithTheirStderrTail) {
  struct Case {
    std::vector<std::string> words;
    int status;
    uint32_t code;
    size_t tail;
  } cases[] = {
      {{"stderr=100000", "exit=0"}, kEndedOk, 0, kStderrTailBytes},
      {{"stderr=10", "exit=5"}, kEndedError, 5, 10},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir("cmd");
    // Declared after dir, so it is destroyed first and its waiter is finished before the directory
    // goes.
    SafeCmd cmd(dir.path(), osenv::Default());
    std::vector<std::string> args{TESSERA_TEST_AGENT};
    args.insert(args.end(), c.words.begin(), c.words.end());
    cmd.SetCmd({TESSERA_TEST_AGENT, args});
    ASSERT_FALSE(cmd.Start());
    EXPECT_EQ(cmd.Start().Message(), "process already running");
    RunResult r = cmd.WaitResult()();
    // The pid is still reported after the run has ended.
    EXPECT_EQ(r.pid, cmd.GetProcessPID());
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.stderr_tail.size(), c.tail);
    // The expected output cycles through the alphabet. The last byte has index 9 ('j') or 99999,
    // which is 3 modulo 26 ('d'); keeping the first 65536 bytes instead would end in 'p'.
    EXPECT_EQ(r.stderr_tail.back(), static_cast<char>('a' + (c.words[0] == "stderr=10" ? 9 : 99999) % 26));
    EXPECT_EQ(cmd.GetProcessStatus(), c.status);
    EXPECT_EQ(r.err ? r.err.Message() : "", c.code ? "collector exited with code " + std::to_string(c.code) : "");
    // A stop after the end changes nothing; the capture file is gone.
    EXPECT_FALSE(cmd.Stop());
    // No extra wait is needed: the waiter removes the file before it releases the result.
    EXPECT_EQ(Files(dir.path()), 0);
  }
}

}  // namespace
}  // namespace tesseradaemon
