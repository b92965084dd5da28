// An approximate limiter of distinct items, on a Bloom filter.
//
// Items are 64-bit hashes. Filter sets four bits per item; Limiter admits
// new items until maxItems of them were seen, and afterwards only items it
// has seen (false positives count as seen). A Limiter starts afresh every
// refresh interval, on a task of its own.
//
// Filter, Limiter::Add and the accessors are safe from many tasks at once
// without a lock: bits are only set by compare-and-swap on whole words. The
// count test and the increment are separate steps, so tasks admitting new
// items at the same moment may push the count a little past the maximum.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "kit/duration.h"
#include "kit/tasks.h"
#include "kit/timer.h"
#include "kit/shared_cell.h"

namespace bloomfilter {

class Filter {
 public:
  // A filter for `max_items` items with `bits_per_item` bits each (at least
  // one 64-bit word).
  explicit Filter(int64_t max_items, int64_t bits_per_item = 16);

  int64_t max_items() const { return max_items_; }
  bool Has(uint64_t h) const;
  // Sets the item's bits; true when at least one was newly set.
  bool Add(uint64_t h);
  void Reset();

 private:
  int64_t max_items_;
  std::vector<std::atomic<uint64_t>> bits_;
};

// One generation of a Limiter.
class Generation {
 public:
  explicit Generation(int64_t max_items) : f_(max_items) {}
  bool Add(uint64_t h);
  uint64_t current_items() const { return current_items_.load(); }

 private:
  std::atomic<uint64_t> current_items_{0};
  Filter f_;
};

class Limiter {
 public:
  // Starts the task that replaces the generation every `refresh`.
  Limiter(int64_t max_items, kit::Duration refresh, kit::Clock& clock = kit::SystemClock());
  ~Limiter();
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  bool Add(uint64_t h) { return v_.Load()->Add(h); }
  uint64_t CurrentItems() const { return v_.Load()->current_items(); }
  int64_t MaxItems() const { return max_items_; }
  // Stops the task and waits for it.
  void MustStop();

 private:
  int64_t max_items_;
  // Generations are replaced whole; a task adding to the old one while it
  // is replaced finishes on it.
  kit::SharedCell<Generation> v_;
  kit::Task task_;
};

}  // namespace bloomfilter
