#include "common/message/record_pool.h"

#include <mutex>
#include <utility>
#include <vector>

namespace message {

struct RecordPool::Block {
  std::unique_ptr<PbLogWrapper[]> slots;
};

struct RecordPool::Shared {
  std::mutex mu;
  std::vector<Block*> free;  // guarded by mu
  bool closed = false;       // guarded by mu
  // The builder waits for input: released blocks are freed, not kept.
  bool idle = false;  // guarded by mu

  // The kept blocks, taken out; `close`: later releases free their block,
  // `go_idle`: so do the releases until the next block is taken.
  std::vector<Block*> TakeAll(bool close, bool go_idle) {
    std::lock_guard<std::mutex> lock(mu);
    closed = closed || close;
    idle = idle || go_idle;
    return std::exchange(free, {});
  }
};

RecordPool::RecordPool() : shared_(std::make_shared<Shared>()) {}

RecordPool::~RecordPool() {
  block_.reset();
  for (Block* b : shared_->TakeAll(true, false)) delete b;
}

std::shared_ptr<RecordPool::Block> RecordPool::TakeBlock() {
  Block* b = nullptr;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->idle = false;
    if (!shared_->free.empty()) {
      b = shared_->free.back();
      shared_->free.pop_back();
    }
  }
  if (!b) {
    b = new Block;
    b->slots.reset(new PbLogWrapper[kBlockSlots]);
  }
  // A released block goes back to the pool unless the pool is gone or
  // idle, or keeps enough already.
  return std::shared_ptr<Block>(b, [shared = shared_](Block* released) {
    // A lent value pins a whole piece of read memory; kept slots pin none.
    for (size_t i = 0; i < kBlockSlots; ++i) released->slots[i].ReleaseLent();
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      if (!shared->closed && !shared->idle && shared->free.size() < kMaxFreeBlocks) {
        shared->free.push_back(released);
        return;
      }
    }
    delete released;
  });
}

std::shared_ptr<PbLogWrapper> RecordPool::NewInline(int64_t time, proto::LogContent first, std::string* replaced) {
  if (!block_ || next_ == kBlockSlots) {
    block_.reset();  // may come back at once when its records are gone
    block_ = TakeBlock();
    next_ = 0;
  }
  // The slots ahead are asked for a level deeper at each step, so that the
  // one reused is cached by the time it is written.
  PbLogWrapper* const slots = block_->slots.get();
  if (next_ + 12 < kBlockSlots) slots[next_ + 12].PrefetchForReuse(0);
  if (next_ + 8 < kBlockSlots) slots[next_ + 8].PrefetchForReuse(1);
  if (next_ + 4 < kBlockSlots) slots[next_ + 4].PrefetchForReuse(2);
  PbLogWrapper* w = &slots[next_++];
  w->Reuse(time, std::move(first), replaced);
  return std::shared_ptr<PbLogWrapper>(block_, w);
}

void RecordPool::Trim() { Release(false); }

void RecordPool::Idle() { Release(true); }

void RecordPool::Release(bool idle) {
  // Slots not handed out since the block was taken are the pool's alone.
  if (block_) {
    for (size_t i = next_; i < kBlockSlots; ++i) block_->slots[i].Forget();
  }
  block_.reset();
  next_ = 0;
  for (Block* b : shared_->TakeAll(false, idle)) delete b;
}

size_t RecordPool::FreeBlocks() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->free.size();
}

}  // namespace message
