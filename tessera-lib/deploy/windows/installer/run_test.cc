#include "deploy/windows/installer/run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "deploy/windows/installer/control_test_util.h"
#include "deploy/windows/installer/package.h"
#include "deploy/windows/installer/package_test_util.h"
#include "kit/errors.h"
#include "platform/machine.h"
#include "platform/winerror.h"
#include "testsupport/vars_env.h"

namespace installer {
namespace {

class RunTest : public ServiceFixture {
 protected:
  RunTest() {
    env_.Set("ProgramFiles", tmp_ / "Program Files");
    env_.Set("ProgramData", tmp_ / "ProgramData");
  }

  // A verified package whose programs are the stand-in daemon and the real
  // generator, with the installer "running" from it.
  std::string Package(const std::string& behaviour = "") {
    tree_.emplace(tmp_, "pkg");
    PackageTree& tree = *tree_;
    for (const char* program : {"tessera.exe", "tesserad.exe", "tessera_installer.exe"}) {
      std::filesystem::copy_file(INSTALLER_TEST_DAEMON, tree.dir() + "/" + program,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::copy_file(CFGSMITH_BINARY, tree.dir() + "/cfgsmith.exe",
                               std::filesystem::copy_options::overwrite_existing);
    tree.Put("behaviour.txt", behaviour);
    tree.Sum();
    return tree.dir();
  }

  Options Install(const std::string& package) {
    Options o;
    o.Command = "install";
    o.Install.Payload = package;
    o.Install.CPU = "200%";
    o.Install.Memory = "2G";
    o.Install.Settings = {{"region", "r"}, {"endpoint", "e"}, {"secret_id", "i"}, {"secret_key", "k"}};
    return o;
  }

  RunContext Context(const std::string& executable = "") {
    return RunContext{.env = env_,
                      .clock = kit::SystemClock(),
                      .state_dir = tmp_ / "state",
                      .executable = executable.empty() ? tmp_ / "pkg/tessera_installer.exe" : executable,
                      .limits = {},
                      .start_limit = std::chrono::seconds(60),
                      .version_limit = std::chrono::seconds(30),
                      .service_change_name = LockName()};
  }
  // A lock name of this test's own, so that tests in other processes do
  // not meet it.
  std::string LockName() { return std::string(kServiceChangeName) + "." + tmp_.path(); }
  kit::Error Run(const Options& o, const std::string& executable = "") {
    return RunInstaller(out_, o, Context(executable));
  }

  std::string Home() { return tmp_ / "ProgramData/Tessera"; }
  std::string ProgramDir() { return tmp_ / "Program Files/Tessera"; }

  testsupport::VarsEnv env_;
  std::optional<PackageTree> tree_;
};

TEST_F(RunTest, DirectoryRules) {
  osenv::Env& env = osenv::Default();
  std::filesystem::create_directories(tmp_ / "a/b");
  ASSERT_EQ(::symlink("/", (tmp_ / "root-link").c_str()), 0);
  testsupport::WriteFileText(tmp_ / "file", "x");
  struct Case {
    std::string program, data, package;
    std::string error;
  };
  const std::vector<Case> cases = {
      {tmp_ / "a", tmp_ / "a/b", "", "program, data and package directories must not overlap"},
      {tmp_ / "p", tmp_ / "d", tmp_ / "D", "program, data and package directories must not overlap"},
      {tmp_ / "app", tmp_ / "apple", tmp_ / "app2", ""},
      {tmp_ / "missing/deeper", tmp_ / "other/x", "", ""},
      {tmp_ / "root-link", tmp_ / "d", "", "installer directory must not resolve to a volume root"},
      {tmp_ / "new.", tmp_ / "d", "",
       "resolve installer directory \"" + tmp_ / "new." + "\": ambiguous directory component: new."},
      {tmp_ / "a:b", tmp_ / "d", "",
       "resolve installer directory \"" + tmp_ / "a:b" + "\": ambiguous directory component: a:b"},
      {tmp_ / "file/x", tmp_ / "d", "",
       "resolve installer directory \"" + tmp_ / "file/x" + "\": not a directory: " + tmp_ / "file"},
      {"relative", tmp_ / "d", "", "installer requires absolute, non-root directories"},
      {"/", tmp_ / "d", "", "installer requires absolute, non-root directories"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateDirectories(env, c.program, c.data, c.package).Message(), c.error) << c.program;
  }
  EXPECT_TRUE(SameDirectory(env, tmp_ / "A", tmp_ / "a/"));
  ASSERT_EQ(::symlink((tmp_ / "a").c_str(), (tmp_ / "a-link").c_str()), 0);
  EXPECT_TRUE(SameDirectory(env, tmp_ / "a-link", tmp_ / "a"));
  EXPECT_FALSE(SameDirectory(env, tmp_ / "a", tmp_ / "a/b"));
}

TEST_F(RunTest, InstallThenUninstall) {
  const std::string pkg = Package();
  ASSERT_FALSE(Run(Install(pkg))) << out_.str();
  const std::string out = out_.str();
  EXPECT_NE(out.find(std::string(kNoSignatureNote)), std::string::npos) << "a run without a key says so";
  EXPECT_NE(out.find("Service running. Logs: " + Home() + "/logs\n"), std::string::npos) << out;
  EXPECT_EQ(StateNow(), platform::ServiceState::kRunning);
  EXPECT_TRUE(std::filesystem::exists(ProgramDir() + "/tesserad.exe"));
  EXPECT_TRUE(std::filesystem::exists(Home() + "/upgrade.lock"));
  for (const auto& e : std::filesystem::directory_iterator(Home())) {
    EXPECT_NE(e.path().filename().string().rfind("install-", 0), 0u) << e.path();
  }

  // The installed service names other directories: refused.
  Options other = Install(pkg);
  other.Install.Continue = true;
  other.Install.DirectlyStop = true;
  other.Install.Home = tmp_ / "elsewhere";
  EXPECT_EQ(Run(other).Message(),
            "installed service directories do not match; specify its --home and --install-directory");

  // Uninstall finds the installed directories itself.
  Options uninstall;
  uninstall.Command = "uninstall";
  ASSERT_FALSE(Run(uninstall)) << out_.str();
  EXPECT_NE(out_.str().find("Service removed. Programs, configuration, UUID, logs and checkpoints are preserved."),
            std::string::npos);
  EXPECT_FALSE(registry_.Open(kServiceName).ok());
  EXPECT_TRUE(std::filesystem::exists(Home() + "/config/tessera.yml"));
}

TEST_F(RunTest, ChecksBeforeAnythingChanges) {
  const std::string pkg = Package();
  // Uninstall without a service touches nothing.
  Options uninstall;
  uninstall.Command = "uninstall";
  ASSERT_FALSE(Run(uninstall));
  EXPECT_FALSE(std::filesystem::exists(Home())) << "no home protection, no lock file";

  // Started from the program directory.
  std::filesystem::create_directories(ProgramDir());
  Options from_program = Install("");
  EXPECT_EQ(Run(from_program, ProgramDir() + "/tessera_installer.exe").Message(),
            "program, data and package directories must not overlap");
  EXPECT_EQ(Run(Install(pkg), ProgramDir() + "/tessera_installer.exe").Message(),
            "run install/upgrade from the extracted ZIP, not from the installed program directory");

  // The default version is the installer's own: a package of another
  // version fails its check, and the temporary directory is gone.
  testsupport::WriteFileText(pkg + "/version.txt", "9.9.9");
  tree_->Sum();
  kit::Error err = Run(Install(pkg));
  EXPECT_EQ(err.Message(), "unexpected executable version: tessera.exe") << out_.str();
  for (const auto& e : std::filesystem::directory_iterator(Home())) {
    EXPECT_NE(e.path().filename().string().rfind("install-", 0), 0u) << e.path();
  }
}

TEST_F(RunTest, OneRunAtATime) {
  const std::string pkg = Package();
  auto held = platform::MachineName::Take(LockName());
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(kit::Is(Run(Install(pkg)), ErrAnotherRun));
  Options daemon_run;
  daemon_run.Command = "run-upgrade";
  daemon_run.Operation = tmp_ / "op";
  daemon_run.Install.Payload = pkg;
  ASSERT_FALSE(Run(daemon_run));
  EXPECT_NE(out_.str().find("Another installation or upgrade is running; defer this attempt.\n"), std::string::npos);
  *held = platform::MachineName();

  // The home's lock file, held by another process's run.
  std::filesystem::create_directories(Home());
  auto file_lock = osenv::Default().LockFile(Home() + "/upgrade.lock");
  ASSERT_TRUE(file_lock.ok());
  EXPECT_TRUE(kit::Is(Run(Install(pkg)), ErrAnotherRun));
}

TEST_F(RunTest, UninstallWaitsForAPendingDeletion) {
  const std::string exe = PlaceDaemon(ProgramDir(), "deaf");
  Register(exe, {"--home", Home(), "--cpu", "1", "--memory", "1G"}, platform::StartType::kDemand);
  StartRunning();
  ASSERT_FALSE(registry_.Delete(kServiceName));
  Options uninstall;
  uninstall.Command = "uninstall";
  RunContext ctx = Context();
  ctx.limits.deletion = std::chrono::milliseconds(600);
  kit::Error err = RunInstaller(out_, uninstall, ctx);
  EXPECT_TRUE(kit::Is(err, ErrServiceDeletionRequested)) << err.Message();
  EXPECT_NE(out_.str().find("Service phase: delete timeout=600ms"), std::string::npos);
  auto s = registry_.Status(kServiceName);
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE(platform::KillGroup(static_cast<pid_t>(s->pid)));
  // Once its process is gone the deletion completes within the minute.
  ctx.limits.deletion = std::chrono::seconds(60);
  EXPECT_FALSE(RunInstaller(out_, uninstall, ctx)) << out_.str();
  EXPECT_TRUE(kit::IsKind(registry_.Open(kServiceName), platform::kErrorServiceDoesNotExist));
}

TEST_F(RunTest, UpgradeNeedsTheInstalledQuotas) {
  const std::string pkg = Package();
  Register(ProgramDir() + "/tesserad.exe", {"--home", Home(), "--cpu", "1"}, platform::StartType::kAuto);
  Options upgrade;
  upgrade.Command = "upgrade";
  EXPECT_EQ(Run(upgrade).Message(),
            "installed service directories or resource arguments do not match; specify its --home and "
            "--install-directory");
}

TEST_F(RunTest, InstalledOptionsFromTheCommandLine) {
  WindowsService service(registry_, &out_, kit::SystemClock());
  kit::Error err = InstalledOptions(service).error();
  EXPECT_EQ(err.Message(), "installed.OpenService: open service tessera: the service does not exist");
  EXPECT_TRUE(kit::IsKind(err, platform::kErrorServiceDoesNotExist));
  Register("/opt/T/tesserad.exe", {"--home=/h1", "-cpu", "50%", "--memory", "1G", "-c", "x", "--home", "/h2"},
           platform::StartType::kAuto);
  auto o = InstalledOptions(service);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->Directory, "/opt/T");
  EXPECT_EQ(o->Home, "/h2");
  EXPECT_EQ(o->CPU, "50%");
  EXPECT_EQ(o->Memory, "1G");
}

}  // namespace
}  // namespace installer
