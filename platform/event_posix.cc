/*
 * Implements a manual-reset event on an eventfd counter: Create starts it at 0, Set adds 1, and
 * Wait polls without reading, so nothing here brings the counter down again. A move leaves -1 in
 * the source, which Close skips, so the descriptor is closed by one owner.
 */
#include "platform/event.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include "platform/osenv/error.h"

namespace platform {

Event::Event(Event&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Event& Event::operator=(Event&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far would leak if it were overwritten unclosed; the check above keeps
    // a self-move from closing the one to be kept.
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Event::~Event() { Close(); }

kit::Result<Event> Event::Create(bool inheritable) {
  int fd = ::eventfd(0, inheritable ? 0 : EFD_CLOEXEC);
  if (fd < 0) return kit::Errorf("create event fail: {}", osenv::Errno(errno));
  return Event(fd);
}

std::optional<uint64_t> Event::ParseHandle(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // from_chars stops at the first byte that is no digit, so the end must be compared: "12x" yields
  // 12 but stops at the x and is refused.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v == 0) return std::nullopt;
  return v;
}

kit::Error Event::Set() const {
  uint64_t one = 1;
  for (;;) {
    if (::write(fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return {};
    if (errno == EINTR) continue;
    // A full counter still reads as set.
    if (errno == EAGAIN) return {};
    return kit::Errorf("set event {} fail: {}", fd_, osenv::Errno(errno));
  }
}

kit::Result<bool> Event::Wait(kit::Duration timeout) const {
  // poll skips a negative descriptor and would report a plain time-out, hiding the mistake.
  if (fd_ < 0) return kit::Errorf("wait event {} fail: {}", fd_, osenv::Errno(EBADF));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Worked out anew on each pass, so that signals interrupting poll do not lengthen the wait;
    // once the deadline has passed, poll still looks once with 0.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return kit::Errorf("wait event {} fail: {}", fd_, osenv::Errno(errno));
    if (rc == 0) return false;
    // A number that is not open does not make poll itself fail; it shows up only in revents.
    if (p.revents & POLLNVAL) return kit::Errorf("wait event {} fail: {}", fd_, osenv::Errno(EBADF));
    if (p.revents & POLLIN) return true;
    return kit::Errorf("wait event {} fail: poll events {:#x}", fd_, static_cast<unsigned>(p.revents));
  }
}

kit::Error Event::SetInheritable(bool on) const {
  int flags = ::fcntl(fd_, F_GETFD);
  if (flags < 0) return kit::Errorf("set inherit flag of event {} fail: {}", fd_, osenv::Errno(errno));
  flags = on ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC);
  if (::fcntl(fd_, F_SETFD, flags) < 0) {
    return kit::Errorf("set inherit flag of event {} fail: {}", fd_, osenv::Errno(errno));
  }
  return {};
}

void Event::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace platform
