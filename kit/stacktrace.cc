/*
 * Captures the calling thread's innermost frames, at most 64, and joins them with line feeds.
 */
#include "kit/stacktrace.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>

namespace kit {

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    // backtrace_symbols returns null when it cannot allocate; raw addresses are printed then.
    out += symbols ? symbols[i] : fmt::format("{}", frames[i]);
  }
  std::free(symbols);
  return out;
}

}  // namespace kit
