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
#include "testsupport/wait.h"

namespace pipeline_test {

using testsupport::WaitUntil;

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
