// The supervisor from end to end: the daemon of this build, started from a
// console as a service manager starts it (no signal blocked), over the real
// agent beside it, which collects a scratch log directory into the loopback
// stand-in of the log service. Waits are on the stand-in's arrivals and on
// the files the programs write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "testsupport/child_process.h"
#include "testsupport/free_port.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileText;

// Each wait leaves the test well inside its minute.
constexpr std::chrono::seconds kLimit{45};

// The processes a process has started.
std::set<pid_t> Children(pid_t pid) {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(ReadFileText(task.path() / "children"));
    for (pid_t child; in >> child;) out.insert(child);
  }
  return out;
}

class DaemonE2ETest : public ::testing::Test {
 protected:
  // The daemon's settings (a `daemon:` section).
  void Begin(const std::string& daemon_section = "") {
    e2e::Options o;
    o.agent_binary = TESSERA_AGENT_BINARY;
    o.http_port = testsupport::FreeLoopbackPort();
    o.extra_config = daemon_section;
    h_ = std::make_unique<e2e::Harness>(o);
    // The daemon starts the agent beside itself.
    fs::create_directories(bin_.path());
    for (const auto& [from, to] : {std::pair<std::string, std::string>{TESSERAD_BINARY, "tesserad"},
                                   std::pair<std::string, std::string>{TESSERA_AGENT_BINARY, "tessera"}}) {
      std::error_code ec;
      fs::create_hard_link(from, bin_ / to, ec);
      if (ec) fs::copy_file(from, bin_ / to);
    }
  }

  void TearDown() override {
    if (daemon_ && !daemon_->exited()) {
      daemon_->Signal(SIGTERM);
      (void)daemon_->Wait(kLimit);
    }
  }

  // The daemon as a child with nothing blocked; the resource job is left
  // to limits that do not bind (its own tests cover it).
  void StartDaemon() {
    testsupport::ChildProcess::Options o;
    o.args = {bin_ / "tesserad", "--home", h_->home(), "-c", h_->config_path(), "--memory", "4000P"};
    o.env = {{"TESSERA_CGROUP_ROOT", ""}};
    o.unset_env = {"TESSERA_STOP_HANDLE", "TESSERA_READY_HANDLE"};
    o.output_prefix = bin_ / ("daemon-" + std::to_string(++runs_));
    daemon_ = std::make_unique<testsupport::ChildProcess>(o);
    ASSERT_TRUE(daemon_->started());
  }

  // Writes `n` more lines of writer "a" and waits until all lines so far
  // have arrived: an agent is collecting.
  bool Collecting(int64_t n = 20) {
    if (!writer_) writer_ = std::make_unique<e2e::Writer>(h_->LogPath("app.log"), "a");
    writer_->Write(n);
    return h_->WaitForLines({{"a", writer_->next()}}, kLimit);
  }

  // The one agent the daemon runs now.
  pid_t Agent() {
    std::set<pid_t> children = Children(daemon_->pid());
    return children.size() == 1 ? *children.begin() : 0;
  }

  std::string Logs() const { return h_->AgentLogs() + "\n--- daemon ---\n" + daemon_->Stderr(); }

  testsupport::TempDir bin_{"daemon-e2e"};
  std::unique_ptr<e2e::Harness> h_;
  std::unique_ptr<testsupport::ChildProcess> daemon_;
  std::unique_ptr<e2e::Writer> writer_;
  int runs_ = 0;
};

// A service manager's stop: the daemon asks its agent to stop, the agent
// shuts down in order ("tessera stopped"), and the daemon exits with 0.
TEST_F(DaemonE2ETest, SigtermStopsTheAgentInOrderAndTheDaemonWithZero) {
  Begin();
  StartDaemon();
  ASSERT_TRUE(Collecting()) << Logs();
  daemon_->Signal(SIGTERM);
  auto status = daemon_->Wait(kLimit);
  ASSERT_TRUE(status.has_value()) << Logs();
  EXPECT_EQ(*status, 0) << Logs();
  EXPECT_FALSE(daemon_->signaled());
  const std::string logs = Logs();
  EXPECT_NE(logs.find("tessera stopped"), std::string::npos) << logs;
  EXPECT_NE(logs.find("received signal \"terminated\", tessera_daemon stopped"), std::string::npos) << logs;
}

// The agent alone, started with nothing blocked, stops in order too.
TEST_F(DaemonE2ETest, SigtermStopsAnAgentStartedAlone) {
  Begin();
  ASSERT_FALSE(h_->StartAgent());
  ASSERT_TRUE(Collecting()) << h_->AgentLogs();
  auto status = h_->StopAgent(kLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << h_->AgentLogs();
  EXPECT_NE(h_->AgentLogs().find("tessera stopped"), std::string::npos) << h_->AgentLogs();
}

// A pushed configuration that loads but fails the agent's start: its fail
// file holds the agent's error, it never gets a success file, and the
// agent runs again on the configuration it had, collecting.
TEST_F(DaemonE2ETest, APushedConfigurationThatFailsTheStartIsMarkedFailed) {
  Begin();
  StartDaemon();
  ASSERT_TRUE(Collecting()) << Logs();
  const pid_t before = Agent();
  ASSERT_NE(before, 0);
  const std::string ops = h_->home() + "/data/ops";
  testsupport::WriteFileText(ops + "/13.yml", "max_procs: -5\n");
  ASSERT_TRUE(testsupport::WaitInDir(
      ops, [&] { return fs::exists(ops + "/13.yml.fail"); }, kLimit))
      << Logs();
  const std::string fail = ReadFileText(ops + "/13.yml.fail");
  EXPECT_NE(fail.find("tessera did not become ready with " + ops + "/13.yml"), std::string::npos) << fail;
  EXPECT_NE(fail.find("max_procs"), std::string::npos) << fail;
  EXPECT_FALSE(fs::exists(ops + "/13.yml.success"));
  ASSERT_TRUE(Collecting()) << Logs();
  EXPECT_NE(Agent(), before);
  EXPECT_FALSE(daemon_->Wait(std::chrono::milliseconds(0)).has_value()) << "the daemon runs on";
  EXPECT_FALSE(fs::exists(ops + "/13.yml.success"));
}

// A hung agent (stopped, so that it answers no probe and sees no stop
// event): the hang is reported to the log service, the agent is killed
// and a new one collects; the daemon runs on.
TEST_F(DaemonE2ETest, AHungAgentIsReportedAndReplaced) {
  Begin(
      "daemon:\n"
      "  health_check_interval: 1s\n"
      "  shutdown_timeout: 3s\n");
  StartDaemon();
  ASSERT_TRUE(Collecting()) << Logs();
  const pid_t hung = Agent();
  ASSERT_NE(hung, 0);
  ASSERT_EQ(::kill(hung, SIGSTOP), 0);
  auto hang_reported = [&] {
    for (const auto& r : h_->service().Requests("/TesseraHeartbeat")) {
      if (r.body.find("\"hang\"") != std::string::npos) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  bool reported = hang_reported();
  while (!reported && std::chrono::steady_clock::now() < deadline) {
    (void)h_->service().WaitForRequests(h_->service().Requests().size() + 1, std::chrono::seconds(5));
    reported = hang_reported();
  }
  ASSERT_TRUE(reported) << Logs();
  ASSERT_TRUE(Collecting()) << Logs();
  const pid_t now = Agent();
  EXPECT_NE(now, 0);
  EXPECT_NE(now, hung);
  EXPECT_FALSE(daemon_->Wait(std::chrono::milliseconds(0)).has_value()) << "the daemon runs on";
}

}  // namespace
