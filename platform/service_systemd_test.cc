/*
 * Checks how a service's settings become a systemd unit and how a registry drives that unit. The
 * unit text is compared whole with a literal, then given to systemd-analyze where that is
 * installed. The registry tests run against a fake systemctl found through PATH, with the unit,
 * state and cgroup paths all inside one temporary directory. They compare the outcome of each
 * operation with the list of calls the fake recorded, so both the calls and their order are
 * pinned. DaemonConfig supplies the settings for both kinds of test.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kit/errors.h"
#include "platform/service.h"
#include "platform/winerror.h"
#include "testsupport/fake_systemctl.h"
#include "testsupport/temp_dir.h"
#include "testsupport/vars_env.h"

namespace platform {
namespace {

using Calls = std::vector<std::string>;

// The settings an installation gives the daemon's service.
ServiceConfig DaemonConfig(const std::string& program) {
  // The arguments are picked for their quoting: a percent sign, a dollar sign, double quotes and a
  // backslash all mean something in a unit file and must reach the program unchanged.
  ServiceConfig c;
  c.command = {program,
               "--home",
               "/var/lib/Tessera",
               "-c",
               "/var/lib/Tessera/config/tessera.yml",
               "--cpu",
               "200%",
               "--memory",
               "2G",
               "--package-url-template",
               "https://h/$dir/Tessera{version}.zip",
               "a \"quoted\" \\ value"};
  c.start_type = StartType::kAuto;
  c.display_name = "Tessera";
  c.description = "QUILL host tessera daemon";
  // The second number is a delay in milliseconds: 5000 here becomes RestartSec=5 in the unit.
  c.actions = {{1, 5000}, {1, 5000}, {1, 5000}};
  c.reset_period_s = 86400;
  c.non_crash = true;
  c.stop_timeout_s = 90;
  return c;
}

// systemd-analyze verify of the unit file: its exit status and what it
// said (nothing for a clean unit). nullopt without the program.
std::optional<std::pair<int, std::string>> Verify(const std::string& unit) {
  // The shell's status is nonzero when it finds no such program, and the caller then skips instead
  // of failing.
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) return std::nullopt;
  // Standard error is joined to the pipe so that the program's complaints land in the returned
  // text. The path stands between single quotes and must hold none itself.
  FILE* p = ::popen(("systemd-analyze verify --man=no '" + unit + "' 2>&1").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string said;
  char buf[512];
  // Reads to the end of the output before pclose, so the program is never cut off while still
  // writing.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) said.append(buf, n);
  int status = ::pclose(p);
  // A program ended by a signal gives -1, which cannot pass for the clean status 0.
  return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, said);
}

// Compares one full unit, then varies the recovery settings, then tries two configurations that
// have no valid unit.
TEST(SystemdUnitTest, TheUnitOfTheDaemonsServiceAndItsVerification) {
  testsupport::TempDir tmp("systemd-unit");
  auto text =
      SystemdUnitText("tessera", DaemonConfig("/opt/Tessera/tesserad.exe"), "/var/lib/tessera/services/tessera");
  ASSERT_TRUE(text.ok()) << text.error().Message();
  // In ExecStart systemd expands % and $, so each is doubled: 200% is written 200%% and $dir is
  // written $$dir. systemd ignores sections whose name starts with X-, which leaves X-Tessera free
  // for settings in the registry's own form, such as all three actions where the unit has a single
  // RestartSec.
  EXPECT_EQ(*text,
            "# The service tessera of tessera_installer, which writes and changes this file.\n"
            "[Unit]\n"
            "Description=QUILL host tessera daemon\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/Tessera/tesserad.exe\" \"--home\" \"/var/lib/Tessera\" \"-c\" "
            "\"/var/lib/Tessera/config/tessera.yml\" \"--cpu\" \"200%%\" \"--memory\" \"2G\" "
            "\"--package-url-template\" \"https://h/$$dir/Tessera{version}.zip\" \"a \\\"quoted\\\" \\\\ value\"\n"
            "Environment=\"TESSERA_SERVICE_DIR=/var/lib/tessera/services/tessera\"\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "KillMode=mixed\n"
            "KillSignal=SIGTERM\n"
            "TimeoutStopSec=90\n"
            "Delegate=yes\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n"
            "\n"
            "[X-Tessera]\n"
            "start_type=2\n"
            "reset_period=86400\n"
            "non_crash=1\n"
            "stop_timeout=90\n"
            "action=1 5000\n"
            "action=1 5000\n"
            "action=1 5000\n"
            "display_name=Tessera\n"
            "description=QUILL host tessera daemon\n");

  struct Case {
    std::string name;
    std::vector<RecoveryAction> actions;
    bool non_crash;
    std::string restart;  // the Restart and RestartSec lines
  };
  // With an action present, non_crash chooses between on-failure and on-abnormal. A delay that is
  // not a whole number of seconds stays in milliseconds, so 1500 gives 1500ms. An empty action
  // list gives Restart=no even though non_crash is true.
  const std::vector<Case> cases = {
      {"recovery on every failure", {{1, 5000}}, true, "Restart=on-failure\nRestartSec=5\n"},
      {"recovery on crashes", {{1, 1500}}, false, "Restart=on-abnormal\nRestartSec=1500ms\n"},
      {"no recovery (a change is open)", {}, true, "Restart=no\n"},
  };
  for (const Case& c : cases) {
    // The verification also checks that the program of ExecStart exists and is executable, so the
    // cases use one that is on the host.
    ServiceConfig config = DaemonConfig("/bin/true");
    config.actions = c.actions;
    config.non_crash = c.non_crash;
    auto unit = SystemdUnitText("tessera", config, tmp / "services/tessera");
    ASSERT_TRUE(unit.ok()) << c.name;
    // The line break in front and the KillMode line behind fix the whole block. For Restart=no
    // this also proves that no RestartSec line follows it.
    EXPECT_NE(unit->find("\n" + c.restart + "KillMode=mixed\n"), std::string::npos) << c.name << "\n" << *unit;
    std::filesystem::create_directories(tmp / "verify");
    // systemd takes the type of a unit from the file's suffix, so the name must end in .service.
    testsupport::WriteFileText(tmp / "verify/tessera.service", *unit);
    auto verified = Verify(tmp / "verify/tessera.service");
    if (!verified) GTEST_SKIP() << "systemd-analyze is not installed";
    EXPECT_EQ(verified->first, 0) << c.name;
    EXPECT_EQ(verified->second, "") << c.name << "\n" << *unit;
  }

  // A relative program path is refused, not resolved against some directory.
  EXPECT_FALSE(SystemdUnitText("tessera", DaemonConfig("relative/tesserad.exe"), "/d").ok());
  ServiceConfig line_end = DaemonConfig("/bin/true");
  // A setting ends at its line end, so an argument containing one is refused.
  line_end.command.push_back("two\nlines");
  EXPECT_FALSE(SystemdUnitText("tessera", line_end, "/d").ok());
}

// Gives each test a registry and a fake systemctl that look at the same unit directory and cgroup
// file, so what one writes the other sees. The members are built in the order they are declared:
// tmp_ must come first because the other paths derive from it, and registry_ last because it takes
// places_ and env_. The constructor body runs after all of them, so PATH enters env_ only once
// registry_ exists.
class SystemdRegistryTest : public ::testing::Test {
 protected:
  SystemdRegistryTest() {
    env_.Set("PATH", fake_.bin());
    // The existence of this directory marks a host where systemd runs; the first test points at
    // one that was not created and gets a manager that does not supervise.
    std::filesystem::create_directories(places_.root);
  }

  testsupport::TempDir tmp_{"systemd-registry"};
  testsupport::FakeSystemctl fake_{tmp_ / "fake", tmp_ / "units", tmp_ / "cgroup"};
  testsupport::VarsEnv env_;
  SystemdPlaces places_{.root = tmp_ / "run-systemd", .unit_dir = tmp_ / "units", .self_cgroup = tmp_ / "cgroup"};
  SystemdRegistry registry_{tmp_ / "state", places_, env_};
};

TEST_F(SystemdRegistryTest, TheHostsManagerIsSystemdWhereItRuns) {
  EXPECT_TRUE(HostServiceManager(tmp_ / "state", places_, env_)->Supervises());
  SystemdPlaces elsewhere = places_;
  elsewhere.root = tmp_ / "no-systemd";
  EXPECT_FALSE(HostServiceManager(tmp_ / "state", elsewhere, env_)->Supervises());
  testsupport::VarsEnv vars;
  vars.Set("TESSERA_SYSTEMD_ROOT", tmp_ / "r");
  vars.Set("TESSERA_SYSTEMD_UNIT_DIR", tmp_ / "u");
  EXPECT_EQ(DefaultSystemdPlaces(vars).root, tmp_ / "r");
  EXPECT_EQ(DefaultSystemdPlaces(vars).unit_dir, tmp_ / "u");
  // env_ holds nothing but PATH, so this reads the built-in defaults.
  EXPECT_EQ(DefaultSystemdPlaces(env_).root, "/run/systemd/system");
  EXPECT_EQ(DefaultSystemdPlaces(env_).unit_dir, "/etc/systemd/system");
}

// Follows one service through creation, start, deletion while running and final removal.
TEST_F(SystemdRegistryTest, AServiceFromCreationToDeletion) {
  EXPECT_TRUE(kit::IsKind(registry_.Open("tessera"), kErrorServiceDoesNotExist));
  const ServiceConfig config = DaemonConfig("/bin/true");
  // An Error tests true when it holds a failure, so ASSERT_FALSE demands success here and below.
  ASSERT_FALSE(registry_.CreateService("tessera", config));
  EXPECT_TRUE(kit::IsKind(registry_.CreateService("tessera", config), kErrorServiceExists));
  // The reload comes before enable so that systemd knows the new unit. The refused second creation
  // adds no call.
  EXPECT_EQ(fake_.Calls(), (Calls{"daemon-reload", "enable --quiet tessera.service"}));
  auto read = registry_.Config("tessera");
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(*read, config) << "every setting reads back";

  fake_.Clear();
  auto stopped = registry_.Status("tessera");
  ASSERT_TRUE(stopped.ok()) << stopped.error().Message();
  EXPECT_EQ(stopped->state, ServiceState::kStopped);
  auto started = registry_.Start("tessera");
  ASSERT_TRUE(started.ok()) << started.error().Message();
  EXPECT_EQ(started->pidfd, -1) << "systemd's start hands back no child";
  auto running = registry_.Status("tessera");
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(running->state, ServiceState::kRunning);
  EXPECT_EQ(running->accepts, kAcceptStop);
  EXPECT_NE(running->pid, 0u);
  EXPECT_TRUE(kit::IsKind(registry_.Start("tessera").error(), kErrorServiceAlreadyRunning));

  // Deleted while it runs: marked until it has stopped.
  ASSERT_FALSE(registry_.Delete("tessera"));
  EXPECT_TRUE(kit::IsKind(registry_.Open("tessera"), kErrorServiceMarkedForDelete));
  EXPECT_EQ(registry_.Status("tessera")->state, ServiceState::kRunning) << "its status stays readable";
  auto handle = registry_.OpenHandle("tessera");
  EXPECT_TRUE(kit::IsKind(handle.error(), kErrorServiceMarkedForDelete));
  // This stop goes to the fake directly, past the registry. The Open that follows is therefore the
  // first registry call to find the process gone, and it completes the deletion.
  fake_.Run("stop tessera.service");
  EXPECT_TRUE(kit::IsKind(registry_.Open("tessera"), kErrorServiceDoesNotExist));
  EXPECT_FALSE(std::filesystem::exists(registry_.UnitPath("tessera")));
  EXPECT_FALSE(std::filesystem::exists(registry_.Dir("tessera")));
  // Disabling, reloading and resetting come after the stop, so nothing of the unit is taken away
  // while the process runs. Neither the status queries nor the refused second start appear.
  EXPECT_EQ(fake_.Calls(), (Calls{"start tessera.service", "stop tessera.service", "disable --quiet tessera.service",
                                  "daemon-reload", "reset-failed tessera.service"}));
}

TEST_F(SystemdRegistryTest, StartTypesAndTheStatusOfAnEndedProcess) {
  ServiceConfig config = DaemonConfig("/bin/true");
  config.start_type = StartType::kDisabled;
  config.actions.clear();
  ASSERT_FALSE(registry_.CreateService("tessera", config));
  EXPECT_TRUE(kit::IsKind(registry_.Start("tessera").error(), kErrorServiceDisabled));
  config.start_type = StartType::kDemand;
  ASSERT_FALSE(registry_.SetConfig("tessera", config));
  EXPECT_EQ(registry_.Config("tessera")->start_type, StartType::kDemand);
  config.start_type = StartType::kAuto;
  ASSERT_FALSE(registry_.SetConfig("tessera", config));
  config.start_type = StartType::kDisabled;
  ASSERT_FALSE(registry_.SetConfig("tessera", config));
  // Creation as disabled and the change to demand give one reload each, automatic gives a reload
  // and enable, and disabled again gives a reload and disable. The refused start leaves no entry.
  EXPECT_EQ(fake_.Calls(), (Calls{"daemon-reload", "daemon-reload", "daemon-reload", "enable --quiet tessera.service",
                                  "daemon-reload", "disable --quiet tessera.service"}))
      << "enabled exactly while automatic";

  // A process that ends before it reports: stopped, as a process that
  // aborted.
  config.start_type = StartType::kDemand;
  ASSERT_FALSE(registry_.SetConfig("tessera", config));
  // The start itself still succeeds; the failure shows only in the status read afterwards.
  fake_.FailNextStart("tessera.service");
  ASSERT_TRUE(registry_.Start("tessera").ok());
  auto ended = registry_.Status("tessera");
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->state, ServiceState::kStopped);
  EXPECT_EQ(ended->win32_exit_code, kErrorProcessAborted);
  // The report of an earlier process does not count for the next one.
  ASSERT_TRUE(registry_.Start("tessera").ok());
  EXPECT_EQ(registry_.Status("tessera")->state, ServiceState::kRunning);
  // A restarted process counts as start pending, although the one before it read as running.
  fake_.Restarted("tessera.service");
  EXPECT_EQ(registry_.Status("tessera")->state, ServiceState::kStartPending);
  fake_.Clear();
  ASSERT_FALSE(registry_.Control("tessera", ServiceControl::kStop));
  // With --no-block the request returns without waiting for the service to stop.
  EXPECT_EQ(fake_.Calls(), Calls{"stop --no-block tessera.service"});
  auto clean = registry_.Status("tessera");
  ASSERT_TRUE(clean.ok());
  EXPECT_EQ(clean->state, ServiceState::kStopped);
  // A stop that was asked for reads as exit code 0, unlike the aborted process above.
  EXPECT_EQ(clean->win32_exit_code, 0u);
  EXPECT_TRUE(kit::IsKind(registry_.Control("tessera", ServiceControl::kStop), kErrorServiceNotActive));
}

// The cgroup file stands in for the one the kernel keeps for the calling process, and its content
// decides whether LeaveService acts.
TEST_F(SystemdRegistryTest, AProcessOfTheServiceLeavesItForAScope) {
  testsupport::WriteFileText(tmp_ / "cgroup", "0::/user.slice/session-1.scope\n");
  ASSERT_FALSE(registry_.LeaveService("tessera"));
  EXPECT_EQ(fake_.Calls(), Calls{}) << "a process elsewhere stays";
  // The process sits in a group below tessera.service, which still counts as being inside the
  // service.
  testsupport::WriteFileText(tmp_ / "cgroup", "0::/system.slice/tessera.service/daemon\n");
  ASSERT_FALSE(registry_.LeaveService("tessera"));
  const std::string scope = "tessera-upgrade-" + std::to_string(::getpid()) + ".scope";
  // The arguments follow the signature: the unit name, the mode fail, then 2 properties (PIDs, an
  // array of 1 number, and CollectMode, a string), and 0 auxiliary units. CollectMode
  // inactive-or-failed lets systemd drop the scope even after a failure.
  EXPECT_EQ(fake_.Calls(),
            Calls{"busctl call org.freedesktop.systemd1 /org/freedesktop/systemd1 org.freedesktop.systemd1.Manager "
                  "StartTransientUnit ssa(sv)a(sa(sv)) " +
                  scope + " fail 2 PIDs au 1 " + std::to_string(::getpid()) + " CollectMode s inactive-or-failed 0"});
  EXPECT_EQ(testsupport::ReadFileText(tmp_ / "cgroup"), "0::/system.slice/" + scope + "\n");
}

}  // namespace
}  // namespace platform
