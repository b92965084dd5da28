/*
 * Computes when cached keys stop being used: 12:00 with a 30-minute window gives 11:30.
 */
#include "common/credentials/common/provider.h"

namespace credcommon {

void Expiry::SetExpiration(kit::WallTime t, kit::Duration window) {
  expiration_ = window > kit::Duration::zero() ? t - std::chrono::duration_cast<kit::WallTime::duration>(window) : t;
  set_ = true;
}

}  // namespace credcommon
