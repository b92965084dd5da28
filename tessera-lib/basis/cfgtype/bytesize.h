// Byte counts read from human size text.
//
// cfgtype::ByteSize is the type of every size key of the configuration. In a
// record it behaves like the signed 64-bit count it holds (implicit
// conversions both ways), so defaults read naturally:
//
//   cfgtype::ByteSize LogMaxBytes{524288};
//
// The configuration tree hands the key's value to Unpack as text ("512KiB",
// "10 MB", or the digits of a bare number). ByteSize is a plain value; it is
// safe to read from several threads and not to change concurrently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brisa/describe.h"
#include "kit/errors.h"
#include "kit/result.h"

namespace cfgtype {

struct ByteSize {
  int64_t value = 0;

  constexpr ByteSize() = default;
  constexpr ByteSize(int64_t v) : value(v) {}           // NOLINT(google-explicit-constructor)
  constexpr operator int64_t() const { return value; }  // NOLINT(google-explicit-constructor)

  // Reads human size text: a decimal number (commas are thousands separators
  // and are dropped) followed by an optional unit, case-insensitive, with
  // optional white space in between: b, k/kb, ki/kib, m/mb, mi/mib, g/gb,
  // gi/gib, t/tb, ti/tib, p/pb, pi/pib, e/eb, ei/eib. No unit counts bytes.
  // The product is truncated to whole bytes. On error the value is left as
  // it was.
  kit::Error Unpack(const std::string& text);
};
BRISA_DESCRIBE_AS(ByteSize, Int64, "cfgtype.ByteSize")

// The byte count of human size text, with the rules and errors of
// ByteSize::Unpack: "unhandled size name: <unit>" for an unknown unit and
// "too large: <text>" when the count does not fit a signed 64-bit value.
kit::Result<ByteSize> ParseByteSize(std::string_view text);

}  // namespace cfgtype
