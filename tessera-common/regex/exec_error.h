// Process-wide accounting of pattern execution errors.
//
// A match that PCRE aborts (match or recursion limit, JIT stack limit, a
// subject that is not valid UTF-8, ...) must never pass unnoticed as "no
// match": every such error raises a process-wide counter and is handed to an
// optional hook, which the agent binds to its metrics and a count logger.
// This holds also for the operations that can only answer true or false.
//
// Thread safety: all functions may be called from any thread. The hook runs
// on the matching thread, outside any lock of this module; it must be cheap,
// thread-safe and must not throw (a thrown exception is swallowed).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "kit/errors.h"

namespace regex {

// The number of execution errors since the process started.
int64_t ExecErrorCount();

// Installs the hook called with each execution error; an empty function
// removes it. The error passed names the pattern and wraps the error the
// operation answers ("PCRE exec error: %d").
void SetExecErrorHook(std::function<void(const kit::Error&)> hook);

namespace internal {

// Counts an execution error of `pattern` with PCRE result `code`, runs the
// hook, and answers the error the operation reports: "PCRE exec error: %d".
kit::Error NoteExecError(std::string_view pattern, int code);

}  // namespace internal
}  // namespace regex
