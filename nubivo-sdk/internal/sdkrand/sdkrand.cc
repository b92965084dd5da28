/*
 * Draws numbers from a generator under its lock, so concurrent callers share a single sequence.
 */
#include "nubivo-sdk/internal/sdkrand/sdkrand.h"

#include <chrono>

namespace sdkrand {

int64_t LockedSource::Int63() {
  std::lock_guard<std::mutex> l(lk_);
  // Dropping one of the 64 bits leaves at most 2^63 - 1, so the cast is never negative.
  return static_cast<int64_t>(src_() >> 1);
}

int64_t LockedSource::Int63n(int64_t n) {
  if (n <= 0) return 0;
  // Both bounds are inclusive, hence n - 1.
  std::uniform_int_distribution<int64_t> d(0, n - 1);
  std::lock_guard<std::mutex> l(lk_);
  return d(src_);
}

void LockedSource::Seed(uint64_t seed) {
  std::lock_guard<std::mutex> l(lk_);
  src_.seed(seed);
}

LockedSource& LockedRand() {
  static LockedSource* r = new LockedSource(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));  // lives for the whole process
  return *r;
}

}  // namespace sdkrand
