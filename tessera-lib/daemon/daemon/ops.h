// The operation files the agent writes into data/ops (N.restart, N.yml,
// N.change_version) as the daemon finds and answers them.
//
// For one kind, only the operation with the greatest N (above 0) is ever
// considered, and only while neither of its result files (N<kind>.success,
// N<kind>.fail) exists; the file must be a regular file (not a link, not a
// FIFO). Results are written whole by the one atomic-replace routine.
//
// Safe from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "basis/logp/logger.h"
#include "kit/errors.h"
#include "kit/timer.h"
#include "platform/osenv/env.h"

namespace tesseradaemon {

inline constexpr std::string_view kRestartSuffix = ".restart";
inline constexpr std::string_view kConfigSuffix = ".yml";
inline constexpr std::string_view kChangeVersionSuffix = ".change_version";

struct OpsFile {
  int64_t n = 0;
  std::string path;
  std::string success;
  std::string fail;
};

// Calls `handler` with the newest unhandled operation of the kind `suffix`
// in `dir`; true when it was called and succeeded.
bool HandleNewestAgentOpsFile(const logp::Logger& logger, osenv::Env& env, const std::string& dir,
                              std::string_view suffix, const std::function<kit::Error(const OpsFile&)>& handler);

// The number of an operation file's name: decimal, an optional sign.
std::optional<int64_t> ParseOpsNumber(std::string_view text, kit::Error* err);

// Writes a result file (mode 0644), logging a failure with `what`.
void WriteOpsResult(const logp::Logger& logger, osenv::Env& env, const std::string& path, const std::string& text,
                    std::string_view what);

// The local time in RFC 3339 form with whole seconds and the zone offset
// ("Z" for UTC).
std::string Rfc3339Local(kit::WallTime t);

}  // namespace tesseradaemon
