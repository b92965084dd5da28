#include "platform/interrupt.h"

#include <signal.h>
#include <time.h>

#include <cerrno>

namespace platform {
namespace {

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockInterruptSignals() {
  sigset_t set = InterruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

InterruptWatch::InterruptWatch() {
  task_ = kit::Go("platform/interrupt_watch", [ch = signal_](std::stop_token st) {
    sigset_t set = InterruptSet();
    bool fired = false;
    // Short waits, so that Stop is seen promptly.
    const timespec slice{0, 100 * 1000 * 1000};
    while (!st.stop_requested()) {
      int sig = sigtimedwait(&set, nullptr, &slice);
      if (sig < 0) continue;  // time-out or EINTR
      if (!fired) {
        fired = true;
        ch.Close();
      }
    }
  });
}

InterruptWatch::~InterruptWatch() { Stop(); }

void InterruptWatch::Stop() {
  if (!task_) return;
  task_.RequestStop();
  task_.Join();
  task_ = kit::Task();
  // No interrupt can come any more: whoever waits for one stops waiting.
  bool closed = false;
  signal_.TryRecv(&closed);
  if (!closed) signal_.Close();
}

}  // namespace platform
