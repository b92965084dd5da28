/*
 * Turns two environment variables into process-wide flags; later changes to the environment go
 * unseen once a flag is read.
 */
#include "brisa/internal/encoder/vars/env.h"

#include <cstdlib>

namespace brisa::vars {

bool IsSet(const char* value) { return value != nullptr && value[0] != '\0'; }

bool UseVM() {
  static const bool on = IsSet(std::getenv("BRISA_ENCODER_USE_VM"));
  return on;
}

bool SyncGC() {
  static const bool on = IsSet(std::getenv("BRISA_SYNC_GC"));
  return on;
}

}  // namespace brisa::vars
