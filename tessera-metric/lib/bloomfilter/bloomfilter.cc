/*
 * Implements the Bloom filter, the counted generation around it and the limiter that swaps
 * generations. Limiter's Add loads the current generation, whose count decides whether the filter
 * may take new bits or is just asked.
 */
#include "lib/bloomfilter/bloomfilter.h"

#include <xxhash.h>

#include <algorithm>
#include <stop_token>

#include "kit/chan.h"

namespace bloomfilter {
namespace {

constexpr int kProbes = 4;

// Hashes h + i, so h and h + 1 share three of their four inputs; callers should pass well-spread
// hashes.
uint64_t Probe(uint64_t h, int i, size_t nbits) {
  uint64_t v = h + static_cast<uint64_t>(i);
  unsigned char b[8];
  for (int k = 0; k < 8; k++) b[k] = static_cast<unsigned char>(v >> (8 * k));
  return XXH64(b, sizeof(b), 0) % nbits;
}

}  // namespace

// Rounds up to whole words: 3 items of 16 bits need 48 bits, so one word. The minimum of one keeps
// the modulus in Probe above zero.
Filter::Filter(int64_t max_items, int64_t bits_per_item)
    : max_items_(max_items), bits_(static_cast<size_t>(std::max<int64_t>(1, (max_items * bits_per_item + 63) / 64))) {}

bool Filter::Has(uint64_t h) const {
  const size_t nbits = 64 * bits_.size();
  for (int i = 0; i < kProbes; i++) {
    const uint64_t k = Probe(h, i, nbits);
    if ((bits_[k / 64].load(std::memory_order_relaxed) & (uint64_t{1} << (k % 64))) == 0) return false;
  }
  return true;
}

bool Filter::Add(uint64_t h) {
  const size_t nbits = 64 * bits_.size();
  bool added = false;
  for (int i = 0; i < kProbes; i++) {
    const uint64_t k = Probe(h, i, nbits);
    const uint64_t mask = uint64_t{1} << (k % 64);
    std::atomic<uint64_t>& w = bits_[k / 64];
    uint64_t cur = w.load(std::memory_order_relaxed);
    // A failed exchange reloads cur, so the loop also ends when another thread has set the bit.
    while ((cur & mask) == 0) {
      if (w.compare_exchange_weak(cur, cur | mask, std::memory_order_relaxed)) {
        added = true;
        break;
      }
    }
  }
  return added;
}

void Filter::Reset() {
  for (auto& w : bits_) w.store(0, std::memory_order_relaxed);
}

bool Generation::Add(uint64_t h) {
  if (current_items_.load() >= static_cast<uint64_t>(f_.max_items())) return f_.Has(h);
  // An item whose four bits were all set already is admitted without being counted.
  if (f_.Add(h)) current_items_.fetch_add(1);
  return true;
}

Limiter::Limiter(int64_t max_items, kit::Duration refresh, kit::Clock& clock)
    : max_items_(max_items), v_(std::make_shared<Generation>(max_items)) {
  kit::Ticker tick = kit::NewTicker(refresh, clock);
  task_ = kit::Go("metric/bloomfilter_limiter", [this, tick](std::stop_token stop) {
    // Select waits on channels, so closing this one on a stop request wakes it between ticks.
    kit::Chan<kit::Unit> stopped = kit::MakeChan<kit::Unit>(0);
    std::stop_callback close_on_stop(stop, [stopped] { stopped.Close(); });
    while (!stop.stop_requested()) {
      kit::Select(kit::RecvCase(tick.C(), [this] { v_.Store(std::make_shared<Generation>(max_items_)); }),
                  kit::RecvCase(stopped));
    }
    tick.Stop();
  });
}

// The task uses this object and must end before the members do.
Limiter::~Limiter() { MustStop(); }

void Limiter::MustStop() {
  if (!task_) return;
  task_.RequestStop();
  task_.Join();
}

}  // namespace bloomfilter
