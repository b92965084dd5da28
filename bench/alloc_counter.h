// Counts heap allocations of a benchmark program by replacing the global
// operator new. Include it in exactly one file of a program (every benchmark
// here is one file); read bench_alloc::Count() before and after the measured
// work.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench_alloc {
inline std::atomic<int64_t> g_allocs{0};
inline int64_t Count() { return g_allocs.load(std::memory_order_relaxed); }
}  // namespace bench_alloc

// The replacements pair malloc with free; g++ 12 cannot see that the
// replaced operators are the ones in use and warns about a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  bench_alloc::g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
