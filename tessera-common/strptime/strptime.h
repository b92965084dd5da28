// Time texts read by strptime-style formats.
//
//   commonstrptime::Location local = commonstrptime::Location::FromEnv(env);  // once
//   auto r = commonstrptime::Parse("2023-01-02 03:04:05", "%Y-%m-%d %H:%M:%S",
//                            commonstrptime::Location::UTC(), false, 0, false, local);
//   if (r.err) ...;
//   int64_t ns = r.epoch ? r.epoch_nanos : *r.time.UnixNano();
//
// The directives are this parser's own, close to C's strptime but not the
// same: numbers have variable width (up to a limit per directive), %F reads
// Unix milliseconds and %s Unix seconds, %f a fraction of a second, %e a
// day padded by a blank, %z a numeric offset and %Z a zone abbreviation.
// Letters outside the set are errors. A %s or %F ends the parse at once.
//
// Failures read "parse time(<value>) with format(<format>) fail: <cause>".
//
// Parse and ParseTimeZone keep all state in the call; any number of threads
// may call them at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kit/errors.h"
#include "kit/timer.h"
#include "strptime/zone.h"

namespace commonstrptime {

// The fields of a time on its zone's wall clock.
struct CivilTime {
  int year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanosecond = 0;
  int32_t offset = 0;  // seconds east of UTC
};

// A calendar time: an instant to the nanosecond and the zone it was read in.
class Time {
 public:
  // 0001-01-01 00:00:00 UTC in Unix seconds.
  static constexpr int64_t kZeroUnix = -62135596800;

  // The zero time, 0001-01-01 00:00:00 UTC.
  Time() = default;
  // `nanosecond` within [0, 1e9).
  Time(int64_t unix_sec, int32_t nanosecond, Location zone)
      : sec_(unix_sec), nsec_(nanosecond), zone_(std::move(zone)) {}

  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  const Location& zone() const { return zone_; }
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  // Nanoseconds since the Unix epoch; nothing for a time outside what a
  // signed 64-bit count holds (before 1677 or after 2262).
  std::optional<int64_t> UnixNano() const;
  // The wall-clock fields in the time's zone.
  CivilTime Civil() const;

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  Location zone_;
};

struct ParseResult {
  // The answer unless `epoch`; the zero time when `epoch`.
  Time time;
  // Nanoseconds since the Unix epoch read by %s or %F; 0 unless `epoch`.
  int64_t epoch_nanos = 0;
  // The format reached %s or %F (also when the number read was 0).
  bool epoch = false;
  // A %Z abbreviation neither UTC, GMT nor one of the host's zone, and no %z
  // beside it: read as offset 0, which may be wrong. The time is the answer
  // all the same; the caller may count and report it.
  bool unknown_zone = false;
  kit::Error err;
};

// Reads `value` by `format`. `location` is the zone of a value that carries
// none (no %z or %Z). With `set_year` the value's year is replaced by
// `year`, or by the current year in the value's zone when `year` is 0 (read
// from `clock`). With `full_match` the value must be used up by the format.
// `local` is the host's zone (Location::FromEnv), whose abbreviations a %Z
// names. A wall time out of range carries over (31 April is 1 May).
ParseResult Parse(std::string_view value, std::string_view format, const Location& location, bool set_year,
                  int64_t year, bool full_match, const Location& local, const kit::Clock& clock = kit::SystemClock());

// The zone of a time-zone setting: "GMT+08:00" (also "GMT+8:00", "GMT+0800";
// hours up to 14, minutes up to 59) is a fixed offset under that name, any
// other text a zone of the embedded database ("Asia/Shanghai", "UTC") or
// "Local" for the host's zone, `local`. Nothing for an empty or unknown text.
std::optional<Location> ParseTimeZone(std::string_view text, const Location& local);

}  // namespace commonstrptime
