/*
 * Converts times to and from a pair of 64-bit numbers and feeds that pair through the visitor
 * interface. Folding packs a time with TimestampToBits and emits a two-element array. Unfolding is
 * a small state machine: a string completes the time in one event, while an array start, two
 * numbers and an array finish must come in that order, with BitsToTimestamp run only at the
 * finish.
 */
#include "basis/typeconv/timestamp.h"

#include <fmt/format.h>

#include <cmath>

namespace typeconv {

namespace {

constexpr uint64_t kUTCZone = 0xFFFF;
// The limit lies above the zone field, so bits 48 to 55 may be set; BitsToTimestamp masks them
// away.
constexpr uint64_t kMaxBits = uint64_t{1} << 56;

}  // namespace

std::pair<uint64_t, uint64_t> TimestampToBits(const Time& t) {
  uint64_t zone;
  if (t.zone().kind() == Zone::Kind::kUTC) {
    zone = kUTCZone;
  } else {
    // Division drops odd seconds toward zero: an offset of 5430 seconds becomes 90 minutes.
    int32_t minutes = t.Offset() / 60;
    // -1 minute would read back as 0xFFFF, UTC.
    if (minutes < -32768 || minutes > 32767 || minutes == -1) minutes = 0;
    // Going through int16_t and uint16_t keeps a negative offset within 16 bits: -210 becomes
    // 0xFF2E and does not spill into the bits above the field.
    zone = static_cast<uint16_t>(static_cast<int16_t>(minutes));
  }
  uint64_t bits = (zone << 32) | static_cast<uint32_t>(t.Nanosecond());
  return {bits, static_cast<uint64_t>(t.UnixSeconds())};
}

kit::Result<Time> BitsToTimestamp(uint64_t bits, uint64_t seconds) {
  if (bits >= kMaxBits) return kit::Error::New(fmt::format("invalid timestamp [{:x}, {:x}]", bits, seconds));
  int64_t sec = static_cast<int64_t>(seconds);
  int64_t nsec = static_cast<int64_t>(bits & 0xFFFFFFFF);
  uint16_t zone = static_cast<uint16_t>((bits >> 32) & 0xFFFF);
  // Time::Unix carries whole seconds out of the nanoseconds.
  Time t = Time::Unix(sec, nsec, Zone::UTC());
  if (zone == kUTCZone) return t;
  if (zone == 0) return t.In(Zone::Local());
  // The local offset is taken at the time's own instant, not at the present, since it can change
  // over the year with daylight saving.
  int32_t local_minutes = Zone::Local().OffsetAt(t.UnixSeconds()) / 60;
  if (static_cast<uint16_t>(local_minutes) == zone) return t.In(Zone::Local());
  // The signed cast undoes the packing: 0xFF2E gives -210 minutes, or -12600 seconds.
  return t.In(Zone::Fixed("", static_cast<int16_t>(zone) * 60));
}

kit::Error FoldTimestamp(const Time& t, Visitor& v) {
  auto [bits, seconds] = TimestampToBits(t);
  if (kit::Error err = v.OnArrayStart(2, BaseType::kUint64)) return err;
  if (kit::Error err = v.OnUint(bits)) return err;
  if (kit::Error err = v.OnUint(seconds)) return err;
  return v.OnArrayFinished();
}

// Text that does not parse still overwrites the target with the zero time and completes it; the
// parse error is then returned.
kit::Error TimeUnfolder::OnString(UnfoldContext& ctx, std::string_view v) {
  if (st != kStart) return kit::Error::New(fmt::format("Unexpected string '{}' when trying to unfold a timestamp", v));
  kit::Result<Time> t = Time::ParseRFC3339(v);
  *to = t ? *t : Time();
  st = kDone;
  ctx.Done();
  return t.error();
}

kit::Error TimeUnfolder::OnArrayStart(UnfoldContext&, int64_t len, BaseType) {
  if (st != kStart) return kit::Error::New("unexpected array");
  // A negative length means unknown and is let through; the states then enforce the count of two.
  if (len != 2 && len >= 0) return kit::Error::New(fmt::format("{} is no valid encoded timestamp length", len));
  st = kFirst;
  return {};
}

kit::Error TimeUnfolder::OnUint(UnfoldContext&, uint64_t v) {
  switch (st) {
    case kFirst:
      a = v;
      st = kSecond;
      return {};
    case kSecond:
      b = v;
      st = kBoth;
      return {};
    default:
      return kit::Error::New(fmt::format("unexpected number '{}' in timestamp array", v));
  }
}

// The state is tested here, before the cast, so that the message shows a negative number as it was
// sent.
kit::Error TimeUnfolder::OnInt(UnfoldContext& ctx, int64_t v) {
  if (st != kFirst && st != kSecond) {
    return kit::Error::New(fmt::format("unexpected number '{}' in timestamp array", v));
  }
  return OnUint(ctx, static_cast<uint64_t>(v));
}

// The range checks come first because casting a double outside the integer's range is undefined.
// Values from 2^63 up to 2^64 take the unsigned branch, and a fraction is cut off, so 1.5 is read
// as 1.
kit::Error TimeUnfolder::OnFloat(UnfoldContext& ctx, double v) {
  if (st != kFirst && st != kSecond) {
    return kit::Error::New(fmt::format("unexpected number '{}' in timestamp array", v));
  }
  // Negative seconds (before 1970) travel as their two's complement.
  if (std::isfinite(v) && v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
    return OnUint(ctx, static_cast<uint64_t>(static_cast<int64_t>(v)));
  }
  if (std::isfinite(v) && v >= 0 && v < 18446744073709551616.0) return OnUint(ctx, static_cast<uint64_t>(v));
  return kit::Error::New(fmt::format("invalid number '{}' in timestamp array", v));
}

// Done is called before the checks, so the target counts as complete even when the array closed
// early or its numbers are refused.
kit::Error TimeUnfolder::OnArrayFinished(UnfoldContext& ctx) {
  ctx.Done();
  if (st != kBoth) return kit::Error::New("unexpected timestamp array closed");
  kit::Result<Time> t = BitsToTimestamp(a, b);
  if (!t) return t.error();
  *to = std::move(*t);
  st = kDone;
  return {};
}

std::unique_ptr<ValueUnfolder> UnfoldTimestamp(void* p) {
  return std::make_unique<TimeUnfolder>(static_cast<Time*>(p));
}

}  // namespace typeconv
