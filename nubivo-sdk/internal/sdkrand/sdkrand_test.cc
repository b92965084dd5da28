/*
 * Checks the range and repeatability of the draws, and the sharing of one source among threads.
 */
#include "nubivo-sdk/internal/sdkrand/sdkrand.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace sdkrand {
namespace {

TEST(SdkRandTest, DrawsStayInRangeAndSeedRepeats) {
  LockedSource a(42), b(42);
  for (int i = 0; i < 1000; ++i) {
    int64_t x = a.Int63n(7);
    EXPECT_GE(x, 0);
    EXPECT_LT(x, 7);
    EXPECT_EQ(x, b.Int63n(7));
    EXPECT_GE(a.Int63(), 0);
    // The result is not needed; b must draw as often as a, or the next comparison would start from
    // different states.
    b.Int63();
  }
  EXPECT_EQ(a.Int63n(0), 0);
  // Reseeding puts both generators back into one state.
  a.Seed(5);
  b.Seed(5);
  EXPECT_EQ(a.Int63(), b.Int63());
}

// Run under ThreadSanitizer: draws from several threads share one source.
TEST(SdkRandTest, SharedSourceFromThreads) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([] {
      for (int i = 0; i < 1000; ++i) ASSERT_LT(LockedRand().Int63n(100), 100);
    });
  }
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace sdkrand
