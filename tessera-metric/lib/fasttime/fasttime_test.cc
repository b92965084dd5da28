/*
 * Runs the library clock on a fake clock to show that its reading matches the wall time after
 * whole-second steps, trails it by less than a second in between, and that the seconds conversion
 * truncates.
 */
#include "lib/fasttime/fasttime.h"

#include <gtest/gtest.h>

#include "kit/timer.h"
#include "lib/fasttime/fasttime_test_util.h"

namespace fasttime {
namespace {

TEST(FasttimeTest, FollowsTheClockWithinASecond) {
  kit::FakeClock& clock = TestClock();
  EXPECT_EQ(UnixTimestamp(), UnixSeconds(clock.WallNow()));
  const uint64_t start = UnixTimestamp();
  for (int i = 1; i <= 3; i++) {
    Advance(std::chrono::seconds(1));
    EXPECT_EQ(UnixTimestamp(), start + static_cast<uint64_t>(i));
  }
  // Half a second on: the reading may lag the wall time, by under a second.
  clock.Advance(std::chrono::milliseconds(500));
  const double wall = std::chrono::duration<double>(clock.WallNow().time_since_epoch()).count();
  EXPECT_LE(static_cast<double>(UnixTimestamp()), wall);
  EXPECT_LT(wall - static_cast<double>(UnixTimestamp()), 1.0);
  Advance(std::chrono::seconds(2));
}

TEST(FasttimeTest, UnixSecondsTruncates) {
  EXPECT_EQ(UnixSeconds(kit::WallTime(std::chrono::milliseconds(1999))), 1u);
  // A time before 1970 gives 0; a plain unsigned cast of -5 would wrap to a huge number.
  EXPECT_EQ(UnixSeconds(kit::WallTime(std::chrono::seconds(-5))), 0u);
}

}  // namespace
}  // namespace fasttime
