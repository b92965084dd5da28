// Helpers for the tests of the pipeline packages (header only).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/file/state.h"
#include "common/message/pb_log_group_wrapper.h"

namespace pipeline_test {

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

// A group with the given counters and shard hash key; no records.
inline std::shared_ptr<message::PbLogGroupWrapper> Group(int64_t num, int64_t size, std::string hash_key = "") {
  return message::NewCountedGroupForTest(num, size, std::move(hash_key));
}

// A file state with an id and an offset.
inline file::State FileState(std::string id, int64_t offset, bool truncated = false) {
  file::State s;
  s.Id = std::move(id);
  s.Offset = offset;
  s.IsTruncate = truncated;
  return s;
}

}  // namespace pipeline_test
