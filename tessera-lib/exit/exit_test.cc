/*
 * Checks the bounded calls and the fatal stop. The time-out tests run the bounded call on a second
 * task against a fake clock, so that the test can move time past the deadline while the call
 * waits, then release the blocked step to show that it was never cancelled. The fatal tests run as
 * death tests, since each statement ends its process; they check the exit status and the order of
 * the text on standard error.
 */
#include "exit/exit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "basis/logp/logp.h"
#include "kit/chan.h"
#include "kit/tasks.h"
#include "kit/timer.h"

namespace agentexit {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The "threadsafe" style starts the test program afresh for each death statement instead of
// carrying on in a bare fork, which matters because these statements start tasks. A hook set
// inside a statement stays in that child process.
class ExitDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST(ExecuteWithTimeoutTest, QuickStepReturnsNoErrorAndLeavesNoTask) {
  kit::FakeClock clock;
  bool ran = false;
  EXPECT_FALSE(ExecuteWithTimeout(
      "quickStep", [&] { ran = true; }, std::chrono::seconds(1), clock));
  EXPECT_TRUE(ran);
  // The deadline is released; the step's task ends on its own.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  bool gone = false;
  // The call returns as soon as the step closes its channel, which can be just before its task
  // leaves the listing, so the listing is polled a bounded number of times.
  for (int i = 0; i < 1000000 && !gone; ++i) {
    gone = true;
    for (const kit::TaskInfo& t : kit::Tasks()) gone = gone && t.name != "exit/quickStep";
  }
  EXPECT_TRUE(gone);
}

// A step that blocks until released, run through a bounded call on a fake
// clock that the test moves past the time-out.
struct SlowStep {
  // With capacity 0, a Send on this channel completes when the step takes it, so the step has then
  // got past its block.
  kit::Chan<kit::Unit> release = kit::MakeChan<kit::Unit>(0);
  // Room for one value lets the step end even when nobody is receiving yet.
  kit::Chan<kit::Unit> finished = kit::MakeChan<kit::Unit>(1);
  std::function<void()> Fn() {
    return [r = release, f = finished] {
      r.Recv();
      f.Send(kit::Unit{});
    };
  }
};

TEST(ExecuteWithTimeoutTest, SlowStepReportsTimeoutListsTasksAndStillRunsToItsEnd) {
  kit::FakeClock clock;
  SlowStep step;
  // Capacity 1 lets the caller's task deliver its result without a receiver, so an empty channel
  // below is not caused by a blocked send.
  auto result = kit::MakeChan<kit::Error>(1);
  kit::Task caller = kit::Go("test/bounded", [&] {
    result.Send(ExecuteWithTimeout("stopSharedComponents", step.Fn(), std::chrono::minutes(2), clock));
  });
  // The deadline must be armed before the clock moves; a timer created after the advance would
  // count its two minutes from the later time and not fire.
  ASSERT_TRUE(clock.AwaitPending(1, std::chrono::seconds(30)));
  // One nanosecond short of the limit (1m59.999999999s) must give no result; the next nanosecond
  // reaches exactly 2m0s and must fire.
  clock.Advance(std::chrono::minutes(2) - std::chrono::nanoseconds(1));
  EXPECT_FALSE(result.TryRecv().has_value());
  clock.Advance(std::chrono::nanoseconds(1));
  std::optional<kit::Error> err = result.Recv();
  ASSERT_TRUE(err.has_value());
  ASSERT_TRUE(*err);
  EXPECT_THAT(err->Message(), StartsWith("execute function stopSharedComponents timeout after: 2m0s, "));
  // The task listing names the step's own task, still running.
  EXPECT_THAT(err->Message(), HasSubstr("\n: "));
  EXPECT_THAT(err->Message(), HasSubstr("\"exit/stopSharedComponents\" running"));
  // The step was not cancelled.
  EXPECT_FALSE(step.finished.TryRecv().has_value());
  step.release.Send(kit::Unit{});
  EXPECT_TRUE(step.finished.Recv().has_value());
  caller.Join();
}

TEST(ExecuteWithTimeoutTest, LoggingVariantWritesTheErrorLineBeforeReturning) {
  auto sink = std::make_shared<logp::MemorySink>();
  logp::Logger log = logp::NewLoggerOver(logp::NewOutputCore(sink, logp::RecordLevel::kDebug));
  kit::FakeClock clock;
  SlowStep step;
  auto result = kit::MakeChan<kit::Error>(1);
  kit::Task caller = kit::Go("test/bounded", [&] {
    result.Send(ExecuteWithTimeoutAndLog("handleStopInputs", step.Fn(), std::chrono::seconds(65), log, clock));
  });
  ASSERT_TRUE(clock.AwaitPending(1, std::chrono::seconds(30)));
  clock.Advance(std::chrono::seconds(65));
  std::optional<kit::Error> err = result.Recv();
  ASSERT_TRUE(err && *err);
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("ERROR"));
  EXPECT_THAT(lines[0], HasSubstr("execute function handleStopInputs timeout after: 1m5s"));
  // The step captured copies of the channels and still waits on release, so it is let go and
  // awaited before the test ends.
  step.release.Send(kit::Unit{});
  step.finished.Recv();
  caller.Join();
}

TEST(ExecuteWithTimeoutTest, LoggingVariantIsSilentWhenTheStepEndsInTime) {
  auto sink = std::make_shared<logp::MemorySink>();
  logp::Logger log = logp::NewLoggerOver(logp::NewOutputCore(sink, logp::RecordLevel::kDebug));
  // No clock is passed, so this runs on the system clock with a real one-second limit.
  EXPECT_FALSE(ExecuteWithTimeoutAndLog(
      "quickStep", [] {}, std::chrono::seconds(1), log));
  EXPECT_TRUE(sink->Lines().empty());
}

TEST_F(ExitDeathTest, FatalWithoutHookEndsWithStatusTwo) {
  EXPECT_EXIT(Fatal("producer already closed"), ::testing::ExitedWithCode(kFatalExitStatus), "producer already closed");
}

TEST_F(ExitDeathTest, FatalRunsTheHookOnceThenEndsWithStatusTwo) {
  EXPECT_EXIT(
      {
        static std::atomic<int> runs{0};
        SetGracefulExitHook([] {
          // A second run would end the process another way.
          if (runs.fetch_add(1) > 0) std::abort();
          // The explicit GracefulExit writes this mark; the one inside Fatal then finds the phase
          // done and skips the hook, so runs stays at 1 and abort is not reached.
          std::fprintf(stderr, "hook ran\n");
        });
        GracefulExit();
        Fatal(kit::Error::New("handle not exist seq"));
      },
      ::testing::ExitedWithCode(kFatalExitStatus), "hook ran\n(.|\n)*handle not exist seq");
}

TEST_F(ExitDeathTest, FatalFromInsideTheHookDoesNotWaitForItself) {
  EXPECT_EXIT(
      {
        SetGracefulExitHook([] { Fatal("stop inside hook"); });
        Fatal("first");
      },
      ::testing::ExitedWithCode(kFatalExitStatus), "stop inside hook");
}

TEST_F(ExitDeathTest, FatalOnAnotherTaskWaitsForTheRunningHook) {
  // The hook starts a second fatal stop on another task and only then
  // writes its mark: that stop must wait for the hook, so the mark is seen.
  EXPECT_EXIT(
      {
        SetGracefulExitHook([] {
          // in_hook is thread-local, so this task does not count as inside the hook and has to
          // wait for the phase to become done.
          kit::Task t = kit::Go("test/second", [] { Fatal("second stop"); });
          // Give the second stop every chance to overtake: it cannot.
          for (int i = 0; i < 1000; ++i) std::this_thread::yield();
          std::fprintf(stderr, "hook finished\n");
        });
        Fatal("first stop");
      },
      ::testing::ExitedWithCode(kFatalExitStatus), "hook finished\n(.|\n)*stop");
}

}  // namespace
}  // namespace agentexit
