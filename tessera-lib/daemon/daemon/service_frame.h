// The frame that reports the daemon's run to the service manager.
//
// ExecuteService starts `run` on a task of its own with a readiness
// function, reports "start pending" and then follows the events: the
// readiness (reported as running), control requests (interrogate repeats
// the status; the first stop, shutdown or the end of the request queue
// reports "stop pending", starts a 150 s limit and calls `stop` once the
// run is ready, at once when it is), a tick every second that advances the
// checkpoint of a pending state, the end of `run` and the limit.
//
// The frame's loop runs on the caller's task (the dispatcher's); `stop` is
// called from it at most once.
#pragma once

#include <functional>

#include "kit/errors.h"
#include "kit/timer.h"
#include "platform/service.h"

namespace tesseradaemon {

inline constexpr auto kServiceStopLimit = std::chrono::seconds(150);

struct ServiceRun {
  // The daemon's run; calls its argument once the agent is ready.
  std::function<kit::Error(std::function<void()> ready)> run;
  std::function<void()> stop;
};

// Runs the frame; the run's error (or the limit's) goes to *err.
platform::ServiceExit ExecuteService(const ServiceRun& service, kit::RecvChan<platform::ServiceControl> requests,
                                     const std::function<void(const platform::ServiceStatus&)>& report,
                                     kit::Clock& clock, kit::Error* err);

}  // namespace tesseradaemon
