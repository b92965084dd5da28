// Delivery of the console interrupt as a one-shot signal.
//
// On this platform the interrupt is SIGINT (Ctrl+C), SIGTERM (a service
// manager's stop) or SIGHUP (the end of the terminal or session).
// InstallInterruptHandler (called by the first watch, or early in main)
// replaces their default action, which would end the process at once, by a
// handler that only records the signal. The handler serves whichever
// thread the kernel picks, also threads that were started before it was
// installed. An InterruptWatch runs one task that sees the records and
// closes its signal() on the first one; later ones are absorbed. After the
// watch has stopped, interrupts are still recorded and ignored.
//
// Stop and the destructor must be called from one thread; signal() and
// number() are safe from any thread.
#pragma once

#include <atomic>
#include <memory>

#include "kit/chan.h"
#include "kit/tasks.h"

namespace platform {

// Takes over SIGINT, SIGTERM and SIGHUP for the watches and blocks them in
// the calling thread, so that the threads it starts later leave them to
// the watch. Call first thing in main. Idempotent.
void InstallInterruptHandler();

class InterruptWatch {
 public:
  InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  ~InterruptWatch();

  // Closed on the first interrupt; never written.
  const kit::Chan<kit::Unit>& signal() const { return signal_; }
  // The number of the first interrupt once signal() has closed by it; 0
  // when none came (the watch was stopped).
  int number() const { return number_->load(std::memory_order_acquire); }

  // Ends the watch and waits for its task; signal() is closed afterwards
  // (if no interrupt closed it), since no interrupt can come any more.
  void Stop();

 private:
  kit::Chan<kit::Unit> signal_ = kit::MakeChan<kit::Unit>();
  std::shared_ptr<std::atomic<int>> number_ = std::make_shared<std::atomic<int>>(0);
  kit::Task task_;
};

}  // namespace platform
