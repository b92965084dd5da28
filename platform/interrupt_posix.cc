#include "platform/interrupt.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace platform {
namespace {

// Written by the signal handler, read by the watch. Made once, never closed.
std::atomic<int> interrupt_fd{-1};

void OnInterrupt(int) {
  int saved = errno;
  uint64_t one = 1;
  int fd = interrupt_fd.load(std::memory_order_relaxed);
  if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  errno = saved;
}

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void InstallInterruptHandler() {
  // The threads started from here on leave the signals to the watch's
  // thread, which takes them while it waits in poll; the handler covers
  // threads that were started before.
  sigset_t set = InterruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (interrupt_fd.load() >= 0) return;
  interrupt_fd.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  struct sigaction sa = {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

InterruptWatch::InterruptWatch() {
  InstallInterruptHandler();
  task_ = kit::Go("platform/interrupt_watch", [ch = signal_](std::stop_token st) {
    int fd = interrupt_fd.load();
    sigset_t set = InterruptSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    bool fired = false;
    while (!st.stop_requested()) {
      // Short waits, so that Stop is seen promptly.
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, 100);
      if (rc <= 0 || !(p.revents & POLLIN)) continue;
      uint64_t n = 0;
      (void)!::read(fd, &n, sizeof n);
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
