/*
 * Runs the installer in process against a temporary directory tree and checks what it leaves
 * behind: the returned error, the text in out_, the service's state, and the files on disk. The
 * tests build Options and pass them with a RunContext to RunInstaller, so that directories, lock
 * name, resource jobs and service registry are the test's own. The base fixture covers install,
 * uninstall and the interactive upgrade. A derived one starts from an installed service and drives
 * run-upgrade with its result files, and another repeats the cycle with systemd places set and
 * compares the recorded systemctl calls.
 */
#include "deploy/windows/installer/run.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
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
#include "platform/osenv/error.h"
#include "platform/winerror.h"
#include "testsupport/fake_systemctl.h"
#include "testsupport/http_server.h"
#include "testsupport/vars_env.h"

namespace installer {
namespace {

class RunTest : public ServiceFixture {
 protected:
  // The options built by Install name no home or install directory, so the installer derives both
  // from these two variables. Home() and ProgramDir() spell out the same paths and must change
  // together with them.
  RunTest() {
    env_.Set("ProgramFiles", tmp_ / "Program Files");
    env_.Set("ProgramData", tmp_ / "ProgramData");
  }

  // A verified package whose programs are the stand-in daemon and the real
  // generator, with the installer "running" from it.
  std::string Package(const std::string& behaviour = "") {
    // The tree goes to "pkg" because Context() by default names pkg/tessera_installer.exe as the
    // running program. Keeping it in tree_ lets a test alter the package later and sum it again.
    tree_.emplace(tmp_, "pkg");
    Fill(*tree_, behaviour);
    return tree_->dir();
  }
  // Puts the stand-in daemon and the real generator in the tree; its
  // programs report `version` (none: the stand-in's default).
  static void Fill(PackageTree& tree, const std::string& behaviour, const std::string& version = "") {
    // The three programs are copies of one binary, so a single version.txt changes the version of
    // all of them at once.
    for (const char* program : {"tessera.exe", "tesserad.exe", "tessera_installer.exe"}) {
      // Tests call Fill again on the same tree to turn it into another version. Without
      // overwrite_existing the second copy_file would throw.
      std::filesystem::copy_file(INSTALLER_TEST_DAEMON, tree.dir() + "/" + program,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::copy_file(CFGSMITH_BINARY, tree.dir() + "/cfgsmith.exe",
                               std::filesystem::copy_options::overwrite_existing);
    tree.Put("behaviour.txt", behaviour);
    // An empty version leaves an earlier version.txt in place, so refilling a tree without a
    // version does not take it back to the default.
    if (!version.empty()) tree.Put("version.txt", version);
    // The sums come last because they have to match the files just written. Whoever changes a file
    // of the package afterwards must call Sum() again, or the run would stop at the checksums and
    // not at the check under test.
    tree.Sum();
  }

  // Quotas and settings are complete here, while home and program directory stay unset. RunUpgrade
  // uses the same quotas, 200% and 2G.
  Options Install(const std::string& package) {
    Options o;
    o.Command = "install";
    o.Install.Payload = package;
    o.Install.CPU = "200%";
    o.Install.Memory = "2G";
    o.Install.Settings = {{"region", "r"}, {"endpoint", "e"}, {"secret_id", "i"}, {"secret_key", "k"}};
    return o;
  }

  // An empty executable stands for the installer inside the "pkg" tree, and a null env for env_.
  // Tests that need another bound change the returned context before they hand it to RunInstaller.
  RunContext Context(const std::string& executable = "", osenv::Env* env = nullptr) {
    return RunContext{.env = env != nullptr ? *env : static_cast<osenv::Env&>(env_),
                      .clock = kit::SystemClock(),
                      .state_dir = tmp_ / "state",
                      .executable = executable.empty() ? tmp_ / "pkg/tessera_installer.exe" : executable,
                      .limits = {},
                      .start_limit = std::chrono::seconds(60),
                      .version_limit = std::chrono::seconds(30),
                      .service_change_name = LockName(),
                      .job_places = JobPlaces(),
                      .systemd = systemd_ ? *systemd_ : NoSystemd()};
  }
  // The registry's own form, whether systemd runs on the test's host or not.
  platform::SystemdPlaces NoSystemd() { return {.root = tmp_ / "no-systemd", .unit_dir = tmp_ / "no-units"}; }
  // Resource jobs of this test's own, on a stand-in control group tree
  // (the test process's own limits stay as they are).
  platform::JobPlaces JobPlaces() {
    const std::string root = tmp_ / "cgroup";
    std::filesystem::create_directories(root);
    // In a version 2 control group tree this file lists the controllers on offer. The two named
    // here are those behind the CPU and memory quotas in the options.
    testsupport::WriteFileText(root + "/cgroup.controllers", "cpu memory");
    return {.state_dir = tmp_ / "jobs", .cgroup_root = root};
  }
  // A lock name of this test's own, so that tests in other processes do
  // not meet it.
  std::string LockName() { return std::string(kServiceChangeName) + "." + tmp_.path(); }
  // Output is appended to out_ from run to run. A test that looks for the absence of a text has to
  // empty out_ first, or it may find the text of an earlier run.
  kit::Error Run(const Options& o, const std::string& executable = "") {
    return RunInstaller(out_, o, Context(executable));
  }

  std::string Home() { return tmp_ / "ProgramData/Tessera"; }
  std::string ProgramDir() { return tmp_ / "Program Files/Tessera"; }

  testsupport::VarsEnv env_;
  std::optional<PackageTree> tree_;
  std::optional<platform::SystemdPlaces> systemd_;  // none: the registry's own form
};

TEST_F(RunTest, DirectoryRules) {
  osenv::Env& env = osenv::Default();
  std::filesystem::create_directories(tmp_ / "a/b");
  // This link passes any check of the path's text, since it is absolute and is not "/". Its target
  // shows up when the path is resolved.
  ASSERT_EQ(::symlink("/", (tmp_ / "root-link").c_str()), 0);
  testsupport::WriteFileText(tmp_ / "file", "x");
  struct Case {
    std::string program, data, package;
    std::string error;
  };
  // Nesting counts as overlap (a and a/b), and names are compared without regard to case (d and
  // D). A shared text prefix does not count: app, apple and app2 are separate components.
  // Directories need not exist yet, an empty package is left out of the comparison, and "/" is
  // refused as written while root-link is refused after resolving. In the expected texts "/" binds
  // tighter than "+", so each path is joined before the rest is appended.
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
  // Here the two spellings differ in case and in the trailing slash, and both must be ignored.
  EXPECT_TRUE(SameDirectory(env, tmp_ / "A", tmp_ / "a/"));
  ASSERT_EQ(::symlink((tmp_ / "a").c_str(), (tmp_ / "a-link").c_str()), 0);
  EXPECT_TRUE(SameDirectory(env, tmp_ / "a-link", tmp_ / "a"));
  // A directory inside another one is not the same directory, although ValidateDirectories would
  // call the pair overlapping.
  EXPECT_FALSE(SameDirectory(env, tmp_ / "a", tmp_ / "a/b"));
}

TEST_F(RunTest, InstallThenUninstall) {
  const std::string pkg = Package();
  // A kit::Error is true when it holds a failure, so ASSERT_FALSE on a run means that the run
  // succeeded.
  ASSERT_FALSE(Run(Install(pkg))) << out_.str();
  const std::string out = out_.str();
  EXPECT_NE(out.find(std::string(kNoSignatureNote)), std::string::npos) << "a run without a key says so";
  EXPECT_NE(out.find("Service running. Logs: " + Home() + "/logs\n"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(platform::kUnsupervisedNotice) + "\n"), std::string::npos)
      << "without systemd the install says that nothing restarts the service";
  EXPECT_EQ(StateNow(), platform::ServiceState::kRunning);
  EXPECT_TRUE(std::filesystem::exists(ProgramDir() + "/tesserad.exe"));
  // The lock file stays in home after the run. What keeps a second run out is the lock held on it,
  // not its existence.
  EXPECT_TRUE(std::filesystem::exists(Home() + "/upgrade.lock"));
  // rfind with position 0 can match at the start alone, so it is a prefix test: 0 means the name
  // begins with "install-". No temporary directory of the install may remain.
  for (const auto& e : std::filesystem::directory_iterator(Home())) {
    EXPECT_NE(e.path().filename().string().rfind("install-", 0), 0u) << e.path();
  }

  // The installed service names other directories: refused.
  Options other = Install(pkg);
  // Continue and DirectlyStop are both set, and the differing home is refused all the same.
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
  // Removing the service leaves the configuration file where the install wrote it.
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
  // With no payload the package directory is the one the installer runs from. That is the program
  // directory here, so the overlap rule catches it.
  Options from_program = Install("");
  EXPECT_EQ(Run(from_program, ProgramDir() + "/tessera_installer.exe").Message(),
            "program, data and package directories must not overlap");
  // With a payload given, the package no longer overlaps with anything, and the separate rule
  // about where the installer itself runs from has to refuse.
  EXPECT_EQ(Run(Install(pkg), ProgramDir() + "/tessera_installer.exe").Message(),
            "run install/upgrade from the extracted ZIP, not from the installed program directory");

  // The default version is the installer's own: a package of another
  // version fails its check, and the temporary directory is gone.
  testsupport::WriteFileText(pkg + "/version.txt", "9.9.9");
  // Without new sums the edited version.txt would no longer match the package's checksums, and the
  // version check would not be reached.
  tree_->Sum();
  kit::Error err = Run(Install(pkg));
  EXPECT_EQ(err.Message(), "unexpected executable version: tessera.exe") << out_.str();
  // The directory_iterator throws if home is missing, so this loop also needs the failed run to
  // have got as far as creating it.
  for (const auto& e : std::filesystem::directory_iterator(Home())) {
    EXPECT_NE(e.path().filename().string().rfind("install-", 0), 0u) << e.path();
  }
}

TEST_F(RunTest, OneRunAtATime) {
  const std::string pkg = Package();
  // Taking the name in this process is enough to make the runs below meet it. It stays held until
  // an empty MachineName is assigned over it.
  auto held = platform::MachineName::Take(LockName());
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(kit::Is(Run(Install(pkg)), ErrAnotherRun));
  Options daemon_run;
  daemon_run.Command = "run-upgrade";
  daemon_run.Operation = tmp_ / "op";
  daemon_run.Install.Payload = pkg;
  // The same lock that makes an install fail lets a run with an Operation end without an error. It
  // prints the deferral, so the operation can be tried again later.
  ASSERT_FALSE(Run(daemon_run));
  EXPECT_NE(out_.str().find("Another installation or upgrade is running; defer this attempt.\n"), std::string::npos);
  *held = platform::MachineName();

  // The home's lock file, held by another process's run.
  std::filesystem::create_directories(Home());
  // The machine-wide name is free again by now, so the refusal that follows comes from the lock
  // file alone. The home is created first because the file lies in it.
  auto file_lock = osenv::Default().LockFile(Home() + "/upgrade.lock");
  ASSERT_TRUE(file_lock.ok());
  EXPECT_TRUE(kit::Is(Run(Install(pkg)), ErrAnotherRun));
}

TEST_F(RunTest, UninstallWaitsForAPendingDeletion) {
  // The "deaf" daemon keeps running after the deletion is requested. The service therefore stays
  // registered as pending deletion until the test kills the process.
  const std::string exe = PlaceDaemon(ProgramDir(), "deaf");
  Register(exe, {"--home", Home(), "--cpu", "1", "--memory", "1G"}, platform::StartType::kDemand);
  StartRunning();
  // Deleting a running service just marks it. The uninstall below finds that mark already set and
  // has to wait for the process to end.
  ASSERT_FALSE(registry_.Delete(kServiceName));
  Options uninstall;
  uninstall.Command = "uninstall";
  RunContext ctx = Context();
  // A short bound lets the run give up quickly: the process cannot end in that time, so the wait
  // expires and ErrServiceDeletionRequested comes back.
  ctx.limits.deletion = std::chrono::milliseconds(600);
  kit::Error err = RunInstaller(out_, uninstall, ctx);
  EXPECT_TRUE(kit::Is(err, ErrServiceDeletionRequested)) << err.Message();
  EXPECT_NE(out_.str().find("Service phase: delete timeout=600ms"), std::string::npos);
  auto s = registry_.Status(kServiceName);
  ASSERT_TRUE(s.ok());
  // The signal goes to the whole process group, so children of the daemon would not keep the
  // service alive either.
  ASSERT_FALSE(platform::KillGroup(static_cast<pid_t>(s->pid)));
  // Once its process is gone the deletion completes within the minute.
  ctx.limits.deletion = std::chrono::seconds(60);
  EXPECT_FALSE(RunInstaller(out_, uninstall, ctx)) << out_.str();
  EXPECT_TRUE(kit::IsKind(registry_.Open(kServiceName), platform::kErrorServiceDoesNotExist));
}

TEST_F(RunTest, UpgradeNeedsTheInstalledQuotas) {
  const std::string pkg = Package();
  // The registered command line has --cpu but lacks --memory. The upgrade takes its quotas from
  // that line, so it is refused rather than run with an incomplete set.
  Register(ProgramDir() + "/tesserad.exe", {"--home", Home(), "--cpu", "1"}, platform::StartType::kAuto);
  Options upgrade;
  upgrade.Command = "upgrade";
  EXPECT_EQ(Run(upgrade).Message(),
            "installed service directories or resource arguments do not match; specify its --home and "
            "--install-directory");
}

TEST_F(RunTest, UpgradeRunsACopyOfItselfAsAWorkerService) {
  Register(ProgramDir() + "/tesserad.exe", {"--home", Home(), "--cpu", "1", "--memory", "1G"},
           platform::StartType::kAuto);
  // The running installer is the stand-in worker of an extracted package.
  std::filesystem::create_directories(tmp_ / "next");
  std::filesystem::copy_file(INSTALLER_TEST_WORKER, tmp_ / "next/tessera_installer.exe");
  std::filesystem::create_directories(Home());
  testsupport::WriteFileText(Home() + "/worker-script", "args=" + tmp_ / "args" + "\nprint=worked\n");
  Options upgrade;
  upgrade.Command = "upgrade";
  upgrade.Install.PublicKey = tmp_ / "package.pub";
  ASSERT_FALSE(Run(upgrade, tmp_ / "next/tessera_installer.exe")) << out_.str();
  EXPECT_NE(out_.str().find("Windows upgrade worker started. Log: " + Home() + "/upgrade-worker-"), std::string::npos)
      << out_.str();
  EXPECT_NE(out_.str().find("\nworked\n"), std::string::npos) << out_.str();
  std::vector<std::string> args;
  std::istringstream lines(testsupport::ReadFileText(tmp_ / "args"));
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  // This has to be an ASSERT, since args[0] is read next and would be out of range if the worker
  // had written nothing.
  ASSERT_EQ(args.size(), 18u);
  // The name of the worker's directory is not known beforehand, so it is taken from the program
  // path the worker reports. The service name must then be "tessera-" followed by that same
  // directory name.
  const std::string worker_dir = std::filesystem::path(args[0]).parent_path();
  // The values come from three places: the package is the directory of the running installer,
  // directories and quotas come from the registered command line (1 and 1G), and the key path
  // comes from the caller's options. The version was not given, so it is the installer's own,
  // 2.4.6.
  EXPECT_EQ(args, (std::vector<std::string>{worker_dir + "/tessera_installer.exe", "run-upgrade", "--package",
                                            tmp_ / "next", "--version", "2.4.6", "--install-directory", ProgramDir(),
                                            "--home", Home(), "--cpu", "1", "--memory", "1G", "--package-public-key",
                                            tmp_ / "package.pub", "--worker-service",
                                            "tessera-" + std::filesystem::path(worker_dir).filename().string()}));
  EXPECT_FALSE(std::filesystem::exists(worker_dir)) << "removed after the success";
}

TEST_F(RunTest, InstalledOptionsFromTheCommandLine) {
  WindowsService service(registry_, &out_, kit::SystemClock(), {}, osenv::Default());
  kit::Error err = InstalledOptions(service).error();
  EXPECT_EQ(err.Message(), "installed.OpenService: open service tessera: the service does not exist");
  EXPECT_TRUE(kit::IsKind(err, platform::kErrorServiceDoesNotExist));
  // The line mixes the accepted spellings: "--name=value", "--name value" and a single dash. "-c
  // x" is none of the installer's options and is skipped with its value. Of the two --home
  // arguments the later one wins, so /h2 is expected, and the directory is the parent of the
  // program's path.
  Register("/opt/T/tesserad.exe", {"--home=/h1", "-cpu", "50%", "--memory", "1G", "-c", "x", "--home", "/h2"},
           platform::StartType::kAuto);
  auto o = InstalledOptions(service);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->Directory, "/opt/T");
  EXPECT_EQ(o->Home, "/h2");
  EXPECT_EQ(o->CPU, "50%");
  EXPECT_EQ(o->Memory, "1G");
}

// An installed, running service and a package of the next version.
class RunUpgradeTest : public RunTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Run(Install(Package()))) << out_.str();
    ASSERT_EQ(StateNow(), platform::ServiceState::kRunning);
    next_.emplace(tmp_, "next");
    Fill(*next_, "", "2.5.0");
    std::filesystem::create_directories(Ops());
    // The install's own output is dropped, so that the tests can check that a text is absent from
    // the upgrade's output.
    out_.str("");
  }

  // run-upgrade from the next package, for operation `op` of the ops
  // directory (none: an interactive run).
  Options RunUpgrade(const std::string& op = "", const std::string& version = "2.5.0") {
    // The operation is a path without an extension. The run appends ".success" or ".fail" to it,
    // and those are the files that Result and HasResult look at.
    Options o;
    o.Command = "run-upgrade";
    o.Version = version;
    o.Operation = op.empty() ? "" : Ops() + "/" + op;
    o.Install.Payload = next_->dir();
    o.Install.CPU = "200%";
    o.Install.Memory = "2G";
    return o;
  }

  std::string Ops() { return tmp_ / "ops"; }
  std::string Result(const std::string& name) { return testsupport::ReadFileText(Ops() + "/" + name); }
  bool HasResult(const std::string& name) { return std::filesystem::exists(Ops() + "/" + name); }
  // The temporary directories of run-upgrade left in home.
  std::vector<std::string> TempDirs() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(Home())) {
      // The dash matters: home also holds upgrade.lock, which a plain "upgrade" prefix would count
      // as a temporary directory.
      if (e.path().filename().string().rfind("upgrade-", 0) == 0) out.push_back(e.path());
    }
    return out;
  }
  // The version the installed daemon reports.
  std::string InstalledVersion() {
    // The installed program is asked itself, so the answer reflects the file on disk. If it cannot
    // be run, the error's text is returned and shows up in the failed comparison.
    ProgramCall call;
    call.argv = {ProgramDir() + "/tesserad.exe", "--version"};
    auto run = RunProgram(call);
    return run.ok() ? run->output : run.error().Message();
  }

  std::optional<PackageTree> next_;
};

TEST_F(RunUpgradeTest, ReplacesRestartsAndRecordsOnce) {
  ASSERT_FALSE(Run(RunUpgrade("7.change_version"))) << out_.str();
  const std::string out = out_.str();
  for (const char* line :
       {"Upgrade phase: stage local package\n", "Upgrade phase: verify checksums and executable versions\n",
        "Upgrade phase: stop service\n", "Upgraded to tessera-2.5.0. Configuration and checkpoints preserved.\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  }
  EXPECT_EQ(Result("7.change_version.success"), "installed tessera-2.5.0");
  // The mask drops the bits beyond the nine for owner, group and others. What is left must be
  // 0600.
  EXPECT_EQ(std::filesystem::status(Ops() + "/7.change_version.success").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(HasResult("7.change_version.fail"));
  EXPECT_EQ(InstalledVersion(), "tessera-2.5.0\n");
  EXPECT_EQ(StateNow(), platform::ServiceState::kRunning);
  EXPECT_TRUE(TempDirs().empty());
  // The run joined the home's resource job.
  bool joined = false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_ / "cgroup")) {
    if (e.path().filename() == "cgroup.procs") {
      joined = joined || testsupport::ReadFileText(e.path()).find(std::to_string(::getpid())) != std::string::npos;
    }
  }
  EXPECT_TRUE(joined);

  // An operation with a result, success or failure, is handled already:
  // nothing changes, and the run prints nothing of its own.
  testsupport::WriteFileText(Ops() + "/8.change_version.fail", "earlier failure");
  // The package moves on to 2.6.0 so that a repeated operation would be noticed: had it run, the
  // installed version would change.
  Fill(*next_, "", "2.6.0");
  for (const std::string op : {"7.change_version", "8.change_version"}) {
    out_.str("");
    EXPECT_FALSE(Run(RunUpgrade(op, "2.6.0"))) << op;
    // "Upgrade" covers both the phase lines and the final "Upgraded to" line.
    EXPECT_EQ(out_.str().find("Upgrade"), std::string::npos) << op << ": " << out_.str();
  }
  EXPECT_EQ(Result("7.change_version.success"), "installed tessera-2.5.0");
  EXPECT_EQ(Result("8.change_version.fail"), "earlier failure");
  EXPECT_FALSE(HasResult("8.change_version.success"));
  EXPECT_EQ(InstalledVersion(), "tessera-2.5.0\n");
}

TEST_F(RunUpgradeTest, VersionTexts) {
  struct Case {
    std::string version;
    bool accepted;
  };
  // A leading "v", a suffix, an empty text and a trailing dot are refused. Two numeric parts are
  // enough, so 2.5 passes.
  const std::vector<Case> cases = {{"v2.5", false}, {"2.5-beta", false}, {"", false}, {"2.5.", false}, {"2.5", true}};
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own operation, from 1.change_version to 5.change_version. With a shared
    // name, the result of the first case would make the later runs return at once.
    const std::string op = std::to_string(++n) + ".change_version";
    // The package has to report exactly the requested version, so it is refilled with 2.5. The
    // refused versions fail on their text alone and need no matching package.
    if (c.accepted) Fill(*next_, "", c.version);
    kit::Error err = Run(RunUpgrade(op, c.version));
    if (c.accepted) {
      EXPECT_FALSE(err) << err.Message() << out_.str();
      EXPECT_EQ(Result(op + ".success"), "installed tessera-" + c.version);
    } else {
      EXPECT_TRUE(kit::Is(err, ErrInvalidUpgradeVersion)) << c.version << ": " << err.Message();
      EXPECT_EQ(Result(op + ".fail"), "invalid upgrade version") << c.version;
      EXPECT_FALSE(HasResult(op + ".success")) << c.version;
    }
  }
  EXPECT_EQ(InstalledVersion(), "tessera-2.5\n");
  EXPECT_TRUE(TempDirs().empty()) << "a refused version makes no temporary directory";
}

TEST_F(RunUpgradeTest, TheUpgradeLockDefersOrRefuses) {
  // The lock is taken on the file that the run itself locks. It stays held until the handle is
  // reset to null further down.
  auto held = osenv::Default().LockFile(Home() + "/upgrade.lock");
  ASSERT_TRUE(held.ok());
  ASSERT_FALSE(Run(RunUpgrade("7.change_version")));
  EXPECT_NE(out_.str().find(std::string(kDeferLine) + "\n"), std::string::npos) << out_.str();
  EXPECT_EQ(out_.str().find("Upgrade"), std::string::npos) << out_.str();
  // A deferred operation gets no result of either kind. A result would mark it as handled, and
  // later attempts would do nothing.
  EXPECT_FALSE(HasResult("7.change_version.success"));
  EXPECT_FALSE(HasResult("7.change_version.fail"));
  // Without an operation nobody retries on the caller's behalf, so the interactive run reports the
  // conflict as an error.
  EXPECT_TRUE(kit::Is(Run(RunUpgrade()), ErrAnotherRun));
  EXPECT_EQ(InstalledVersion(), "tessera-2.4.6\n");
  *held = nullptr;
  ASSERT_FALSE(Run(RunUpgrade())) << out_.str();
  EXPECT_EQ(InstalledVersion(), "tessera-2.5.0\n");
}

TEST_F(RunUpgradeTest, FailuresKeepTheEvidence) {
  // Neither source of a package.
  Options none = RunUpgrade("7.change_version");
  // RunUpgrade sets no URLs, so with the payload cleared there is neither a local package nor an
  // address to download from.
  none.Install.Payload.clear();
  EXPECT_TRUE(kit::Is(Run(none), ErrMissingUpgradePackage));
  EXPECT_EQ(Result("7.change_version.fail"), "missing upgrade package");
  std::vector<std::string> kept = TempDirs();
  // The size is asserted before kept[0] is used. A failed run leaves its directory in place and
  // prints the path.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(out_.str().find("Upgrade evidence and backup: " + kept[0] + "\n"), std::string::npos) << out_.str();

  // A package whose programs report another version.
  Fill(*next_, "", "2.5.1");
  out_.str("");
  EXPECT_EQ(Run(RunUpgrade("8.change_version")).Message(), "unexpected executable version: tessera.exe");
  EXPECT_EQ(Result("8.change_version.fail"), "unexpected executable version: tessera.exe");
  // The directory of the first failure is still there and the second has added its own.
  EXPECT_EQ(TempDirs().size(), 2u);
  EXPECT_EQ(InstalledVersion(), "tessera-2.4.6\n");
  // The programs are checked before the service is stopped, so a bad package does not interrupt
  // it.
  EXPECT_EQ(StateNow(), platform::ServiceState::kRunning);
}

// run-upgrade started from the program directory it would replace is
// refused before it touches anything: the service keeps running the
// installed build, and no result is written for the daemon's operation
// (the daemon records the failed launch itself).
TEST_F(RunUpgradeTest, FromTheProgramDirectoryItIsRefused) {
  // The program directory needs a file that can pass for the running installer. tesserad.exe is
  // untouched, so the version checks below still speak for the installed build.
  std::filesystem::copy_file(INSTALLER_TEST_DAEMON, ProgramDir() + "/tessera_installer.exe",
                             std::filesystem::copy_options::overwrite_existing);
  // The refusal is the same for a daemon's operation and for an interactive run, and neither
  // leaves a temporary directory.
  for (const std::string op : {"7.change_version", ""}) {
    out_.str("");
    kit::Error err = Run(RunUpgrade(op), ProgramDir() + "/tessera_installer.exe");
    EXPECT_TRUE(kit::Is(err, ErrRunUpgradeFromProgramDir)) << op << ": " << err.Message() << out_.str();
    EXPECT_EQ(out_.str().find("Upgrade phase"), std::string::npos) << out_.str();
    EXPECT_EQ(StateNow(), platform::ServiceState::kRunning) << op;
    EXPECT_EQ(InstalledVersion(), "tessera-2.4.6\n") << op;
    EXPECT_TRUE(TempDirs().empty()) << op;
  }
  EXPECT_FALSE(HasResult("7.change_version.success"));
  EXPECT_FALSE(HasResult("7.change_version.fail"));
  // The same through a symbolic link to the program directory.
  ASSERT_EQ(::symlink(ProgramDir().c_str(), (tmp_ / "link").c_str()), 0);
  // The link's path differs in text from the program directory, so the run has to compare the
  // resolved directories.
  EXPECT_TRUE(kit::Is(Run(RunUpgrade(), tmp_ / "link/tessera_installer.exe"), ErrRunUpgradeFromProgramDir));
  // From a copy elsewhere the upgrade goes through.
  ASSERT_FALSE(Run(RunUpgrade())) << out_.str();
  EXPECT_EQ(InstalledVersion(), "tessera-2.5.0\n");
  EXPECT_EQ(StateNow(), platform::ServiceState::kRunning);
}

// An Env whose success files cannot be written.
class NoSuccessFiles final : public osenv::EnvWrapper {
 public:
  using osenv::EnvWrapper::EnvWrapper;
  kit::Result<std::unique_ptr<osenv::WritableFile>> NewWritableFile(const std::string& path, osenv::WriteMode mode,
                                                                    uint32_t perm) override {
    // The match is on a part of the path, so a name built around ".success" fails as well, for
    // example one with a suffix. Other files, the ".fail" one among them, are written as usual.
    if (path.find(".success") != std::string::npos) return osenv::PathErrno("open", path, ENOSPC);
    return EnvWrapper::NewWritableFile(path, mode, perm);
  }
};

TEST_F(RunUpgradeTest, ASuccessThatCannotBeRecordedFails) {
  // Wrapping env_ keeps the variables of the fixture, so the run works on the same directories as
  // the install did.
  NoSuccessFiles env(env_);
  kit::Error err = RunInstaller(out_, RunUpgrade("7.change_version"), Context("", &env));
  ASSERT_TRUE(err);
  // The cause may arrive as an errno or just as text inside a wrapped message, and either is
  // accepted.
  EXPECT_TRUE(osenv::ErrnoOf(err) == ENOSPC || err.Message().find("No space left on device") != std::string::npos)
      << err.Message();
  EXPECT_FALSE(HasResult("7.change_version.success"));
  EXPECT_FALSE(HasResult("7.change_version.fail")) << "one result at most";
  // The result is written after the new programs are in place, and failing to write it does not
  // bring the old ones back. The caller gets an error, with the evidence kept.
  EXPECT_EQ(InstalledVersion(), "tessera-2.5.0\n") << "the upgrade itself went through";
  std::vector<std::string> kept = TempDirs();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(out_.str().find("Upgrade evidence and backup: " + kept[0] + "\n"), std::string::npos) << out_.str();
}

// The package served over loopback HTTPS, signed.
TEST_F(RunUpgradeTest, DownloadsAndChecksTheSignature) {
  ASSERT_TRUE(MakeCertificate(tmp_));
  // The test's environment holds no proxy settings.
  env_.Set(kPackageCAFileEnv, tmp_ / "cert.pem");
  TestKey key = MakeKey(tmp_, "package");
  TestKey other = MakeKey(tmp_, "other");
  testsupport::WriteFileText(tmp_ / "package.pub", key.public_pem);
  testsupport::WriteFileText(tmp_ / "other.pub", other.public_pem);
  // Signing comes before zipping, so that the archive contains the signature.
  next_->Sign(key.private_key_path);
  next_->Zip(tmp_ / "next.zip");
  const std::string zip = testsupport::ReadFileText(tmp_ / "next.zip");
  testsupport::LoopbackServer server(tmp_ / "cert.pem", tmp_ / "key.pem");
  // The handler holds a reference to zip. The string is declared before the server and is
  // therefore destroyed after it.
  server.server().Get("/tessera-2.5.0.zip", [&zip](const httplib::Request&, httplib::Response& res) {
    res.set_content(zip, "application/zip");
  });
  server.Start();
  auto from_server = [&](const std::string& op, const std::string& public_key) {
    Options o = RunUpgrade(op);
    o.Install.Payload.clear();
    // The first address is not served, so a successful download also proves that the run goes on
    // to the next one.
    o.URLs = {server.BaseURL() + "/missing.zip", server.BaseURL() + "/tessera-2.5.0.zip"};
    o.Install.PublicKey = public_key;
    return o;
  };

  // Signed by another key: refused before anything is extracted.
  kit::Error err = Run(from_server("7.change_version", tmp_ / "other.pub"));
  ASSERT_TRUE(err);
  // The result file holds the very text of the returned error.
  EXPECT_EQ(Result("7.change_version.fail"), err.Message());
  EXPECT_EQ(InstalledVersion(), "tessera-2.4.6\n");

  out_.str("");
  ASSERT_FALSE(Run(from_server("8.change_version", tmp_ / "package.pub"))) << out_.str();
  EXPECT_NE(out_.str().find("Upgrade phase: download and extract package\n"), std::string::npos) << out_.str();
  EXPECT_EQ(out_.str().find(std::string(kNoSignatureNote)), std::string::npos) << "the signature was checked";
  EXPECT_EQ(Result("8.change_version.success"), "installed tessera-2.5.0");
  EXPECT_EQ(InstalledVersion(), "tessera-2.5.0\n");
  // The first run failed and keeps its directory, while the second succeeded and removed its own.
  EXPECT_EQ(TempDirs().size(), 1u) << "only the failed run's directory stays";
}

// The run's context bounds the package it downloads: one larger than its
// bound is refused, and the installed programs stay.
TEST_F(RunUpgradeTest, TheContextsBoundsHoldTheDownload) {
  ASSERT_TRUE(MakeCertificate(tmp_));
  env_.Set(kPackageCAFileEnv, tmp_ / "cert.pem");
  next_->Zip(tmp_ / "next.zip");
  const std::string zip = testsupport::ReadFileText(tmp_ / "next.zip");
  testsupport::LoopbackServer server(tmp_ / "cert.pem", tmp_ / "key.pem");
  server.server().Get("/tessera-2.5.0.zip", [&zip](const httplib::Request&, httplib::Response& res) {
    res.set_content(zip, "application/zip");
  });
  server.Start();
  Options o = RunUpgrade("7.change_version");
  o.Install.Payload.clear();
  o.URLs = {server.BaseURL() + "/tessera-2.5.0.zip"};
  RunContext ctx = Context();
  // One byte less than the archive is the tightest bound that must still refuse it: an archive of
  // 1000 bytes would meet a limit of 999.
  ctx.package_limits.max_download_bytes = zip.size() - 1;
  kit::Error err = RunInstaller(out_, o, ctx);
  // The only address fails on the bound, so the run ends with the general message for a package
  // that no address could deliver.
  EXPECT_EQ(err.Message(), "cannot download Windows package from any configured address");
  EXPECT_EQ(Result("7.change_version.fail"), err.Message());
  EXPECT_EQ(InstalledVersion(), "tessera-2.4.6\n");
}

// The installer on a host where systemd runs: the service is the unit
// tessera.service, and every change of it goes through systemctl (the
// stand-in on PATH records the calls and plays the service's part).
class SystemdRunTest : public RunTest {
 protected:
  SystemdRunTest() {
    std::filesystem::create_directories(tmp_ / "run-systemd");
    systemd_ = platform::SystemdPlaces{.root = tmp_ / "run-systemd", .unit_dir = tmp_ / "units"};
    env_.Set("PATH", fake_.bin());
  }
  std::string Unit() { return testsupport::ReadFileText(tmp_ / "units/tessera.service"); }
  platform::ServiceState SystemdState() {
    // A separate registry on the same state directory and places reads the state afresh, without
    // going through the installer.
    platform::SystemdRegistry registry(tmp_ / "state", *systemd_, env_);
    auto s = registry.Status("tessera");
    return s.ok() ? s->state : platform::ServiceState{0};
  }
  std::string DaemonVersion() {
    ProgramCall call;
    call.argv = {ProgramDir() + "/tesserad.exe", "--version"};
    auto run = RunProgram(call);
    return run.ok() ? run->output : run.error().Message();
  }
  Options RunUpgrade(const std::string& payload, const std::string& version) {
    Options o;
    o.Command = "run-upgrade";
    o.Version = version;
    o.Install.Payload = payload;
    o.Install.CPU = "200%";
    o.Install.Memory = "2G";
    return o;
  }

  // It gets the same unit directory as systemd_, so that it works on the unit files the installer
  // writes.
  testsupport::FakeSystemctl fake_{tmp_ / "fake", tmp_ / "units"};
};

TEST_F(SystemdRunTest, InstallUpgradeRollbackAndUninstallGoThroughSystemctl) {
  using Calls = std::vector<std::string>;
  // What every change asks of systemd first: the unit disabled and without
  // restarts (each setting a reload), then stopped.
  const Calls begin_and_stop = {"daemon-reload", "disable --quiet tessera.service", "daemon-reload", "daemon-reload",
                                "stop --no-block tessera.service"};
  // The copy is extended, so begin_and_stop stays as it is for the next step. The upgrade, for
  // example, expects 5 + 4 = 9 calls and the uninstall 5 + 2 = 7.
  auto after_stop = [&](const Calls& more) {
    Calls all = begin_and_stop;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // Both variables live outside the steps because later steps use what earlier ones put there.
  std::optional<PackageTree> next;
  std::string installed_unit;
  struct Step {
    std::string name;
    std::function<kit::Error()> run;
    bool fails;
    Calls calls;
  };
  // The steps build on each other and must run in this order: 2.4.6 is installed, 2.5.0 replaces
  // it, 2.6.0 fails and is rolled back to 2.5.0, and the uninstall removes what is left.
  const std::vector<Step> steps = {
      {"install",
       [&] { return Run(Install(Package())); },
       false,
       {"daemon-reload", "daemon-reload", "start tessera.service", "daemon-reload", "enable --quiet tessera.service"}},
      {"upgrade",
       [&] {
         // The unit is read before the upgrade changes anything. The later comparison with it thus
         // covers two things: a committed upgrade ends with the same unit text as the install, and
         // the rollback restores it.
         installed_unit = Unit();
         next.emplace(tmp_, "next");
         Fill(*next, "", "2.5.0");
         return Run(RunUpgrade(next->dir(), "2.5.0"));
       },
       false,
       // The start on demand, then the commit: enabled again.
       after_stop({"daemon-reload", "start tessera.service", "daemon-reload", "enable --quiet tessera.service"})},
      {"failed upgrade",
       [&] {
         Fill(*next, "", "2.6.0");
         // Just the next start fails, so the new daemon does not come up while the start at the
         // end of the rollback does.
         fake_.FailNextStart("tessera.service");
         return Run(RunUpgrade(next->dir(), "2.6.0"));
       },
       true,
       // The new daemon ends before it runs: the rollback disables again,
       // restores the programs, the unit as found (enabled), and starts it.
       after_stop({"daemon-reload", "start tessera.service", "daemon-reload", "daemon-reload", "daemon-reload",
                   "enable --quiet tessera.service", "start tessera.service"})},
      {"uninstall",
       [&] {
         Options o;
         o.Command = "uninstall";
         return Run(o);
       },
       false, after_stop({"daemon-reload", "reset-failed tessera.service"})},
  };
  for (const Step& step : steps) {
    // The recorded calls are compared as a whole list, so those of the step before have to be
    // cleared.
    fake_.Clear();
    out_.str("");
    kit::Error err = step.run();
    EXPECT_EQ(static_cast<bool>(err), step.fails) << step.name << ": " << err.Message() << "\n" << out_.str();
    EXPECT_EQ(fake_.Calls(), step.calls) << step.name << "\n" << out_.str();
    EXPECT_EQ(out_.str().find(std::string(platform::kUnsupervisedNotice)), std::string::npos) << step.name;
    if (step.name == "install") {
      // Restarts every 5 s that never end, a stop well above the daemon's
      // own shut-down, SIGTERM to the daemon alone.
      const std::string unit = Unit();
      // The texts span several lines, so the settings must stand next to each other in this order,
      // not merely occur in the unit.
      for (const char* line : {"\nRestart=on-failure\nRestartSec=5\n", "\nStartLimitIntervalSec=0\n",
                               "\nKillMode=mixed\nKillSignal=SIGTERM\nTimeoutStopSec=90\nDelegate=yes\n",
                               "\nWantedBy=multi-user.target\n"}) {
        EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
      }
      // Program and arguments are quoted one by one. The path contains the space of "Program
      // Files", which would otherwise split it.
      EXPECT_NE(unit.find("ExecStart=\"" + ProgramDir() + "/tesserad.exe\" \"--home\" \"" + Home() + "\""),
                std::string::npos)
          << unit;
      // systemd's own check of the unit finds nothing to say.
      if (std::system("command -v systemd-analyze >/dev/null 2>&1") == 0) {
        ProgramCall verify;
        verify.argv = {
            "/bin/sh", "-c",
            "PATH=/usr/bin:/bin systemd-analyze verify --man=no '" + tmp_ / "units/tessera.service" + "' 2>&1"};
        auto verified = RunProgram(verify);
        ASSERT_TRUE(verified.ok()) << verified.error().Message();
        EXPECT_EQ(verified->status, 0);
        // Standard error is merged into the output, so an empty text means that there was not even
        // a warning.
        EXPECT_EQ(verified->output, "") << unit;
      }
    }
    if (step.name == "failed upgrade") {
      EXPECT_EQ(Unit(), installed_unit) << "the rollback restores the unit as the change found it";
      // The rollback returns to the version of the last successful upgrade, 2.5.0, not to the
      // 2.4.6 of the install.
      EXPECT_EQ(DaemonVersion(), "tessera-2.5.0\n");
      EXPECT_EQ(SystemdState(), platform::ServiceState::kRunning);
    }
  }
  // The uninstall was the last step, and the unit file must be gone with the service.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "units/tessera.service"));
}

}  // namespace
}  // namespace installer
