// Log levels.
//
// Two level types meet here. logp::Level is the level a configuration names
// (debug, info, warning, error, critical). RecordLevel is the level a record
// is written with, printed in capitals in its line (DEBUG, INFO, WARN, ERROR,
// DPANIC, PANIC, FATAL). Each configured level maps to a record level;
// critical maps to ERROR, so "critical" writes ERROR records and above.
//
// Both are small values, freely copyable and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brisa/describe.h"
#include "kit/result.h"

namespace logp {

enum class RecordLevel : int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5,
};

// "DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC", "FATAL"; "LEVEL(n)"
// for anything else.
std::string CapitalName(RecordLevel level);
// The capital name without allocating; empty for a value outside the enum.
std::string_view RecordLevelText(RecordLevel level);

class Level {
 public:
  constexpr Level() = default;  // info
  constexpr explicit Level(int8_t value) : value_(value) {}

  constexpr int8_t value() const { return value_; }

  // "debug", "info", "warning", "error", "critical", else "Level(n)".
  std::string String() const;

  // Whether a record of level `other` passes this level.
  constexpr bool Enabled(Level other) const { return other.value_ >= value_; }

  // Configuration hook: the text, lower-cased, must be one of the five names
  // exactly; else "invalid level '<text>'" and the level is unchanged.
  kit::Error Unpack(const std::string& text);

  // The name as YAML text, or "invalid level '<n>'" for a value outside the
  // table.
  kit::Result<std::string> MarshalYAML() const;
  // The name as a JSON string ("\"warning\""), or the same error.
  kit::Result<std::string> MarshalJSON() const;

  // The record level this configured level lets through first; a value
  // outside the table maps to INFO.
  RecordLevel ToRecordLevel() const;

  friend constexpr bool operator==(Level a, Level b) { return a.value_ == b.value_; }

 private:
  int8_t value_ = 0;
};

BRISA_DESCRIBE_AS(Level, Int8, "logp.Level")

inline constexpr Level DebugLevel{-1};
inline constexpr Level InfoLevel{0};
inline constexpr Level WarnLevel{1};
inline constexpr Level ErrorLevel{2};
inline constexpr Level CriticalLevel{3};

}  // namespace logp
