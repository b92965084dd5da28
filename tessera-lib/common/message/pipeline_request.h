// Hand-over records of the pipeline: harvester to event loop (a produced
// group with its file's read state), output worker to event loop (a request
// for a batch), event loop to output worker (a batch) and event loop to
// acknowledger (the read states of a batch).
//
// A ProducerRequest hands its group over: from then on the group belongs to
// the pipeline and is only read. A Batch shares its group wrappers with the
// event loop's buffer. File states are carried as copies. The records are
// plain values without locks: each is handed from one task to another
// through a queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/file/state.h"
#include "common/message/pb_log_group_wrapper.h"
#include "common/poolv2/pool.h"

namespace message {

// A produced group and the file's read state at the time it was produced.
struct ProducerRequest {
  std::shared_ptr<message::PbLogGroupWrapper> PbLogGroupWrapper;
  file::State State;
  // Where the request stands among those queued for the event loop
  // (pipeline/ctx/hand_off.h): a queued one gets the next number; one sent
  // on the waiting road carries the number the next queued request would
  // get, so that it follows every request queued before it and precedes
  // every later one.
  uint64_t Ticket = UINT64_MAX;
};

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

// The read states of one batch's groups, for the acknowledger.
struct State {
  // The batch's sequence number.
  uint64_t Seq = 0;
  // Set by the acknowledger once the batch is acknowledged.
  bool Acked = false;
  std::vector<file::State> StateList;

  // True when there are no file states.
  bool IsEmpty() const { return StateList.empty(); }
  // Number of file states.
  size_t Len() const { return StateList.size(); }
};

// Emptied state lists that the acknowledger hands back for the buffer to
// cut later batches' states into: a list made on the event loop's thread
// and freed on the acknowledger's is a large allocation per batch, one that
// makes the allocator sort its caches each time. A list comes back empty;
// one that grew for a burst (the final states of many files closed
// together) is let go instead of kept.
using StateLists = poolv2::Pool<std::vector<file::State>>;

// The most states a list kept for reuse has room for, and how many idle
// lists are kept (about the batches on their way at once).
inline constexpr size_t kKeptStateListRoom = 256;
inline constexpr size_t kKeptStateLists = 8;

// File states that the acknowledger is done with, kept with the room of
// their strings for a harvester to copy its next state into
// (file::PackedState::UnpackInto): a state's strings are made by a harvester
// and freed by the acknowledger otherwise, four allocations a group. A
// state comes back without the file information it shared.
using SpareStates = poolv2::Pool<file::State>;

// How many spare states are kept (about a commit's worth of batches).
inline constexpr size_t kKeptSpareStates = 256;

inline std::shared_ptr<SpareStates> NewSpareStates() {
  return std::make_shared<SpareStates>([] { return file::State(); }, nullptr,
                                       [](file::State s) {
                                         s.FileInfo.reset();
                                         s.JournalCheckpoint.reset();
                                         return s;
                                       },
                                       kKeptSpareStates);
}

inline std::shared_ptr<StateLists> NewStateLists() {
  return std::make_shared<StateLists>([] { return std::vector<file::State>(); }, nullptr,
                                      [](std::vector<file::State> list) {
                                        if (list.capacity() > kKeptStateListRoom) return std::vector<file::State>();
                                        list.clear();
                                        return list;
                                      },
                                      kKeptStateLists);
}

}  // namespace message
