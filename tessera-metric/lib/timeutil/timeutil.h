// Jitter for periodic tasks, so that many of them do not run in step.
//
// Safe from any thread.
#pragma once

#include "kit/duration.h"

namespace timeutil {

// d plus a random part of min(d / 10, 10 s): the result lies in
// [d, d + min(d / 10, 10 s)).
kit::Duration AddJitterToDuration(kit::Duration d);

}  // namespace timeutil
