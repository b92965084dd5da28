// The version change of an installed service, from end to end: the daemon
// of this build runs as the service "tessera" of a registry of the test's
// own, with its agent against the loopback log service; the agent's
// operation 7.change_version names tessera-2.5.0, and the package of that
// version (this build's programs built to report it, signed with the key
// the service was given) is served over loopback HTTPS. The daemon's copy
// of the installer downloads, verifies and installs it and restarts the
// service; the new daemon then removes the worker directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "deploy/windows/installer/package.h"
#include "deploy/windows/installer/package_test_util.h"
#include "kit/chan.h"
#include "kit/errors.h"
#include "kit/timer.h"
#include "platform/notify/notify.h"
#include "platform/osenv/env.h"
#include "platform/service.h"
#include "platform/spawn.h"
#include "platform/winerror.h"
#include "tests/e2e/harness.h"
#include "testsupport/child_process.h"
#include "testsupport/http_server.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr auto kLimit = std::chrono::seconds(90);

// Waits until `done` holds, looking again at every change in `dir` (and
// once a second besides, for a change that happens deeper down).
bool WaitInDir(const std::string& dir, const std::function<bool()>& done) {
  auto notifier = notify::NewDirNotifier();
  if (!notifier.ok() || !(*notifier)->Add(dir).ok()) {
    ADD_FAILURE() << "cannot watch " << dir;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    kit::Select(kit::RecvCase((*notifier)->Events(), [] {}), kit::RecvCase(kit::After(std::chrono::seconds(1)), [] {}));
    held = done();
  }
  (void)(*notifier)->Close();
  return held;
}

std::string ReadOr(const std::string& path, const std::string& fallback = "") {
  return osenv::ReadFileToString(osenv::Default(), path).value_or(fallback);
}

// The program file a process runs (" (deleted)" once replaced).
std::string Executable(uint32_t pid) {
  return osenv::Default().ReadLink("/proc/" + std::to_string(pid) + "/exe").value_or("");
}

// The process of the running service (the status file alone does not
// name it; the registry's live status does).
uint32_t DaemonPid(platform::ServiceRegistry& registry) {
  auto status = registry.Status("tessera");
  return status.ok() ? status->pid : 0;
}

std::vector<uint32_t> Children(uint32_t pid) {
  std::vector<uint32_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(ReadOr(task.path() / "children"));
    for (uint32_t child; in >> child;) out.push_back(child);
  }
  return out;
}

std::vector<std::string> WorkerDirs(const std::string& home) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(home)) {
    if (e.path().filename().string().rfind("upgrade-worker-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

// Stops the service when the test ends, however it ends: no daemon or
// agent outlives it.
class StopAtEnd {
 public:
  explicit StopAtEnd(platform::ServiceRegistry& registry) : registry_(registry) {}
  ~StopAtEnd() {
    const uint32_t pid = DaemonPid(registry_);
    if (pid == 0) return;
    if (registry_.Control("tessera", platform::ServiceControl::kStop).ok() &&
        registry_.WaitStatus("tessera", platform::ServiceState::kStopped, kLimit).ok()) {
      return;
    }
    (void)platform::KillGroup(static_cast<pid_t>(pid));
  }
  StopAtEnd(const StopAtEnd&) = delete;
  StopAtEnd& operator=(const StopAtEnd&) = delete;

 private:
  platform::ServiceRegistry& registry_;
};

// The programs of a package, as the installer places them, without their
// debugging sections, as programs ship: a package of a tenth of the size
// to copy, zip, serve and unpack.
void PutPrograms(const std::string& dir, const std::string& agent, const std::string& daemon,
                 const std::string& installer) {
  fs::create_directories(dir);
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{agent, "tessera.exe"},
                                                                                 {daemon, "tesserad.exe"},
                                                                                 {installer, "tessera_installer.exe"},
                                                                                 {CFGSMITH_BINARY, "cfgsmith.exe"}}) {
    installer::Shell("strip --strip-debug -o '" + dir + "/" + to + "' '" + from + "'");
  }
  testsupport::WriteFileText(dir + "/PCRE-LICENSE.txt", "licence text\n");
}

// This build installed as the running service "tessera" of the test's
// registry, and the signed package of the next version beside it, served
// over loopback HTTPS.
class UpgradeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::Options options;
    options.agent_binary = TESSERA_AGENT_BINARY;
    // The daemon looks for version changes and cleans worker directories
    // every second.
    options.extra_config =
        "daemon:\n"
        "  health_check_interval: 1s\n"
        "  change_version:\n"
        "    check_interval: 1s\n";
    h_ = std::make_unique<e2e::Harness>(options);
    home_ = h_->home();
    program_ = tmp_ / "Program Files/Tessera";
    ops_ = home_ + "/data/ops";

    // Every process of the installation (service, daemon, installer) finds
    // the test's registry, a stand-in control-group tree, the test's
    // certificate authority and no proxy.
    ASSERT_TRUE(installer::MakeCertificate(tmp_));
    fs::create_directories(tmp_ / "cgroup");
    testsupport::WriteFileText(tmp_ / "cgroup/cgroup.controllers", "cpu memory");
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"TESSERA_STATE_DIR", tmp_ / "state"},
                                                          {"TESSERA_SYSTEMD_ROOT", tmp_ / "no-systemd"},
                                                          {"TESSERA_CGROUP_ROOT", tmp_ / "cgroup"},
                                                          {"ProgramData", tmp_ / "ProgramData"},
                                                          {"LOCALAPPDATA", tmp_ / "ProgramData"},
                                                          {installer::kPackageCAFileEnv, tmp_ / "cert.pem"}}) {
      setenv(name.c_str(), value.c_str(), 1);
    }
    for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) unsetenv(proxy);

    // The signed package of the next version; the version change's test
    // serves it zipped over HTTPS.
    installer::TestKey key = installer::MakeKey(tmp_, "package");
    testsupport::WriteFileText(tmp_ / "package.pub", key.public_pem);
    next_.emplace(tmp_, "next", "2.5.0");
    PutPrograms(next_->dir(), TESSERA_NEXT_AGENT_BINARY, TESSERA_NEXT_DAEMON_BINARY, TESSERA_NEXT_INSTALLER_BINARY);
    next_->Sum();
    next_->Sign(key.private_key_path);
    server_ = std::make_unique<testsupport::LoopbackServer>(tmp_ / "cert.pem", tmp_ / "key.pem");
    server_->server().Get("/Tessera2.5.0.zip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(zip_, "application/zip");
    });
    server_->Start();

    // This build installed as the service, as an install leaves it.
    PutPrograms(program_, TESSERA_AGENT_BINARY, TESSERAD_BINARY, TESSERA_INSTALLER_BINARY);
    registry_ = std::make_unique<platform::ServiceRegistry>(tmp_ / "state", osenv::Default());
    service_.command = {program_ + "/tesserad.exe",
                        "--home",
                        home_,
                        "-c",
                        h_->config_path(),
                        "--cpu",
                        "200%",
                        "--memory",
                        "2G",
                        "--package-url-template",
                        server_->BaseURL() + "/Tessera{version}.zip",
                        "--package-public-key",
                        tmp_ / "package.pub"};
    service_.start_type = platform::StartType::kAuto;
    service_.display_name = "Tessera";
    ASSERT_FALSE(registry_->CreateService("tessera", service_));
    stop_at_end_ = std::make_unique<StopAtEnd>(*registry_);
    auto first = registry_->Start("tessera");
    ASSERT_TRUE(first.ok()) << first.error().Message();
    ::close(first->pidfd);
    auto running = registry_->WaitStatus("tessera", platform::ServiceState::kRunning, kLimit);
    ASSERT_TRUE(running.ok()) << running.error().Message() << ReadOr(registry_->Dir("tessera") + "/stderr.log");
    old_daemon_ = DaemonPid(*registry_);
    ASSERT_NE(old_daemon_, 0u);
  }

  // The running build: its daemon, the daemon's agents and the versions
  // the installed programs report.
  void ExpectTheNextBuildRunning(uint32_t old_daemon) {
    auto running = registry_->WaitStatus("tessera", platform::ServiceState::kRunning, kLimit);
    ASSERT_TRUE(running.ok()) << running.error().Message();
    const uint32_t daemon = DaemonPid(*registry_);
    ASSERT_NE(daemon, 0u);
    EXPECT_NE(daemon, old_daemon);
    EXPECT_EQ(Executable(daemon), program_ + "/tesserad.exe");
    std::vector<std::string> agents;
    for (uint32_t child : Children(daemon)) agents.push_back(Executable(child));
    EXPECT_NE(std::find(agents.begin(), agents.end(), program_ + "/tessera.exe"), agents.end());
    for (const char* name : {"tessera.exe", "tesserad.exe", "tessera_installer.exe"}) {
      installer::ProgramCall call;
      call.argv = {program_ + "/" + name, "--version"};
      auto version = installer::RunProgram(call);
      ASSERT_TRUE(version.ok()) << version.error().Message();
      EXPECT_EQ(version->output, "tessera-2.5.0\n") << name;
    }
    EXPECT_EQ(*registry_->Command("tessera"), service_.command) << "the service keeps its options, the key among them";
  }

  testsupport::TempDir tmp_{"upgrade-e2e"};
  std::unique_ptr<e2e::Harness> h_;
  std::string home_, program_, ops_;
  std::optional<installer::PackageTree> next_;
  std::string zip_;
  std::unique_ptr<testsupport::LoopbackServer> server_;
  platform::ServiceConfig service_;
  std::unique_ptr<platform::ServiceRegistry> registry_;
  std::unique_ptr<StopAtEnd> stop_at_end_;
  uint32_t old_daemon_ = 0;
};

TEST_F(UpgradeE2ETest, AVersionChangeInstallsTheNextBuildAndRestartsTheService) {
  // The package as the server hands it out (made before the operation
  // that asks for it).
  next_->Zip(tmp_ / "next.zip", /*fast=*/true);
  zip_ = testsupport::ReadFileText(tmp_ / "next.zip");
  // The agent's operation.
  fs::create_directories(ops_);
  testsupport::WriteFileText(ops_ + "/7.change_version", "tessera-2.5.0\n");
  const std::string success = ops_ + "/7.change_version.success";
  ASSERT_TRUE(WaitInDir(ops_, [&] { return fs::exists(success) || fs::exists(ops_ + "/7.change_version.fail"); }))
      << ReadOr(ops_ + "/7.change_version.log");
  EXPECT_EQ(ReadOr(success), "installed tessera-2.5.0") << ReadOr(ops_ + "/7.change_version.fail");
  const std::string log = ReadOr(ops_ + "/7.change_version.log");
  EXPECT_NE(log.find("Upgraded to tessera-2.5.0. Configuration and checkpoints preserved."), std::string::npos) << log;
  // The daemon handed its key on: the package's signature was checked.
  EXPECT_EQ(log.find(std::string(installer::kNoSignatureNote)), std::string::npos) << log;

  // The new build runs: a new daemon from the replaced file, and its agent.
  ExpectTheNextBuildRunning(old_daemon_);

  // The new daemon removes the successful worker's directory.
  EXPECT_TRUE(WaitInDir(home_, [&] { return WorkerDirs(home_).empty(); }));
}

// The interactive upgrade: the next package's installer, started from the
// extracted package, runs a copy of itself as a temporary worker service
// and shows the worker's log as it goes.
TEST_F(UpgradeE2ETest, AnInteractiveUpgradeRunsThroughAWorkerService) {
  testsupport::ChildProcess::Options o;
  o.args = {next_->dir() + "/tessera_installer.exe",
            "upgrade",
            "--install-directory",
            program_,
            "--home",
            home_,
            "--package-public-key",
            tmp_ / "package.pub"};
  o.output_prefix = tmp_ / "upgrade";
  testsupport::ChildProcess upgrade(o);
  EXPECT_EQ(upgrade.Wait(kLimit), 0) << testsupport::ReadFileText(tmp_ / "upgrade.err");
  const std::string out = testsupport::ReadFileText(tmp_ / "upgrade.out");
  for (const std::string& line :
       {"Windows upgrade worker started. Log: " + home_ + "/upgrade-worker-",
        std::string("\nUpgrade phase: stage local package\n"),
        std::string("\nUpgraded to tessera-2.5.0. Configuration and checkpoints preserved.\n")}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(out.find(std::string(installer::kNoSignatureNote)), std::string::npos) << "the key reached the worker";
  ExpectTheNextBuildRunning(old_daemon_);
  EXPECT_TRUE(WorkerDirs(home_).empty()) << "the caller removed its worker's directory";
  // The worker service went with it.
  const size_t from = out.find(home_ + "/upgrade-worker-");
  const size_t to = out.find("/worker.log", from);
  ASSERT_NE(to, std::string::npos);
  const std::string worker = out.substr(from + home_.size() + 1, to - from - home_.size() - 1);
  EXPECT_TRUE(kit::IsKind(registry_->Open("tessera-" + worker), platform::kErrorServiceDoesNotExist)) << worker;
}

}  // namespace
