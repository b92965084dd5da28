// Pooled tasks: parking on the kit's waits instead of holding a pool thread.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/chan.h"
#include "kit/context.h"
#include "kit/fatal.h"
#include "kit/fiber_internal.h"
#include "kit/tasks.h"
#include "kit/timer.h"

namespace kit {
namespace {

// More tasks than pool threads, each parked at once: they can all be parked
// together only if parking gives the thread back.
size_t ManyTasks() { return 4 * detail::PoolThreads() + 3; }

TEST(PooledTaskTest, ParkedOnChannelsAndWokenFromAnotherThread) {
  const size_t base = TaskCount();
  const size_t n = ManyTasks();
  auto started = MakeChan<size_t>(0);
  auto echoed = MakeChan<std::string>(static_cast<int>(n));
  std::vector<Chan<std::string>> inboxes;
  std::vector<Task> tasks;
  for (size_t i = 0; i < n; ++i) {
    inboxes.push_back(MakeChan<std::string>(0));
    tasks.push_back(GoPooled("test/pooled-" + std::to_string(i), [i, started, echoed, in = inboxes.back()] {
      started.Send(i);  // parks until the test thread takes it
      // One task in three waits in a select, the others in a plain receive.
      std::string got;
      if (i % 3 == 0) {
        auto never = MakeChan<int>(0);
        Select(RecvCase(in, [&](std::string v, bool ok) { got = ok ? std::move(v) : "closed"; }), RecvCase(never));
      } else {
        got = in.Recv().value_or("closed");
      }
      echoed.Send(std::string(CurrentTaskName()) + ":" + got);
    }));
  }
  std::vector<bool> seen(n, false);
  for (size_t k = 0; k < n; ++k) seen[*started.Recv()] = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(n));
  EXPECT_EQ(TaskCount(), base + n);

  // Woken in the reverse order of their start, by this thread.
  for (size_t i = n; i-- > 0;) {
    if (i % 2 == 0) {
      inboxes[i].Send("v" + std::to_string(i));
    } else {
      inboxes[i].Close();
    }
  }
  for (size_t i = 0; i < n; ++i) tasks[i].Join();
  std::vector<std::string> got;
  while (auto v = echoed.TryRecv()) got.push_back(*v);
  ASSERT_EQ(got.size(), n);
  for (size_t i = 0; i < n; ++i) {
    const std::string want =
        "test/pooled-" + std::to_string(i) + ":" + (i % 2 == 0 ? "v" + std::to_string(i) : std::string("closed"));
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want;
  }
  EXPECT_EQ(TaskCount(), base);
}

// Tasks a thread makes ready within a wake batch are held until its end,
// then all run; a wait of the thread inside the batch hands them on first,
// so that a task it waits for runs. (A task whose park had not completed
// when the hand-over came goes on by itself, held by nobody.)
TEST(PooledTaskTest, AWakeBatchHoldsTheTasksItReadiesUntilItEndsOrWaits) {
  const size_t n = ManyTasks();
  auto echoed = MakeChan<size_t>(static_cast<int>(n));
  std::atomic<size_t> ran{0};
  std::vector<Chan<size_t>> inboxes;
  std::vector<Task> tasks;
  for (size_t i = 0; i < n; ++i) {
    inboxes.push_back(MakeChan<size_t>(0));
    tasks.push_back(GoPooled("test/batched", [echoed, &ran, in = inboxes.back()] {
      for (;;) {
        std::optional<size_t> v = in.Recv();
        if (!v) return;
        ran.fetch_add(1);
        echoed.Send(*v);
      }
    }));
  }
  // Hands `v` to the task of inbox i once it waits there: the hand-over
  // readies the parked task.
  auto wake = [&](size_t i, size_t v) {
    while (!inboxes[i].TrySend(v)) std::this_thread::yield();
  };
  auto take = [&] {
    std::optional<size_t> v;
    Select(RecvCase(echoed, [&](size_t got, bool) { v = got; }), RecvCase(After(std::chrono::seconds(30))));
    return v;
  };
  {
    WakeBatch batch;
    for (size_t i = 0; i < n; ++i) wake(i, i);
    // The tasks not held run by themselves; the held ones wait for the end.
    while (detail::HeldReady() + ran.load() < n) std::this_thread::yield();
    EXPECT_GT(detail::HeldReady(), 0u);
    EXPECT_EQ(detail::HeldReady() + ran.load(), n);
  }
  EXPECT_EQ(detail::HeldReady(), 0u);
  std::vector<bool> seen(n, false);
  for (size_t k = 0; k < n; ++k) {
    std::optional<size_t> v = take();
    ASSERT_TRUE(v.has_value()) << "echo " << k;
    seen[*v] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(n));
  {
    WakeBatch batch;
    {
      WakeBatch inner;  // holds nothing of its own: the outer batch does
      for (size_t i = 0; i < n; ++i) wake(i, n + i);
    }
    // The receives wait: what is held goes on first, and every answer comes.
    for (size_t k = 0; k < n; ++k) ASSERT_TRUE(take().has_value()) << "echo " << k;
    EXPECT_EQ(detail::HeldReady(), 0u);
  }
  for (Chan<size_t>& in : inboxes) in.Close();
  for (Task& t : tasks) t.Join();
}

TEST(PooledTaskTest, JoinsAndIsJoinedByOtherTasks) {
  auto release = MakeChan<Unit>(0);
  Task sleeper = Go("test/thread", [release] { release.Recv(); });
  // A pooled task joining a thread task parks, and is itself joined by
  // this thread; a bounded join gives up while the other task runs.
  auto verdicts = MakeChan<bool>(2);
  Task joiner = GoPooled("test/joiner", [sleeper, verdicts] {
    verdicts.Send(sleeper.JoinFor(std::chrono::milliseconds(1)));
    sleeper.Join();
    verdicts.Send(sleeper.Ended());
  });
  EXPECT_EQ(verdicts.Recv(), false);
  EXPECT_FALSE(joiner.Ended());
  release.Close();
  joiner.Join();
  EXPECT_EQ(verdicts.Recv(), true);
}

TEST(PooledTaskTest, ParkedOnTimersAndDeadlinesOfAFakeClock) {
  FakeClock clock;
  const size_t n = ManyTasks();
  auto woke = MakeChan<std::string>(static_cast<int>(2 * n));
  std::vector<Task> tasks;
  for (size_t i = 0; i < n; ++i) {
    tasks.push_back(GoPooled("test/timed", [i, n, woke, &clock] {
      // A timer due after i+1 seconds, then a context deadline due once
      // every timer has fired.
      Timer t = NewTimer(std::chrono::seconds(i + 1), clock);
      TimePoint at = *t.C().Recv();
      woke.Send("timer " + std::to_string(i) + (at == clock.Now() ? " on time" : " late"));
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(n), clock);
      ctx.Done().Recv();
      woke.Send("deadline " + std::to_string(i) + (Is(ctx.Err(), ErrDeadlineExceeded) ? " exceeded" : " other"));
    }));
  }
  ASSERT_TRUE(clock.AwaitPending(n, std::chrono::seconds(30)));
  EXPECT_FALSE(woke.TryRecv().has_value());
  for (size_t i = 0; i < n; ++i) {
    // Each second wakes exactly the task whose timer is due.
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(woke.Recv(), "timer " + std::to_string(i) + " on time");
  }
  // Every task now waits on its deadline.
  ASSERT_TRUE(clock.AwaitPending(n, std::chrono::seconds(30)));
  clock.Advance(std::chrono::seconds(n));
  for (Task& t : tasks) t.Join();
  size_t exceeded = 0;
  while (auto v = woke.TryRecv()) exceeded += v->ends_with(" exceeded") ? 1 : 0;
  EXPECT_EQ(exceeded, n);
}

// A pool thread runs out of work the moment its one task parks, and the next
// hand-over to that task comes from another thread right then: over many
// rounds the hand-over meets the thread on each side of going to sleep,
// alone and within a wake batch. A hand-over lost there leaves its task
// parked for good, and the round's answer never comes.
TEST(PooledTaskTest, AHandOverWhileThePoolThreadGoesToSleepIsNotLost) {
#if defined(__SANITIZE_THREAD__)
  constexpr size_t kRounds = 2000;
#else
  constexpr size_t kRounds = 20000;
#endif
  // One task per pool thread (tasks go to the thread with the fewest), each
  // played by a thread of its own.
  const size_t n = detail::PoolThreads();
  std::vector<Task> players;
  std::vector<Task> tasks;
  std::atomic<size_t> lost{0};
  for (size_t i = 0; i < n; ++i) {
    auto ping = MakeChan<size_t>(0);
    auto pong = MakeChan<size_t>(0);
    tasks.push_back(GoPooled("test/pong", [ping, pong] {
      while (std::optional<size_t> v = ping.Recv()) pong.Send(*v);
    }));
    players.push_back(Go("test/ping", [i, ping, pong, &lost] {
      for (size_t r = 0; r < kRounds; ++r) {
        // Odd rounds hand over within a batch, handed on at its end.
        std::optional<WakeBatch> batch;
        if (r % 2 == 1) batch.emplace();
        while (!ping.TrySend(r)) std::this_thread::yield();
        batch.reset();
        std::optional<size_t> got;
        Select(RecvCase(pong, [&](size_t v, bool) { got = v; }), RecvCase(After(std::chrono::seconds(20))));
        if (got != r) {
          lost.fetch_add(1);
          ADD_FAILURE() << "player " << i << " round " << r << ": no answer";
          return;
        }
      }
      ping.Close();
    }));
  }
  for (Task& p : players) p.Join();
  ASSERT_EQ(lost.load(), 0u);
  for (Task& t : tasks) t.Join();
}

TEST(PooledTaskTest, StopReachesThousandsOfParkedTasks) {
  const size_t base = TaskCount();
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer keeps about a megabyte of state per fiber.
  constexpr size_t kTasks = 1000;
#else
  constexpr size_t kTasks = 3000;
#endif
  auto parked = MakeChan<Unit>(0);
  std::atomic<size_t> stopped{0};
  std::vector<Task> tasks;
  tasks.reserve(kTasks);
  for (size_t i = 0; i < kTasks; ++i) {
    tasks.push_back(GoPooled("test/idle", [parked, &stopped](std::stop_token st) {
      auto [ctx, cancel] = WithCancel(Background());
      std::stop_callback on_stop(st, [&cancel] { cancel(); });
      parked.Send(Unit{});
      ctx.Done().Recv();
      stopped.fetch_add(1);
    }));
  }
  for (size_t i = 0; i < kTasks; ++i) parked.Recv();
  EXPECT_EQ(TaskCount(), base + kTasks);
  EXPECT_EQ(stopped.load(), 0u);
  for (const Task& t : tasks) t.RequestStop();
  for (const Task& t : tasks) t.Join();
  EXPECT_EQ(stopped.load(), kTasks);
  EXPECT_EQ(TaskCount(), base);
}

TEST(PooledTaskTest, BlockingCallLeavesThePoolsOtherTasksRunning) {
  // One blocked call per pool thread: were they run on the pool, no thread
  // would be left for the echo task below.
  const size_t n = detail::PoolThreads();
  auto entered = MakeChan<Unit>(0);
  auto release = MakeChan<int>(0);
  auto results = MakeChan<int>(static_cast<int>(n));
  std::vector<Task> blocked;
  for (size_t i = 0; i < n; ++i) {
    blocked.push_back(GoPooled("test/blocked", [entered, release, results] {
      int v = Blocking([&] {
        // On a thread of its own, a task of the registry.
        EXPECT_FALSE(detail::OnPool());
        EXPECT_EQ(CurrentTaskName(), "test/blocked/blocking");
        entered.Send(Unit{});
        return *release.Recv() * 2;
      });
      results.Send(v);
    }));
  }
  for (size_t i = 0; i < n; ++i) entered.Recv();

  auto ping = MakeChan<int>(0);
  auto pong = MakeChan<int>(0);
  Task echo = GoPooled("test/echo", [ping, pong] {
    while (auto v = ping.Recv()) pong.Send(*v + 1);
  });
  for (int i = 0; i < 100; ++i) {
    ping.Send(i);
    EXPECT_EQ(pong.Recv(), i + 1);
  }
  ping.Close();
  echo.Join();

  int sum = 0;
  for (size_t i = 0; i < n; ++i) release.Send(static_cast<int>(i));
  for (Task& t : blocked) t.Join();
  for (size_t i = 0; i < n; ++i) sum += *results.Recv();
  EXPECT_EQ(sum, static_cast<int>(n * (n - 1)));

  // Off the pool the call runs on the caller's thread.
  const std::thread::id me = std::this_thread::get_id();
  EXPECT_EQ(Blocking([] { return std::this_thread::get_id(); }), me);
}

// Pages of [lo, hi) resident now.
size_t ResidentPages(uintptr_t lo, uintptr_t hi) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  lo &= ~(page - 1);
  std::vector<unsigned char> in((hi - lo + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(lo), hi - lo, in.data()) != 0) return SIZE_MAX;
  return static_cast<size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; }));
}

// Touches `depth` KiB of stack below the caller, one frame per KiB.
[[gnu::noinline]] int TouchStack(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  frame[sizeof(frame) - 1] = static_cast<char>(depth);
  return depth == 0 ? frame[0] : TouchStack(depth - 1) + frame[sizeof(frame) - 1];
}

// A pooled task that once went deep gives those pages back before a long
// wait, keeps its own frames and goes on as before; off the pool nothing
// is released.
TEST(PooledTaskTest, ReleasesTheStackBelowItsFrameBeforeALongWait) {
  struct Seen {
    size_t deep = 0;
    size_t released = 0;
    int after = 0;
  };
  auto measure = [](Seen* s) {
    const StackBounds b = CurrentStackBounds();
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    s->after = TouchStack(64);
    s->deep = ResidentPages(b.lo, here);
    ReleaseUnusedStack();
    s->released = ResidentPages(b.lo, here);
    // The released pages come back as zeros, and calls go on working.
    s->after = TouchStack(64);
  };
  Seen pooled;
  GoPooled("test/release-stack", [&] { measure(&pooled); }).Join();
  // Frames kept on a fake stack of AddressSanitizer's do not touch the
  // task's own; there is then nothing to release.
  if (pooled.deep >= 16) {
    EXPECT_LE(pooled.released, 4u);
  }
  EXPECT_LE(pooled.released, pooled.deep);
  EXPECT_EQ(pooled.after, TouchStack(64));

  Seen thread;
  Go("test/release-stack-thread", [&] { measure(&thread); }).Join();
  EXPECT_GE(thread.released, thread.deep);
}

// Releases from below a frame of 8 KiB, every page of it touched.
[[gnu::noinline]] void ReleaseFromDeep() {
  volatile char frame[8192];
  for (size_t i = 0; i < sizeof(frame); i += 512) frame[i] = 1;
  ReleaseUnusedStack();
  frame[0] = 0;  // the frame lives on across the call
}

// Once it parks after the release, a pooled task holds only the pages its
// frames use at the park: the pages of the deeper frame that released, and
// the page below it that the release itself had to keep, go too.
TEST(PooledTaskTest, ParkedTaskHoldsOnlyThePagesOfItsFrames) {
  struct Seen {
    StackBounds bounds;
    size_t deep = 0;
    std::atomic<bool> parking{false};
  };
  Seen seen;
  auto wake = MakeChan<int>(0);
  Task task = GoPooled("test/park-released", [&] {
    seen.bounds = CurrentStackBounds();
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    (void)TouchStack(64);
    seen.deep = ResidentPages(seen.bounds.lo, here);
    ReleaseFromDeep();
    seen.parking.store(true);
    (void)wake.Recv();
  });
  while (!seen.parking.load()) std::this_thread::yield();
  // Released by the pool thread once the task has switched out.
  size_t resident = SIZE_MAX;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((resident = ResidentPages(seen.bounds.lo, seen.bounds.hi)) > 2 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  // Frames kept on a fake stack of AddressSanitizer's do not touch the
  // task's own; there is then nothing to release.
  if (seen.deep >= 16) {
    EXPECT_LE(resident, 2u);
  }
  wake.Send(1);
  task.Join();
}

// Waits until `done` holds, for at most ten seconds (a task's stack goes
// back on its pool thread just after the task's join returns).
template <typename F>
bool Eventually(F done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// An ended task's stack is kept, with none of its pages, and the next task
// starts on it; however many tasks end at once, no more stacks are kept
// than the bound, and the rest are unmapped.
TEST(PooledTaskTest, AnEndedTasksStackServesTheNextWithNoPagesKept) {
  ASSERT_TRUE(Eventually([] { return detail::LiveFibers() == 0; }));
  const size_t before = detail::CachedFiberStacks();
  StackBounds first;
  size_t touched = 0;
  GoPooled("test/stack-first", [&] {
    first = CurrentStackBounds();
    (void)TouchStack(64);
    touched = ResidentPages(first.lo, first.hi);
  }).Join();
  ASSERT_TRUE(Eventually([] { return detail::LiveFibers() == 0; }));
  EXPECT_EQ(detail::CachedFiberStacks(), std::min(before + 1, detail::MaxCachedFiberStacks()));
  if (touched >= 16) {
    EXPECT_EQ(ResidentPages(first.lo, first.hi), 0u);
  }
  StackBounds second;
  int depth = 0;
  GoPooled("test/stack-second", [&] {
    second = CurrentStackBounds();
    depth = TouchStack(64);  // the kept stack is whole: guard page below, all of it usable
  }).Join();
  EXPECT_EQ(second.lo, first.lo);
  EXPECT_EQ(second.hi, first.hi);
  EXPECT_EQ(depth, TouchStack(64));

  // More tasks end together than the cache keeps.
  const size_t n = detail::MaxCachedFiberStacks() + 16;
  auto release = MakeChan<Unit>(0);
  std::atomic<size_t> parked{0};
  std::vector<Task> tasks;
  for (size_t i = 0; i < n; ++i) {
    tasks.push_back(GoPooled("test/stack-many", [&parked, release] {
      parked.fetch_add(1);
      release.Recv();
    }));
  }
  ASSERT_TRUE(Eventually([&] { return parked.load() == n; }));
  EXPECT_EQ(detail::CachedFiberStacks(), 0u);
  release.Close();
  for (auto& t : tasks) t.Join();
  ASSERT_TRUE(Eventually([] { return detail::LiveFibers() == 0; }));
  EXPECT_EQ(detail::CachedFiberStacks(), detail::MaxCachedFiberStacks());
}

TEST(PooledTaskTest, ReportsItsOwnStackBounds) {
  struct Seen {
    StackBounds bounds;
    uintptr_t local = 0;
    size_t left = 0;
  };
  auto check = [](const Seen& s, size_t min_size, size_t max_size) {
    EXPECT_LT(s.bounds.lo, s.local);
    EXPECT_LT(s.local, s.bounds.hi);
    EXPECT_GE(s.bounds.hi - s.bounds.lo, min_size);
    EXPECT_LE(s.bounds.hi - s.bounds.lo, max_size);
    EXPECT_GT(s.left, 0u);
    EXPECT_LE(s.left, s.local - s.bounds.lo + 4096);
  };
  auto probe = [] {
    int local = 0;
    return Seen{CurrentStackBounds(), reinterpret_cast<uintptr_t>(&local), StackLeft()};
  };

  // Both alive at once, so that neither can reuse the other's stack.
  auto out = MakeChan<Seen>(0);
  auto release = MakeChan<Unit>(0);
  Task a = GoPooled("test/stack-a", [&] {
    out.Send(probe());
    release.Recv();
  });
  Task b = GoPooled("test/stack-b", [&] {
    out.Send(probe());
    release.Recv();
  });
  Seen sa = *out.Recv();
  Seen sb = *out.Recv();
  release.Close();
  a.Join();
  b.Join();
  // Each pooled task its own stack, not its pool thread's.
  check(sa, 64 * 1024, 4 * 1024 * 1024);
  check(sb, 64 * 1024, 4 * 1024 * 1024);
  EXPECT_TRUE(sa.bounds.hi <= sb.bounds.lo || sb.bounds.hi <= sa.bounds.lo);

  // A task of its own thread, and the test's thread, report their threads'.
  Seen st;
  Go("test/stack-thread", [&] { st = probe(); }).Join();
  check(st, 64 * 1024, SIZE_MAX);
  check(probe(), 64 * 1024, SIZE_MAX);
}

}  // namespace
}  // namespace kit
