// The plain text logger of libraries.
//
// Messages that third-party libraries report through their own hooks (an
// HTTP server's error callback and the like) go to StdLogPrint. By default
// they reach standard error as "YYYY/MM/DD hh:mm:ss <text>" lines; the
// logging facility silences them once it is configured, unless debug
// selectors name "stdlog" or "*".
//
// Thread-safe.
#pragma once

#include <string_view>

namespace logp {

// Writes one line (a line feed is added when missing), unless silenced.
void StdLogPrint(std::string_view text);

// Whether StdLogPrint writes; set by the logging configuration.
void SetStdLogEnabled(bool on);
bool StdLogEnabled();

}  // namespace logp
