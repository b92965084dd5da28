#include "daemon/daemon/ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "daemon/daemon/daemon_test_util.h"
#include "testsupport/wait_dir.h"

namespace tesseradaemon {
namespace {

using testsupport::ReadFileText;
using testsupport::WriteFileText;

class OpsTest : public DaemonFixture {
 protected:
  std::string Ops() const { return dir_ / "data/ops"; }
  // The operation the handler was called with, if it was.
  std::optional<OpsFile> Newest(std::string_view suffix) {
    std::optional<OpsFile> got;
    HandleNewestAgentOpsFile(log_.logger, osenv::Default(), Ops(), suffix, [&](const OpsFile& op) {
      got = op;
      return kit::Error();
    });
    return got;
  }
};

TEST_F(OpsTest, OnlyTheNewestUnhandledRegularFileIsAnOperation) {
  struct Case {
    std::vector<std::string> files;
    std::string_view suffix;
    int64_t want;  // 0: no operation
  } cases[] = {
      {{"3.restart", "10.restart", "10.restart.success"}, kRestartSuffix, 0},
      {{"3.restart", "10.restart", "10.restart.fail"}, kRestartSuffix, 0},
      {{"007.restart", "2.restart"}, kRestartSuffix, 7},
      {{"0.yml", "-3.yml"}, kConfigSuffix, 0},
      {{"abc.restart", "5.restart.fail", "5.change_version.log", "5.Restart"}, kRestartSuffix, 0},
      {{"12.yml", "4.restart"}, kConfigSuffix, 12},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(Ops());
    std::filesystem::create_directories(Ops());
    for (const auto& f : c.files) WriteFileText(Ops() + "/" + f, "");
    auto got = Newest(c.suffix);
    EXPECT_EQ(got ? got->n : 0, c.want) << c.files[0];
    if (got) {
      EXPECT_EQ(got->success, Ops() + "/" + std::to_string(c.want) + std::string(c.suffix) + ".success");
      EXPECT_EQ(got->fail, Ops() + "/" + std::to_string(c.want) + std::string(c.suffix) + ".fail");
    }
  }
  EXPECT_TRUE(log_.Has("parse version: abc from file: abc.restart fail: "));
  // A directory, a link and a FIFO are no operations (and the FIFO is not
  // waited on).
  std::filesystem::remove_all(Ops());
  std::filesystem::create_directories(Ops() + "/9.restart");
  EXPECT_FALSE(Newest(kRestartSuffix));
  WriteFileText(dir_ / "target", "");
  ASSERT_EQ(::symlink((dir_ / "target").c_str(), (Ops() + "/11.restart").c_str()), 0);
  EXPECT_FALSE(Newest(kRestartSuffix));
  ASSERT_EQ(::mkfifo((Ops() + "/12.restart").c_str(), 0600), 0);
  EXPECT_FALSE(Newest(kRestartSuffix));
}

TEST(Rfc3339Test, LocalTimeWithTheZoneOffset) {
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {{"UTC0", "2026-12-18T10:00:00Z"},
               {"IST-5:30", "2026-12-18T15:30:00+05:30"},
               {"EST5", "2026-12-18T05:00:00-05:00"}};
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  const kit::WallTime t = std::chrono::system_clock::from_time_t(1797588000);  // 2026-12-18T10:00:00Z
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(Rfc3339Local(t), c.want);
  }
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// The watches with the process watcher: a restart operation restarts the
// agent and records its new start; a pushed configuration that the agent
// would refuse gets its fail file and no restart.
TEST_F(OpsTest, OperationsRestartTheAgentOrFail) {
  WriteFileText(dir_ / "tessera.yml", "http:\n  enable: false\n");
  Make({"ready"});
  StartWatcher();
  Send(daemon_->start_sig_ch());
  const int64_t first = daemon_->safe_cmd().GetProcessPID();
  kit::Task restart_watch = kit::Go("test/ops", [this] { daemon_->WatchRestartAgentOpsFile(); });
  kit::Task config_watch = kit::Go("test/ops", [this] { daemon_->WatchModifyConfigAgentOpsFile(); });
  ASSERT_TRUE(clock_.AwaitPending(3, std::chrono::seconds(30)));

  WriteFileText(Ops() + "/007.restart", "");
  WriteFileText(Ops() + "/12.yml", "output: [unclosed");
  WriteFileText(Ops() + "/13.restart.fail", "");
  clock_.Advance(kOpsPeriod);
  Handled();  // the watcher's own tick
  Handled();  // the restart
  (void)ticks_.Recv();
  (void)ticks_.Recv();  // both watches are through their tick
  EXPECT_NE(daemon_->safe_cmd().GetProcessPID(), first);
  EXPECT_EQ(ReadFileText(Ops() + "/7.restart.success"), Rfc3339Local(clock_.WallNow()));
  daemon_->Shutdown();
  restart_watch.Join();
  config_watch.Join();
  EXPECT_EQ(
      ReadFileText(Ops() + "/12.yml.fail").rfind("load modify_config agent_ops file: " + Ops() + "/12.yml fail: ", 0),
      0u)
      << ReadFileText(Ops() + "/12.yml.fail");
  EXPECT_EQ(log_.Count("received restart tessera signal"), 1);
}

// A pushed configuration is applied only once the agent started with it is
// ready. One that loads but fails the agent's start gets its fail file with
// the agent's error tail, never a success file, and the agent runs again
// without it; a good one gets the time of its agent's start once that agent
// is ready.
TEST_F(OpsTest, APushedConfigurationSucceedsOnlyWithAReadyAgent) {
  WriteFileText(dir_ / "tessera.yml", "http:\n  enable: false\n");
  const std::string bad = Ops() + "/14.yml";
  Make({"ready", "fail-while=" + bad});
  StartWatcher();
  Send(daemon_->start_sig_ch());
  const int64_t first = daemon_->safe_cmd().GetProcessPID();
  kit::Task config_watch = kit::Go("test/ops", [this] { daemon_->WatchModifyConfigAgentOpsFile(); });
  ASSERT_TRUE(clock_.AwaitPending(2, std::chrono::seconds(30)));

  WriteFileText(bad, "http:\n  enable: false\n");
  clock_.Advance(kOpsPeriod);
  Handled();  // the watcher's own tick
  Handled();  // the restart, the failed start and the start without it
  (void)ticks_.Recv();
  EXPECT_FALSE(std::filesystem::exists(bad + ".success"));
  const std::string fail = ReadFileText(bad + ".fail");
  EXPECT_EQ(fail.rfind("tessera did not become ready with " + bad +
                           ": collector did not become ready: wait result=0; collector exited with code 1, stderr is: ",
                       0),
            0u)
      << fail;
  EXPECT_NE(fail.find("refused " + bad), std::string::npos) << fail;
  // Started again, without the pushed file, and running.
  EXPECT_NE(daemon_->safe_cmd().GetProcessPID(), first);
  EXPECT_EQ(daemon_->safe_cmd().GetProcessStatus(), kRunning);
  EXPECT_FALSE(daemon_->safe_cmd().WaitReady(std::chrono::seconds(30), clock_));
  EXPECT_EQ(Fatal(), "");

  // A good one, a tick later.
  const kit::WallTime restarted = clock_.WallNow() + kOpsPeriod;
  WriteFileText(Ops() + "/15.yml", "http:\n  enable: false\n");
  clock_.Advance(kOpsPeriod);
  Handled();
  Handled();
  (void)ticks_.Recv();
  EXPECT_EQ(ReadFileText(Ops() + "/15.yml.success"), Rfc3339Local(restarted));
  EXPECT_FALSE(std::filesystem::exists(Ops() + "/15.yml.fail"));
  daemon_->Shutdown();
  config_watch.Join();
}

// An agent started with a pushed configuration that is still not ready a
// minute later is stopped; the file fails with the ready wait's time-out
// and the agent is started again without it.
TEST_F(OpsTest, APushedConfigurationWhoseAgentIsNeverReadyFails) {
  WriteFileText(dir_ / "tessera.yml", "http:\n  enable: false\n");
  const std::string marker = dir_ / "starts";
  Make({"marker=" + marker});  // never ready; ends with 0 on the stop event
  StartWatcher();
  Send(daemon_->start_sig_ch());
  kit::Task config_watch = kit::Go("test/ops", [this] { daemon_->WatchModifyConfigAgentOpsFile(); });
  ASSERT_TRUE(clock_.AwaitPending(2, std::chrono::seconds(30)));
  const std::string op = Ops() + "/16.yml";
  WriteFileText(op, "http:\n  enable: false\n");
  clock_.Advance(kOpsPeriod);
  Handled();  // the watcher's own tick
  // The new run has started (the stop of the first is over): the two
  // tickers and its ready wait.
  auto starts = [&] {
    const std::string text = ReadFileText(marker);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  ASSERT_TRUE(testsupport::WaitInDir(dir_.path(), [&] { return starts() == 2; }));
  ASSERT_TRUE(clock_.AwaitPending(3, std::chrono::seconds(30)));
  clock_.Advance(kReadyLimit);
  Handled();  // the restart, the stop of the run that was not ready, the new start
  const std::string fail = ReadFileText(op + ".fail");
  EXPECT_NE(fail.find("collector did not become ready: wait result=258"), std::string::npos) << fail;
  EXPECT_FALSE(std::filesystem::exists(op + ".success"));
  EXPECT_TRUE(log_.Has("tessera is not ready after 1m0s, stop it"));
  EXPECT_TRUE(testsupport::WaitInDir(dir_.path(), [&] { return starts() == 3; }));
  EXPECT_EQ(daemon_->safe_cmd().GetProcessStatus(), kRunning);
  EXPECT_EQ(Fatal(), "");
  daemon_->Shutdown();
  config_watch.Join();
}

}  // namespace
}  // namespace tesseradaemon
