// The SDK's one process-wide random source, for retry jitter: a
// pseudo-random generator seeded with the time at start, each draw under
// the source's own lock. Safe from any number of threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>

namespace sdkrand {

class LockedSource {
 public:
  explicit LockedSource(uint64_t seed) : src_(seed) {}

  // A non-negative 63-bit number.
  int64_t Int63();
  // A number uniformly drawn from [0, n); 0 when n <= 0.
  int64_t Int63n(int64_t n);
  void Seed(uint64_t seed);

 private:
  std::mutex lk_;  // guards src_
  std::mt19937_64 src_;
};

// The process-wide source, seeded with the wall time in nanoseconds.
LockedSource& LockedRand();

}  // namespace sdkrand
