/*
 * Turns the daemon's run into status reports and a final exit value for a service manager. The run
 * works on its own task and talks to the loop through two channels, one closed on readiness and
 * one carrying its final error. Status, flags and the stop limit are touched only by the loop, so
 * they need no lock. A stopped state is not reported here; the caller gets the exit value instead.
 */
#include "daemon/daemon/service_frame.h"

#include <memory>
#include <mutex>

#include "kit/tasks.h"

namespace tesseradaemon {

using platform::ServiceControl;
using platform::ServiceState;
using platform::ServiceStatus;

platform::ServiceExit ExecuteService(const ServiceRun& service, kit::RecvChan<ServiceControl> requests,
                                     const std::function<void(const ServiceStatus&)>& report, kit::Clock& clock,
                                     kit::Error* err) {
  kit::Chan<kit::Unit> ready = kit::MakeChan<kit::Unit>();
  // Lets the run call its readiness function repeatedly, while the channel is closed once.
  auto ready_once = std::make_shared<std::once_flag>();
  // Room for one value lets the run's task deliver its error and finish even when the loop has
  // already left through the limit. The task holds copies of what it uses for the same reason.
  kit::Chan<kit::Error> result = kit::MakeChan<kit::Error>(1);
  kit::Go("daemon/service_run", [service, ready, ready_once, result] {
    result.Send(service.run([ready, ready_once] { std::call_once(*ready_once, [&] { ready.Close(); }); }));
  });
  ServiceStatus status{ServiceState::kStartPending, 0, 1, 10000};
  report(status);
  kit::Ticker tick = kit::NewTicker(std::chrono::seconds(1), clock);
  kit::Timer limit;
  kit::RecvChan<kit::Unit> ready_case = ready;
  bool stop_requested = false;
  bool is_ready = false;
  for (;;) {
    std::optional<platform::ServiceExit> leave;
    auto on_request = [&](std::optional<ServiceControl> c) {
      if (c == ServiceControl::kInterrogate) {
        report(status);
        return;
      }
      // An empty c means the request queue was closed, which counts as a stop.
      if (c && *c != ServiceControl::kStop && *c != ServiceControl::kShutdown) return;
      if (!c) requests = kit::RecvChan<ServiceControl>();  // closed: no longer watched
      // Repeated stops neither restart the limit nor call stop again.
      if (stop_requested) return;
      stop_requested = true;
      status = ServiceStatus{ServiceState::kStopPending, 0, 1, 10000};
      report(status);
      limit = kit::NewTimer(kServiceStopLimit, clock);
      // Before readiness the call is left to the ready case below; the limit is already running.
      if (is_ready) service.stop();
    };
    kit::Select(
        kit::RecvCase(tick.C(),
                      [&] {
                        if (status.state == ServiceState::kStartPending || status.state == ServiceState::kStopPending) {
                          ++status.checkpoint;
                          report(status);
                        }
                      }),
        kit::RecvCase(
            ready_case,
            [&] {
              // A closed channel is always ready to receive, so it is replaced to keep the loop
              // from spinning on it.
              ready_case = kit::RecvChan<kit::Unit>();
              is_ready = true;
              // The status stays at stop pending; running is not reported after a stop request.
              if (stop_requested) {
                service.stop();
                return;
              }
              status = ServiceStatus{ServiceState::kRunning, platform::kAcceptStop | platform::kAcceptShutdown};
              report(status);
            }),
        kit::RecvCase(requests, on_request),
        kit::RecvCase(result,
                      [&](kit::Error e, bool) {
                        *err = e;
                        // The run's end leaves the loop in whatever state it is, even when no stop
                        // was requested.
                        leave = e ? platform::ServiceExit{true, 1} : platform::ServiceExit{false, 0};
                      }),
        kit::RecvCase(limit.C(), [&] {
          *err = kit::Errorf("Windows daemon stop exceeded 150 seconds");
          leave = platform::ServiceExit{true, 1};
        }));
    if (leave) {
      tick.Stop();
      if (limit) limit.Stop();
      return *leave;
    }
  }
}

}  // namespace tesseradaemon
