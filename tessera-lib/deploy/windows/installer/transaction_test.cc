#include "deploy/windows/installer/transaction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "deploy/windows/installer/control_test_util.h"
#include "kit/errors.h"
#include "platform/osenv/env.h"

namespace installer {
namespace {

using Args = std::vector<std::string>;

// tmp_, registry_ and out_ come from ServiceFixture. GoogleTest builds a new fixture object for
// each test, so options changed in one test do not reach another.
class TransactionTest : public ServiceFixture {
 protected:
  // Continue and DirectlyStop are not set here, so a second install over a running service is
  // refused until a test turns them on. Payload is set for each run in RunInstall.
  TransactionTest() {
    options_.Directory = tmp_ / "Program Files/Tessera";
    options_.Home = tmp_ / "ProgramData/Tessera";
    options_.CPU = "200%";
    options_.Memory = "2G";
    options_.Settings = {{"region", "ap-1"}, {"endpoint", "e.example"}, {"secret_id", "ID"}, {"secret_key", "KEY"}};
  }

  // A staged package: the generator, the stand-in daemon with its
  // behaviour, and a licence text that tells packages apart.
  std::string Package(const std::string& name, const std::string& behaviour, const std::string& licence) {
    const std::string dir = tmp_ / name;
    PlaceDaemon(dir, behaviour);
    // copy_file without options throws when the target exists, so a test can stage each package
    // name once; a later run on the same package passes its path, as in tmp_ / "pkg2".
    std::filesystem::copy_file(CFGSMITH_BINARY, dir + "/cfgsmith.exe");
    testsupport::WriteFileText(dir + "/PCRE-LICENSE.txt", licence);
    return dir;
  }

  // Works on a copy of the options, so the payload of one run does not stick. A new WindowsService
  // for each run means that nothing one such object remembers reaches the next run; what carries
  // over is in the registry and the files.
  kit::Error RunInstall(const std::string& package) {
    InstallOptions o = options_;
    o.Payload = package;
    WindowsService service(registry_, &out_, kit::SystemClock(), {}, osenv::Default());
    return Install(service, o, InstallContext{osenv::Default(), out_, std::chrono::seconds(30)});
  }

  std::string Home(const std::string& rel) { return options_.Home + "/" + rel; }
  std::string Program(const std::string& rel) { return options_.Directory + "/" + rel; }
  bool Exists(const std::string& path) { return std::filesystem::exists(path); }
  // Names of the top level of the home directory, sorted because directory iteration has no fixed
  // order. A backup directory, marker or temporary file left there shows up as an extra name in
  // the comparison.
  std::vector<std::string> HomeEntries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(options_.Home)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The mask keeps the nine permission bits and drops the rest of the mode. The Stat result is
  // used unchecked, so the path must exist.
  uint32_t Mode(const std::string& path) { return osenv::Default().Stat(path)->mode & 0777; }

  InstallOptions options_;
};

TEST_F(TransactionTest, FirstInstallAndReinstall) {
  // A kit::Error converts to true when it holds a failure, so ASSERT_FALSE here means that the
  // install succeeded.
  ASSERT_FALSE(RunInstall(Package("pkg1", "", "one"))) << out_.str();
  EXPECT_EQ(StateNow(), platform::ServiceState::kRunning);
  auto config = registry_.Config(kServiceName);
  ASSERT_TRUE(config.ok());
  // The registered command is compared as a whole, order included: the installed program first,
  // then the arguments the options yield.
  Args want = {Program("tesserad.exe")};
  for (const std::string& a : options_.ServiceArgs()) want.push_back(a);
  EXPECT_EQ(config->command, want);
  EXPECT_EQ(config->start_type, platform::StartType::kAuto);
  const std::string first = testsupport::ReadFileText(Home("config/tessera.yml"));
  EXPECT_NE(first.find("secret_key: KEY"), std::string::npos) << first;
  // A first install finds no earlier configuration, so there is nothing to keep as .bak.
  EXPECT_FALSE(Exists(Home("config/tessera.yml.bak")));
  EXPECT_EQ(Mode(Home("config/tessera.yml")), 0600u);
  EXPECT_EQ(Mode(Home("config")), 0700u);
  EXPECT_EQ(testsupport::ReadFileText(Program("PCRE-LICENSE.txt")), "one");
  EXPECT_EQ(HomeEntries(), (Args{"config", "data", "logs"})) << "no backup, no temporary file left";
  // An iterator equal to the default one is at its end, so this says that config is not empty.
  EXPECT_EQ(std::filesystem::directory_iterator(Home("config")) == std::filesystem::directory_iterator(), false);

  // Over a running installation: refused without the switches, before
  // anything changes.
  EXPECT_EQ(RunInstall(Package("pkg2", "", "two")).Message(),
            "already installed; use --continue-installation to regenerate configuration, or upgrade to retain it");
  // Continue alone gets past the first refusal and meets the second, because the service from the
  // first run is still running.
  options_.Continue = true;
  EXPECT_EQ(RunInstall(tmp_ / "pkg2").Message(), "stop the service first, or use --directly-stop");
  options_.DirectlyStop = true;
  options_.Settings["label"] = "group-b";
  ASSERT_FALSE(RunInstall(tmp_ / "pkg2")) << out_.str();
  // The .bak must equal the first configuration byte for byte, while the new label is looked for
  // in the regenerated file.
  EXPECT_EQ(testsupport::ReadFileText(Home("config/tessera.yml.bak")), first);
  EXPECT_EQ(Mode(Home("config/tessera.yml.bak")), 0600u);
  EXPECT_NE(testsupport::ReadFileText(Home("config/tessera.yml")).find("group-b"), std::string::npos);
  EXPECT_EQ(testsupport::ReadFileText(Program("PCRE-LICENSE.txt")), "two");
  EXPECT_EQ(StateNow(), platform::ServiceState::kRunning);

  // A .bak that others could read (an older installation's) is narrowed.
  std::filesystem::permissions(Home("config/tessera.yml.bak"), std::filesystem::perms(0644));
  // Opening an existing file with a creation mode leaves its bits as they are, so a plain
  // overwrite would leave 0644 here.
  ASSERT_FALSE(RunInstall(tmp_ / "pkg2")) << out_.str();
  EXPECT_EQ(Mode(Home("config/tessera.yml.bak")), 0600u);
}

TEST_F(TransactionTest, AFailedFirstInstallLeavesNothingNew) {
  // One program file is there before the install and the others are not, which covers both
  // outcomes of a rollback: the licence text gets its old content back, and the added programs are
  // removed.
  std::filesystem::create_directories(options_.Directory);
  testsupport::WriteFileText(Program("PCRE-LICENSE.txt"), "found before");
  kit::Error err = RunInstall(Package("pkg", "fail", "new"));
  EXPECT_EQ(err.Message(), "service stopped before Running: exit=1066 service_exit=3");
  EXPECT_TRUE(kit::IsKind(registry_.Open(kServiceName), platform::kErrorServiceDoesNotExist));
  EXPECT_FALSE(Exists(Home("config/tessera.yml")));
  EXPECT_FALSE(Exists(Program("tesserad.exe")));
  EXPECT_FALSE(Exists(Program("cfgsmith.exe")));
  EXPECT_EQ(testsupport::ReadFileText(Program("PCRE-LICENSE.txt")), "found before");
  // The directories made by the failed run stay; the rollback concerns the files and the service.
  EXPECT_EQ(HomeEntries(), (Args{"config", "data", "logs"}));
}

TEST_F(TransactionTest, AFailedReinstallRestoresFilesAndService) {
  ASSERT_FALSE(RunInstall(Package("pkg1", "", "one"))) << out_.str();
  options_.Continue = true;
  options_.DirectlyStop = true;
  // The second run creates a .bak, so the failing third run has two configuration files to put
  // back, not one.
  ASSERT_FALSE(RunInstall(tmp_ / "pkg1")) << "now with a .bak";
  const std::string config = testsupport::ReadFileText(Home("config/tessera.yml"));
  const std::string bak = testsupport::ReadFileText(Home("config/tessera.yml.bak"));
  const std::string daemon = testsupport::ReadFileText(Program("tesserad.exe"));
  const platform::ServiceConfig service = *registry_.Config(kServiceName);

  // The label ends up in the generated configuration, so a file left over from the failed run
  // would differ from the text saved above.
  options_.Settings["label"] = "group-b";
  options_.CPU = "100%";
  kit::Error err = RunInstall(Package("pkg2", "fail", "two"));
  EXPECT_EQ(err.Message(), "service stopped before Running: exit=1066 service_exit=3");
  EXPECT_EQ(testsupport::ReadFileText(Home("config/tessera.yml")), config);
  EXPECT_EQ(testsupport::ReadFileText(Home("config/tessera.yml.bak")), bak);
  EXPECT_EQ(testsupport::ReadFileText(Program("tesserad.exe")), daemon);
  EXPECT_EQ(testsupport::ReadFileText(Program("PCRE-LICENSE.txt")), "one");
  // The failing package brought the text "fail". Had it stayed, the daemon started again by the
  // rollback would fail as well.
  EXPECT_EQ(testsupport::ReadFileText(Program("behaviour.txt")), "");
  EXPECT_EQ(*registry_.Config(kServiceName), service);
  EXPECT_EQ(StateNow(), platform::ServiceState::kRunning) << "the earlier service runs again";
  EXPECT_EQ(HomeEntries(), (Args{"config", "data", "logs"}));
}

TEST_F(TransactionTest, AGeneratorRefusalChangesNothing) {
  options_.Settings.erase("region");
  kit::Error err = RunInstall(Package("pkg", "", "x"));
  // rfind with position 0 can match only at the start, so this checks a prefix; the message goes
  // on with text that is not compared here.
  EXPECT_EQ(err.Message().rfind("configuration generation failed: exit status 1: generate ", 0), 0u) << err.Message();
  EXPECT_NE(err.Message().find("fail: region, endpoint are required."), std::string::npos);
  EXPECT_FALSE(registry_.Open(kServiceName).ok());
  EXPECT_FALSE(Exists(Program("tesserad.exe")));
  EXPECT_EQ(HomeEntries(), (Args{"config", "data", "logs"}));
  EXPECT_TRUE(std::filesystem::is_empty(Home("config"))) << "the temporary file is gone";
}

TEST_F(TransactionTest, AnUpgradeThatDoesNotStartRollsBack) {
  ASSERT_FALSE(RunInstall(Package("pkg1", "", "one"))) << out_.str();
  // Upgrade is handed its backup directory by the caller, so the test makes one inside the home.
  const std::string backup = Home("upgrade-1/backup");
  std::filesystem::create_directories(backup);
  WindowsService service(registry_, &out_, kit::SystemClock(), {}, osenv::Default());
  std::ostringstream phases;
  // The "hang" package does not reach Running, so the one second limit is what ends the wait.
  // State 4 in the message is the Windows value for a running service.
  kit::Error err = Upgrade(osenv::Default(), Package("pkg2", "hang", "two"), options_.Directory, backup, options_.Home,
                           service, phases, std::chrono::seconds(1));
  EXPECT_EQ(err.Message(), "timed out waiting for service state 4");
  EXPECT_EQ(phases.str(),
            "Upgrade phase: stop service\n"
            "Upgrade phase: back up and replace programs\n"
            "Upgrade phase: start service and confirm collector readiness\n"
            "Upgrade phase: rollback programs and restart previous service\n");
  EXPECT_EQ(testsupport::ReadFileText(Program("PCRE-LICENSE.txt")), "one");
  EXPECT_EQ(testsupport::ReadFileText(Program("behaviour.txt")), "");
  EXPECT_EQ(StateNow(), platform::ServiceState::kRunning);
  // A change disables the service while it works, so kAuto shows that the rollback also put the
  // start type back.
  EXPECT_EQ(registry_.Config(kServiceName)->start_type, platform::StartType::kAuto);

  // And uninstall removes the service, leaving every file.
  ASSERT_FALSE(Uninstall(service));
  EXPECT_FALSE(registry_.Open(kServiceName).ok());
  EXPECT_TRUE(Exists(Home("config/tessera.yml")));
  EXPECT_TRUE(Exists(Program("tesserad.exe")));
  // A second service object with its own stream keeps this output apart from what the first
  // uninstall wrote to out_.
  std::ostringstream quiet;
  WindowsService silent(registry_, &quiet, kit::SystemClock(), {}, osenv::Default());
  EXPECT_FALSE(Uninstall(silent));
  EXPECT_EQ(quiet.str(), "") << "nothing to remove prints nothing of its own";
}

// A change whose run was interrupted, as its marker describes it: the
// next installer run undoes it, the daemon's start finishes it.
TEST_F(TransactionTest, AnOpenChangeIsUndoneOrFinished) {
  ASSERT_FALSE(RunInstall(Package("pkg1", "", "one"))) << out_.str();
  WindowsService service(registry_, &out_, kit::SystemClock(), {}, osenv::Default());
  const platform::ServiceConfig configured = *registry_.Config(kServiceName);
  // The interrupted state is built below by clearing these actions; with none to begin with, the
  // later comparison could not tell restored from cleared.
  ASSERT_EQ(configured.actions.size(), 3u);
  const std::string backup = Home("upgrade-9/backup");
  std::filesystem::create_directories(backup);
  // Where the run was killed: the licence replaced (its copy saved), the
  // daemon's program not reached yet (its copy was still being written),
  // a file of the new package added; the service stopped, disabled and
  // without restarts.
  testsupport::WriteFileText(backup + "/PCRE-LICENSE.txt", "one");
  testsupport::WriteFileText(backup + "/tesserad.exe.part", "half a copy");
  testsupport::WriteFileText(Program("PCRE-LICENSE.txt"), "two");
  testsupport::WriteFileText(Program("new.txt"), "added");
  const std::string daemon_before = testsupport::ReadFileText(Program("tesserad.exe"));
  // The three records cover three cases of the rollback. The licence existed and has a saved copy,
  // so it returns to "one"; tesserad.exe existed but has only a .part file, so it is left alone;
  // new.txt did not exist before, so it is removed.
  const OpenChange open{.backup = backup,
                        .service = {.exists = true, .running = true, .config = configured},
                        .files = {{Program("PCRE-LICENSE.txt"), backup + "/PCRE-LICENSE.txt", true},
                                  {Program("tesserad.exe"), backup + "/tesserad.exe", true},
                                  {Program("new.txt"), backup + "/new.txt", false}}};
  ASSERT_FALSE(WriteOpenChange(osenv::Default(), options_.Home, open));
  auto read = ReadOpenChange(osenv::Default(), options_.Home);
  ASSERT_TRUE(read.ok() && read->has_value()) << (read.ok() ? "none" : read.error().Message());
  EXPECT_EQ((*read)->service.config, configured);
  ASSERT_EQ((*read)->files.size(), 3u);
  EXPECT_FALSE((*read)->files[2].existed);
  // The marker says that the service was running, yet it is stopped and disabled from here on, so
  // the recovery has to take its state from the marker and not from the registry.
  ASSERT_FALSE(service.Stop());
  platform::ServiceConfig disabled = configured;
  disabled.start_type = platform::StartType::kDisabled;
  disabled.actions.clear();
  ASSERT_FALSE(registry_.SetConfig(kServiceName, disabled));

  ASSERT_FALSE(RecoverInterruptedChange(osenv::Default(), options_.Home, service, out_)) << out_.str();
  EXPECT_EQ(testsupport::ReadFileText(Program("PCRE-LICENSE.txt")), "one");
  EXPECT_EQ(testsupport::ReadFileText(Program("tesserad.exe")), daemon_before) << "a half-saved copy is not restored";
  EXPECT_FALSE(Exists(Program("new.txt")));
  EXPECT_EQ(*registry_.Config(kServiceName), configured) << "the configured start type and restarts, not the change's";
  EXPECT_EQ(StateNow(), platform::ServiceState::kRunning);
  EXPECT_FALSE(Exists(Home(kChangeMarker)));
  EXPECT_FALSE(Exists(backup));
  EXPECT_FALSE(RecoverInterruptedChange(osenv::Default(), options_.Home, service, out_)) << "no marker: nothing";

  // Interrupted after it started the new daemon: the daemon's start
  // finishes the change, unless a run holds upgrade.lock (its change is
  // under way).
  std::filesystem::create_directories(backup);
  // The same marker is used again although its files are already back: finishing a change does not
  // restore files, it needs the service configuration in the marker.
  ASSERT_FALSE(WriteOpenChange(osenv::Default(), options_.Home, open));
  platform::ServiceConfig demand = configured;
  demand.start_type = platform::StartType::kDemand;
  demand.actions.clear();
  ASSERT_FALSE(registry_.SetConfig(kServiceName, demand));
  // Both places lie under tmp_, away from the host's own systemd directories.
  const platform::SystemdPlaces no_systemd{.root = tmp_ / "no-systemd", .unit_dir = tmp_ / "no-units"};
  {
    // The lock lasts to the end of this block. While it is held the call reports success but
    // changes nothing, so the configuration and the marker are still those set above.
    auto held = osenv::Default().LockFile(Home("upgrade.lock"));
    ASSERT_TRUE(held.ok());
    ASSERT_FALSE(FinishInterruptedChange(osenv::Default(), options_.Home, tmp_ / "state", no_systemd));
    EXPECT_EQ(*registry_.Config(kServiceName), demand);
    EXPECT_TRUE(Exists(Home(kChangeMarker)));
  }
  // The state directory must be the one registry_ works on, as the outcome is read back through
  // registry_.
  ASSERT_FALSE(FinishInterruptedChange(osenv::Default(), options_.Home, tmp_ / "state", no_systemd));
  EXPECT_EQ(*registry_.Config(kServiceName), configured);
  EXPECT_EQ(StateNow(), platform::ServiceState::kRunning) << "the running daemon is left alone";
  EXPECT_EQ(testsupport::ReadFileText(Program("PCRE-LICENSE.txt")), "one") << "finished: the programs stay";
  EXPECT_FALSE(Exists(Home(kChangeMarker)));
  EXPECT_FALSE(Exists(backup));
}

}  // namespace
}  // namespace installer
