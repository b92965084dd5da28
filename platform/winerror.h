// The numbers the supervisor's programs report in the form their callers
// know: the results of a wait on several objects, the exit code a service
// reports when its own code carries the reason, and the service manager's
// refusals (an error of the manager carries its number as its kind, so
// callers test it with kit::IsKind).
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

// The service manager's refusals.
inline constexpr int kErrorServiceAlreadyRunning = 1056;
inline constexpr int kErrorServiceDisabled = 1058;
inline constexpr int kErrorServiceDoesNotExist = 1060;
inline constexpr int kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr int kErrorServiceNotActive = 1062;
inline constexpr int kErrorServiceMarkedForDelete = 1072;
inline constexpr int kErrorServiceExists = 1073;
// A service whose process ended without reporting itself stopped.
inline constexpr uint32_t kErrorProcessAborted = 1067;

}  // namespace platform
