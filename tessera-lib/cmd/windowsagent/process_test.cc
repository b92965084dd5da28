#include "cmd/windowsagent/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "kit/tasks.h"
#include "kit/timer.h"
#include "testsupport/temp_dir.h"

namespace windowsagent {
namespace {

using testsupport::ReadFileText;
using testsupport::TempDir;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { err_fd_ = ::open((dir_ / "stderr").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }
  void TearDown() override { ::close(err_fd_); }

  // A failed start is recorded without ending the test, and the caller gets null, so each test
  // asserts the pointer before using it.
  std::unique_ptr<Process> Start(std::vector<std::string> words) {
    auto p = StartProcess(TESSERA_TEST_AGENT, words, err_fd_);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? std::move(*p) : nullptr;
  }

  TempDir dir_{"process"};
  int err_fd_ = -1;
};

// The ready wait on the fake clock: ready at 59 s of 60 passes; at 61 s the
// limit has passed.
TEST_F(ProcessTest, ReadyWaitOnTheClock) {
  for (int at : {59, 61}) {
    kit::FakeClock clock;
    auto p = Start({"ready-on-usr1"});
    ASSERT_TRUE(p);
    kit::Error got;
    kit::Task waiter = kit::Go("test/ready", [&] { got = p->WaitReady(std::chrono::seconds(60), clock); });
    // The waiter's timer must be pending before the clock moves; an earlier advance would not
    // count towards its 60 s.
    ASSERT_TRUE(clock.AwaitPending(1, std::chrono::seconds(30)));
    clock.Advance(std::chrono::seconds(at));
    // Past the limit the wait has ended before the agent gets ready.
    if (at > 60) waiter.Join();
    ::kill(p->PID(), SIGUSR1);
    waiter.Join();
    if (at < 60) {
      EXPECT_FALSE(got) << got.Message();
    } else {
      EXPECT_EQ(got.Message(), "collector did not become ready: wait result=258");
    }
    ASSERT_FALSE(p->Stop());
    auto code = p->Wait();
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, 0u);
    p->Close();
  }
}

// With exit=3 the agent returns before it touches either event. The fake clock never moves, so
// only the end of the process can end this wait.
TEST_F(ProcessTest, AgentThatEndsBeforeReadyGivesResultZero) {
  kit::FakeClock clock;
  auto p = Start({"exit=3"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->WaitReady(std::chrono::seconds(60), clock).Message(), "collector did not become ready: wait result=0");
  EXPECT_EQ(*p->Wait(), 3u);
}

TEST_F(ProcessTest, StopEndsTheAgentAndCloseEndsItsGroup) {
  auto p = Start({"ready", "stop-exit=7", "grandchild=" + (dir_ / "gc")});
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->WaitReady(std::chrono::seconds(60)));
  pid_t grandchild = std::stoi(ReadFileText(dir_ / "gc"));
  // The grandchild is not this process's child, so waitpid cannot watch it. A pidfd becomes
  // readable when its process ends and is unaffected by reuse of the pid.
  int gfd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
  ASSERT_GE(gfd, 0);
  ASSERT_FALSE(p->Stop());
  EXPECT_EQ(*p->Wait(), 7u);
  pollfd pf{gfd, POLLIN, 0};
  EXPECT_EQ(::poll(&pf, 1, 0), 0);  // the grandchild outlives the agent...
  p->Close();
  EXPECT_EQ(::poll(&pf, 1, 30000), 1);  // ...until the run's group closes
  ::close(gfd);
}

TEST_F(ProcessTest, OnlyTheNewEventVariablesReachTheAgent) {
  ::setenv("TESSERA_STOP_HANDLE", "99", 1);
  ::setenv("tessera_ready_handle", "98", 1);
  auto p = Start({"ready", "env=" + (dir_ / "env")});
  ::unsetenv("TESSERA_STOP_HANDLE");
  ::unsetenv("tessera_ready_handle");
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->WaitReady(std::chrono::seconds(60)));
  std::string env = ReadFileText(dir_ / "env");
  int stop_lines = 0, ready_lines = 0;
  std::istringstream in(env);
  for (std::string line; std::getline(in, line);) {
    // Counting in upper case makes a leftover "tessera_ready_handle=98" a second ready line,
    // giving 2 instead of 1; the untouched line serves the value checks.
    std::string up = line;
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    stop_lines += up.rfind("TESSERA_STOP_HANDLE=", 0) == 0;
    ready_lines += up.rfind("TESSERA_READY_HANDLE=", 0) == 0;
    EXPECT_EQ(line.find("=99"), std::string::npos) << line;
    EXPECT_EQ(line.find("=98"), std::string::npos) << line;
  }
  EXPECT_EQ(stop_lines, 1);
  EXPECT_EQ(ready_lines, 1);
  ASSERT_FALSE(p->Stop());
  EXPECT_EQ(*p->Wait(), 0u);
}

TEST(AgentEnvironmentTest, SortedWithTheNewValues) {
  // Sorting ignores case: by plain byte order the TESSERA_ entries would come before "a=3". Old
  // event entries go whatever their case, while "A" and "a" both stay.
  auto env = AgentEnvironment({"b=1", "TESSERA_READY_HANDLE=5", "A=2", "Tessera_Stop_Handle=6", "a=3"}, 10, 11);
  EXPECT_EQ(env, (std::vector<std::string>{"A=2", "a=3", "b=1", "TESSERA_READY_HANDLE=11", "TESSERA_STOP_HANDLE=10"}));
}

TEST_F(ProcessTest, MissingProgramLeavesNothingBehind) {
  // Nothing creates this path in the directory, so the failure must come back in the result.
  auto p = StartProcess(dir_ / "missing", {}, err_fd_);
  ASSERT_FALSE(p.ok());
}

}  // namespace
}  // namespace windowsagent
