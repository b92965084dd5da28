// WaitGroup: waits for a set of tasks to finish.
//
//   kit::WaitGroup wg;
//   for (...) { wg.Add(1); kit::Go("worker", [&] { work(); wg.Done(); }); }
//   wg.Wait();
//
// Add before starting the task it counts, never from inside it, so that Wait
// cannot miss it. A counter that drops below zero is a program fault (the
// process aborts). Not copyable or movable: tasks refer to it by address, and
// it must outlive them. All methods are safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "kit/duration.h"

namespace kit {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds delta (may be negative) to the counter; at zero, Wait returns.
  void Add(int64_t delta);
  void Done() { Add(-1); }

  // Blocks until the counter is zero.
  void Wait();

  // As Wait, giving up after `timeout`; true if the counter reached zero.
  bool WaitFor(Duration timeout);

  // The current counter (diagnostics).
  int64_t Count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable zero_;
  int64_t count_ = 0;
};

}  // namespace kit
