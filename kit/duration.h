// Durations and their text form.
//
// kit::Duration is a signed 64-bit count of nanoseconds. Its text form is the
// one the configuration and the log lines use: "30s", "1m30s", "500ms",
// "1.5h", "-2us"; FormatDuration prints the canonical form ("1h0m0s",
// "1m30s", "1.5s", "500ms", "0s").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/result.h"

namespace kit {

using Duration = std::chrono::nanoseconds;

// Parses duration text: an optional sign, then one or more decimal numbers
// each followed by a unit ("ns", "us", "µs", "ms", "s", "m", "h"). "0" alone
// is accepted. Errors read `time: invalid duration "<text>"`,
// `time: missing unit in duration "<text>"`, `time: unknown unit "<u>" in
// duration "<text>"`.
Result<Duration> ParseDuration(std::string_view text);

// The canonical text of a duration.
std::string FormatDuration(Duration d);

}  // namespace kit
