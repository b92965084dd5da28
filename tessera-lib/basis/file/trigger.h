// Rotation triggers of the rotating file writer.
//
// Each trigger is asked, before a write, whether the data about to be written
// must go to a new file, and answers with the reason (or kNone). Triggers
// keep small state of their own (fired yet, bytes counted, last period) and
// are used only under the owning Rotator's mutex: they are not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kit/duration.h"
#include "kit/timer.h"

namespace basisfile {

// Why a new log file was started.
enum class RotateReason : uint32_t {
  kNone = 0,
  kInitializing = 1,
  kFileSize = 2,
  kManualTrigger = 3,
  kTimeInterval = 4,
};

// "initializing", "file size", "manual trigger", "time interval"; anything
// else (kNone included) is "unknown".
std::string ToString(RotateReason reason);

class Trigger {
 public:
  virtual ~Trigger() = default;
  // `len` is the size of the data about to be written (0 when a file is
  // being opened).
  virtual RotateReason TriggerRotation(uint64_t len) = 0;
};

// Fires once, at its first call: a new file on the first write after start.
class InitTrigger final : public Trigger {
 public:
  RotateReason TriggerRotation(uint64_t len) override;

 private:
  bool triggered_ = false;
};

// Fires when the bytes counted since the last rotation plus the new data
// would exceed the limit. The data that fires it is not counted, and the
// count starts at 0 when the trigger is made.
class SizeTrigger final : public Trigger {
 public:
  explicit SizeTrigger(uint64_t max_size_bytes) : max_size_bytes_(max_size_bytes) {}
  RotateReason TriggerRotation(uint64_t len) override;

 private:
  uint64_t max_size_bytes_;
  uint64_t size_ = 0;
};

// Fires when the clock has moved into a new period (see NewInterval) since
// the last time it fired. It has never fired when made, so its first call
// always fires.
class IntervalTrigger final : public Trigger {
 public:
  // `clock` must outlive the trigger; its wall time gives the periods.
  IntervalTrigger(kit::Duration interval, kit::Clock& clock) : interval_(interval), clock_(clock) {}
  RotateReason TriggerRotation(uint64_t len) override;

 private:
  kit::Duration interval_;
  kit::Clock& clock_;
  std::optional<kit::WallTime> last_rotate_;  // none: never fired
};

// Whether `last` and `now` lie in different periods of `interval`. The
// calendar intervals (1 s, 1 min, 1 h, 24 h, 7 x 24 h, 30 x 24 h,
// 365 x 24 h) follow the local calendar: second, minute, hour, day, ISO week,
// month and year boundaries. Any other interval counts whole multiples of its
// whole seconds since the epoch.
bool NewInterval(kit::Duration interval, kit::WallTime last, kit::WallTime now);

}  // namespace basisfile
