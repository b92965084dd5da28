// The metric component's logger.
#pragma once

#include "basis/logp/logger.h"

namespace metric {

// Makes the component's named logger "metrics". Called once by start-up
// after logging is configured; until then the component logs through a
// child "metric" of the root logger of process start (which discards).
void Init();

// The current logger of the component. Safe from any thread.
logp::Logger Log();

}  // namespace metric
