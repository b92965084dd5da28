/*
 * Turns environment variables into switches, each held in a function-local static whose
 * initialisation is thread-safe.
 */
#include "brisa/internal/envs/envs.h"

#include <cstdlib>
#include <cstring>

namespace brisa::envs {

// The null test must precede strcmp, which cannot take null; "true" and "01" count as off.
bool IsOn(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

bool UseOptDec() {
  static const bool on = IsOn(std::getenv("BRISA_USE_OPTDEC"));
  return on;
}

bool UseFastMap() {
  static const bool on = IsOn(std::getenv("BRISA_USE_FASTMAP"));
  return on;
}

bool UsePerfMap() {
  static const bool on = IsOn(std::getenv("BRISA_PERF_MAP"));
  return on;
}

}  // namespace brisa::envs
