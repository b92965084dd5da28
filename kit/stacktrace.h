// The calling thread's stack as text, one frame per line, for diagnostics
// of failures that are caught and reported rather than fatal. Thread-safe.
#pragma once

#include <string>

namespace kit {

std::string StackTrace();

}  // namespace kit
