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
#include <sstream>
#include <string>
#include <vector>

#include "deploy/windows/installer/package.h"
#include "deploy/windows/installer/package_test_util.h"
#include "kit/chan.h"
#include "kit/timer.h"
#include "platform/notify/notify.h"
#include "platform/osenv/env.h"
#include "platform/service.h"
#include "platform/spawn.h"
#include "tests/e2e/harness.h"
#include "testsupport/http_server.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr auto kLimit = std::chrono::seconds(90);

// Waits until `done` holds, looking again at every change in `dir` (and
// once a second besides, for a change that happens deeper down).
bool WaitInDir(const std::string& dir, const std::function<bool()>& done) {
  auto notifier = notify::NewDirNotifier();
  if (!notifier.ok() || (*notifier)->Add(dir)) {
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
    if (!registry_.Control("tessera", platform::ServiceControl::kStop) &&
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

// The programs of a package, as the installer places them.
void PutPrograms(const std::string& dir, const std::string& agent, const std::string& daemon,
                 const std::string& installer) {
  fs::create_directories(dir);
  const auto overwrite = fs::copy_options::overwrite_existing;
  fs::copy_file(agent, dir + "/tessera.exe", overwrite);
  fs::copy_file(daemon, dir + "/tesserad.exe", overwrite);
  fs::copy_file(installer, dir + "/tessera_installer.exe", overwrite);
  fs::copy_file(CFGSMITH_BINARY, dir + "/cfgsmith.exe", overwrite);
  testsupport::WriteFileText(dir + "/PCRE-LICENSE.txt", "licence text\n");
  // Without their debugging sections, as programs ship: a package of a
  // tenth of the size to zip, serve and unpack.
  installer::Shell("cd '" + dir +
                   "' && strip --strip-debug tessera.exe tesserad.exe tessera_installer.exe cfgsmith.exe");
}

TEST(UpgradeE2ETest, AVersionChangeInstallsTheNextBuildAndRestartsTheService) {
  testsupport::TempDir tmp("upgrade-e2e");
  e2e::Options options;
  options.agent_binary = TESSERA_AGENT_BINARY;
  // The daemon looks for version changes and cleans worker directories
  // every second.
  options.extra_config =
      "daemon:\n"
      "  health_check_interval: 1s\n"
      "  change_version:\n"
      "    check_interval: 1s\n";
  e2e::Harness h(options);
  const std::string home = h.home();
  const std::string program = tmp / "Program Files/Tessera";
  const std::string ops = home + "/data/ops";

  // Every process of the installation (service, daemon, installer) finds
  // the test's registry, a stand-in control-group tree, the test's
  // certificate authority and no proxy.
  ASSERT_TRUE(installer::MakeCertificate(tmp));
  fs::create_directories(tmp / "cgroup");
  testsupport::WriteFileText(tmp / "cgroup/cgroup.controllers", "cpu memory");
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"TESSERA_STATE_DIR", tmp / "state"},
                                                        {"TESSERA_CGROUP_ROOT", tmp / "cgroup"},
                                                        {"ProgramData", tmp / "ProgramData"},
                                                        {"LOCALAPPDATA", tmp / "ProgramData"},
                                                        {installer::kPackageCAFileEnv, tmp / "cert.pem"}}) {
    setenv(name.c_str(), value.c_str(), 1);
  }
  for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) unsetenv(proxy);

  // The signed package of the next version, over HTTPS.
  installer::TestKey key = installer::MakeKey(tmp, "package");
  testsupport::WriteFileText(tmp / "package.pub", key.public_pem);
  installer::PackageTree next(tmp, "next", "2.5.0");
  PutPrograms(next.dir(), TESSERA_NEXT_AGENT_BINARY, TESSERA_NEXT_DAEMON_BINARY, TESSERA_NEXT_INSTALLER_BINARY);
  next.Sum();
  next.Sign(key.private_key_path);
  next.Zip(tmp / "next.zip");
  const std::string zip = testsupport::ReadFileText(tmp / "next.zip");
  testsupport::LoopbackServer server(tmp / "cert.pem", tmp / "key.pem");
  server.server().Get("/Tessera2.5.0.zip", [&zip](const httplib::Request&, httplib::Response& res) {
    res.set_content(zip, "application/zip");
  });
  server.Start();

  // This build installed as the service, as an install leaves it.
  PutPrograms(program, TESSERA_AGENT_BINARY, TESSERAD_BINARY, TESSERA_INSTALLER_BINARY);
  platform::ServiceRegistry registry(tmp / "state");
  platform::ServiceConfig service;
  service.command = {program + "/tesserad.exe",
                     "--home",
                     home,
                     "-c",
                     h.config_path(),
                     "--cpu",
                     "200%",
                     "--memory",
                     "2G",
                     "--package-url-template",
                     server.BaseURL() + "/Tessera{version}.zip",
                     "--package-public-key",
                     tmp / "package.pub"};
  service.start_type = platform::StartType::kAuto;
  service.display_name = "Tessera";
  ASSERT_FALSE(registry.CreateService("tessera", service));
  StopAtEnd stop_at_end(registry);
  auto first = registry.Start("tessera");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ::close(first->pidfd);
  auto running = registry.WaitStatus("tessera", platform::ServiceState::kRunning, kLimit);
  ASSERT_TRUE(running.ok()) << running.error().Message() << ReadOr(registry.Dir("tessera") + "/stderr.log");
  const uint32_t old_daemon = DaemonPid(registry);
  ASSERT_NE(old_daemon, 0u);

  // The agent's operation.
  fs::create_directories(ops);
  testsupport::WriteFileText(ops + "/7.change_version", "tessera-2.5.0\n");
  const std::string success = ops + "/7.change_version.success";
  ASSERT_TRUE(WaitInDir(ops, [&] { return fs::exists(success) || fs::exists(ops + "/7.change_version.fail"); }))
      << ReadOr(ops + "/7.change_version.log");
  EXPECT_EQ(ReadOr(success), "installed tessera-2.5.0") << ReadOr(ops + "/7.change_version.fail");
  const std::string log = ReadOr(ops + "/7.change_version.log");
  EXPECT_NE(log.find("Upgraded to tessera-2.5.0. Configuration and checkpoints preserved."), std::string::npos) << log;
  // The daemon handed its key on: the package's signature was checked.
  EXPECT_EQ(log.find(std::string(installer::kNoSignatureNote)), std::string::npos) << log;

  // The new build runs: a new daemon from the replaced file, and its agent.
  running = registry.WaitStatus("tessera", platform::ServiceState::kRunning, kLimit);
  ASSERT_TRUE(running.ok()) << running.error().Message();
  const uint32_t daemon = DaemonPid(registry);
  ASSERT_NE(daemon, 0u);
  EXPECT_NE(daemon, old_daemon);
  EXPECT_EQ(Executable(daemon), program + "/tesserad.exe");
  std::vector<std::string> agents;
  for (uint32_t child : Children(daemon)) agents.push_back(Executable(child));
  EXPECT_NE(std::find(agents.begin(), agents.end(), program + "/tessera.exe"), agents.end());
  for (const char* name : {"tessera.exe", "tesserad.exe", "tessera_installer.exe"}) {
    installer::ProgramCall call;
    call.argv = {program + "/" + name, "--version"};
    auto version = installer::RunProgram(call);
    ASSERT_TRUE(version.ok()) << version.error().Message();
    EXPECT_EQ(version->output, "tessera-2.5.0\n") << name;
  }
  EXPECT_EQ(*registry.Command("tessera"), service.command) << "the service keeps its options, the key among them";

  // The new daemon removes the successful worker's directory.
  EXPECT_TRUE(WaitInDir(home, [&] { return WorkerDirs(home).empty(); }));
}

}  // namespace
