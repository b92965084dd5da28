/*
 * Each trigger changes its state in the same call that gives the answer, so a reason is reported
 * once and the caller must act on it. InitTrigger and SizeTrigger need only their own fields,
 * while IntervalTrigger reads the clock and leaves the decision to NewInterval, which compares
 * local calendar fields or numbered epoch steps.
 */
#include "basis/file/trigger.h"

#include <cstdio>
#include <ctime>
#include <utility>

namespace basisfile {

std::string ToString(RotateReason reason) {
  switch (reason) {
    case RotateReason::kInitializing:
      return "initializing";
    case RotateReason::kFileSize:
      return "file size";
    case RotateReason::kManualTrigger:
      return "manual trigger";
    case RotateReason::kTimeInterval:
      return "time interval";
    default:
      return "unknown";
  }
}

RotateReason InitTrigger::TriggerRotation(uint64_t /*len*/) {
  if (triggered_) return RotateReason::kNone;
  triggered_ = true;
  return RotateReason::kInitializing;
}

// With a limit of 100 and 70 counted, 30 more bytes just fit; with 80 counted, 80 > 100 - 30
// fires. The first test also guards the subtraction, which would wrap for a len above the limit.
RotateReason SizeTrigger::TriggerRotation(uint64_t len) {
  // Written so that a huge len cannot wrap the sum around.
  if (len > max_size_bytes_ || size_ > max_size_bytes_ - len) {
    size_ = 0;
    return RotateReason::kFileSize;
  }
  size_ += len;
  return RotateReason::kNone;
}

RotateReason IntervalTrigger::TriggerRotation(uint64_t /*len*/) {
  kit::WallTime now = clock_.WallNow();
  // Any difference of periods counts, so a clock set back into an earlier period fires as well.
  if (!last_rotate_ || NewInterval(interval_, *last_rotate_, now)) {
    last_rotate_ = now;
    return RotateReason::kTimeInterval;
  }
  return RotateReason::kNone;
}

namespace {

std::tm Local(kit::WallTime t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  return tm;
}

// ISO 8601 week-numbering year and week of a local calendar day.
std::pair<int, int> IsoWeek(const std::tm& tm) {
  char buf[16];
  // %G is the year the week belongs to: 31 December 2024 and 1 January 2025 both give 2025 and
  // week 1, so New Year does not split a week.
  std::strftime(buf, sizeof buf, "%G %V", &tm);
  int year = 0, week = 0;
  std::sscanf(buf, "%d %d", &year, &week);
  return {year, week};
}

bool YearDiffers(const std::tm& a, const std::tm& b) { return a.tm_year != b.tm_year; }
bool MonthDiffers(const std::tm& a, const std::tm& b) { return a.tm_mon != b.tm_mon || YearDiffers(a, b); }
bool DayDiffers(const std::tm& a, const std::tm& b) { return a.tm_mday != b.tm_mday || MonthDiffers(a, b); }
bool HourDiffers(const std::tm& a, const std::tm& b) { return a.tm_hour != b.tm_hour || DayDiffers(a, b); }
// Each test falls back on the coarser ones, so 10:05 and 11:05 are different minutes although
// tm_min is equal.
bool MinuteDiffers(const std::tm& a, const std::tm& b) { return a.tm_min != b.tm_min || HourDiffers(a, b); }
bool SecondDiffers(const std::tm& a, const std::tm& b) { return a.tm_sec != b.tm_sec || MinuteDiffers(a, b); }

}  // namespace

bool NewInterval(kit::Duration interval, kit::WallTime last, kit::WallTime now) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  constexpr hours kDay(24);
  if (interval == seconds(1)) return SecondDiffers(Local(last), Local(now));
  if (interval == minutes(1)) return MinuteDiffers(Local(last), Local(now));
  if (interval == hours(1)) return HourDiffers(Local(last), Local(now));
  if (interval == kDay) return DayDiffers(Local(last), Local(now));
  if (interval == 7 * kDay) return IsoWeek(Local(last)) != IsoWeek(Local(now));
  if (interval == 30 * kDay) return MonthDiffers(Local(last), Local(now));
  if (interval == 365 * kDay) return YearDiffers(Local(last), Local(now));
  int64_t step = std::chrono::duration_cast<seconds>(interval).count();
  if (step <= 0) step = 1;  // the rotator refuses such intervals; stay defined anyway
  auto epoch_seconds = [](kit::WallTime t) {
    return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
  };
  // Periods start at multiples of the step since the epoch, not at the last rotation: with 600 s,
  // 1199 is in period 1 and 1200 in period 2, so one second can be enough.
  return epoch_seconds(last) / step != epoch_seconds(now) / step;
}

}  // namespace basisfile
