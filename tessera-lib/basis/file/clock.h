// Time source of the rotating file writer.
//
// The rotator reads the current time through a Clock so that tests can move
// time across days and rotation periods without sleeping. Dates in file
// names and the period tests use the host's local time of the instants the
// clock gives.
#pragma once

#include <chrono>
#include <memory>

namespace basisfile {

using TimePoint = std::chrono::system_clock::time_point;

// A source of the current time. Implementations must be safe to call from
// several threads; the rotator only calls Now() under its own mutex.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

// The host's wall clock; one shared instance for the whole process.
std::shared_ptr<const Clock> SystemClock();

}  // namespace basisfile
