#include "kit/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace kit {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool IsClosed(const RecvChan<Unit>& done) {
  bool closed = false;
  done.TryRecv(&closed);
  return closed;
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_TRUE(bg.Done().IsNil());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_EQ(Select(RecvCase(bg.Done()), Default()), 1u);
}

TEST(ContextTest, CancelClosesDoneAndSetsErrOnce) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(IsClosed(ctx.Done()));
  std::atomic<bool> woke{false};
  std::thread waiter([&, c = ctx] {
    c.Done().Recv();
    woke = true;
  });
  cancel();
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_TRUE(IsClosed(ctx.Done()));
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
  EXPECT_EQ(ctx.Err().Message(), "context canceled");
  cancel();  // harmless
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
}

TEST(ContextTest, ParentEndsWholeSubtreeButChildLeavesParentAlone) {
  auto [root, cancel_root] = WithCancel(Background());
  auto [a, cancel_a] = WithCancel(root);
  auto [b, cancel_b] = WithCancel(root);
  auto [a1, cancel_a1] = WithCancel(a);

  cancel_a();
  EXPECT_TRUE(Is(a.Err(), ErrCanceled));
  EXPECT_TRUE(Is(a1.Err(), ErrCanceled));
  EXPECT_FALSE(root.Err());
  EXPECT_FALSE(b.Err());

  cancel_root();
  EXPECT_TRUE(IsClosed(b.Done()));
  EXPECT_TRUE(Is(b.Err(), ErrCanceled));

  // A child of an ended context starts ended.
  auto [late, cancel_late] = WithCancel(root);
  EXPECT_TRUE(IsClosed(late.Done()));
  EXPECT_TRUE(Is(late.Err(), ErrCanceled));
  cancel_b();
  cancel_a1();
  cancel_late();
}

TEST(ContextTest, DeadlineOnFakeClock) {
  FakeClock clock;
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [ctx, cancel] = WithTimeout(parent, seconds(10), clock);
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), clock.Now() + seconds(10));
  EXPECT_EQ(child.Deadline(), ctx.Deadline());  // inherited

  clock.Advance(seconds(9));
  EXPECT_FALSE(ctx.Err());
  clock.Advance(seconds(1));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(parent.Err());
  cancel();  // the first reason stays
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  cancel_child();
  cancel_parent();
}

TEST(ContextTest, DeadlineRules) {
  FakeClock clock;
  // Already passed: ended at once.
  auto [past, cancel_past] = WithDeadline(Background(), clock.Now() - seconds(1), clock);
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(clock.PendingTimers(), 0u);

  // A later deadline under an earlier one keeps the parent's.
  auto [outer, cancel_outer] = WithTimeout(Background(), seconds(5), clock);
  auto [inner, cancel_inner] = WithTimeout(outer, seconds(50), clock);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  // An earlier one is its own.
  auto [tight, cancel_tight] = WithTimeout(outer, seconds(1), clock);
  EXPECT_EQ(*tight.Deadline(), clock.Now() + seconds(1));

  // Cancel before the deadline releases the timer and reports canceled.
  size_t before = clock.PendingTimers();
  cancel_tight();
  EXPECT_EQ(clock.PendingTimers(), before - 1);
  clock.Advance(seconds(2));
  EXPECT_TRUE(Is(tight.Err(), ErrCanceled));
  EXPECT_FALSE(outer.Err());
  clock.Advance(seconds(3));
  EXPECT_TRUE(Is(inner.Err(), ErrDeadlineExceeded));
  cancel_past();
  cancel_outer();
  cancel_inner();
}

TEST(ContextTest, DroppedChildIsReleased) {
  auto [root, cancel_root] = WithCancel(Background());
  for (int i = 0; i < 100; ++i) {
    auto [child, cancel_child] = WithCancel(root);
    (void)child;
    (void)cancel_child;  // dropped: ends the child and unlinks it
  }
  cancel_root();
  EXPECT_TRUE(Is(root.Err(), ErrCanceled));
}

TEST(ContextTest, SystemClockTimeoutWakesSelect) {
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(3));
  auto never = MakeChan<int>(0);
  size_t i = Select(RecvCase(never), RecvCase(ctx.Done()));
  EXPECT_EQ(i, 1u);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  cancel();
}

TEST(ContextTest, ConcurrentCancelsAndChildren) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel_root] = WithCancel(Background());
    std::vector<std::thread> threads;
    std::atomic<int> ended{0};
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, r = root] {
        auto [c, cc] = WithCancel(r);
        c.Done().Recv();
        if (Error err = c.Err()) ++ended;
        cc();
      });
    }
    threads.emplace_back([&] { cancel_root(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ended.load(), 4);
  }
}

TEST(ContextTest, CancelReturnsOnlyOnceTheWholeSubtreeHasEnded) {
  // Two cancellers race: whichever returns second may find the first still
  // ending the children, and must wait for it. Cases: a second call of the
  // same cancel, and the parent's cancel against a child's own.
  constexpr int kChildren = 20000;
  for (bool same_node : {true, false}) {
    SCOPED_TRACE(same_node ? "same node" : "parent and child");
    auto [root, cancel_root] = WithCancel(Background());
    auto [mid, cancel_mid] = WithCancel(root);
    std::vector<CancelableContext> kids;
    kids.reserve(kChildren);
    for (int i = 0; i < kChildren; ++i) kids.push_back(WithCancel(mid));
    std::thread first([&] { cancel_mid(); });
    while (mid.Err().ok()) std::this_thread::yield();
    if (same_node) {
      cancel_mid();
    } else {
      cancel_root();
    }
    int running = 0;
    for (const auto& k : kids) running += k.ctx.Err().ok();
    EXPECT_EQ(running, 0);
    first.join();
  }
}

// A chain of `depth` contexts, each the child of the one before; returns the
// last and fills `cancels` root first.
Context Chain(int depth, std::vector<CancelFunc>* cancels) {
  Context leaf = Background();
  for (int i = 0; i < depth; ++i) {
    auto [ctx, cancel] = WithCancel(leaf);
    leaf = ctx;
    cancels->push_back(std::move(cancel));
  }
  return leaf;
}

TEST(ContextTest, DeepChainsCancelAndReleaseWithoutRecursion) {
  constexpr int kDepth = 60000;
  std::vector<CancelFunc> cancels;
  Context leaf = Chain(kDepth, &cancels);
  cancels.front()();
  EXPECT_TRUE(Is(leaf.Err(), ErrCanceled));
  cancels.clear();
  leaf = Context();  // the last reference to the whole chain

  // And a chain whose cancels go leaf first, each ending one node.
  Context tail = Chain(kDepth, &cancels);
  std::reverse(cancels.begin(), cancels.end());
  cancels.clear();
  EXPECT_TRUE(Is(tail.Err(), ErrCanceled));
  tail = Context();
}

TEST(ContextTest, CancelFuncEndsItsContextWhenDropped) {
  Context outer;
  {
    auto [ctx, cancel] = WithCancel(Background());
    outer = ctx;
    EXPECT_FALSE(outer.Err());
  }
  EXPECT_TRUE(Is(outer.Err(), ErrCanceled));

  // Moving hands the duty on; assigning over ends the old context.
  FakeClock clock;
  auto a = WithTimeout(Background(), seconds(5), clock);
  CancelFunc owner = std::move(a.cancel);
  a.cancel = CancelFunc();  // moved-from: does nothing
  EXPECT_FALSE(a.ctx.Err());
  auto b = WithCancel(Background());
  owner = std::move(b.cancel);
  EXPECT_TRUE(Is(a.ctx.Err(), ErrCanceled));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_FALSE(b.ctx.Err());
  owner();
  EXPECT_TRUE(Is(b.ctx.Err(), ErrCanceled));
}

}  // namespace
}  // namespace kit
