#include "kit/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kit {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// ---- fake clock: exact, no real waiting ----

TEST(FakeClockTest, AfterFiresOnceAtItsTime) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  auto ch = After(seconds(5), clock);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(seconds(4));
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  clock.Advance(seconds(2));
  auto v = ch.TryRecv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, start + seconds(5));  // the timer's own time, not the target
  EXPECT_EQ(clock.Now(), start + seconds(6));
  clock.Advance(seconds(60));
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(FakeClockTest, TimersFireInTimeOrder) {
  FakeClock clock;
  std::vector<int> order;
  AfterFunc(seconds(3), [&] { order.push_back(3); }, clock);
  AfterFunc(seconds(1), [&] { order.push_back(1); }, clock);
  AfterFunc(seconds(2), [&] { order.push_back(2); }, clock);
  AfterFunc(seconds(2), [&] { order.push_back(22); }, clock);  // ties keep creation order
  clock.Advance(seconds(10));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 22, 3}));
}

TEST(FakeClockTest, StopAndResetDiscardStaleValues) {
  FakeClock clock;
  Timer t = NewTimer(seconds(1), clock);
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  clock.Advance(seconds(2));
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);

  // Fired but unread: Reset drops the old value and re-arms.
  EXPECT_FALSE(t.Reset(seconds(1)));
  clock.Advance(seconds(1));
  EXPECT_EQ(t.C().Len(), 1u);
  EXPECT_TRUE(t.Reset(seconds(3)));
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  clock.Advance(seconds(2));
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  clock.Advance(seconds(1));
  EXPECT_TRUE(t.C().TryRecv().has_value());
  EXPECT_FALSE(t.Stop());  // already received
}

TEST(FakeClockTest, TickerTicksEveryPeriodAndDropsUnreadTicks) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  Ticker t = NewTicker(seconds(10), clock);
  clock.Advance(seconds(10));
  EXPECT_EQ(t.C().TryRecv(), start + seconds(10));
  // Three periods pass unread: one tick is kept, the others are dropped.
  clock.Advance(seconds(30));
  EXPECT_EQ(t.C().TryRecv(), start + seconds(20));
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  clock.Advance(seconds(10));
  EXPECT_EQ(t.C().TryRecv(), start + seconds(50));

  t.Reset(seconds(3));
  clock.Advance(seconds(3));
  EXPECT_EQ(t.C().TryRecv(), start + seconds(53));
  t.Stop();
  clock.Advance(seconds(30));
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(FakeClockTest, AbandonedTimersAreDropped) {
  FakeClock clock;
  for (int i = 0; i < 3000; ++i) (void)After(seconds(100), clock);
  {
    Ticker t = NewTicker(seconds(1), clock);
  }
  clock.Advance(seconds(200));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(FakeClockTest, AwaitPendingSeesTimerArmedOnAnotherThread) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread worker([&] {
    auto ch = After(seconds(30), clock);
    ch.Recv();
    woke = true;
  });
  ASSERT_TRUE(clock.AwaitPending(1, seconds(10)));
  EXPECT_FALSE(woke.load());
  clock.Advance(seconds(30));
  worker.join();
  EXPECT_TRUE(woke.load());
  EXPECT_FALSE(clock.AwaitPending(1, milliseconds(1)));
}

// ---- system clock: short real waits ----

TEST(SystemClockTest, AfterAndTimerFire) {
  const TimePoint start = SystemClock().Now();
  auto v = After(milliseconds(5)).Recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_GE(*v - start, milliseconds(5));

  std::atomic<bool> called{false};
  auto done = MakeChan<Unit>(1);
  AfterFunc(milliseconds(1), [&] {
    called = true;
    done.TrySend(Unit{});
  });
  done.Recv();
  EXPECT_TRUE(called.load());
}

TEST(SystemClockTest, EarlierTimerAddedLaterStillFiresFirst) {
  // The timer thread sleeps toward the far timer and must be woken for the
  // near one.
  Timer far = NewTimer(seconds(30));
  auto near = After(milliseconds(2));
  size_t i = Select(RecvCase(far.C()), RecvCase(near));
  EXPECT_EQ(i, 1u);
  EXPECT_TRUE(far.Stop());
}

TEST(SystemClockTest, TickerTicksRepeatedly) {
  Ticker t = NewTicker(milliseconds(2));
  TimePoint last{};
  for (int i = 0; i < 3; ++i) {
    auto v = t.C().Recv();
    ASSERT_TRUE(v.has_value());
    EXPECT_GT(*v, last);
    last = *v;
  }
  t.Stop();
}

TEST(TimerDeathTest, NonPositiveTickerPeriodAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(NewTicker(Duration(0)), "non-positive interval");
}

TEST(FakeClockTest, WallTimeMovesWithNow) {
  const auto wall = WallTime(std::chrono::seconds(1'800'000'000));
  FakeClock clock(TimePoint(std::chrono::hours(1)), wall);
  EXPECT_EQ(clock.WallNow(), wall);
  clock.Advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.WallNow(), wall + std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace kit
