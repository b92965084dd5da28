#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>

#include "daemon/daemon/daemon.h"
#include "daemon/daemon/daemon_test_util.h"

namespace tesseradaemon {
namespace {

using std::chrono::seconds;

struct Calls {
  std::atomic<int> start_ok{0}, start_fail{0}, stop_ok{0}, stop_fail{0};
  ProcessAction Action() {
    ProcessAction a;
    a.start_success = [this] { ++start_ok; };
    a.start_fail = [this](const kit::Error&) { ++start_fail; };
    a.stop_success = [this] { ++stop_ok; };
    a.stop_fail = [this](const kit::Error&) { ++stop_fail; };
    return a;
  }
};

class WatcherTest : public DaemonFixture {};

TEST_F(WatcherTest, RequestsByTheAgentsState) {
  Make({"ready"});
  StartWatcher();
  SafeCmd& cmd = daemon_->safe_cmd();
  // Stop and restart while not running: no stop callback; the restart
  // only starts.
  Calls stop_idle, restart_idle;
  Send(daemon_->stop_sig_ch(), stop_idle.Action());
  EXPECT_EQ(cmd.GetProcessStatus(), kNotStarted);
  EXPECT_TRUE(log_.Has("[stop signal]tessera is not running, ignore stop it"));
  Send(daemon_->restart_sig_ch(), restart_idle.Action());
  EXPECT_EQ(cmd.GetProcessStatus(), kRunning);
  EXPECT_EQ(restart_idle.start_ok, 1);
  EXPECT_EQ(stop_idle.stop_ok + stop_idle.stop_fail + restart_idle.stop_ok + restart_idle.stop_fail, 0);
  const int64_t first = cmd.GetProcessPID();

  // A start while running starts nothing and still reports success.
  Calls start_running;
  Send(daemon_->start_sig_ch(), start_running.Action());
  EXPECT_EQ(start_running.start_ok, 1);
  EXPECT_EQ(cmd.GetProcessPID(), first);

  // A restart while running stops (and waits for) the run, then starts.
  Calls restart_running;
  Send(daemon_->restart_sig_ch(), restart_running.Action());
  EXPECT_EQ(restart_running.stop_ok, 1);
  EXPECT_EQ(restart_running.start_ok, 1);
  EXPECT_NE(cmd.GetProcessPID(), first);
  EXPECT_EQ(cmd.GetProcessStatus(), kRunning);
  EXPECT_TRUE(log_.Has("[restart signal]tessera is stopped, start it"));

  // A stop while running ends the run (cleanly: the agent ends with 0).
  Calls stop_running;
  Send(daemon_->stop_sig_ch(), stop_running.Action());
  EXPECT_EQ(stop_running.stop_ok, 1);
  EXPECT_EQ(cmd.GetProcessStatus(), kEndedOk);
  EXPECT_EQ(Fatal(), "");
}

TEST_F(WatcherTest, AgentThatEndsByItselfIsStartedAtTheNextTick) {
  Make({"ready", "exit=0"});
  StartWatcher();
  SafeCmd& cmd = daemon_->safe_cmd();
  Send(daemon_->start_sig_ch());
  const int64_t first = cmd.GetProcessPID();
  (void)cmd.WaitResult()();
  EXPECT_EQ(cmd.GetProcessStatus(), kEndedOk);
  Tick();
  EXPECT_NE(cmd.GetProcessPID(), first);
  EXPECT_TRUE(log_.Has("[ticker]tessera is not running, start it"));
  (void)cmd.WaitResult()();
  // A clean end is logged and sends no heartbeat.
  daemon_->Shutdown();
  watcher_.Join();
  daemon_.reset();
  EXPECT_TRUE(log_.Has("wait process: " + std::to_string(first) + " successfully"));
  EXPECT_EQ(beats_.TryRecv(), std::nullopt);
}

// Deaths found at 10 s and 100 s are restarted; a third found at 250 s is
// inside the 300 s window and ends the daemon, one found at 310 s is not
// (the first has left the window).
TEST_F(WatcherTest, RestartLimit) {
  struct Case {
    int third_at;
    int64_t limit;
    std::string fatal;
  } cases[] = {
      {250, 3, "tessera process has been restarted 3 times in 5m0s, exit tessera_daemon process and tessera process"},
      {310, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.third_at);
    TearDown();
    common::Daemon settings;
    settings.RestartLimit = c.limit;
    Make({"ready"}, settings);
    StartWatcher();
    Send(daemon_->start_sig_ch());
    int now = 0;
    for (int death : {10, 100, c.third_at}) {
      while (now + 10 < death) {
        Tick();
        now += 10;
      }
      KillAgent();
      Tick();
      now += 10;
    }
    EXPECT_EQ(Fatal(), c.fatal);
    EXPECT_EQ(daemon_->safe_cmd().GetProcessStatus(), c.fatal.empty() ? kRunning : kEndedError);
    bool limit_beat = false;
    while (auto beat = beats_.TryRecv()) {
      limit_beat = limit_beat || *beat == R"({"int64_restart_more_than_3_times_within_5_minutes":1})";
    }
    EXPECT_EQ(limit_beat, !c.fatal.empty());
    // Heartbeats of crashes and of the limit write no hang line.
    EXPECT_FALSE(log_.Has("Tessera is hanging"));
  }
}

TEST_F(WatcherTest, RestartLimitOfOneEndsAtTheFirstAutomaticRestart) {
  common::Daemon settings;
  settings.RestartLimit = 1;
  Make({"ready"}, settings);
  StartWatcher();
  Send(daemon_->start_sig_ch());
  KillAgent();
  Tick();
  EXPECT_EQ(Fatal(),
            "tessera process has been restarted 1 times in 5m0s, exit tessera_daemon process and tessera process");
  EXPECT_EQ(daemon_->safe_cmd().GetProcessStatus(), kEndedError);
}

// An agent that has not ended 70 s after its stop request is killed. A restart then starts it again and counts as an
// automatic restart (with a limit of 1 the daemon ends, the request told first); a stop leaves it ended.
TEST_F(WatcherTest, AgentThatIgnoresTheStopIsKilledAfterTheTimeout) {
  struct Case {
    bool restart;
    int64_t limit;
    std::string fatal;
  } cases[] = {
      {true, 3, ""},
      {true, 1, "tessera process has been restarted 1 times in 5m0s, exit tessera_daemon process and tessera process"},
      {false, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.restart ? "restart" : "stop");
    SCOPED_TRACE(c.limit);
    TearDown();
    common::Daemon settings;
    settings.RestartLimit = c.limit;
    Make({"ready", "ignore-stop"}, settings);
    StartWatcher();
    Send(daemon_->start_sig_ch());
    ASSERT_FALSE(daemon_->safe_cmd().WaitReady(seconds(60), clock_));
    const int64_t pid = daemon_->safe_cmd().GetProcessPID();
    Calls calls;
    (c.restart ? daemon_->restart_sig_ch() : daemon_->stop_sig_ch()).Send(calls.Action());
    // The ticker and the stop wait's timer.
    ASSERT_TRUE(clock_.AwaitPending(2, seconds(30)));
    clock_.Advance(seconds(69));
    EXPECT_EQ(daemon_->safe_cmd().GetProcessPID(), pid);
    clock_.Advance(seconds(1));
    Handled();
    EXPECT_EQ(Fatal(), c.fatal);
    EXPECT_TRUE(log_.Has("wait process (pid: " + std::to_string(pid) + ") stopped timeout: 1m10s, kill it"));
    EXPECT_TRUE(log_.Has("kill process: " + std::to_string(pid) + " successfully"));
    EXPECT_EQ(calls.stop_ok, 1);
    const bool started = c.restart && c.fatal.empty();
    EXPECT_EQ(calls.start_ok, started ? 1 : 0);
    EXPECT_EQ(calls.start_fail, c.restart && !started ? 1 : 0);
    // (After a stop the tick that fell due meanwhile may start it again.)
    if (c.restart) {
      EXPECT_EQ(daemon_->safe_cmd().GetProcessStatus(), started ? kRunning : kEndedError);
    }
    if (started) {
      EXPECT_NE(daemon_->safe_cmd().GetProcessPID(), pid);
    }
  }
}

TEST_F(WatcherTest, CrashSendsTheCleanedStderrTail) {
  secrets_ = {"bcdef"};
  Make({"ready", "stderr=100000", "exit=3"});
  StartWatcher();
  Send(daemon_->start_sig_ch());
  auto beat = beats_.Recv();
  ASSERT_TRUE(beat);
  brisa::Value v;
  ASSERT_FALSE(brisa::CompatConfig.Unmarshal(*beat, &v));
  EXPECT_EQ(brisa::CompatConfig.Marshal(v["error"]).value(), "1");
  const std::string* msg = v["errMsg"].if_string();
  ASSERT_NE(msg, nullptr);
  // The last 65536 bytes of 'a'..'z' over and over, with the secret out.
  std::string tail;
  for (long i = 100000 - 65536; i < 100000; ++i) tail += static_cast<char>('a' + i % 26);
  EXPECT_EQ(*msg, CleanStderr(tail, secrets_));
  EXPECT_EQ(msg->find("bcdef"), std::string::npos);
  EXPECT_NE(msg->find("a<redacted>g"), std::string::npos);
}

TEST_F(WatcherTest, NoStartAfterDone) {
  Make({"ready"});
  StartWatcher();
  daemon_->Shutdown();
  clock_.Advance(kWatchProcessPeriod);
  watcher_.Join();
  EXPECT_EQ(daemon_->safe_cmd().GetProcessStatus(), kNotStarted);
  EXPECT_TRUE(log_.Has("watch tessera process finished"));
}

}  // namespace
}  // namespace tesseradaemon
