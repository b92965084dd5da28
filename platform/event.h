// An event one process hands to a child it starts: the child learns its
// number from an environment variable and signals or waits on it.
//
// On this platform an event is an eventfd. Setting it writes to the
// descriptor; waiting polls it for readability without reading, so an event
// stays set once set (a manual-reset event) and any number of waits see it.
// "Inheritable" means the descriptor survives exec (no close-on-exec flag).
//
// An Event owns its descriptor and closes it when destroyed. Set and Wait
// may be called from several threads at once; Close and the destructor must
// not race with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kit/duration.h"
#include "kit/result.h"

namespace platform {

class Event {
 public:
  Event() = default;
  // Takes over an inherited descriptor.
  explicit Event(int fd) : fd_(fd) {}
  Event(Event&& other) noexcept;
  Event& operator=(Event&& other) noexcept;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  // A new event, not set. `inheritable` keeps it open across exec, for a
  // child that is told its number.
  static kit::Result<Event> Create(bool inheritable);

  // The value an environment variable carries: a decimal number that fits
  // in 64 bits without sign and is not 0. Anything else is none.
  static std::optional<uint64_t> ParseHandle(std::string_view text);

  // The descriptor number, -1 when closed.
  int handle() const { return fd_; }

  // Signals the event.
  kit::Error Set() const;
  // Waits until the event is set or `timeout` has passed: true when set.
  // An invalid descriptor fails.
  kit::Result<bool> Wait(kit::Duration timeout) const;
  // Whether processes started later inherit the descriptor.
  kit::Error SetInheritable(bool on) const;
  // Closes the descriptor; further calls do nothing.
  void Close();
  // Gives up ownership without closing; returns the descriptor.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace platform
