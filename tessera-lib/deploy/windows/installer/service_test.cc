/*
 * Checks command line quoting in both directions, the ownership and mode of protected directories,
 * and the stop loop against a scripted service. The stop cases run StopService in a task on a fake
 * clock, while the test thread moves that clock forward one poll interval at a time until the task
 * reports that it is done. Three minutes of polling therefore pass without real waiting, and the
 * numbers of controls and observed states can be checked exactly.
 */
#include "deploy/windows/installer/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "kit/tasks.h"
#include "kit/timer.h"
#include "platform/osenv/env.h"
#include "testsupport/temp_dir.h"

namespace installer {
namespace {

TEST(CommandLineTest, ComposedLinesSplitBackExactly) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"C:\\Program Files\\Tessera\\tesserad.exe",
       {"--data-dir", "C:\\data"},
       "\"C:\\Program Files\\Tessera\\tesserad.exe\" --data-dir C:\\data"},
      {"d.exe", {""}, "d.exe \"\""},
      {"d.exe", {"a b", "tab\there"}, "d.exe \"a b\" \"tab\there\""},
      {"d.exe", {"say \"hi\""}, "d.exe \"say \\\"hi\\\"\""},
      {"d.exe", {"dir with space\\"}, "d.exe \"dir with space\\\\\""},
      {"d.exe", {"a\\\\\"b"}, "d.exe \"a\\\\\\\\\\\"b\""},
      {"d.exe", {"plain\\path\\"}, "d.exe plain\\path\\"},
  };
  // Composing and splitting are each compared with the literal line, so an error made the same way
  // in both cannot cancel itself out.
  for (const Case& c : cases) {
    EXPECT_EQ(ComposeCommandLine(c.program, c.args), c.line);
    std::vector<std::string> want = {c.program};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(SplitCommandLine(c.line), want) << c.line;
  }
  // Lines written by hand: doubled quotes inside quotes, odd backslashes.
  EXPECT_EQ(SplitCommandLine("p.exe \"a\"\"b\" x\\\\\\\"y  z"),
            (std::vector<std::string>{"p.exe", "a\"b", "x\\\"y", "z"}));
}

TEST(ProtectDirectoryTest, RootOwnedAndPrivate) {
  // Changing the owner to root fails for other users, so the test is skipped for them.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory to root";
  testsupport::TempDir tmp("protect");
  osenv::Env& env = osenv::Default();
  ASSERT_FALSE(ProtectDirectory(env, tmp / "a/b"));
  // An existing directory with a wider mode must be narrowed to 0700, not merely accepted.
  ASSERT_FALSE(env.CreateDir(tmp / "open", 0777));
  ASSERT_FALSE(ProtectDirectory(env, tmp / "open"));
  for (const std::string& dir : {tmp / "a/b", tmp / "open"}) {
    auto info = env.Stat(dir);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mode & 07777, 0700u) << dir;
    EXPECT_EQ(info->uid, 0u);
    EXPECT_EQ(info->gid, 0u);
  }
  testsupport::WriteFileText(tmp / "file", "x");
  EXPECT_FALSE(ProtectDirectory(env, tmp / "file").ok()) << "a file in the way is not taken over";
}

// A service that reports the scripted states in turn (the last one from
// then on) and answers stop controls with the scripted errors in turn
// (success once they run out).
class ScriptedService : public ServiceController {
 public:
  // The list of states must not be empty, because the index is capped at size() - 1.
  ScriptedService(std::vector<ServiceStatus> states, std::vector<kit::Error> control_errors)
      : states_(std::move(states)), control_errors_(std::move(control_errors)) {}

  kit::Result<ServiceStatus> Query() override {
    ServiceStatus s = states_[std::min(queries_, states_.size() - 1)];
    ++queries_;
    return s;
  }
  kit::Result<ServiceStatus> Control(uint32_t control) override {
    EXPECT_EQ(control, kControlStop);
    // Refused controls are counted too, which is why two refusals and one success make three.
    size_t i = controls_++;
    // An empty error within the script also counts as success.
    if (i < control_errors_.size() && control_errors_[i]) return control_errors_[i];
    return states_[std::min(queries_, states_.size() - 1)];
  }
  size_t controls() const { return controls_; }

 private:
  std::vector<ServiceStatus> states_;
  std::vector<kit::Error> control_errors_;
  size_t queries_ = 0;
  std::atomic<size_t> controls_{0};
};

TEST(StopServiceTest, StopsOnceAndWaitsForStopped) {
  const ServiceStatus running{.state = kServiceRunning, .accepts = kAcceptStop, .pid = 42};
  const ServiceStatus pending{.state = kServiceStopPending, .accepts = kAcceptStop, .pid = 42};
  const ServiceStatus stopped{.state = kServiceStopped};
  const ServiceStatus deaf{.state = kServiceRunning, .accepts = 0};
  const kit::Error not_active = kit::Error::WithKind(kErrorServiceNotActive, "service not active");
  const kit::Error cannot_accept = kit::Error::WithKind(kErrorServiceCannotAcceptCtrl, "cannot accept control");
  // This kind is neither of the two that StopService retries, so it must come back at once.
  const kit::Error denied = kit::Error::WithKind(5, "access denied");
  struct Case {
    std::string name;
    std::vector<ServiceStatus> states;
    std::vector<kit::Error> control_errors;
    std::string error;  // empty: stopped
    size_t controls;
    size_t observed;
  };
  // In "stop sent once" the first poll observes running and sends the control, the next three
  // observe running, pending and pending, and the fifth finds stopped: one control, four observed.
  // The deaf service is observed at 0 ms, 200 ms and so on up to 180 s, which is 180 / 0.2 + 1 =
  // 901 times, since the observer is called before the deadline is checked.
  const std::vector<Case> cases = {
      {"already stopped", {stopped}, {}, "", 0, 0},
      {"stop sent once", {running, running, pending, pending, stopped}, {}, "", 1, 4},
      {"refusals between states are sent again",
       {running, running, running, stopped},
       {not_active, cannot_accept},
       "",
       3,
       3},
      {"stopping already: nothing sent", {pending, pending, stopped}, {}, "", 0, 2},
      {"other control errors end the stop", {running}, {denied}, "access denied", 1, 1},
      // 180 s of 200 ms polls, then the deadline.
      {"a service that never accepts the stop", {deaf}, {}, "timed out waiting for service to stop: state=4", 0, 901},
  };
  for (const Case& c : cases) {
    kit::FakeClock clock;
    ScriptedService service(c.states, c.control_errors);
    size_t observed = 0;
    kit::Error result;
    std::atomic<bool> done{false};
    kit::Task task = kit::Go("test/stop", [&] {
      result = StopService(service, clock, clock.Now() + std::chrono::seconds(180), [&](const ServiceStatus& s) {
        EXPECT_NE(s.state, kServiceStopped);
        ++observed;
        return kit::Error();
      });
      done = true;
    });
    while (!done) {
      // Time moves only once the stop loop is waiting on the clock. The short real limit lets this
      // loop look at `done` again when no further wait comes.
      if (clock.AwaitPending(1, std::chrono::milliseconds(20))) clock.Advance(kServicePollInterval);
    }
    // `result` and `observed` are plain variables written by the task, so they are read only after
    // the join.
    task.Join();
    EXPECT_EQ(result.Message(), c.error) << c.name;
    EXPECT_EQ(service.controls(), c.controls) << c.name;
    EXPECT_EQ(observed, c.observed) << c.name;
  }

  // The observer's error ends the stop.
  kit::FakeClock clock;
  // The deadline is already reached here, yet the observer's error must win over the timeout
  // because it is returned first. The call ends before any wait, so it needs no task.
  ScriptedService service({running}, {});
  EXPECT_EQ(
      StopService(service, clock, clock.Now(), [](const ServiceStatus&) { return kit::Error::New("gone"); }).Message(),
      "gone");
}

}  // namespace
}  // namespace installer
