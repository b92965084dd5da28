#include "platform/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <stop_token>

namespace platform {
namespace {

// A pipe: the signal handler writes one byte per signal, its number; the
// watch reads them. Made once, never closed. Both ends do not block: a full
// pipe drops the record (the watch has a signal to see already).
std::atomic<int> interrupt_read_fd{-1};
std::atomic<int> interrupt_write_fd{-1};

void OnInterrupt(int sig) {
  int saved = errno;
  const auto number = static_cast<unsigned char>(sig);
  int fd = interrupt_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) (void)!::write(fd, &number, 1);
  errno = saved;
}

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void InstallInterruptHandler() {
  // The threads started from here on leave the signals to the watch's
  // thread, which takes them while it waits in poll; the handler covers
  // threads that were started before.
  sigset_t set = InterruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (interrupt_read_fd.load() >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  interrupt_read_fd.store(fds[0]);
  interrupt_write_fd.store(fds[1]);
  struct sigaction sa = {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

InterruptWatch::InterruptWatch() {
  InstallInterruptHandler();
  // The watch sleeps in poll until a signal comes or Stop writes to this
  // pipe: an idle agent is not woken ten times a second to look for a stop.
  // Without the pipe it looks every 100 ms.
  int stop_fds[2] = {-1, -1};
  if (::pipe2(stop_fds, O_CLOEXEC | O_NONBLOCK) != 0) stop_fds[0] = stop_fds[1] = -1;
  task_ = kit::Go("platform/interrupt_watch", [ch = signal_, number = number_, stop_read = stop_fds[0],
                                               stop_write = stop_fds[1]](std::stop_token st) {
    int fd = interrupt_read_fd.load();
    sigset_t set = InterruptSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    bool fired = false;
    {
      std::stop_callback wake(st, [stop_write] {
        if (stop_write >= 0) (void)!::write(stop_write, "s", 1);
      });
      while (!st.stop_requested()) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_read, POLLIN, 0}};
        int rc = ::poll(p, stop_read >= 0 ? 2 : 1, stop_read >= 0 ? -1 : 100);
        if (rc <= 0 || !(p[0].revents & POLLIN)) continue;
        unsigned char got[64];
        ssize_t n = ::read(fd, got, sizeof got);
        if (n <= 0 || fired) continue;
        fired = true;
        number->store(got[0], std::memory_order_release);
        ch.Close();
      }
    }
    if (stop_read >= 0) {
      ::close(stop_read);
      ::close(stop_write);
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
