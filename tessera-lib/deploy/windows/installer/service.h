// The installer's pieces of service control that stand on their own: the
// service's command line in the Windows quoting rules (the registry keeps
// the daemon's command line as one text that splits back exactly), and the
// protected directories of the installation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/errors.h"
#include "kit/result.h"
#include "kit/timer.h"
#include "platform/osenv/env.h"
#include "platform/winerror.h"

namespace installer {

// One command line from the program and its arguments: single blanks
// between elements; an element that is empty or holds a blank, tab or
// double quote is put in double quotes, with backslashes doubled before a
// quote and at the end and each quote escaped.
std::string ComposeCommandLine(std::string_view program, const std::vector<std::string>& args);

// Splits a command line as the Windows rules do: the program name up to the
// first blank (or within its quotes, without escapes), then arguments where
// 2n backslashes before a quote give n and toggle quoting, 2n+1 give n and
// a literal quote, and "" inside quotes gives a quote.
std::vector<std::string> SplitCommandLine(std::string_view line);

// Creates the directory (its parents too) for the installation's own use:
// owned by root with mode 0700, an existing one brought to that.
kit::Error ProtectDirectory(osenv::Env& env, const std::string& dir);

// The service manager's error numbers that steer the stop; an error of that
// number carries it as its kind (kit::IsKind).
using platform::kErrorServiceCannotAcceptCtrl;
using platform::kErrorServiceNotActive;

// Service states and controls in the manager's numbers.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kServicePaused = 7;
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kAcceptStop = 0x1;

// The status the manager reports for a service.
struct ServiceStatus {
  uint32_t state = kServiceStopped;
  uint32_t accepts = 0;
  uint32_t checkpoint = 0;
  uint32_t wait_hint = 0;
  uint32_t pid = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_exit_code = 0;
};

// The view of an open service that a stop works on.
class ServiceController {
 public:
  virtual ~ServiceController() = default;
  virtual kit::Result<ServiceStatus> Control(uint32_t control) = 0;
  virtual kit::Result<ServiceStatus> Query() = 0;
};

// How often the service's state is looked at while waiting.
inline constexpr kit::Duration kServicePollInterval = std::chrono::milliseconds(200);

// Stops the service and waits until it reports stopped: every poll queries
// the status, hands a status that is not stopped to `observer`, and sends
// the stop control once, when the service accepts it and is not already
// stopping. A refusal with 1061 or 1062 (a service between states) is sent
// again on a later poll. Fails at `deadline` with the last state.
kit::Error StopService(ServiceController& service, kit::Clock& clock, kit::TimePoint deadline,
                       const std::function<kit::Error(const ServiceStatus&)>& observer);

}  // namespace installer
