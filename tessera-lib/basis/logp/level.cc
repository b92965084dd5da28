#include "basis/logp/level.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

namespace logp {

namespace {

constexpr std::array<std::string_view, 5> kNames = {"debug", "info", "warning", "error", "critical"};

// The name of a configured level, or empty outside the table.
std::string_view NameOf(int8_t v) {
  if (v < -1 || v > 3) return {};
  return kNames[static_cast<size_t>(v + 1)];
}

}  // namespace

std::string_view RecordLevelText(RecordLevel level) {
  switch (level) {
    case RecordLevel::kDebug:
      return "DEBUG";
    case RecordLevel::kInfo:
      return "INFO";
    case RecordLevel::kWarn:
      return "WARN";
    case RecordLevel::kError:
      return "ERROR";
    case RecordLevel::kDPanic:
      return "DPANIC";
    case RecordLevel::kPanic:
      return "PANIC";
    case RecordLevel::kFatal:
      return "FATAL";
  }
  return {};
}

std::string CapitalName(RecordLevel level) {
  std::string_view text = RecordLevelText(level);
  if (text.empty()) return fmt::format("LEVEL({})", static_cast<int>(level));
  return std::string(text);
}

std::string Level::String() const {
  std::string_view name = NameOf(value_);
  if (name.empty()) return fmt::format("Level({})", static_cast<int>(value_));
  return std::string(name);
}

kit::Error Level::Unpack(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (lower == kNames[i]) {
      value_ = static_cast<int8_t>(static_cast<int>(i) - 1);
      return {};
    }
  }
  return kit::Error::New(fmt::format("invalid level '{}'", text));
}

kit::Result<std::string> Level::MarshalYAML() const {
  std::string_view name = NameOf(value_);
  if (name.empty()) return kit::Error::New(fmt::format("invalid level '{}'", static_cast<int>(value_)));
  return std::string(name);
}

kit::Result<std::string> Level::MarshalJSON() const {
  std::string_view name = NameOf(value_);
  if (name.empty()) return kit::Error::New(fmt::format("invalid level '{}'", static_cast<int>(value_)));
  return fmt::format("\"{}\"", name);
}

RecordLevel Level::ToRecordLevel() const {
  switch (value_) {
    case -1:
      return RecordLevel::kDebug;
    case 1:
      return RecordLevel::kWarn;
    case 2:
    case 3:
      return RecordLevel::kError;
    default:
      return RecordLevel::kInfo;
  }
}

}  // namespace logp
