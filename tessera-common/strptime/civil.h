// Calendar arithmetic of the proleptic Gregorian calendar that the zone
// rules and the parser share. Years lie within [-32767, 32767].
#pragma once

#include <chrono>
#include <cstdint>

namespace commonstrptime {

inline constexpr int64_t kSecondsPerDay = 86400;
inline constexpr int kMinYear = -32767;
inline constexpr int kMaxYear = 32767;

inline int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of the first day of the month (1 to 12).
inline int64_t MonthStart(int year, int month) {
  namespace chr = std::chrono;
  return chr::sys_days(chr::year(year) / chr::month(static_cast<unsigned>(month)) / chr::day(1))
      .time_since_epoch()
      .count();
}

// The date of a day counted from 1970-01-01.
inline std::chrono::year_month_day DateOfDay(int64_t day) {
  namespace chr = std::chrono;
  return chr::year_month_day(chr::sys_days(chr::days(day)));
}

inline int YearOfDay(int64_t day) { return static_cast<int>(DateOfDay(day).year()); }

}  // namespace commonstrptime
