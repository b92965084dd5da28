#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <mutex>

#include "daemon/daemon/daemon_test_util.h"

namespace tesseradaemon {
namespace {

using std::chrono::seconds;
using testsupport::WriteFileText;

TEST(EndpointTest, FromTheOptionOrTheHttpSection) {
  struct Case {
    std::string httpprof;
    common::Http http;
    std::string want;
  } cases[] = {
      {"", {true, "localhost", 62987}, "localhost:62987"},
      {"", {false, "localhost", 62987}, ""},
      {"127.0.0.1:9000", {false, "localhost", 1}, "127.0.0.1:9000"},
      {"", {true, "0.0.0.0", 80}, "127.0.0.1:80"},
      {"", {true, "", 80}, "127.0.0.1:80"},
      {"", {true, "::", 80}, "[::1]:80"},
      {"", {true, "fe80::1", 80}, "[fe80::1]:80"},
      {":9000", {true, "x", 1}, "127.0.0.1:9000"},
      {"[::]:9000", {true, "x", 1}, "[::1]:9000"},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpServerEndpoint(c.httpprof, c.http), c.want) << c.http.Host;
}

// The health and configuration tasks on the fake clock, the probe
// scripted: each answer a body with its status, or none for a failed
// request.
class HealthTest : public DaemonFixture {
 protected:
  struct Answer {
    long status;
    std::string body;
  };
  void MakeWith(common::Http http, std::string httpprof = "", std::vector<std::string> words = {"ready"}) {
    Make(words, common::Daemon{}, [this, http, httpprof](Deps& d) {
      d.http = http;
      d.httpprof = httpprof;
      d.maintenance = [this] {
        ++maintenance_;
        return kit::Errorf("busy");
      };
      d.http_get = [this](const util::HttpGetRequest& req) -> kit::Result<util::HttpGetResponse> {
        std::lock_guard lock(mu_);
        urls_.push_back(req.url);
        if (answers_.empty() || !answers_.front()) {
          if (!answers_.empty()) answers_.pop_front();
          return kit::Errorf("connection refused");
        }
        util::HttpGetResponse r{answers_.front()->status, answers_.front()->body, {}};
        answers_.pop_front();
        return r;
      };
    });
  }
  void Script(std::vector<std::optional<Answer>> answers) {
    std::lock_guard lock(mu_);
    answers_.assign(answers.begin(), answers.end());
  }
  // Waits until `task` has handled one more tick.
  void Through(const std::string& task) {
    while (ticks_.Recv().value_or(task) != task) {
    }
  }
  size_t Probes() {
    std::lock_guard lock(mu_);
    return urls_.size();
  }

  std::mutex mu_;
  std::deque<std::optional<Answer>> answers_;
  std::vector<std::string> urls_;
  std::atomic<int> maintenance_{0};
};

TEST_F(HealthTest, ThreeFailuresInARowRestartOnceAndReportTheHang) {
  MakeWith({true, "0.0.0.0", 62987});
  StartWatcher();
  Send(daemon_->start_sig_ch());
  const int64_t first = daemon_->safe_cmd().GetProcessPID();
  kit::Task health = kit::Go("test/health", [this] { daemon_->WatchHealth(); });
  ASSERT_TRUE(clock_.AwaitPending(2, seconds(30)));
  const auto period = common::Daemon{}.HealthCheckInterval;
  // fail, fail, success, fail, fail: no restart; a 500 with the right body
  // passes, "healthy" without its line feed fails.
  Script({std::nullopt, Answer{200, "healthy"}, Answer{500, "healthy\n"}, std::nullopt, std::nullopt, std::nullopt,
          std::nullopt});
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(period);
    Handled();  // the watcher's ticks, which find the agent running
    Through("health");
  }
  EXPECT_EQ(daemon_->safe_cmd().GetProcessPID(), first);
  EXPECT_EQ(beats_.TryRecv(), std::nullopt);
  // The third failure in a row: one restart, then one hang heartbeat.
  clock_.Advance(period);
  Handled();
  Handled();  // the restart
  Through("health");
  EXPECT_NE(daemon_->safe_cmd().GetProcessPID(), first);
  EXPECT_EQ(beats_.Recv(), R"({"hang":1})");
  const int64_t second = daemon_->safe_cmd().GetProcessPID();
  // A new count: one more failure restarts nothing.
  clock_.Advance(period);
  Handled();
  Through("health");
  EXPECT_EQ(daemon_->safe_cmd().GetProcessPID(), second);
  EXPECT_EQ(maintenance_, 7);  // before every probe
  EXPECT_TRUE(log_.Has("clean completed upgrade workers: busy"));
  EXPECT_EQ(Probes(), 7u);
  EXPECT_EQ(urls_[0], "http://127.0.0.1:62987/health_check");
  daemon_->Shutdown();
  health.Join();
}

// A hung agent (one that no longer sees its stop event) is reported at
// once, then killed when its stop has not ended it within
// daemon.shutdown_timeout, and started again; the daemon runs on.
TEST_F(HealthTest, AHungAgentIsReportedThenKilledAndStartedAgain) {
  MakeWith({true, "127.0.0.1", 62987}, "", {"ready", "ignore-stop"});
  StartWatcher();
  Send(daemon_->start_sig_ch());
  ASSERT_FALSE(daemon_->safe_cmd().WaitReady(seconds(60), clock_));
  const int64_t first = daemon_->safe_cmd().GetProcessPID();
  kit::Task health = kit::Go("test/health", [this] { daemon_->WatchHealth(); });
  ASSERT_TRUE(clock_.AwaitPending(2, seconds(30)));
  const auto period = common::Daemon{}.HealthCheckInterval;
  Script({std::nullopt, std::nullopt, std::nullopt});
  for (int i = 0; i < 2; ++i) {
    clock_.Advance(period);
    Handled();
    Through("health");
  }
  clock_.Advance(period);
  Handled();  // the watcher's tick
  // The hang goes out while the agent still runs, before the restart.
  EXPECT_EQ(beats_.Recv(), R"({"hang":1})");
  EXPECT_EQ(daemon_->safe_cmd().GetProcessPID(), first);
  // The two tickers and the stop wait's timer.
  ASSERT_TRUE(clock_.AwaitPending(3, seconds(30)));
  clock_.Advance(common::Daemon{}.ShutdownTimeout);
  Handled();  // the restart: killed, counted, started
  Through("health");
  EXPECT_NE(daemon_->safe_cmd().GetProcessPID(), first);
  EXPECT_EQ(daemon_->safe_cmd().GetProcessStatus(), kRunning);
  EXPECT_EQ(Fatal(), "");
  EXPECT_TRUE(log_.Has("kill process: " + std::to_string(first) + " successfully"));
  daemon_->Shutdown();
  health.Join();
}

TEST_F(HealthTest, NoProbeWhenOffOrWhileTheAgentIsDown) {
  MakeWith({false, "localhost", 62987});
  kit::Task health = kit::Go("test/health", [this] { daemon_->WatchHealth(); });
  ASSERT_TRUE(clock_.AwaitPending(1, seconds(30)));
  clock_.Advance(common::Daemon{}.HealthCheckInterval);
  Through("health");
  daemon_->Shutdown();
  health.Join();
  EXPECT_EQ(Probes(), 0u);
  EXPECT_EQ(maintenance_, 1);
  // On, but the agent never started: counts as healthy.
  MakeWith({true, "localhost", 62987});
  EXPECT_TRUE(daemon_->HealthCheck());
  EXPECT_EQ(Probes(), 0u);
}

// The configuration watch: the first look only records the time; a new
// time restarts the agent (even for the same content) and takes over the
// http section, which moves the probe unless --httpprof was given; a file
// missing at three looks in a row ends the daemon, missing-present-missing
// does not.
TEST_F(HealthTest, ConfigurationFileWatch) {
  for (const char* httpprof : {"", "127.0.0.1:7000"}) {
    SCOPED_TRACE(httpprof);
    TearDown();
    const std::string cfg = dir_ / "tessera.yml";
    WriteFileText(cfg, "http:\n  port: 1000\n");
    MakeWith({true, "localhost", 1000}, httpprof);
    const std::string before = daemon_->Endpoint();
    const int base = log_.Count("received restart tessera signal");
    auto restarts = [&] { return log_.Count("received restart tessera signal") - base; };
    StartWatcher();
    kit::Task watch = kit::Go("test/yaml", [this] { daemon_->WatchYamlFile(); });
    ASSERT_TRUE(clock_.AwaitPending(2, seconds(30)));
    auto tick = [&](int watcher_events) {
      clock_.Advance(kWatchYamlPeriod);
      for (int i = 0; i < watcher_events; ++i) Handled();
      Through("yaml");
    };
    tick(1);  // start-up: no restart (the watcher's tick starts the agent)
    EXPECT_EQ(restarts(), 0);
    WriteFileText(cfg, "http:\n  port: 2000\n");
    struct timespec times[2] = {{0, UTIME_NOW}, {1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, cfg.c_str(), times, 0), 0);  // a different time for sure
    tick(2);
    EXPECT_EQ(restarts(), 1);
    EXPECT_EQ(daemon_->Endpoint(), *httpprof ? before : "localhost:2000");
    // A new file that does not load: restarted all the same, probe kept.
    WriteFileText(cfg, "http: [unclosed\n");
    tick(2);
    EXPECT_EQ(restarts(), 2);
    EXPECT_TRUE(log_.Has("load config file: " + cfg + " fail: "));
    EXPECT_EQ(daemon_->Endpoint(), *httpprof ? before : "localhost:2000");
    // missing, missing, present, missing: still running.
    ::unlink(cfg.c_str());
    tick(1);
    tick(1);
    WriteFileText(cfg, "http:\n  port: 2000\n");
    times[1] = {2, 0};
    ASSERT_EQ(::utimensat(AT_FDCWD, cfg.c_str(), times, 0), 0);
    tick(2);
    ::unlink(cfg.c_str());
    tick(1);
    EXPECT_EQ(Fatal(), "");
    tick(1);
    // The third failure in a row stops the agent and ends the daemon.
    clock_.Advance(kWatchYamlPeriod);
    while (Fatal().empty()) Handled();
    EXPECT_EQ(Fatal().rfind("stat config file: " + cfg + " fail: ", 0), 0u) << Fatal();
    EXPECT_NE(Fatal().find(" for 3 times"), std::string::npos);
    watch.Join();
  }
}

}  // namespace
}  // namespace tesseradaemon
