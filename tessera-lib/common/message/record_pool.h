// Record storage for the task that builds records (a harvester): wrappers of
// inline records handed out from blocks of slots.
//
// Records are made on one task and released on others (the output workers
// drop them once sent). Made one by one, every record would cost the sender
// a free of its wrapper, content list and text into the builder's heap
// while the builder allocates from the same heap, and the two would contend
// for it on every record. Here a block of slots goes back to its pool once
// the last record made in it is released, whichever task releases it, with
// the memory of its records kept: the builder reuses the wrappers and their
// content lists, and frees the replaced texts on its own task. Senders free
// nothing per record. A block that comes back lets go of the read memory
// its records' lent values shared (proto::LentText), so that slots waiting
// for reuse keep none alive.
//
//   message::RecordPool pool;
//   std::shared_ptr<message::PbLogWrapper> w = pool.NewInline(time, {key, text});
//   pool.Trim();  // at the end of the input: gives the kept blocks back
//   pool.Idle();  // before a long wait: blocks coming back are freed
//
// A record from the pool is like one from PbLogWrapper::NewInline except
// that its wrapper is shared with the block it lives in: group it with
// PbLogWrapper::ShareRecord or TakePbLog, not SharedPbLog.
//
// Thread safety: NewInline, Trim and Idle on the pool's own task only. Records
// and their blocks may be released on any task, also after the pool is
// gone (blocks then are freed where they are released).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/message/pb_log_wrapper.h"

namespace message {

class RecordPool {
 public:
  // Records per block. A file's first records come in small blocks, since
  // one record still in flight keeps its whole block, and with it the slots
  // of the block that its file's reading never filled (with 64 a file of 100
  // lines held 28 empty slots, 2.4 KB beside the 31 KB its records held,
  // while they were on their way). Past kFirstRecords since the pool was
  // trimmed or idle the file is being read in bulk, and blocks are large:
  // each block costs a take and a release on two tasks, which at 16 records
  // a block was a tenth of the agent's CPU on a file read at full speed.
  static constexpr size_t kFirstBlockSlots = 16;
  static constexpr size_t kFirstRecords = 128;
  static constexpr size_t kBlockSlots = 64;
  // Blocks of each size kept for reuse at most (the records of a few
  // default groups, which come back a batch at a time); blocks released
  // beyond that are freed where they are released.
  static constexpr size_t kMaxFreeFirstBlocks = 1024;
  static constexpr size_t kMaxFreeBlocks = 256;

  RecordPool();
  ~RecordPool();
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;

  // A wrapper of an inline record with the given time and `first` as its
  // only content, Size 0 (the caller sets it). When `replaced` is given, it
  // receives the text of the record the slot held before (or an empty
  // text), so that its memory can serve again; otherwise that is freed.
  std::shared_ptr<PbLogWrapper> NewInline(int64_t time, proto::LogContent first, std::string* replaced = nullptr);

  // Frees the blocks kept for reuse and lets go of the block being filled,
  // freeing the texts its unused slots kept from before.
  void Trim();
  // Trim, and until the next NewInline every block released is freed where
  // it is released instead of being kept: a builder waiting long for input
  // keeps nothing of its records once they are sent.
  void Idle();

  // The records that follow come one at a time (their builder met the end
  // of its input): the slots ahead are not looked into, until a run of
  // records builds up again. Looking into them is worth it only where they
  // are reused soon after; a record of a file written slowly found them
  // out of the cache, and paid for reading them twice.
  void Pause() { run_ = 0; }

  // Blocks waiting for reuse, small and large (for tests).
  size_t FreeBlocks() const;

 private:
  struct Block;
  struct Shared;
  std::shared_ptr<Block> TakeBlock(size_t slots);
  // Trim; `idle`: and Idle.
  void Release(bool idle);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Block> block_;
  size_t next_ = 0;
  // Records made since the pool was made, trimmed or idle.
  size_t made_ = 0;
  // Records made since the last Pause.
  size_t run_ = 0;
};

}  // namespace message
