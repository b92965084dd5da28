// The batch buffer of an event loop: produced groups in arrival order, cut
// into batches on request.
//
// Every pushed request becomes one node holding its group (or none, for a
// request that carries only a file state) and its file state. Pop takes the
// head node whatever its size, then more nodes while the batch stays within
// the given record and byte limits:
//   - with an empty hash key (the head's group has none), only from the head
//     on, stopping at the first group that does not fit;
//   - with a hash key, walking the whole list and taking every node that
//     carries no group or whose group fits and has the same key; nodes passed
//     over stay where they are, so groups of other keys may be overtaken.
// A file's nodes are never taken past one of that file's own earlier nodes
// left in the buffer: once the walk passes over a node, later nodes of the
// same file (by state Id) stay too. Otherwise a state could be committed
// while lines before it were still unsent, and a crash would lose them.
//
// Nodes are recycled through the buffer's own free list.
//
// Thread safety: none; a buffer belongs to its event loop's task.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/file/state.h"
#include "common/message/pipeline_request.h"

namespace buffer {

class Buffer {
 public:
  virtual ~Buffer() = default;
  // Buffered nodes.
  virtual int64_t Len() const = 0;
  // Buffered nodes that hold a group.
  virtual int64_t Groups() const = 0;
  // Sum of the buffered groups' Num.
  virtual int64_t Num() const = 0;
  // Cuts one batch and its states, both with Seq 0, into the lists given
  // (emptied first; their room is kept and grown where it lacks). Popping
  // an empty buffer is a fatal stop ("pop empty list").
  virtual std::pair<message::Batch, message::State> Pop(
      int64_t max_num, int64_t max_size, std::vector<std::shared_ptr<message::PbLogGroupWrapper>> groups = {},
      std::vector<file::State> states = {}) = 0;
  // Appends a node; `group` may be null.
  virtual void Push(std::shared_ptr<message::PbLogGroupWrapper> group, file::State state) = 0;
  // Sum of the buffered groups' Size.
  virtual int64_t Size() const = 0;
};

std::unique_ptr<Buffer> NewBuffer();

}  // namespace buffer
