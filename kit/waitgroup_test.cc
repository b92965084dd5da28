#include "kit/waitgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kit/chan.h"

namespace kit {
namespace {

TEST(WaitGroupTest, WaitReturnsWhenAllAreDone) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(Duration(0)));  // nothing to wait for
  constexpr int kWorkers = 8;
  std::atomic<int> finished{0};
  auto gate = MakeChan<Unit>(0);
  std::vector<std::thread> threads;
  wg.Add(kWorkers);
  for (int i = 0; i < kWorkers; ++i) {
    threads.emplace_back([&] {
      gate.Recv();
      ++finished;
      wg.Done();
    });
  }
  // Held at the gate: the count stays and a bounded wait gives up.
  EXPECT_EQ(wg.Count(), kWorkers);
  EXPECT_FALSE(wg.WaitFor(std::chrono::milliseconds(1)));
  gate.Close();
  wg.Wait();
  EXPECT_EQ(finished.load(), kWorkers);
  EXPECT_EQ(wg.Count(), 0);
  for (auto& t : threads) t.join();
}

TEST(WaitGroupDeathTest, NegativeCounterAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        WaitGroup wg;
        wg.Done();
      },
      "negative WaitGroup counter");
}

}  // namespace
}  // namespace kit
