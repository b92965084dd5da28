// A daemon over a scratch home whose agent is the stand-in test agent, on a
// fake clock, with its heartbeats and fatal errors caught.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "basis/logp/captured_log_test_util.h"
#include "brisa/api.h"
#include "daemon/daemon/daemon.h"
#include "kit/tasks.h"
#include "platform/osenv/env.h"
#include "testsupport/temp_dir.h"

namespace tesseradaemon {

class DaemonFixture : public ::testing::Test {
 protected:
  DaemonFixture() {
    for (const char* d : {"logs", "data", "data/ops"}) ::mkdir((dir_ / d).c_str(), 0755);
  }

  Paths TestPaths() const {
    return Paths{dir_.path(), dir_.path(), dir_ / "tessera.yml", dir_ / "logs", dir_ / "data", dir_ / "data/ops"};
  }

  // The daemon; its agent behaves as `words` say (see the test agent).
  void Make(std::vector<std::string> words, common::Daemon settings = common::Daemon{},
            const std::function<void(Deps&)>& tweak = {}) {
    {
      std::lock_guard lock(mu_);
      fatal_.clear();
    }
    // Fresh channels: a daemon made before may have left an event or a tick
    // behind (its watcher reports a stop after the fatal error that ended it).
    events_ = kit::MakeChan<kit::Unit>(1024);
    ticks_ = kit::MakeChan<std::string>(1024);
    beats_ = kit::MakeChan<std::string>(64);
    Command agent{TESSERA_TEST_AGENT, {TESSERA_TEST_AGENT}};
    agent.args.insert(agent.args.end(), words.begin(), words.end());
    Deps deps;
    deps.env = &osenv::Default();
    deps.clock = &clock_;
    deps.logger = log_.logger;
    deps.agent = &agent_;
    deps.send_heartbeat = [this](const quillapi::MetricsObject& m) {
      beats_.Send(brisa::CompatConfig.Marshal(brisa::Value(m)).value());
    };
    deps.fatal = [this](const kit::Error& err) {
      {
        std::lock_guard lock(mu_);
        fatal_ = err.Message();
      }
      events_.Send(kit::Unit{});
    };
    deps.secrets = secrets_;
    deps.on_watcher_event = [this] { events_.Send(kit::Unit{}); };
    deps.on_tick_handled = [this](std::string_view task) { ticks_.Send(std::string(task)); };
    if (tweak) tweak(deps);
    daemon_ = std::make_unique<TesseraDaemon>(TestPaths(), agent, settings, deps);
  }

  // Runs the process watcher alone and waits until its ticker is armed.
  void StartWatcher() {
    watcher_ = kit::Go("test/watcher", [this] { daemon_->WatchProcess(); });
    ASSERT_TRUE(clock_.AwaitPending(1, std::chrono::seconds(30)));
  }

  void TearDown() override {
    if (daemon_) daemon_->Shutdown();
    if (watcher_) watcher_.Join();
    daemon_.reset();
  }

  // Waits until the watcher has handled one more event (or raised a fatal
  // error).
  void Handled() { (void)events_.Recv(); }
  void Tick() {
    clock_.Advance(kWatchProcessPeriod);
    Handled();
  }
  void Send(const kit::Chan<ProcessAction>& ch, ProcessAction a = {}) {
    ch.Send(std::move(a));
    Handled();
  }
  // Kills the running agent and waits until its run has ended.
  void KillAgent() {
    auto result = daemon_->safe_cmd().WaitResult();
    ::kill(static_cast<pid_t>(daemon_->safe_cmd().GetProcessPID()), SIGKILL);
    (void)result();
  }
  std::string Fatal() {
    std::lock_guard lock(mu_);
    return fatal_;
  }

  testsupport::TempDir dir_{"daemon"};
  kit::FakeClock clock_;
  logp::MemoryLogger log_{"tessera_daemon"};
  std::vector<std::string> secrets_;
  kit::Chan<std::string> beats_ = kit::MakeChan<std::string>(64);
  // The daemon's installation identity (Deps::agent).
  tessera::Identity agent_;
  kit::Chan<kit::Unit> events_ = kit::MakeChan<kit::Unit>(1024);
  kit::Chan<std::string> ticks_ = kit::MakeChan<std::string>(1024);
  std::mutex mu_;
  std::string fatal_;
  std::unique_ptr<TesseraDaemon> daemon_;
  kit::Task watcher_;
};

}  // namespace tesseradaemon
