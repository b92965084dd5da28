// Time folding: the two-number form of a time value.
//
// A time folds into an array of two unsigned 64-bit numbers [bits, seconds]
// that keeps its instant to the nanosecond and its zone:
//   bits     zone field in bits 32 to 47, nanosecond of the second in bits
//            0 to 31, every other bit 0. The zone field is 0xFFFF for UTC,
//            else the offset east of UTC in whole minutes as a signed 16-bit
//            number (0 for an offset that does not fit, or of exactly -1
//            minute, which would read back as UTC).
//   seconds  the Unix seconds of the instant (signed, in the unsigned word).
// A time field is filled either from that array or from RFC 3339 text.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "typeconv/time.h"
#include "basis/typeconv/unfold.h"
#include "basis/typeconv/visitor.h"
#include "kit/result.h"

namespace typeconv {

// The two numbers of a time.
std::pair<uint64_t, uint64_t> TimestampToBits(const Time& t);

// The time of two numbers. A zone field of 0xFFFF gives UTC; 0, or the local
// zone's offset at that instant, gives the local zone; any other a fixed
// unnamed zone. Bits of 2^56 or more fail with "invalid timestamp [<bits>,
// <seconds>]" (both in hexadecimal).
kit::Result<Time> BitsToTimestamp(uint64_t bits, uint64_t seconds);

// Tells `t` to `v` as its folded array.
kit::Error FoldTimestamp(const Time& t, Visitor& v);

// Fills one time field from its folded array or from RFC 3339 text.
class TimeUnfolder final : public ValueUnfolder {
 public:
  // States.
  static constexpr uint8_t kStart = 0;
  static constexpr uint8_t kDone = 1;
  static constexpr uint8_t kFirst = 2;   // expecting the first number
  static constexpr uint8_t kSecond = 3;  // expecting the second number
  static constexpr uint8_t kBoth = 4;    // both read, expecting the end

  explicit TimeUnfolder(Time* to) : to(to) {}

  kit::Error OnString(UnfoldContext& ctx, std::string_view v) override;
  kit::Error OnArrayStart(UnfoldContext& ctx, int64_t len, BaseType base) override;
  kit::Error OnInt(UnfoldContext& ctx, int64_t v) override;
  kit::Error OnUint(UnfoldContext& ctx, uint64_t v) override;
  kit::Error OnFloat(UnfoldContext& ctx, double v) override;
  kit::Error OnArrayFinished(UnfoldContext& ctx) override;

  Time* to;
  uint64_t a = 0;
  uint64_t b = 0;
  uint8_t st = kStart;
};

// The unfolder of the time field at `p` (a Time).
std::unique_ptr<ValueUnfolder> UnfoldTimestamp(void* p);

}  // namespace typeconv
