/*
 * Checks the two-pass removal on a local registry by calling Clean directly, then the cleaner task
 * and the gauge on the process-wide registry, driven by a fake clock.
 */
#include "lib/kubernetes/kubernetes.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/counters/counters.h"

namespace kubernetes {
namespace {

TEST(GroupWatchersTest, RemovesAfterTwoIdlePasses) {
  GroupWatchers gws;
  int cancelled = 0;
  auto idle = std::make_shared<GroupWatcher>();
  idle->cancel = [&cancelled] { cancelled++; };
  auto busy = std::make_shared<GroupWatcher>();
  // One pending API watcher with none subscribed is enough to count as busy.
  busy->m["https://api"] = URLWatcher{0, 1};
  auto starting = std::make_shared<GroupWatcher>();
  starting->apiWatcherInflightStartCalls = 1;
  gws.Add("idle", idle);
  gws.Add("busy", busy);
  gws.Add("starting", starting);

  gws.Clean();
  EXPECT_EQ(gws.size(), 3u);
  EXPECT_TRUE(idle->noAPIWatchers);
  EXPECT_FALSE(busy->noAPIWatchers);
  EXPECT_EQ(cancelled, 0);

  // Idle in one pass, busy in the next: it stays, its flag cleared.
  idle->m["https://api"] = URLWatcher{1, 0};
  gws.Clean();
  EXPECT_EQ(gws.size(), 3u);
  EXPECT_FALSE(idle->noAPIWatchers);

  // The earlier mark was cleared, so removal takes two more passes: the first marks, the second
  // cancels and erases. The busy and starting watchers remain, which makes 2.
  idle->m.clear();
  gws.Clean();
  gws.Clean();
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(gws.size(), 2u);
}

TEST(GroupWatchersTest, CleanerTaskAndGauge) {
  // The cleaner runs until the process ends: its clock lives as long.
  static kit::FakeClock* const forever = new kit::FakeClock();
  kit::FakeClock& clock = *forever;
  Init(clock);
  EXPECT_EQ(counters::Default().Value("lumo_promscrape_discovery_kubernetes_group_watchers"), 0.0);
  auto gw = std::make_shared<GroupWatcher>();
  Default().Add("k", gw);
  EXPECT_EQ(counters::Default().Value("lumo_promscrape_discovery_kubernetes_group_watchers"), 1.0);
  ASSERT_TRUE(clock.AwaitPending(1, std::chrono::seconds(10)));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Two ticks must be handled, but the task runs on its own, so the clock is advanced until the
  // registry is empty or 30 s of real time have passed.
  while (Default().size() != 0 && std::chrono::steady_clock::now() < give_up) {
    clock.Advance(std::chrono::seconds(7));
    std::this_thread::yield();
  }
  EXPECT_EQ(Default().size(), 0u);
}

}  // namespace
}  // namespace kubernetes
