// The agent's side of the supervisor daemon's events.
//
// The daemon starts the agent with two inherited events whose numbers it
// puts into the environment: TESSERA_STOP_HANDLE (the daemon sets it to ask
// for an orderly stop) and TESSERA_READY_HANDLE (the agent sets it once it
// has started completely). Started without them, from a console, the
// interrupt alone stops the agent and readiness is a no-op.
//
// ParentStop and NotifyReady are called from the main task; the poller that
// ParentStop starts is the only task waiting on the stop event and the only
// one closing the stop signal.
#pragma once

#include "kit/chan.h"
#include "kit/result.h"
#include "kit/tasks.h"
#include "platform/osenv/env.h"

namespace windowsagent {

inline constexpr const char* kStopHandleEnv = "TESSERA_STOP_HANDLE";
inline constexpr const char* kReadyHandleEnv = "TESSERA_READY_HANDLE";

// The stop signal of a run and the poller behind it.
class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(kit::RecvChan<kit::Unit> signal, kit::Task poller)
      : signal_(std::move(signal)), poller_(std::move(poller)) {}
  StopSignal(StopSignal&&) = default;
  StopSignal& operator=(StopSignal&&) = default;
  // Waits for the poller, which ends on the stop event or the interrupt.
  ~StopSignal() {
    if (poller_) poller_.Join();
  }

  // Closed once when the agent is to stop; never written.
  const kit::RecvChan<kit::Unit>& signal() const { return signal_; }

 private:
  kit::RecvChan<kit::Unit> signal_;
  kit::Task poller_;
};

// Ties the interrupt signal and the daemon's stop event into one stop
// signal. Invalid variables fail with "invalid inherited ready event" or
// "invalid inherited stop event"; both events are made non-inheritable.
// Without TESSERA_STOP_HANDLE the interrupt signal itself is the stop
// signal. The poller wakes every 100 ms to see the interrupt; a failed wait
// on the stop event counts as a stop request. The interrupt must close on
// every way out of the run, so that the poller ends. The variables are
// read from `env`.
kit::Result<StopSignal> ParentStop(const kit::RecvChan<kit::Unit>& interrupt, osenv::Env& env);

// Signals the ready event once and removes TESSERA_READY_HANDLE from the
// environment; nothing to do without it (read from `env`).
kit::Error NotifyReady(osenv::Env& env);

}  // namespace windowsagent
