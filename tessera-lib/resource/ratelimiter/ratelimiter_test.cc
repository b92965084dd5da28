#include "resource/ratelimiter/ratelimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "kit/context.h"
#include "kit/tasks.h"
#include "kit/timer.h"

namespace ratelimiter {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr kit::Duration kWait = seconds(3);

// One request of a scenario: advance the clock, then ask for n tokens.
struct Step {
  kit::Duration advance;
  int64_t n;
  bool want;
};

struct PolicyCase {
  std::string name;
  double limit;
  int64_t burst;
  std::string policy;
  std::vector<Step> steps;
};

// The policies that answer at once, on a fake clock.
TEST(RateLimiterTest, ImmediatePolicies) {
  const std::vector<PolicyCase> cases = {
      {"full bucket covers up to burst", 100, 1000, "rate_limiter_discard", {{{}, 1000, true}, {{}, 1, false}}},
      {"refills at limit per second",
       100,
       1000,
       "rate_limiter_discard",
       {{{}, 1000, true}, {milliseconds(500), 51, false}, {{}, 50, true}, {seconds(1), 100, true}, {{}, 1, false}}},
      {"refill stops at burst",
       100,
       1000,
       "rate_limiter_discard",
       {{{}, 1000, true}, {std::chrono::hours(1), 1000, true}, {{}, 1, false}}},
      {"more than burst is never covered", 100, 1000, "rate_limiter_discard", {{{}, 1001, false}, {{}, 1000, true}}},
      {"limit 0 covers burst in all, then refuses for ever",
       0,
       1000,
       "rate_limiter_discard",
       {{{}, 600, true}, {{}, 400, true}, {std::chrono::hours(24), 1, false}}},
      {"a refusal takes nothing",
       100,
       1000,
       "rate_limiter_discard",
       {{{}, 900, true}, {{}, 200, false}, {{}, 100, true}}},
      {"zero tokens are always covered", 0, 1, "rate_limiter_discard", {{{}, 1, true}, {{}, 0, true}}},
      {"empty policy admits what the bucket refuses",
       100,
       1000,
       "",
       {{{}, 1000, true}, {{}, 500, true}, {{}, 5000, true}}},
      {"unknown policy admits what the bucket refuses", 0, 10, "rate_limiter_other", {{{}, 10, true}, {{}, 10, true}}},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    kit::FakeClock clock;
    RateLimiter limiter(c.limit, c.burst, c.policy, kWait, clock);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      clock.Advance(c.steps[i].advance);
      EXPECT_EQ(limiter.Allow(c.steps[i].n), c.steps[i].want);
    }
  }
}

// A refused request under the block policy retries every 100 ms for at most
// the wait time: the answer and the fake time it took.
TEST(RateLimiterTest, BlockPolicyWaits) {
  struct Case {
    std::string name;
    int64_t drain;  // tokens taken first
    int64_t n;
    bool want;
    kit::Duration took;
  };
  const std::vector<Case> cases = {
      {"covered at once", 0, 1000, true, {}},
      {"covered once refilled", 1000, 200, true, seconds(2)},
      {"covered at the last retry", 1000, 290, true, milliseconds(2900)},
      {"not refilled within the wait", 1000, 500, false, seconds(3)},
      {"more than burst", 0, 1001, false, seconds(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kit::FakeClock clock;
    RateLimiter limiter(100, 1000, "rate_limiter_block", kWait, clock);
    ASSERT_TRUE(limiter.Allow(c.drain));
    const kit::TimePoint start = clock.Now();
    std::atomic<bool> got{false};
    kit::Task task = kit::Go("test/allow", [&] { got = limiter.Allow(c.n); });
    // While the request waits it has two timers: its deadline and its nap.
    while (!task.Ended()) {
      if (clock.AwaitPending(2, milliseconds(20))) clock.Advance(ratelimiter::kBlockRetryInterval);
    }
    task.Join();
    EXPECT_EQ(got.load(), c.want);
    EXPECT_EQ(clock.Now() - start, c.took);
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
}

// A wait ends at once when its stop context ends, taking nothing; a stop
// that ended before the call still lets a covered request take its tokens.
TEST(RateLimiterTest, StopEndsAWait) {
  kit::FakeClock clock;
  RateLimiter limiter(100, 1000, "rate_limiter_block", kWait, clock);
  ASSERT_TRUE(limiter.TakeNow(1000));
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  const kit::TimePoint start = clock.Now();
  std::atomic<WaitOutcome> got{WaitOutcome::kTaken};
  kit::Task task = kit::Go("test/wait", [&] { got = limiter.WaitAndTake(500, seconds(60), milliseconds(10), ctx); });
  ASSERT_TRUE(clock.AwaitPending(2, seconds(10)));  // waiting: its deadline and its nap
  cancel();
  task.Join();
  EXPECT_EQ(got.load(), WaitOutcome::kStopped);
  EXPECT_EQ(clock.Now(), start);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // Stopped already: no wait; the bucket still answers.
  EXPECT_EQ(limiter.WaitAndTake(500, seconds(60), milliseconds(10), ctx), WaitOutcome::kStopped);
  clock.Advance(seconds(5));
  EXPECT_EQ(limiter.WaitAndTake(500, seconds(60), milliseconds(10), ctx), WaitOutcome::kTaken);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(RateLimiterTest, ManyCallersShareOneBucket) {
  kit::FakeClock clock;
  RateLimiter limiter(0, 10000, "rate_limiter_discard", kWait, clock);
  std::atomic<int64_t> admitted{0};
  std::vector<kit::Task> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(kit::Go("test/caller", [&] {
      for (int i = 0; i < 2000; ++i) {
        if (limiter.Allow(1)) admitted.fetch_add(1);
      }
    }));
  }
  for (auto& t : tasks) t.Join();
  EXPECT_EQ(admitted.load(), 10000);
}

TEST(RateLimiterTest, AllowRequestByName) {
  RateLimiterMap table;
  EXPECT_TRUE(AllowRequest(table, "disk_bandwidth_rate_limiter", 1 << 30));

  kit::FakeClock clock;
  table["test_limiter"] = std::make_shared<RateLimiter>(0, 100, "rate_limiter_discard", kWait, clock);
  EXPECT_TRUE(AllowRequest(table, "test_limiter", 100));
  EXPECT_FALSE(AllowRequest(table, "test_limiter", 1));
  EXPECT_TRUE(AllowRequest(table, "other_limiter", 1));
}

}  // namespace
}  // namespace ratelimiter
