// The plain text logger of libraries.
//
// Messages that third-party libraries report through their own hooks go to
// StdLogPrint, the plain standard-error log of kit/stdlog.h: by default
// "YYYY/MM/DD hh:mm:ss <text>" lines on standard error; the logging facility
// silences them once it is configured, unless debug selectors name "stdlog"
// or "*".
//
// Thread-safe.
#pragma once

#include <string_view>

#include "kit/stdlog.h"

namespace logp {

// Writes one line (a line feed is added when missing), unless silenced.
inline void StdLogPrint(std::string_view text) { kit::StdLogPrint(text); }

// Whether StdLogPrint writes; set by the logging configuration.
inline void SetStdLogEnabled(bool on) { kit::SetStdLogEnabled(on); }
inline bool StdLogEnabled() { return kit::StdLogEnabled(); }

}  // namespace logp
