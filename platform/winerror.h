// The numbers the supervisor's programs report in the form their callers
// know: the results of a wait on several objects and the exit code a
// service reports when its own code carries the reason.
#pragma once

#include <cstdint>

namespace platform {

// A wait ended on the first object it waited for (the lowest index wins
// when several are signalled).
inline constexpr uint32_t kWaitObject0 = 0;
// A wait ended because its time limit passed.
inline constexpr uint32_t kWaitTimeout = 258;
// A service ended with an exit code of its own (the service-specific code).
inline constexpr uint32_t kErrorServiceSpecificError = 1066;

}  // namespace platform
