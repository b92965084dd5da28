// The fake clock of the runtime kit, for tests that include only the test
// support folder: time moves only when the test says so.
#pragma once

#include "kit/timer.h"

namespace testsupport {

using kit::FakeClock;

}  // namespace testsupport
