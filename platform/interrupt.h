// Delivery of the console interrupt as a one-shot signal.
//
// On this platform the interrupt is SIGINT (Ctrl+C) or SIGTERM (a service
// manager's stop). BlockInterruptSignals must run in main before any thread
// starts, so that every thread inherits the blocked mask and the signals
// wait for the watch instead of ending the process. An InterruptWatch runs
// one task that takes the signals and closes its signal() on the first one;
// later ones are absorbed until the watch stops. Stop (or destruction) ends
// the task; signals that arrive afterwards stay pending and are ignored.
//
// Stop and the destructor must be called from one thread; signal() is safe
// from any thread.
#pragma once

#include "kit/chan.h"
#include "kit/tasks.h"

namespace platform {

// Blocks SIGINT and SIGTERM in the calling thread (and the threads it starts
// later). Call once, first thing in main.
void BlockInterruptSignals();

class InterruptWatch {
 public:
  InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  ~InterruptWatch();

  // Closed on the first interrupt; never written.
  const kit::Chan<kit::Unit>& signal() const { return signal_; }

  // Ends the watch and waits for its task; signal() is closed afterwards
  // (if no interrupt closed it), since no interrupt can come any more.
  void Stop();

 private:
  kit::Chan<kit::Unit> signal_ = kit::MakeChan<kit::Unit>();
  kit::Task task_;
};

}  // namespace platform
