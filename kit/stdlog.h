// The plain standard-error log.
//
// Messages that libraries report through their own hooks (an HTTP server's
// error callback, the detection library's diagnostics and the like) go to
// StdLogPrint. By default they reach standard error as
// "YYYY/MM/DD hh:mm:ss <text>" lines (local time); the agent's logging
// facility silences them once it is configured (logp::SetStdLogEnabled),
// unless debug selectors name "stdlog" or "*".
//
// Thread-safe.
#pragma once

#include <string_view>

namespace kit {

// Writes one line (a line feed is added when missing), unless silenced.
void StdLogPrint(std::string_view text);

// Whether StdLogPrint writes.
void SetStdLogEnabled(bool on);
bool StdLogEnabled();

}  // namespace kit
