/*
 * Tests the installer's entry at two levels. The fixture calls it in this process with an
 * environment, lock name and service places under a temporary directory, then reads the JSON log
 * records back from disk. The other tests start the built program as a child process, because they
 * need its exit status, its separate streams, or its death in the middle of an upgrade. Those
 * tests and their children meet only through shared directories, so the state, unit and log paths
 * given to a child must match the ones the test inspects.
 */
#include "deploy/windows/installer/cmd/cmd.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "deploy/windows/installer/package.h"
#include "deploy/windows/installer/package_test_util.h"
#include "deploy/windows/installer/transaction.h"
#include "deploy/windows/installer/upgrade_worker.h"
#include "kit/flags.h"
#include "platform/machine.h"
#include "platform/service.h"
#include "testsupport/child_process.h"
#include "testsupport/fake_systemctl.h"
#include "testsupport/http_server.h"
#include "testsupport/temp_dir.h"
#include "testsupport/vars_env.h"

namespace installercmd {
namespace {

using Args = std::vector<std::string>;

// Runs the entry in this process. Each call builds a fresh Entry, while the directories and logs
// under tmp_ stay for the whole test, so records of earlier runs remain unless a test removes
// them.
class EntryTest : public ::testing::Test {
 protected:
  // ProgramData and LOCALAPPDATA name the same directory, so the logs land where Records looks
  // whichever of the two the log opener uses.
  EntryTest() {
    env_.Set("ProgramFiles", tmp_ / "Program Files");
    env_.Set("ProgramData", tmp_ / "ProgramData");
    env_.Set("LOCALAPPDATA", tmp_ / "ProgramData");
  }

  // The two systemd paths are never created, which keeps these runs away from the host's own
  // service manager. The executable is only a path under tmp_: it decides where worker.log and
  // worker.result go.
  kit::Error Run(const Args& args) {
    Entry entry{.run = installer::RunContext{.env = env_,
                                             .clock = kit::SystemClock(),
                                             .state_dir = tmp_ / "state",
                                             .executable = tmp_ / "pkg/tessera_installer.exe",
                                             .limits = {},
                                             .start_limit = std::chrono::seconds(60),
                                             .version_limit = std::chrono::seconds(30),
                                             .service_change_name = LockName(),
                                             .systemd = {.root = tmp_ / "no-systemd", .unit_dir = tmp_ / "no-units"}},
                .open_log = [this] { return installer::OpenInstallerDiagnostics(env_); }};
    // Emptied before each run, so a check on out_ sees the latest run alone.
    out_.str("");
    return installercmd::Run(args, out_, entry);
  }

  // A lock name of this test's own.
  std::string LockName() { return std::string(installer::kServiceChangeName) + "." + tmp_.path(); }

  // Every record of every log (the logs of one second in no fixed order).
  std::vector<nlohmann::json> Records() {
    std::vector<nlohmann::json> records;
    const std::string dir = tmp_ / "ProgramData/Tessera/installer-logs";
    // A missing directory means that no log was ever opened and gives an empty list, which is what
    // the version and help test expects.
    if (!std::filesystem::exists(dir)) return records;
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
      std::istringstream in(testsupport::ReadFileText(f));
      // Each line must be a JSON object of its own; a torn or plain text line makes parse throw
      // and fails the test.
      for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
    }
    return records;
  }

  testsupport::TempDir tmp_{"entry"};
  testsupport::VarsEnv env_;
  std::ostringstream out_;
};

TEST_F(EntryTest, VersionAndHelpLeaveNoLog) {
  EXPECT_FALSE(Run({"--version"}));
  EXPECT_EQ(out_.str(), "tessera-2.4.6\n");
  kit::Error help = Run({"install", "--help"});
  EXPECT_TRUE(kit::Is(help, kit::ErrHelp));
  // A search backwards from position 0 can match only at the start, so this is a prefix check. The
  // same form is used further down.
  EXPECT_EQ(out_.str().rfind("Usage of install:\n", 0), 0u);
  EXPECT_TRUE(Records().empty());
}

// The parse error is returned from inside the diagnostics wrapper, so each case must leave a start
// record and a failed record although no installer code runs. With no arguments there is no
// command to name, and the log says "unknown".
TEST_F(EntryTest, AMistypedCommandLineIsLogged) {
  struct Case {
    Args args;
    std::string error;
    std::string command;
  };
  const std::vector<Case> cases = {
      {{}, "usage: tessera_installer.exe install|uninstall|upgrade [options]", "unknown"},
      {{"install", "--region=r", "--endpoint=e", "--version"}, "flag needs an argument: -version", "install"},
      {{"uninstall", "--secret_key", "S3CRET"}, "flag provided but not defined: -secret_key", "uninstall"},
  };
  for (const Case& c : cases) {
    // Removes the previous case's logs, since front and back below must belong to this case's
    // single run.
    std::filesystem::remove_all(tmp_ / "ProgramData/Tessera/installer-logs");
    kit::Error err = Run(c.args);
    EXPECT_EQ(err.Message(), c.error);
    std::vector<nlohmann::json> records = Records();
    // Two records are the least that lets the first be the start and the last be the failure; more
    // may stand between them.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records.front()["event"], "start");
    EXPECT_EQ(records.front()["command"], c.command);
    EXPECT_EQ(records.back()["event"], "failed");
    EXPECT_EQ(records.back()["message"], c.error);
    EXPECT_EQ(out_.str().find("S3CRET"), std::string::npos) << "the parser's messages are redacted too";
  }
}

// The same busy lock gives two results. With an operation path the run goes through
// RecordUpgradeResult, which turns the deferral into success and an empty worker.result; without
// one, ErrAnotherRun reaches the caller.
TEST_F(EntryTest, RunUpgradeOfTheDaemonDefersToARunningInstall) {
  // Held until the test ends, under the same name the fixture passes as service_change_name, so
  // each run below finds it taken.
  auto held = platform::MachineName::Take(LockName());
  ASSERT_TRUE(held.ok());
  // The daemon's run records itself in the directory of the running copy.
  std::filesystem::create_directories(tmp_ / "pkg");
  EXPECT_FALSE(
      Run({"run-upgrade", "--cpu=1", "--memory=1G", "--package", tmp_ / "pkg", "--operation-path", tmp_ / "op"}));
  const std::string defer = "Another installation or upgrade is running; defer this attempt.\n";
  EXPECT_NE(out_.str().find(defer), std::string::npos);
  // The line must be in both places, since the run's output is copied to the console and to the
  // worker's log.
  EXPECT_NE(testsupport::ReadFileText(tmp_ / "pkg/worker.log").find(defer), std::string::npos);
  EXPECT_EQ(testsupport::ReadFileText(tmp_ / "pkg/worker.result"), "") << "a deferral is no failure";
  kit::Error err = Run({"run-upgrade", "--cpu=1", "--memory=1G", "--package", tmp_ / "pkg"});
  EXPECT_TRUE(kit::Is(err, installer::ErrAnotherRun)) << err.Message();

  // The worker service name wins over the operation path; a process that
  // the service manager did not start cannot be the worker service.
  err = Run({"run-upgrade", "--cpu=1", "--memory=1G", "--package", tmp_ / "pkg", "--operation-path", tmp_ / "op",
             "--worker-service", "w"});
  // The service start is refused before the guarded run begins, so only the entry's record step
  // can have logged this error.
  EXPECT_EQ(err.Message(), "start service w fail: not started by the service manager");
  bool logged = false;
  // Looks through all records because the runs of this test may log within the same second, and
  // then the last file need not be this run's.
  for (const nlohmann::json& r : Records())
    logged = logged || (r["event"] == "failed" && r["message"] == err.Message());
  EXPECT_TRUE(logged) << "logged after the fact";
}

// An upgrade whose installer is killed after it replaced the programs and
// before the service started, on a host where systemd runs: the service is
// left stopped, disabled and without restarts, with the new programs. The
// next run finds the open change, puts back the programs and the service
// as the change found them (automatic, restarting on failure, running),
// and then upgrades.
TEST(InterruptedChangeTest, TheNextRunRollsBackAndProceeds) {
  // The registry here and the child installer work on the same state and unit directories, so each
  // sees the service as the other left it.
  testsupport::TempDir tmp("interrupted");
  const std::string program = tmp / "Program Files/Tessera";
  const std::string home = tmp / "ProgramData/Tessera";
  std::filesystem::create_directories(tmp / "run-systemd");
  std::filesystem::create_directories(tmp / "cgroup");
  // A cgroup v2 hierarchy lists its controllers in this file; the child is pointed at the
  // directory through TESSERA_CGROUP_ROOT.
  testsupport::WriteFileText(tmp / "cgroup/cgroup.controllers", "cpu memory");
  testsupport::FakeSystemctl fake(tmp / "fake", tmp / "units");
  const platform::SystemdPlaces places{.root = tmp / "run-systemd", .unit_dir = tmp / "units"};
  testsupport::VarsEnv env;
  env.Set("PATH", fake.bin());
  platform::SystemdRegistry registry(tmp / "state", places, env);

  // The installed build, running as an install leaves it.
  installer::PackageTree installed(tmp, "installed", "2.4.6");
  std::filesystem::create_directories(program);
  std::filesystem::copy(installed.dir(), program, std::filesystem::copy_options::recursive);
  platform::ServiceConfig service;
  service.command = {program + "/tesserad.exe", "--home", home, "--cpu", "200%", "--memory", "2G"};
  service.display_name = "Tessera";
  service.stop_timeout_s = 90;
  // Must come before CreateService, so that the registered service has these recovery settings
  // too. The same object is compared with the restored service at the end.
  installer::CommitRecovery(service);
  ASSERT_FALSE(registry.CreateService("tessera", service));
  ASSERT_TRUE(registry.Start("tessera").ok());
  std::filesystem::create_directories(home);
  installer::PackageTree next(tmp, "next", "2.5.0");

  // Uses a child process because the first run is killed by a signal, which would otherwise end
  // the test itself. The name keeps the output of the two runs apart, as in first.err and
  // second.out.
  auto run_upgrade = [&](const std::string& name) {
    testsupport::ChildProcess::Options o;
    o.args = {TESSERA_INSTALLER_BINARY,
              "run-upgrade",
              "--version",
              "2.5.0",
              "--package",
              next.dir(),
              "--install-directory",
              program,
              "--home",
              home,
              "--cpu",
              "200%",
              "--memory",
              "2G"};
    // The fake's directory comes first in PATH, so the installer finds the fake systemctl before
    // the one of the host.
    o.env = {{"PATH", fake.bin() + ":/usr/bin:/bin"}, {"TESSERA_STATE_DIR", tmp / "state"},
             {"TESSERA_SYSTEMD_ROOT", places.root},   {"TESSERA_SYSTEMD_UNIT_DIR", places.unit_dir},
             {"TESSERA_CGROUP_ROOT", tmp / "cgroup"}, {"ProgramFiles", tmp / "Program Files"},
             {"ProgramData", tmp / "ProgramData"},    {"LOCALAPPDATA", tmp / "ProgramData"}};
    o.output_prefix = tmp / name;
    testsupport::ChildProcess child(o);
    return child.Wait(std::chrono::seconds(50));
  };
  // Asks the installed program itself, so the answer shows which files are in place. If it can't
  // run, the error text is returned and appears in the failed comparison.
  auto version = [&] {
    installer::ProgramCall call;
    call.argv = {program + "/tesserad.exe", "--version"};
    auto r = installer::RunProgram(call);
    return r.ok() ? r->output : r.error().Message();
  };
  // Reads the registry anew at each call, as the child processes change the service between the
  // checks.
  auto settings = [&] { return registry.Config("tessera"); };

  fake.KillCallerOnStart(true);
  // A child ended by a signal is reported as 128 plus the signal's number: SIGKILL is 9, so 137 is
  // expected.
  EXPECT_EQ(run_upgrade("first"), 128 + SIGKILL) << testsupport::ReadFileText(tmp / "first.err");
  fake.KillCallerOnStart(false);
  EXPECT_EQ(version(), "tessera-2.5.0\n") << "killed after the replace";
  // The marker outlives the killed run and tells the next one that a change is still open. It must
  // be gone after the second run.
  EXPECT_TRUE(std::filesystem::exists(home + "/" + installer::kChangeMarker));
  ASSERT_TRUE(settings().ok());
  EXPECT_NE(settings()->start_type, platform::StartType::kAuto);
  EXPECT_TRUE(settings()->actions.empty()) << "the change had taken the restarts away";
  EXPECT_EQ(registry.Status("tessera")->state, platform::ServiceState::kStopped);

  fake.Clear();
  EXPECT_EQ(run_upgrade("second"), 0) << testsupport::ReadFileText(tmp / "second.err");
  const std::string out = testsupport::ReadFileText(tmp / "second.out");
  EXPECT_NE(out.find("Recovery phase: roll back the interrupted change, backup " + home + "/upgrade-"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Upgraded to tessera-2.5.0."), std::string::npos) << out;
  // The recovery first started the build it restored, as the change found
  // the service, before the upgrade took it on.
  const std::vector<std::string> calls = fake.Calls();
  // The second search begins at the enable found here, so a start made only before it does not
  // count. This checks the order as well as the presence of both calls.
  const auto enabled = std::find(calls.begin(), calls.end(), "enable --quiet tessera.service");
  ASSERT_NE(enabled, calls.end()) << testing::PrintToString(calls);
  EXPECT_NE(std::find(enabled, calls.end(), "start tessera.service"), calls.end()) << testing::PrintToString(calls);
  EXPECT_EQ(version(), "tessera-2.5.0\n");
  EXPECT_FALSE(std::filesystem::exists(home + "/" + installer::kChangeMarker));
  ASSERT_TRUE(settings().ok());
  EXPECT_EQ(settings()->start_type, platform::StartType::kAuto);
  EXPECT_EQ(settings()->actions, service.actions);
  EXPECT_TRUE(settings()->non_crash);
  EXPECT_EQ(registry.Status("tessera")->state, platform::ServiceState::kRunning);
  const std::string unit = testsupport::ReadFileText(tmp / "units/tessera.service");
  EXPECT_NE(unit.find("\nRestart=on-failure\nRestartSec=5\n"), std::string::npos) << unit;
}

// Covers what only the real program shows: help is an error inside the entry but exits with 0 and
// an empty standard error, while a usage error exits with 1 and prints its message there.
TEST(ProgramTest, ExitStatusAndStreams) {
  testsupport::TempDir tmp("program");
  struct Case {
    Args args;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "tessera-2.4.6\n", ""},
      {{}, 1, "", "usage: tessera_installer.exe install|uninstall|upgrade [options]\n"},
      {{"uninstall", "-h"}, 0, "", ""},
  };
  for (const Case& c : cases) {
    testsupport::ChildProcess::Options o;
    o.args = {TESSERA_INSTALLER_BINARY};
    o.args.insert(o.args.end(), c.args.begin(), c.args.end());
    o.env = {{"ProgramData", tmp.path()}, {"LOCALAPPDATA", tmp.path()}};
    o.output_prefix = tmp / "run";
    testsupport::ChildProcess p(o);
    EXPECT_EQ(p.Wait(std::chrono::seconds(60)), c.status);
    std::string out = testsupport::ReadFileText(tmp / "run.out");
    if (c.args.empty()) {
      // The slash binds tighter than the plus, so the path is built first and then appended to the
      // text. Only the beginning is compared, because the rest of the log's file name differs from
      // run to run.
      EXPECT_EQ(out.rfind("Installer log: " + tmp / "Tessera/installer-logs/installer-", 0), 0u) << out;
    } else if (c.args[0] == "uninstall") {
      // Checks only the heading of the usage text; the empty out in this case's row is not
      // compared.
      EXPECT_EQ(out.rfind("Usage of uninstall:\n", 0), 0u);
    } else {
      EXPECT_EQ(out, c.out);
    }
    EXPECT_EQ(testsupport::ReadFileText(tmp / "run.err"), c.err);
  }
}

// The program as the worker service of an interactive upgrade: its run goes
// to the worker's log, which its caller streams, and its failure to the
// worker's result and the service's exit code.
TEST(ProgramTest, RunsAsTheWorkerServiceAndRecordsItsRun) {
  // Three processes' worth of behaviour is checked from one call: the worker's own files, the
  // output streamed to the caller, and the error the caller receives.
  testsupport::TempDir tmp("worker-program");
  // The service processes find the test's registry and log places.
  testsupport::ScopedEnv state("TESSERA_STATE_DIR", (tmp / "state").c_str());
  testsupport::ScopedEnv data("ProgramData", tmp.path().c_str());
  testsupport::ScopedEnv local("LOCALAPPDATA", tmp.path().c_str());
  std::filesystem::create_directories(tmp / "home");
  auto worker = installer::UpgradeCommand(osenv::Default(), TESSERA_INSTALLER_BINARY, tmp / "home",
                                          {"--package", tmp / "pkg", "--version", "2.5.0", "--install-directory",
                                           tmp / "program", "--home", tmp / "home", "--cpu", "1", "--memory", "1G"});
  ASSERT_TRUE(worker.ok()) << worker.error().Message();
  platform::ServiceRegistry registry(tmp / "state", osenv::Default());
  std::ostringstream out;
  kit::Error err =
      installer::StartUpgradeService(registry, *worker, out, installer::UpgradeServiceContext{.env = osenv::Default()});
  // No service is installed: the worker's run-upgrade fails and says why.
  const std::string refusal = "installed.OpenService: open service tessera: the service does not exist";
  // The caller's error is the text of worker.result, a line break and then both exit codes, while
  // the result file holds the refusal alone.
  EXPECT_EQ(err.Message(), refusal + "\nupgrade worker failed: exit=1066 service_exit=1");
  EXPECT_EQ(testsupport::ReadFileText(worker->dir + "/worker.result"), refusal);
  const std::string log = testsupport::ReadFileText(worker->dir + "/worker.log");
  EXPECT_EQ(log.rfind("Installer log: " + tmp / "Tessera/installer-logs/installer-", 0), 0u) << log;
  // Appending the whole log right after the heading proves that the caller streamed it completely,
  // in order and with nothing between.
  EXPECT_NE(out.str().find("Windows upgrade worker started. Log: " + worker->dir + "/worker.log\n" + log),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("Upgrade worker evidence: " + worker->dir + "\n"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace installercmd
