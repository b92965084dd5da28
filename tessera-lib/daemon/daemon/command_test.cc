#include "daemon/daemon/command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "platform/osenv/env.h"
#include "platform/service.h"
#include "platform/spawn.h"
#include "tests/standin/standin.h"
#include "testsupport/child_process.h"
#include "testsupport/http_server.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_dir.h"

namespace tesseradaemon {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileText;
using testsupport::WriteFileText;

constexpr auto kWait = std::chrono::seconds(60);

// An installation: tesserad and a stand-in agent named tessera side by side
// in bin/, a home, and a configuration whose tenant is the log-service
// stand-in.
class TesseradTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.AddKey("ak", "sk");
    fs::create_directories(dir_ / "bin/conf");
    Place(TESSERAD_BINARY, dir_ / "bin/tesserad");
    Place(TESSERA_TEST_AGENT, dir_ / "bin/tessera");
    WriteFileText(dir_ / "bin/conf/a.yml", "output:\n  quill:\n    region: r1\n    endpoint: " + service_.BaseURL() +
                                               "\n    secret_id: ak\n    secret_key: sk\nhttp:\n  enable: false\n");
  }

  static void Place(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to);
  }

  std::map<std::string, std::string> Env() const {
    return {{"TESSERA_STATE_DIR", dir_ / "state"}, {"TESSERA_CGROUP_ROOT", ""}, {"TESSERA_TEST_AGENT", "ready"}};
  }
  std::vector<std::string> Args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a{dir_ / "bin/tesserad", "--home", dir_ / "home", "-c", "conf/a.yml", "--memory", "4000P"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // The daemon as a child, started as a service manager starts it: no
  // signal blocked, none ignored.
  std::unique_ptr<testsupport::ChildProcess> Start(std::vector<std::string> args,
                                                   std::map<std::string, std::string> env = {}) {
    testsupport::ChildProcess::Options o;
    o.args = std::move(args);
    o.env = Env();
    for (auto& [k, v] : env) o.env[k] = v;
    o.output_prefix = dir_ / ("out-" + std::to_string(++runs_));
    o.working_dir = dir_.path();
    return std::make_unique<testsupport::ChildProcess>(o);
  }

  std::string Logs() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir_ / "home/logs")) all += ReadFileText(e.path());
    return all;
  }

  testsupport::TempDir dir_{"tesserad"};
  standin::LogService service_;
  int runs_ = 0;
};

// A daemon installed from a package is "tesserad.exe" beside "tessera.exe";
// one run from a build tree starts "tessera".
TEST(AgentProgramTest, TheDaemonsOwnSuffix) {
  EXPECT_EQ(AgentProgram("/opt/Tessera/tesserad.exe"), "tessera.exe");
  EXPECT_EQ(AgentProgram("/work/build/tessera-lib/tesserad"), "tessera");
  EXPECT_EQ(AgentProgram(""), "tessera");
  EXPECT_EQ(AgentProgram("exe"), "tessera");
}

TEST_F(TesseradTest, VersionText) {
  auto p = Start({dir_ / "bin/tesserad", "--version"});
  EXPECT_EQ(p->Wait(kWait), 0);
  EXPECT_EQ(p->Stdout(), "tessera-2.4.6\n");
}

TEST_F(TesseradTest, StartUpRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{dir_ / "bin/tesserad", "--home", dir_ / "home", "--memory", "4000P"},
       "tessera_daemon exit due to error: init tessera_daemon fail: configuration path is empty\n"},
      {Args({"-w", dir_.path()}), "tessera_daemon exit due to error: Windows daemon does not support -w\n"},
      {Args({"--cpu", "25"}), "tessera_daemon exit due to error: CPU limit must be a percentage, for example 25%\n"},
  };
  for (const auto& c : cases) {
    auto p = Start(c.args);
    EXPECT_EQ(p->Wait(kWait), 1);
    EXPECT_EQ(p->Stderr(), c.want);
  }
  // A second daemon on the same home stops at the lock.
  fs::create_directories(dir_ / "home/data");
  auto lock = osenv::Default().LockFile(dir_ / "home/data/tesserad.lock");
  ASSERT_TRUE(lock.ok());
  auto p = Start(Args());
  EXPECT_EQ(p->Wait(kWait), 1);
  EXPECT_EQ(p->Stderr(), "tessera_daemon exit due to error: another daemon owns this home directory\n");
}

// From a console: the relative configuration path is read beside the
// program (not in the home or the working directory), the agent beside it
// is started without the resource options, and each of the three stop
// signals stops both with status 0.
TEST_F(TesseradTest, ConsoleRunStopsOnSigterm) {
  const std::string marker = dir_ / "marker";
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    std::filesystem::remove(marker);
    auto p = Start(Args({"--cpu", "50%", "-e"}), {{"TESSERA_TEST_AGENT", "ready marker=" + marker}});
    // The agent has started: the daemon takes its signals by now.
    ASSERT_TRUE(testsupport::WaitInDir(dir_.path(), [&] { return fs::exists(marker); }));
    p->Signal(sig);
    EXPECT_EQ(p->Wait(kWait), 0) << p->Stderr();
    EXPECT_FALSE(p->signaled());
  }
  std::string logs = Logs();
  EXPECT_NE(logs.find("config path is: " + dir_ / "bin/conf/a.yml"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Tessera path is: " + dir_ / "bin/tessera"), std::string::npos);
  EXPECT_NE(logs.find("Tessera args are: [--home " + dir_ / "home" + " -c conf/a.yml -e]"), std::string::npos);
  for (const char* name : {"terminated", "interrupt", "hangup"}) {
    EXPECT_NE(logs.find(fmt::format("received signal \"{}\", tessera_daemon stopped", name)), std::string::npos)
        << logs;
  }
}

// Limits this host cannot enforce (no control-group hierarchy here) do not
// stop the start, and no address-space cap stands in for them: a small
// memory limit starts; the log says what is not enforced.
TEST_F(TesseradTest, LimitsThatDoNotHoldAreSaidAndDoNotStopTheStart) {
  const std::string marker = dir_ / "marker";
  auto p =
      Start({dir_ / "bin/tesserad", "--home", dir_ / "home", "-c", "conf/a.yml", "--cpu", "50%", "--memory", "256M"},
            {{"TESSERA_TEST_AGENT", "ready marker=" + marker}});
  ASSERT_TRUE(testsupport::WaitInDir(dir_.path(), [&] { return fs::exists(marker); })) << p->Stderr();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kWait), 0) << p->Stderr();
  const std::string logs = Logs();
  EXPECT_NE(logs.find("resource job: memory limit 268435456 bytes is not enforced on this host"), std::string::npos)
      << logs;
  EXPECT_NE(logs.find("resource job: CPU limit cpu_rate="), std::string::npos) << logs;
  EXPECT_EQ(logs.find("verified"), std::string::npos) << logs;
}

TEST_F(TesseradTest, RegisteredServiceStopsOnItsStopRequest) {
  testsupport::ScopedEnv state("TESSERA_STATE_DIR", (dir_ / "state").c_str());
  testsupport::ScopedEnv cgroup("TESSERA_CGROUP_ROOT", "");
  testsupport::ScopedEnv agent("TESSERA_TEST_AGENT", "ready");
  platform::ServiceRegistry reg(dir_ / "state", osenv::Default());
  ASSERT_FALSE(reg.Create("tessera", Args()));
  auto child = reg.Start("tessera");
  ASSERT_TRUE(child.ok()) << child.error().Message();
  auto running = reg.WaitStatus("tessera", platform::ServiceState::kRunning, kWait);
  ASSERT_TRUE(running.ok()) << running.error().Message() << ReadFileText(reg.Dir("tessera") + "/stderr.log");
  EXPECT_EQ(running->accepts, platform::kAcceptStop | platform::kAcceptShutdown);
  ASSERT_FALSE(reg.Control("tessera", platform::ServiceControl::kStop));
  auto stopped = reg.WaitStatus("tessera", platform::ServiceState::kStopped, kWait);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->win32_exit_code, 0u);
  EXPECT_EQ(stopped->service_exit_code, 0u);
  auto code = platform::WaitExit(child->pidfd);
  ::close(child->pidfd);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0u);
}

}  // namespace
}  // namespace tesseradaemon
