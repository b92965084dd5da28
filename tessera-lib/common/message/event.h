// The event: one collected record on its way from the reader chain through
// the conditions and processors to its log group, with the timestamps and
// the time parser's outcome that those stages see.
//
// The log input reuses one event per harvester, overwriting it for each
// line; processors edit the record in place through
// PbLogWrapper->PbLog(). Events are not locked: an event belongs to the
// harvester task that fills it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/message/pb_log_wrapper.h"
#include "kit/errors.h"

namespace message {

// The first part of an event.
struct Data {
  // The record's wrapper.
  std::shared_ptr<message::PbLogWrapper> PbLogWrapper;
  // The time-parsing processor's nanosecond setting, set whenever it runs.
  bool StrptimeEnableNanoSecond = false;
  // Nanoseconds since the Unix epoch: the read time until the time-parsing
  // processor replaces it; the log input writes it into the record.
  int64_t LogTimestamp = 0;
  // Nanoseconds since the Unix epoch at which the line was read.
  int64_t ReadTimestamp = 0;
};

// The time-parsing outcome of an event.
inline constexpr std::string_view kStrptimeSuccess = "success";
inline constexpr std::string_view kStrptimeFail = "fail";

// The second part of an event.
struct Result {
  // "success" or "fail" from the time-parsing processor; empty when it did
  // not run.
  std::string Strptime;
};

// A value found by GetValueFromLog. Value points into the record and is
// valid until the record's contents change.
struct LogValue {
  std::string_view Value;
  int64_t Index = -1;
  kit::Error Err;
};

struct Event : Data, Result {
  // The records are equal as messages, the wrappers' Size are equal, and
  // so are StrptimeEnableNanoSecond, LogTimestamp, ReadTimestamp and
  // Strptime. An event without a wrapper equals only another without one
  // (with the other fields equal).
  bool Equal(const Event& other) const;

  // The value and position of the first content whose key equals `key`
  // byte for byte. Without a record: Index -1 and "get value from log
  // failed, event has no log"; without the key: Index -1 and "get value
  // from log failed, key: <key> not in log".
  LogValue GetValueFromLog(std::string_view key) const;
  // The position of that content, or -1 (also without a record); never
  // allocates, for lookups on every record that often miss.
  int64_t IndexOf(std::string_view key) const;
};

}  // namespace message
