/*
 * Draws many jittered durations for each case and checks both the bounds and that the jitter
 * varies.
 */
#include "lib/timeutil/timeutil.h"

#include <gtest/gtest.h>

namespace timeutil {
namespace {

using std::chrono::seconds;

TEST(AddJitterToDurationTest, StaysInItsRange) {
  struct Case {
    kit::Duration d, lo, hi;  // the result lies in [lo, hi)
  } cases[] = {
      {std::chrono::minutes(6), seconds(360), seconds(370)},  // capped at 10 s
      {seconds(200), seconds(200), seconds(220)},
      {seconds(10), seconds(10), seconds(11)},
      {kit::Duration(9), kit::Duration(9), kit::Duration(10)},  // d / 10 is 0
  };
  for (const Case& c : cases) {
    bool moved = false;
    for (int i = 0; i < 1000; i++) {
      kit::Duration j = AddJitterToDuration(c.d);
      ASSERT_GE(j, c.lo) << c.d.count();
      ASSERT_LT(j, c.hi) << c.d.count();
      moved = moved || j != c.d;
    }
    // A range one tick wide, as [9, 10), holds only d, so no draw may move. In the wider ranges a
    // thousand draws all equal to d are practically impossible.
    EXPECT_EQ(moved, c.hi - c.lo > kit::Duration(1)) << "the jitter is random: " << c.d.count();
  }
  EXPECT_EQ(AddJitterToDuration(kit::Duration(0)), kit::Duration(0));
}

}  // namespace
}  // namespace timeutil
