// The line-terminator setting of the line readers.
//
// common::LineTerminator is an unsigned 8-bit setting written in the
// configuration as its number (1 to 4); the names are for logs and code only.
// LineTerminatorBytes gives the bytes that end a line under each setting; the
// table behind it is a constant, complete before any reader exists, and safe
// to read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brisa/describe.h"
#include "kit/errors.h"

namespace common {

struct LineTerminator {
  static constexpr uint8_t kAuto = 1;
  static constexpr uint8_t kCarriageReturn = 2;
  static constexpr uint8_t kLineFeed = 3;
  static constexpr uint8_t kCarriageReturnLineFeed = 4;

  uint8_t value = kAuto;

  constexpr LineTerminator() = default;
  constexpr LineTerminator(uint8_t v) : value(v) {}     // NOLINT(google-explicit-constructor)
  constexpr operator uint8_t() const { return value; }  // NOLINT(google-explicit-constructor)

  // Reads the setting from its number in the configuration. Only 1 to 4 are
  // accepted: a setting without line-end bytes would leave the readers unable
  // to split lines. On error the value is left as it was.
  kit::Error Unpack(const std::string& text);

  // "auto", "carriage_return", "line_feed", "carriage_return_line_feed", or
  // "unknown" for a value outside the table.
  std::string_view Name() const;
};
BRISA_DESCRIBE_AS(LineTerminator, Uint8, "common.LineTerminator")

// The bytes that end a line under the setting: "\n" for auto and line_feed,
// "\r" for carriage_return, "\r\n" for carriage_return_line_feed; empty for a
// value outside the table.
std::string_view LineTerminatorBytes(LineTerminator t);

}  // namespace common
