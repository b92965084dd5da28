/*
 * Tests the filter alone, then the limiter when full, after a refresh and under concurrent use. A
 * fake clock drives the refresh, so an hour passes at once, while the swap itself happens on the
 * limiter's own task and has to be awaited in real time.
 */
#include "lib/bloomfilter/bloomfilter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kit/tasks.h"

namespace bloomfilter {
namespace {

// Item hashes spread like real ones (the probes of h and h + 1 overlap).
uint64_t H(uint64_t k) { return k * 0x9E3779B97F4A7C15ull; }

TEST(FilterTest, AddHasReset) {
  Filter f(1000);
  EXPECT_FALSE(f.Has(H(42)));
  EXPECT_TRUE(f.Add(H(42)));
  EXPECT_FALSE(f.Add(H(42)));
  EXPECT_TRUE(f.Has(H(42)));
  for (uint64_t k = 100; k < 600; k++) f.Add(H(k));
  // At most 501 * 4 = 2004 of 16000 bits are set, about one in eight, so some 2 or 3 of 10000
  // unknown items should pass all four probes.
  int false_positives = 0;
  for (uint64_t k = 1000000; k < 1010000; k++) false_positives += f.Has(H(k));
  EXPECT_LT(false_positives, 100) << "half full at 16 bits per item: well under 1%";
  f.Reset();
  for (uint64_t k = 100; k < 600; k++) ASSERT_FALSE(f.Has(H(k))) << k;
  EXPECT_FALSE(f.Has(H(42)));
}

TEST(LimiterTest, AdmitsOnlySeenItemsWhenFull) {
  kit::FakeClock clock;
  Limiter l(3, std::chrono::hours(1), clock);
  EXPECT_EQ(l.MaxItems(), 3);
  for (uint64_t k : {1, 2, 3}) EXPECT_TRUE(l.Add(H(k))) << k;
  EXPECT_TRUE(l.Add(H(2))) << "a known item while not full";
  EXPECT_EQ(l.CurrentItems(), 3u);
  EXPECT_FALSE(l.Add(H(4))) << "full: a new item is refused";
  EXPECT_TRUE(l.Add(H(1))) << "full: a known item passes";
  EXPECT_EQ(l.CurrentItems(), 3u);
  // A fresh generation after the refresh interval.
  ASSERT_TRUE(clock.AwaitPending(1, std::chrono::seconds(10)));
  clock.Advance(std::chrono::hours(1));
  // The wait is bounded, so a refresh that never comes fails the test instead of hanging it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (l.CurrentItems() != 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_TRUE(l.Add(H(4)));
  l.MustStop();
  // A second stop must be harmless, as the destructor stops once more.
  l.MustStop();
}

TEST(LimiterTest, ManyTasksAtOnce) {
  kit::FakeClock clock;
  Limiter l(1000, std::chrono::hours(1), clock);
  std::vector<kit::Task> tasks;
  for (int i = 0; i < 8; i++) {
    tasks.push_back(kit::Go("test/limiter", [&l, i] {
      // The tasks cover 0 to 3999 without overlap, four times the limit.
      for (uint64_t h = 0; h < 500; h++) l.Add(H(h * 8 + static_cast<uint64_t>(i)));
    }));
  }
  for (const kit::Task& t : tasks) t.Join();
  // The count may pass the maximum by at most one per racing task.
  EXPECT_GE(l.CurrentItems(), 1000u);
  EXPECT_LE(l.CurrentItems(), 1008u);
}

}  // namespace
}  // namespace bloomfilter
