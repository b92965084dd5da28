// The library clock: whole Unix seconds, refreshed once a second by a task,
// so that a reading costs one atomic load instead of a system call.
//
// Init sets the clock from the given clock's wall time and starts the task
// "metric/fasttime" on it; the task runs until the kit's exit step stops
// it. Later calls of Init change nothing. Before Init the clock reads 0.
//
// UnixTimestamp is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "kit/timer.h"

namespace fasttime {

namespace detail {
inline std::atomic<uint64_t> current{0};
}  // namespace detail

// The library clock's current value: at most about a second behind the
// wall time of the clock given to Init.
inline uint64_t UnixTimestamp() { return detail::current.load(std::memory_order_relaxed); }

void Init(kit::Clock& clock);

// Whole Unix seconds of a wall time.
uint64_t UnixSeconds(kit::WallTime t);

}  // namespace fasttime
