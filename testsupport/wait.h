// Waiting on state that another thread changes, for tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Waits until `pred` holds, yielding between tries; fails the test when it
// does not hold within a generous real-time bound (a hang, not a timing
// expectation). Tests that start many threads give sanitizer builds a
// longer bound.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::steady_clock::duration bound = std::chrono::seconds(30)) {
  auto give_up = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "condition not reached";
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

}  // namespace testsupport
