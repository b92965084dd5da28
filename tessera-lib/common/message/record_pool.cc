#include "common/message/record_pool.h"

#include <mutex>
#include <utility>
#include <vector>

namespace message {

struct RecordPool::Block {
  size_t size = 0;
  std::unique_ptr<PbLogWrapper[]> slots;
};

struct RecordPool::Shared {
  std::mutex mu;
  // Kept blocks: [0] small, [1] large.
  std::vector<Block*> free[2];  // guarded by mu
  bool closed = false;          // guarded by mu
  // The builder waits for input: released blocks are freed, not kept.
  bool idle = false;  // guarded by mu

  // The kept blocks, taken out; `close`: later releases free their block,
  // `go_idle`: so do the releases until the next block is taken.
  std::vector<Block*> TakeAll(bool close, bool go_idle) {
    std::lock_guard<std::mutex> lock(mu);
    closed = closed || close;
    idle = idle || go_idle;
    std::vector<Block*> all = std::exchange(free[0], {});
    all.insert(all.end(), free[1].begin(), free[1].end());
    free[1].clear();
    return all;
  }
};

RecordPool::RecordPool() : shared_(std::make_shared<Shared>()) {}

RecordPool::~RecordPool() {
  block_.reset();
  for (Block* b : shared_->TakeAll(true, false)) delete b;
}

std::shared_ptr<RecordPool::Block> RecordPool::TakeBlock(size_t slots) {
  const bool large = slots == kBlockSlots;
  Block* b = nullptr;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->idle = false;
    std::vector<Block*>& free = shared_->free[large];
    if (!free.empty()) {
      b = free.back();
      free.pop_back();
    }
  }
  if (!b) {
    b = new Block;
    b->size = slots;
    b->slots.reset(new PbLogWrapper[slots]);
  }
  // A released block goes back to the pool unless the pool is gone or
  // idle, or keeps enough already.
  return std::shared_ptr<Block>(b, [shared = shared_](Block* released) {
    // A lent value pins a whole piece of read memory; kept slots pin none.
    for (size_t i = 0; i < released->size; ++i) released->slots[i].ReleaseLent();
    const bool large = released->size == kBlockSlots;
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      std::vector<Block*>& free = shared->free[large];
      if (!shared->closed && !shared->idle && free.size() < (large ? kMaxFreeBlocks : kMaxFreeFirstBlocks)) {
        free.push_back(released);
        return;
      }
    }
    delete released;
  });
}

std::shared_ptr<PbLogWrapper> RecordPool::NewInline(int64_t time, proto::LogContent first, std::string* replaced) {
  if (!block_ || next_ == block_->size) {
    block_.reset();  // may come back at once when its records are gone
    block_ = TakeBlock(made_ < kFirstRecords ? kFirstBlockSlots : kBlockSlots);
    next_ = 0;
  }
  ++made_;
  ++run_;
  // The slots ahead are asked for a level deeper at each step, so that the
  // one reused is cached by the time it is written. A deeper level reads
  // the slot the level before fetched four records earlier: only within a
  // run is it still cached.
  const size_t size = block_->size;
  PbLogWrapper* const slots = block_->slots.get();
  if (next_ + 12 < size) slots[next_ + 12].PrefetchForReuse(0);
  if (run_ > 4 && next_ + 8 < size) slots[next_ + 8].PrefetchForReuse(1);
  if (run_ > 8 && next_ + 4 < size) slots[next_ + 4].PrefetchForReuse(2);
  PbLogWrapper* w = &slots[next_++];
  w->Reuse(time, std::move(first), replaced);
  return std::shared_ptr<PbLogWrapper>(block_, w);
}

void RecordPool::Trim() { Release(false); }

void RecordPool::Idle() { Release(true); }

void RecordPool::Release(bool idle) {
  // Slots not handed out since the block was taken are the pool's alone.
  if (block_) {
    for (size_t i = next_; i < block_->size; ++i) block_->slots[i].Forget();
  }
  block_.reset();
  next_ = 0;
  made_ = 0;
  run_ = 0;
  for (Block* b : shared_->TakeAll(false, idle)) delete b;
}

size_t RecordPool::FreeBlocks() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->free[0].size() + shared_->free[1].size();
}

}  // namespace message
