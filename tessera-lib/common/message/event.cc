/*
 * Compares events and finds record contents by key with a linear scan that GetValueFromLog and
 * IndexOf share.
 */
#include "common/message/event.h"

#include <fmt/format.h>

namespace message {

bool Event::Equal(const Event& other) const {
  if (StrptimeEnableNanoSecond != other.StrptimeEnableNanoSecond || LogTimestamp != other.LogTimestamp ||
      ReadTimestamp != other.ReadTimestamp || Strptime != other.Strptime) {
    return false;
  }
  // Reached when at least one wrapper is missing, so neither is dereferenced.
  if (!PbLogWrapper || !other.PbLogWrapper) return !PbLogWrapper && !other.PbLogWrapper;
  return PbLogWrapper->Equal(*other.PbLogWrapper);
}

LogValue Event::GetValueFromLog(std::string_view key) const {
  // IndexOf answers -1 for a missing record as well as a missing key, so this case is told apart
  // first.
  if (!PbLogWrapper) {
    return LogValue{{}, -1, kit::Error::New("get value from log failed, event has no log")};
  }
  if (int64_t i = IndexOf(key); i >= 0) {
    return LogValue{PbLogWrapper->PbLog()->Contents[static_cast<size_t>(i)].Value, i, {}};
  }
  return LogValue{{}, -1, kit::Error::New(fmt::format("get value from log failed, key: {} not in log", key))};
}

int64_t Event::IndexOf(std::string_view key) const {
  if (!PbLogWrapper) return -1;
  const auto& contents = PbLogWrapper->PbLog()->Contents;
  // Scanning from the front makes the lowest position win when a key occurs twice.
  for (size_t i = 0; i < contents.size(); ++i) {
    if (contents[i].Key == key) return static_cast<int64_t>(i);
  }
  return -1;
}

}  // namespace message
