/*
 * Runs the service operations and whole changes against a registry with a placed daemon program,
 * then compares the stored settings, the service state and the progress lines. Tests register a
 * service, start it where needed, act through WindowsService or a change, and read the registry
 * back directly. Long limits run on a fake clock that DriveClock moves from another thread. A
 * kit::Error is true on failure, so EXPECT_FALSE or ASSERT_FALSE around an operation expects it to
 * succeed.
 */
#include "deploy/windows/installer/control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "deploy/windows/installer/control_test_util.h"
#include "kit/errors.h"
#include "kit/tasks.h"
#include "platform/spawn.h"
#include "platform/winerror.h"

namespace installer {
namespace {

using platform::StartType;

// One restart after 60 s, unlike the three after 5 s of a commit, so a test can tell which set
// ended up in the registry.
const std::vector<platform::RecoveryAction> kOldActions = {{1, 60000}};

class ControlTest : public ServiceFixture {
 protected:
  // The result borrows the registry, the output and the clock, so a clock passed in must outlive
  // it. The empty limits stand for the defaults, such as 60 s for a deletion.
  WindowsService Service(kit::Clock& clock = kit::SystemClock()) {
    return WindowsService(registry_, &out_, clock, {}, osenv::Default());
  }

  // Runs `fn` on a task and drives the fake clock past every poll until it
  // ends.
  template <class Fn>
  kit::Error DriveClock(kit::FakeClock& clock, Fn fn) {
    kit::Error result;
    std::atomic<bool> done{false};
    kit::Task task = kit::Go("test/control", [&] {
      result = fn();
      done = true;
    });
    while (!done) {
      // Time moves only when a timer is waiting, one poll interval per sleep, so a limit of a
      // minute passes quickly. The 20 ms cap lets the loop notice that `fn` ended without sleeping
      // again.
      if (clock.AwaitPending(1, std::chrono::milliseconds(20))) clock.Advance(kServicePollInterval);
    }
    // The join comes before `result` is read, so the task has finished with it.
    task.Join();
    return result;
  }
};

TEST_F(ControlTest, StateTellsAbsentRunningAndMarkedForDeletion) {
  WindowsService service = Service();
  auto state = service.State();
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE(state->exists);

  const std::string exe = PlaceDaemon(tmp_ / "bin", "deaf");
  Register(exe, {}, StartType::kDemand);
  state = service.State();
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->exists);
  EXPECT_FALSE(state->running);
  StartRunning();
  EXPECT_TRUE(service.State()->running);

  // Deleted while its process runs: marked, and State refuses with 1072.
  ASSERT_FALSE(registry_.Delete(kServiceName));
  EXPECT_EQ(service.State().error().Kind(), platform::kErrorServiceMarkedForDelete);

  // Delete waits for it the whole minute, then names the requested deletion
  // first.
  kit::FakeClock clock;
  // A second service on the same registry but with the fake clock; its default deletion limit of
  // 60 s appears as "1m0s" in the message.
  WindowsService waiting(registry_, &out_, clock, {}, osenv::Default());
  kit::Error err = DriveClock(clock, [&] { return waiting.Delete(); });
  ASSERT_TRUE(kit::Is(err, ErrServiceDeletionRequested));
  // Joined errors stand on separate lines, so the text before the first line break is the
  // sentinel.
  EXPECT_EQ(err.Message().substr(0, err.Message().find('\n')), "service deletion has already been requested");
  EXPECT_NE(err.Message().find("service tessera deletion is not complete after 1m0s: marked for deletion (1072); "
                               "do not reinstall yet"),
            std::string::npos)
      << err.Message();
}

TEST_F(ControlTest, StartStopAndDelete) {
  const std::string exe = PlaceDaemon(tmp_ / "bin");
  WindowsService service = Service();
  EXPECT_FALSE(service.Delete()) << "nothing to delete";
  // Unlike Delete, stopping an absent service is an error, and the manager's 1060 comes through
  // unchanged.
  EXPECT_TRUE(kit::IsKind(service.Stop(), platform::kErrorServiceDoesNotExist));

  Register(exe, {"--home", "h"}, StartType::kDemand);
  // Stopped already: no control, only the program file's release.
  ASSERT_FALSE(service.Stop());
  // The service was never started, so no status reached the observer and the wait took the path
  // through the program file.
  EXPECT_EQ(out_.str().find("Service stop observation"), std::string::npos) << out_.str();

  ASSERT_FALSE(service.Start(std::chrono::seconds(30)));
  EXPECT_EQ(StateNow(), platform::ServiceState::kRunning);
  EXPECT_FALSE(service.Start(std::chrono::seconds(30))) << "already running (1056) is fine";
  ASSERT_FALSE(service.Stop());
  EXPECT_EQ(StateNow(), platform::ServiceState::kStopped);
  // State 4 is running: the observer saw the service with its pid before it went down.
  EXPECT_NE(out_.str().find("Service stop observation: state=4 pid="), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("Service stop result: error=<nil>"), std::string::npos);

  SetBehaviour(tmp_ / "bin", "fail");
  // 1066 is the Windows number for a service-specific error; the daemon's own code, 3, stands
  // beside it. The wait ends at once and does not use up its 30 s.
  EXPECT_EQ(service.Start(std::chrono::seconds(30)).Message(),
            "service stopped before Running: exit=1066 service_exit=3");

  ASSERT_FALSE(service.Delete());
  EXPECT_FALSE(service.State()->exists);
}

TEST_F(ControlTest, TimeLimits) {
  const std::string exe = PlaceDaemon(tmp_ / "bin", "hang");
  Register(exe, {}, StartType::kDemand);
  kit::FakeClock clock;
  WindowsService service(registry_, &out_, clock, {}, osenv::Default());
  // The daemon does not reach Running, so the start ends only at its limit, 60 s on the fake
  // clock.
  EXPECT_EQ(DriveClock(clock, [&] { return service.Start(std::chrono::seconds(60)); }).Message(),
            "timed out waiting for service state 4");
  EXPECT_NE(out_.str().find("Service phase: start timeout=1m0s"), std::string::npos);

  // A running program holds its file: the release wait ends at its
  // deadline with the sharing violation.
  auto s = registry_.Status(kServiceName);
  ASSERT_TRUE(s.ok());
  // The pid goes to KillGroup below, so it must belong to a real process.
  ASSERT_NE(s->pid, 0u);
  kit::Error err = DriveClock(clock, [&] {
    // The deadline is one second ahead on the same fake clock that DriveClock advances.
    return WaitExecutableReleased(osenv::Default(), clock, exe, clock.Now() + std::chrono::seconds(1));
  });
  EXPECT_TRUE(kit::IsKind(err, kErrorSharingViolation)) << err.Message();
  // rfind at position 0 tests for a prefix; the system's own error text follows it and is not
  // pinned down.
  EXPECT_EQ(err.Message().rfind("timed out waiting for service executable release: ", 0), 0u) << err.Message();
  ASSERT_FALSE(platform::KillGroup(static_cast<pid_t>(s->pid)));
  // The deadline is already reached, yet the call succeeds: a missing file is noticed before the
  // time is checked.
  EXPECT_FALSE(WaitExecutableReleased(osenv::Default(), clock, tmp_ / "bin/missing.exe", clock.Now()));
}

TEST_F(ControlTest, FinishFalseDeletesANewService) {
  const std::string exe = PlaceDaemon(tmp_ / "bin", "fail");
  WindowsService service = Service();
  auto change = service.BeginChange();
  ASSERT_TRUE(change.ok()) << change.error().Message();
  // With no service to disable, BeginChange writes nothing, so the registry still has no entry.
  EXPECT_FALSE(registry_.Open(kServiceName).ok()) << "beginning changes nothing";
  ASSERT_FALSE((*change)->Configure(exe, {"--home", "a b"}));
  auto config = registry_.Config(kServiceName);
  ASSERT_TRUE(config.ok());
  // Configure creates the service disabled; automatic start would come only with Finish(true).
  EXPECT_EQ(config->start_type, StartType::kDisabled);
  EXPECT_EQ(config->display_name, "Tessera");
  EXPECT_EQ(config->description, "QUILL Windows host tessera daemon");
  EXPECT_EQ(config->command, (std::vector<std::string>{exe, "--home", "a b"}));
  // The start has to fail here, which makes the rollback below the realistic case of a failed
  // install.
  EXPECT_TRUE((*change)->Start(std::chrono::seconds(30)));
  ASSERT_FALSE((*change)->Finish(false));
  // The service did not exist when the change began, so the rollback deletes it and opening gives
  // 1060 again.
  EXPECT_TRUE(kit::IsKind(registry_.Open(kServiceName), platform::kErrorServiceDoesNotExist));
}

TEST_F(ControlTest, CommittedInstallRunsAutomaticallyWithRestarts) {
  const std::string exe = PlaceDaemon(tmp_ / "bin");
  // Start type, arguments, actions, reset period and the non-crash flag all differ from the
  // committed values, so the checks below cannot pass on leftovers.
  Register(exe, {"--home", "old"}, StartType::kDemand, kOldActions, 10, false);
  StartRunning();
  WindowsService service = Service();
  auto change = service.BeginChange();
  ASSERT_TRUE(change.ok()) << change.error().Message();
  // Looks at the registry in the middle of the change: disabled and without recovery, before
  // anything is stopped.
  auto during = registry_.Config(kServiceName);
  EXPECT_EQ(during->start_type, StartType::kDisabled);
  EXPECT_TRUE(during->actions.empty());
  ASSERT_FALSE((*change)->Stop());
  ASSERT_FALSE((*change)->Configure(exe, {"--home", "new"}));
  ASSERT_FALSE((*change)->Start(std::chrono::seconds(30)));
  ASSERT_FALSE((*change)->Finish(true));
  auto config = registry_.Config(kServiceName);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->start_type, StartType::kAuto);
  EXPECT_EQ(config->command, (std::vector<std::string>{exe, "--home", "new"}));
  EXPECT_EQ(config->actions, (std::vector<platform::RecoveryAction>{{1, 5000}, {1, 5000}, {1, 5000}}));
  // The reset period registered above was 10, so one day (86400 s) can only come from the commit.
  EXPECT_EQ(config->reset_period_s, 86400u);
  EXPECT_TRUE(config->non_crash);
  EXPECT_EQ(config->display_name, "Old name") << "an existing service keeps its names";
  EXPECT_EQ(StateNow(), platform::ServiceState::kRunning);
}

// Each case begins a change on a running service, finishes it without Configure, and expects the
// whole configuration back and the service running.
TEST_F(ControlTest, FinishPutsBackWhatBeginFound) {
  struct Case {
    std::string name;
    StartType start_type;
    bool success;        // Finish(true) without Configure: the upgrade
    bool still_running;  // the service is not stopped before Finish
  };
  const std::vector<Case> cases = {
      {"rollback restarts a service that ran", StartType::kAuto, false, false},
      {"rollback of a disabled service starts it on demand and leaves it disabled", StartType::kDisabled, false, false},
      {"a service still up is not started again", StartType::kAuto, false, true},
      {"an upgrade's commit restores the remembered settings", StartType::kAuto, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string exe = PlaceDaemon(tmp_ / "bin");
    // Registered on demand so that it can be started; the case's own start type is set afterwards.
    // That is how a service comes to be running while disabled.
    Register(exe, {"--home", "old"}, StartType::kDemand, kOldActions, 10, true);
    StartRunning();
    if (c.start_type != StartType::kDemand) {
      auto config = registry_.Config(kServiceName);
      config->start_type = c.start_type;
      ASSERT_FALSE(registry_.SetConfig(kServiceName, *config));
    }
    // Taken after the start type was set and before BeginChange, so it is exactly what the change
    // finds.
    const platform::ServiceConfig before = *registry_.Config(kServiceName);
    WindowsService service = Service();
    auto change = service.BeginChange();
    ASSERT_TRUE(change.ok()) << change.error().Message();
    if (!c.still_running) {
      ASSERT_FALSE((*change)->Stop());
    }
    if (c.success) {
      // A commit requires a running service and does not start one itself, so the upgrade case
      // starts it first.
      ASSERT_FALSE((*change)->Start(std::chrono::seconds(30)));
    }
    // The daemon's record of its starts; for a service that stayed up, Finish must not add to it.
    std::string starts_before = testsupport::ReadFileText(tmp_ / "bin/starts.txt");
    ASSERT_FALSE((*change)->Finish(c.success)) << out_.str();
    // Compares whole configurations, so a field that Finish failed to restore would show up.
    EXPECT_EQ(*registry_.Config(kServiceName), before);
    EXPECT_EQ(StateNow(), platform::ServiceState::kRunning);
    if (c.still_running) {
      EXPECT_EQ(testsupport::ReadFileText(tmp_ / "bin/starts.txt"), starts_before);
    }
    // Clears the registry, so the next case can register the service anew.
    ASSERT_FALSE(service.Stop());
    ASSERT_FALSE(service.Delete());
  }
}

TEST_F(ControlTest, CommitFailsUnlessTheServiceRuns) {
  const std::string exe = PlaceDaemon(tmp_ / "bin");
  Register(exe, {}, StartType::kAuto);
  WindowsService service = Service();
  auto change = service.BeginChange();
  ASSERT_TRUE(change.ok());
  // The service was never started, so the commit finds it stopped (state=1) with both exit codes
  // 0.
  EXPECT_EQ((*change)->Finish(true).Message(),
            "service left Running before service change commit: state=1 exit=0 service_exit=0");
  // Finish writes the settings before it checks the state, so the disabled type set by BeginChange
  // is already replaced.
  EXPECT_EQ(registry_.Config(kServiceName)->start_type, StartType::kAuto) << "settings are back even so";
}

}  // namespace
}  // namespace installer
