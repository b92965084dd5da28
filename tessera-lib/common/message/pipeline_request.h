// Hand-over records between the event loop and the output workers.
//
// A Batch shares its group wrappers with the event loop's buffer; the groups
// are only read once produced. The records are plain values without locks:
// each is handed from one task to another through a queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/message/pb_log_group_wrapper.h"

namespace message {

// What an output worker asks of the event loop.
struct ConsumerRequest {
  // Most groups in the batch.
  int64_t BatchNum = 0;
  // Most bytes (sum of the groups' Size) in the batch.
  int64_t BatchSize = 0;
};

// The groups an output worker sends in one put_logs request series.
struct Batch {
  // The batch's sequence number.
  uint64_t Seq = 0;
  // The shard hash key shared by the batch's groups.
  std::string HashKey;
  // The groups in production order; an entry may be null.
  std::vector<std::shared_ptr<PbLogGroupWrapper>> PbLogGroupWrapperList;

  // True when there are no entries or every entry is null.
  bool IsEmpty() const {
    for (const auto& g : PbLogGroupWrapperList) {
      if (g) return false;
    }
    return true;
  }
  // Number of entries, null ones included.
  size_t Len() const { return PbLogGroupWrapperList.size(); }
};

}  // namespace message
