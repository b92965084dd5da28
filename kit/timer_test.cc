#include "kit/timer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "kit/context.h"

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

// The clock moved on while it fires a timer (here by the timer's own
// callback; another thread can do the same) never goes back afterwards.
TEST(FakeClockTest, NeverGoesBackWhenMovedOnDuringAFiring) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  Timer t = AfterFunc(
      seconds(10), [&] { clock.Advance(seconds(55)); }, clock);
  clock.Advance(seconds(40));
  EXPECT_EQ(clock.Now(), start + seconds(65));
}

TEST(FakeClockTest, TimersFireInTimeOrder) {
  FakeClock clock;
  std::vector<int> order;
  AfterFunc(
      seconds(3), [&] { order.push_back(3); }, clock);
  AfterFunc(
      seconds(1), [&] { order.push_back(1); }, clock);
  AfterFunc(
      seconds(2), [&] { order.push_back(2); }, clock);
  AfterFunc(
      seconds(2), [&] { order.push_back(22); }, clock);  // ties keep creation order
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
  { Ticker t = NewTicker(seconds(1), clock); }
  clock.Advance(seconds(200));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// Timers stopped together long before their time (the waits of thousands
// of files closed at once) let go of their callbacks then, not one by one
// at their times; the timers that stay armed still fire.
TEST(FakeClockTest, StoppedTimersGoBeforeTheirTime) {
  FakeClock clock;
  const auto token = std::make_shared<int>(0);
  std::atomic<int> fired{0};
  std::vector<Timer> stopped, kept;
  for (int i = 0; i < 4000; ++i) {
    stopped.push_back(AfterFunc(
        std::chrono::hours(1), [token] { (void)token; }, clock));
  }
  for (int i = 0; i < 10; ++i)
    kept.push_back(AfterFunc(
        std::chrono::hours(1), [&fired] { ++fired; }, clock));
  for (const Timer& t : stopped) t.Stop();
  stopped.clear();
  // Each stopped timer's record held a copy of the token; a few may wait
  // for the next rebuild.
  EXPECT_LT(token.use_count(), 100);
  EXPECT_EQ(clock.PendingTimers(), 10u);
  clock.Advance(std::chrono::hours(1));
  EXPECT_EQ(fired.load(), 10);
  EXPECT_EQ(token.use_count(), 1);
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

TEST(FakeClockTest, AwaitPendingCountsOnlyArmedTimers) {
  FakeClock clock;
  (void)After(seconds(10), clock);  // abandoned: nobody can read it
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_FALSE(clock.AwaitPending(1, milliseconds(1)));
  auto held = After(seconds(10), clock);
  Timer stopped = NewTimer(seconds(10), clock);
  stopped.Stop();
  AfterFunc(
      seconds(10), [] {}, clock);  // a function timer is armed without a handle
  EXPECT_EQ(clock.PendingTimers(), 2u);
  EXPECT_TRUE(clock.AwaitPending(2, milliseconds(1)));
  EXPECT_FALSE(clock.AwaitPending(3, milliseconds(1)));
}

TEST(FakeClockTest, NextDueIsTheEarliestArmedTimer) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  EXPECT_EQ(clock.NextDue(), std::nullopt);
  (void)After(seconds(1), clock);  // abandoned: never fires for anyone
  Timer stopped = NewTimer(seconds(2), clock);
  stopped.Stop();
  auto held = After(seconds(5), clock);
  Timer reset = NewTimer(seconds(9), clock);
  reset.Reset(seconds(3));
  EXPECT_EQ(clock.NextDue(), start + seconds(3));
  clock.Advance(seconds(3));
  EXPECT_EQ(clock.NextDue(), start + seconds(5));
  clock.Advance(seconds(2));
  EXPECT_EQ(clock.NextDue(), std::nullopt);
}

// A timer set again fires at its latest setting, exactly once, whether
// the new time is earlier or later than the one its queue entry was made
// for, and whether it was stopped in between; a setting for the same time
// or a later one makes no new queue entry.
TEST(FakeClockTest, TimerSetAgainFiresAtItsLastSetting) {
  struct Case {
    const char* name;
    int first_s;    // the timer's first time
    bool stop;      // stopped before it is set again
    int again_s;    // set again (ResetAt) for this time
    int fires_s;    // the one time it fires
    size_t queued;  // queue entries right after it was set again
  };
  const Case cases[] = {
      {"same time", 5, false, 5, 5, 1}, {"same time after a stop", 5, true, 5, 5, 1},
      {"later", 5, false, 8, 8, 1},     {"later after a stop", 5, true, 8, 8, 1},
      {"earlier", 5, false, 2, 2, 2},   {"earlier after a stop", 5, true, 2, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const TimePoint start = clock.Now();
    std::vector<TimePoint> fired;
    Timer t = AfterFunc(
        seconds(c.first_s), [&] { fired.push_back(clock.Now()); }, clock);
    if (c.stop) t.Stop();
    t.ResetAt(start + seconds(c.again_s));
    EXPECT_EQ(clock.QueuedEntries(), c.queued);
    EXPECT_EQ(clock.NextDue(), start + seconds(c.fires_s));
    // Moved one second at a time: a firing at the old time would show.
    for (int i = 0; i < 10; ++i) clock.Advance(seconds(1));
    EXPECT_EQ(fired, std::vector<TimePoint>{start + seconds(c.fires_s)});
    EXPECT_EQ(clock.PendingTimers(), 0u);
    EXPECT_EQ(clock.QueuedEntries(), 0u);
  }
}

// The wait of a file written slowly: stopped by each line and set again
// for the same due time. The clock's queue keeps one entry throughout;
// a channel timer set so still delivers one value, and Reset (a span from
// now) keeps the entry too where its time comes out later.
TEST(FakeClockTest, TimerSetAgainAndAgainKeepsOneQueueEntry) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  Timer t = NewTimer(seconds(30), clock);
  for (int i = 0; i < 1000; ++i) {
    t.Stop();
    t.ResetAt(start + seconds(30));
  }
  EXPECT_EQ(clock.QueuedEntries(), 1u);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  for (int i = 0; i < 10; ++i) {
    clock.Advance(seconds(1));
    t.Reset(seconds(30));  // later each time
  }
  EXPECT_EQ(clock.QueuedEntries(), 1u);
  clock.Advance(seconds(29));
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  clock.Advance(seconds(1));
  EXPECT_EQ(t.C().TryRecv(), start + seconds(40));
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  clock.Advance(seconds(60));
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
}

TEST(FakeClockTest, StopReportsExactlyWhetherItKeptTheValueFromAReader) {
  // A reader races Stop for a fired, unread value: exactly one of them may
  // claim it. Counting and dropping the value under separate locks let both
  // claim it.
  FakeClock clock;
  constexpr int kRounds = 20000;
  std::atomic<int> round{-1};
  std::atomic<int> got{0};
  std::atomic<int> done_round{-1};
  std::vector<Timer> timers(kRounds);
  for (auto& t : timers) t = NewTimer(seconds(1), clock);
  std::thread reader([&] {
    for (int r = 0; r < kRounds; ++r) {
      while (round.load() < r) std::this_thread::yield();
      if (timers[r].C().TryRecv()) got.fetch_add(1);
      done_round.store(r);
    }
  });
  clock.Advance(seconds(1));  // every timer holds a fired, unread value
  int both = 0, neither = 0;
  for (int r = 0; r < kRounds; ++r) {
    int before = got.load();
    round.store(r);
    bool stopped = timers[r].Stop();
    while (done_round.load() < r) std::this_thread::yield();
    bool read = got.load() != before;
    both += stopped && read;
    neither += !stopped && !read;
  }
  reader.join();
  EXPECT_EQ(both, 0);
  EXPECT_EQ(neither, 0);
}

// ---- releasing timer records ----

// Whether a new timer on the system clock still fires: a timer thread that
// locked itself out never fires again. Waits in real time, bounded, so that
// such a fault fails the test instead of hanging it.
bool TimersStillFire() {
  auto fired = std::make_shared<std::promise<void>>();
  std::future<void> f = fired->get_future();
  // Arming takes the clock's lock too: done on the waiting thread.
  std::thread waiter([fired] {
    After(milliseconds(1)).Recv();
    fired->set_value();
  });
  if (f.wait_for(seconds(20)) != std::future_status::ready) {
    waiter.detach();  // stuck for good; the process is failing anyway
    return false;
  }
  waiter.join();
  return true;
}

// A timer callback whose captures hold the last reference to a context with
// a deadline on the same clock: destroying them stops that deadline's timer,
// which takes the clock's lock. The clock must let go of the callback only
// after unlocking.
TEST(SystemClockTest, FiredCallbackIsReleasedOutsideTheClockLock) {
  auto fired = MakeChan<Unit>(1);
  {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::hours(1));
    AfterFunc(milliseconds(1), [ctx = ctx, fired] { fired.TrySend(Unit{}); });
  }
  fired.Recv();
  ASSERT_TRUE(TimersStillFire());
  ASSERT_TRUE(TimersStillFire());
}

TEST(SystemClockTest, StoppedCallbackIsReleasedOutsideTheClockLock) {
  {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::hours(1));
    // Stopped before it fires: only the clock's queue still holds it.
    Timer t = AfterFunc(milliseconds(1), [ctx = ctx] { (void)ctx; });
    t.Stop();
  }
  ASSERT_TRUE(TimersStillFire());
  ASSERT_TRUE(TimersStillFire());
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

// The threads of this process.
size_t Threads() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A clock reached by a static initializer (a default argument) must start
// no thread before main: such a thread would take the signals the program
// means to handle. The first timer starts it. Runs in a fresh process, in
// which no timer has been armed yet.
// The thread sanitizer's runtime starts a thread of its own with the
// process's second thread.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kRuntimeThreads = 1;
#else
constexpr size_t kRuntimeThreads = 0;
#endif

TEST(SystemClockDeathTest, StartsItsThreadWithTheFirstTimer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const size_t before = Threads();
        (void)SystemClock().Now();
        (void)SystemClock().WallNow();
        const size_t reached = Threads();
        (void)After(milliseconds(1)).Recv();
        const size_t armed = Threads();
        std::fprintf(stderr, "threads: before=%zu reached=%zu armed=%zu\n", before, reached, armed);
        std::fflush(stderr);
        ::_exit(before == reached && armed >= before + 1 && armed <= before + 1 + kRuntimeThreads ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "threads: before=");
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
