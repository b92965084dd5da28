#include "platform/processors.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <future>
#include <thread>

namespace platform {
namespace {

// Processors the calling thread may run on.
int CountMine() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  return CPU_COUNT(&set);
}

// The limit reaches the threads that run already and those started later.
// It runs in a child process, so the test program keeps its processors.
TEST(LimitProcessorsTest, HoldsEveryThreadToTheChosenProcessors) {
  kit::Result<std::vector<int>> before = UsableProcessors();
  ASSERT_TRUE(before.ok());
  if (before->size() < 2) GTEST_SKIP() << "one processor only";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::promise<void> limited;
        std::promise<int> seen;
        std::thread earlier([&] {
          limited.get_future().wait();
          seen.set_value(CountMine());
        });
        kit::Result<std::vector<int>> chosen = LimitProcessors(1);
        limited.set_value();
        const int earlier_count = seen.get_future().get();
        earlier.join();
        int later_count = -1;
        std::thread later([&] { later_count = CountMine(); });
        later.join();
        kit::Result<std::vector<int>> after = UsableProcessors();
        const bool ok = chosen.ok() && chosen->size() == 1 && after.ok() && *after == *chosen && CountMine() == 1 &&
                        earlier_count == 1 && later_count == 1;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Asking for as many processors as there are, or more, or none, changes
// nothing.
TEST(LimitProcessorsTest, LeavesTheProcessorsWhenTheLimitIsNoLimit) {
  kit::Result<std::vector<int>> before = UsableProcessors();
  ASSERT_TRUE(before.ok());
  for (int64_t n : {static_cast<int64_t>(before->size()), static_cast<int64_t>(before->size()) + 3, int64_t{0}}) {
    kit::Result<std::vector<int>> got = LimitProcessors(n);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, *before) << n;
    EXPECT_EQ(*UsableProcessors(), *before) << n;
  }
}

}  // namespace
}  // namespace platform
