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

// The count of one thread, on a cache line of its own: threads that allocate
// at once (runs of several threads) never write to a shared line, which
// would slow the measured work that allocates and not the work that does
// not. Kept for the life of the program, its threads' exits included.
struct alignas(64) ThreadCount {
  std::atomic<int64_t> n{0};
  ThreadCount* next = nullptr;
};
inline std::atomic<ThreadCount*> g_threads{nullptr};

// The calling thread's count, made (without operator new) and listed on its
// first allocation.
inline ThreadCount& Mine() {
  thread_local ThreadCount* mine = [] {
    void* room = std::aligned_alloc(alignof(ThreadCount), sizeof(ThreadCount));
    if (room == nullptr) std::abort();
    auto* c = ::new (room) ThreadCount;
    c->next = g_threads.load(std::memory_order_relaxed);
    while (!g_threads.compare_exchange_weak(c->next, c, std::memory_order_release, std::memory_order_relaxed)) {
    }
    return c;
  }();
  return *mine;
}

// Allocations so far, over all threads.
inline int64_t Count() {
  int64_t sum = 0;
  for (ThreadCount* c = g_threads.load(std::memory_order_acquire); c != nullptr; c = c->next) {
    sum += c->n.load(std::memory_order_relaxed);
  }
  return sum;
}

}  // namespace bench_alloc

// The replacements pair malloc with free; g++ 12 cannot see that the
// replaced operators are the ones in use and warns about a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  // Only its own thread writes a count: no locked add needed.
  std::atomic<int64_t>& count = bench_alloc::Mine().n;
  count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
