// Wall-clock times that keep their zone.
//
// typeconv::Time is an instant to the nanosecond together with the zone it
// is shown in: UTC, the host's local zone, or a fixed offset (optionally
// named). The zone does not change the instant; it decides the text forms
// and is kept when a time is folded into its two-number form (basis/typeconv)
// or written as RFC 3339 text, so that a read state's time reads back as it
// was written.
//
// Times outside the range of std::chrono::system_clock are representable
// (seconds are a full 64-bit count); the zero Time is 0001-01-01 00:00:00
// UTC, the value a failed parse leaves behind.
//
// Time and Zone are plain values, safe to copy and to read from several
// threads. The local zone is the process's (TZ); tests that change TZ call
// tzset() afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "brisa/describe.h"
#include "kit/duration.h"
#include "kit/result.h"

namespace typeconv {

class Zone {
 public:
  enum class Kind : uint8_t { kUTC, kLocal, kFixed };

  Zone() = default;  // UTC
  static Zone UTC() { return Zone(); }
  static Zone Local();
  // A zone `offset_seconds` east of UTC. An unnamed zone of offset 0 is UTC.
  static Zone Fixed(std::string name, int32_t offset_seconds);

  Kind kind() const { return kind_; }
  // The name of a fixed zone ("" when unnamed).
  const std::string& name() const { return name_; }

  // Seconds east of UTC in effect at the instant.
  int32_t OffsetAt(int64_t unix_sec) const;
  // The zone's abbreviation at the instant: "UTC", the local zone's
  // abbreviation, a fixed zone's name, or "+hhmm" for an unnamed one.
  std::string AbbrevAt(int64_t unix_sec) const;

  friend bool operator==(const Zone&, const Zone&) = default;

 private:
  Kind kind_ = Kind::kUTC;
  int32_t offset_ = 0;
  std::string name_;
};

class Time {
 public:
  // 0001-01-01T00:00:00Z as Unix seconds.
  static constexpr int64_t kZeroUnix = -62135596800;

  Time() = default;  // the zero time

  // The instant `sec` seconds and `nsec` nanoseconds after the Unix epoch
  // (nsec may lie outside [0, 1e9); it is carried into the seconds).
  static Time Unix(int64_t sec, int64_t nsec, Zone zone = Zone::Local());
  static Time FromSys(std::chrono::system_clock::time_point t, Zone zone = Zone::Local());
  // The current time in the local zone.
  static Time Now();

  int64_t UnixSeconds() const { return sec_; }
  // Nanoseconds within the second, 0 to 999999999.
  int32_t Nanosecond() const { return nsec_; }
  const Zone& zone() const { return zone_; }
  // Seconds east of UTC in effect for this time.
  int32_t Offset() const { return zone_.OffsetAt(sec_); }
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  // The same instant in another zone.
  Time In(Zone zone) const;
  Time UTC() const { return In(Zone::UTC()); }

  // Whether both are the same instant, whatever their zones.
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  // Same instant and same zone.
  friend bool operator==(const Time&, const Time&) = default;

  // This time moved by d; the time between o and this (saturating at the
  // limits of kit::Duration).
  Time Add(kit::Duration d) const;
  kit::Duration Sub(const Time& o) const;

  // The instant as a system clock time, clamped to its range.
  std::chrono::system_clock::time_point ToSys() const;

  // RFC 3339 with nanoseconds, trailing zeros of the fraction dropped and
  // the zone as "Z" (offset 0) or "+hh:mm": 2024-05-06T10:15:30.123+08:00.
  std::string FormatRFC3339Nano() const;
  // The default text form: 2024-05-06 10:15:30.123 +0800 CST.
  std::string String() const;

  // Parses RFC 3339 text with a zone offset (fractional seconds optional).
  // "Z" gives UTC; an offset equal to the local zone's at that instant gives
  // the local zone, any other a fixed unnamed zone. Errors read
  // `parsing time "<text>" as RFC 3339: <reason>`.
  static kit::Result<Time> ParseRFC3339(std::string_view text);

  // The JSON forms: a JSON string of FormatRFC3339Nano (years 0 to 9999
  // only), and back from such a string (null leaves the time unchanged).
  kit::Result<std::string> MarshalJSON() const;
  kit::Error UnmarshalJSON(std::string_view data);

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  Zone zone_;
};

// Described without fields: the codecs use its JSON forms, the structure
// conversion its folded form.
BRISA_DESCRIBE_OPAQUE(Time, "time.Time")

}  // namespace typeconv
