#include "kit/fiber_internal.h"

#include <fmt/format.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kit/fatal.h"
#include "kit/tasks.h"

#if defined(__SANITIZE_ADDRESS__)
#define KIT_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIT_FIBER_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define KIT_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KIT_FIBER_TSAN 1
#endif
#endif

#if defined(KIT_FIBER_ASAN)
extern "C" {
void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, size_t size);
void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old, size_t* size_old);
void __asan_unpoison_memory_region(const volatile void* addr, size_t size);
}
#endif

#if defined(KIT_FIBER_TSAN)
extern "C" {
void* __tsan_get_current_fiber();
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
#endif

namespace kit::detail {

namespace bctx = boost::context::detail;

namespace {

// A pooled task's stack: room for the deepest path a harvester takes (the
// processors, the JSON decoder down to the depth where its stack check stops
// it, the pattern engine, whose JIT keeps a stack of its own). Only the
// pages a task touches become resident. The sanitizers' instrumentation
// makes frames several times larger.
#if defined(KIT_FIBER_ASAN) || defined(KIT_FIBER_TSAN)
constexpr size_t kStackSize = 1024 * 1024;
#else
constexpr size_t kStackSize = 256 * 1024;
#endif

// Stacks of ended tasks kept for the next ones, at most this many: a task
// that starts takes one instead of mapping its own, and one that ends gives
// its stack here instead of unmapping it. A kept stack holds no pages (they
// go back at the end of its task), only its address space and the page
// tables around it, so the bound keeps idle memory low however many tasks
// once ran at once.
constexpr size_t kMaxCachedStacks = 1024;

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// How many threads run pooled tasks: one per processor the process may run
// on when the pool starts (the agent's processor limit is set by then), at
// least two so that one busy task does not hold up all the others, at most
// sixteen. More threads than processors would only take turns, each wake of
// a task a switch of threads.
size_t WorkerCount() {
  size_t n = std::thread::hardware_concurrency();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<size_t>(CPU_COUNT(&set));
  return std::clamp<size_t>(n, 2, 16);
}

struct Worker;

// Announces a switch to another stack to the sanitizers. The fake-stack
// slot belongs to the side being left (nullptr when it ends for good).
inline void AnnounceSwitch([[maybe_unused]] void** fake_stack, [[maybe_unused]] uintptr_t bottom,
                           [[maybe_unused]] size_t size, [[maybe_unused]] void* tsan_to) {
#if defined(KIT_FIBER_ASAN)
  __sanitizer_start_switch_fiber(fake_stack, reinterpret_cast<const void*>(bottom), size);
#endif
#if defined(KIT_FIBER_TSAN)
  __tsan_switch_to_fiber(tsan_to, 0);
#endif
}

// Completes the announcement on the side switched to; *bottom and *size
// receive the stack switched from (either may be nullptr).
inline void AnnounceArrival([[maybe_unused]] void* fake_stack, [[maybe_unused]] uintptr_t* bottom,
                            [[maybe_unused]] size_t* size) {
#if defined(KIT_FIBER_ASAN)
  const void* b = nullptr;
  size_t s = 0;
  __sanitizer_finish_switch_fiber(fake_stack, &b, &s);
  if (bottom != nullptr) *bottom = reinterpret_cast<uintptr_t>(b);
  if (size != nullptr) *size = s;
#endif
}

}  // namespace

class Fiber {
 public:
  enum class After { kPark, kEnd };

  Worker* worker = nullptr;
  void* tag = nullptr;
  std::function<void()> fn;

  // The mapping: one guard page at the bottom, then the stack [lo, hi).
  char* mem = nullptr;
  size_t mem_size = 0;
  uintptr_t lo = 0;
  uintptr_t hi = 0;

  // The fiber's registers while it is switched out.
  bctx::fcontext_t self = nullptr;
  // The pool thread's registers while the fiber runs.
  bctx::fcontext_t back = nullptr;

  // Why the fiber switched out, and for a park what the thread does next.
  After after = After::kPark;
  // Whether the thread releases the stack below the fiber's frames once it
  // has parked.
  bool release_on_park = false;
  std::atomic<uint32_t>* park_word = nullptr;
  uint32_t park_from = 0;
  uint32_t park_to = 0;

  // Sanitizer bookkeeping: the fiber's fake stack while switched out, the
  // pool thread's stack to announce when switching back, the TSan fiber.
  void* fake_stack = nullptr;
  uintptr_t back_bottom = 0;
  size_t back_size = 0;
  void* tsan = nullptr;
};

namespace {

// A pool thread and its run queue. The thread sleeps on a futex word of its
// own rather than a condition variable: a waker puts fibers on the queue
// under the lock and wakes the thread only after letting the lock go, so
// the woken thread never wakes into a lock its waker still holds (which cost
// a wait and a wake of the lock besides the wake itself), and a waker that
// finds the thread awake makes no system call.
struct Worker {
  enum : uint32_t { kAwake = 0, kSleeping = 1 };

  std::mutex mu;
  std::deque<Fiber*> ready;  // guarded by mu
  // kSleeping from when the thread, its queue found empty under mu, goes
  // to sleep until a waker moves it back under mu. Read by the futex call
  // without the lock.
  std::atomic<uint32_t> sleep{kAwake};
  bool stop = false;              // guarded by mu
  std::atomic<size_t> fibers{0};  // live fibers pinned here
  void* tsan_self = nullptr;      // the thread's own TSan fiber
  std::thread thread;

  // With mu held: whether the thread sleeps and must be woken once mu is
  // let go (then through WakeWord); marks it awake.
  bool TakeSleeperLocked() { return sleep.exchange(kAwake, std::memory_order_relaxed) == kSleeping; }
};

// Wakes the thread sleeping on `word` (Worker::sleep), after its waker let
// the worker's lock go. The worker may be gone by then (its last fiber ran
// and the pool stopped): the call only names the address, and a futex word
// that now lies there sees at most one spurious wake, which every futex
// user tolerates.
void WakeWord(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Sleeps while `word` holds Worker::kSleeping (or less, spuriously).
void SleepOnWord(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, Worker::kSleeping, nullptr, nullptr, 0);
}

// The pool. Leaked on purpose, as the task registry: fibers may still run
// while static destructors do.
struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Worker>> workers;  // guarded by mu
  size_t live = 0;                               // guarded by mu
  std::condition_variable none_live;
  // Mappings of ended tasks' stacks, each of kStackSize plus its guard page,
  // the last given back at the end (guarded by mu).
  std::vector<char*> stacks;
};

Pool& ThePool() {
  static Pool* pool = new Pool();
  return *pool;
}

thread_local Fiber* tl_fiber = nullptr;

void Destroy(Fiber* f) {
#if defined(KIT_FIBER_TSAN)
  __tsan_destroy_fiber(f->tsan);
#endif
#if defined(KIT_FIBER_ASAN)
  // The frames' red zones stay marked otherwise, and a later mapping at the
  // same address would inherit them.
  __asan_unpoison_memory_region(reinterpret_cast<void*>(f->lo), f->hi - f->lo);
#endif
  // The stack's pages go back now; the mapping, guard page and all, serves
  // the next task if the cache has room.
  madvise(reinterpret_cast<void*>(f->lo), f->hi - f->lo, MADV_DONTNEED);
  char* mem = f->mem;
  const size_t mem_size = f->mem_size;
  f->worker->fibers.fetch_sub(1, std::memory_order_relaxed);
  delete f;
  Pool& pool = ThePool();
  bool kept = false;
  {
    std::lock_guard<std::mutex> lock(pool.mu);
    if (pool.stacks.size() < kMaxCachedStacks) {
      pool.stacks.push_back(mem);
      kept = true;
    }
    if (--pool.live == 0) pool.none_live.notify_all();
  }
  if (!kept) munmap(mem, mem_size);
}

void Push(Worker* w, Fiber* f) {
  // Once the lock is let go, f may run and end, and with the last fiber
  // gone StopPool may destroy the worker: only the word's address is used
  // after it.
  std::atomic<uint32_t>* const word = &w->sleep;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(w->mu);
    w->ready.push_back(f);
    wake = w->TakeSleeperLocked();
  }
  if (wake) WakeWord(word);
}

void Entry(bctx::transfer_t t) {
  Fiber* f = static_cast<Fiber*>(t.data);
  f->back = t.fctx;
  AnnounceArrival(nullptr, &f->back_bottom, &f->back_size);
  {
    // The function and its captures are gone before the fiber ends.
    std::function<void()> fn = std::move(f->fn);
    fn();
  }
  f->after = Fiber::After::kEnd;
  AnnounceSwitch(nullptr, f->back_bottom, f->back_size, f->worker->tsan_self);
  bctx::jump_fcontext(f->back, nullptr);
  Fatal("a finished pooled task was resumed");
}

// Runs f until it parks or ends.
void Resume(Worker* w, Fiber* f) {
  tl_fiber = f;
  void* fake_stack = nullptr;
  AnnounceSwitch(&fake_stack, f->lo, f->hi - f->lo, f->tsan);
  bctx::transfer_t t = bctx::jump_fcontext(f->self, f);
  AnnounceArrival(fake_stack, nullptr, nullptr);
  tl_fiber = nullptr;
  f->self = t.fctx;
  if (f->after == Fiber::After::kEnd) {
    Destroy(f);
    return;
  }
  if (f->release_on_park) {
    // Switched out, its frames all lie above its saved registers: every page
    // below them goes, also the one the fiber's own release had to keep.
    f->release_on_park = false;
    const uintptr_t keep = reinterpret_cast<uintptr_t>(t.fctx) & ~(PageSize() - 1);
    if (keep > f->lo) madvise(reinterpret_cast<void*>(f->lo), keep - f->lo, MADV_DONTNEED);
  }
  // Its registers are saved: from here a waker may queue it again.
  uint32_t expected = f->park_from;
  if (!f->park_word->compare_exchange_strong(expected, f->park_to, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
    // Woken before it could sleep: it goes on at once.
    Push(w, f);
  }
}

void RunWorker(Worker* w, size_t index) {
  std::string name = fmt::format("kit/pool-{}", index);
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  // Woken by the notices' task, the event loop or a timer, it runs once its
  // waker waits (kit::NoWakePreemption).
  (void)NoWakePreemption();
#if defined(KIT_FIBER_TSAN)
  w->tsan_self = __tsan_get_current_fiber();
#endif
  for (;;) {
    Fiber* f;
    {
      std::unique_lock<std::mutex> lock(w->mu);
      while (w->ready.empty() && !w->stop) {
        // Out of work: sleeps at once. A spin would seldom be met (a pool
        // thread's wakes come tens of milliseconds apart on a quiet
        // host), and where the agent has one processor it would only keep
        // the waker from running.
        w->sleep.store(Worker::kSleeping, std::memory_order_relaxed);
        lock.unlock();
        // A waker that came in between has moved the word back: no sleep.
        do {
          SleepOnWord(&w->sleep);
        } while (w->sleep.load(std::memory_order_relaxed) == Worker::kSleeping);
        lock.lock();
      }
      if (w->ready.empty()) return;
      f = w->ready.front();
      w->ready.pop_front();
    }
    Resume(w, f);
  }
}

// A stack for a new task: a kept one (`cached`), or a new mapping.
Fiber* NewFiber(Worker* w, void* tag, std::function<void()> fn, char* cached) {
  const size_t page = PageSize();
  const size_t size = kStackSize + page;
  void* mem = cached;
  if (mem == nullptr) {
    mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mem == MAP_FAILED) Fatal("cannot map the stack of a pooled task");
    // An overflow runs into the guard page and faults instead of
    // overwriting whatever lies below.
    if (mprotect(mem, page, PROT_NONE) != 0) Fatal("cannot protect the guard page of a pooled task's stack");
  }
  auto* f = new Fiber();
  f->worker = w;
  f->tag = tag;
  f->fn = std::move(fn);
  f->mem = static_cast<char*>(mem);
  f->mem_size = size;
  f->lo = reinterpret_cast<uintptr_t>(mem) + page;
  f->hi = reinterpret_cast<uintptr_t>(mem) + size;
  f->self = bctx::make_fcontext(reinterpret_cast<void*>(f->hi), kStackSize, &Entry);
#if defined(KIT_FIBER_TSAN)
  f->tsan = __tsan_create_fiber(0);
#endif
  return f;
}

}  // namespace

Fiber* CurrentFiber() { return tl_fiber; }

void* CurrentFiberTag() { return tl_fiber != nullptr ? tl_fiber->tag : nullptr; }

bool CurrentFiberStack(uintptr_t* lo, uintptr_t* hi) {
  if (tl_fiber == nullptr) return false;
  *lo = tl_fiber->lo;
  *hi = tl_fiber->hi;
  return true;
}

void StartFiber(void* tag, std::function<void()> fn) {
  Pool& pool = ThePool();
  Worker* w;
  char* cached = nullptr;
  {
    std::lock_guard<std::mutex> lock(pool.mu);
    if (!pool.stacks.empty()) {
      cached = pool.stacks.back();
      pool.stacks.pop_back();
    }
    if (pool.workers.empty()) {
      const size_t n = WorkerCount();
      for (size_t i = 0; i < n; ++i) {
        auto worker = std::make_unique<Worker>();
        Worker* raw = worker.get();
        try {
          raw->thread = std::thread([raw, i] { RunWorker(raw, i); });
        } catch (const std::system_error& e) {
          Fatal(fmt::format("cannot start the pool of pooled tasks: {}", e.what()));
        }
        pool.workers.push_back(std::move(worker));
      }
    }
    // The thread with the fewest tasks gets the new one.
    w = pool.workers.front().get();
    for (const auto& cand : pool.workers) {
      if (cand->fibers.load(std::memory_order_relaxed) < w->fibers.load(std::memory_order_relaxed)) w = cand.get();
    }
    w->fibers.fetch_add(1, std::memory_order_relaxed);
    ++pool.live;
  }
  Push(w, NewFiber(w, tag, std::move(fn), cached));
}

void ParkFiber(std::atomic<uint32_t>* word, uint32_t from, uint32_t to) {
  Fiber* f = tl_fiber;
  f->after = Fiber::After::kPark;
  f->park_word = word;
  f->park_from = from;
  f->park_to = to;
  AnnounceSwitch(&f->fake_stack, f->back_bottom, f->back_size, f->worker->tsan_self);
  bctx::transfer_t t = bctx::jump_fcontext(f->back, nullptr);
  f->back = t.fctx;
  AnnounceArrival(f->fake_stack, &f->back_bottom, &f->back_size);
}

namespace {

// The fibers a thread readied while it holds wake-ups (kit::WakeBatch).
thread_local bool tl_holding = false;
thread_local std::vector<Fiber*> tl_held;

}  // namespace

void ReadyFiber(Fiber* f) {
  if (tl_holding) {
    tl_held.push_back(f);
    return;
  }
  Push(f->worker, f);
}

bool HoldReady() {
  if (tl_fiber != nullptr || tl_holding) return false;
  tl_holding = true;
  return true;
}

bool HoldsReady() { return tl_holding; }

size_t HeldReady() { return tl_held.size(); }

void HandOnReady(bool stop) {
  if (stop) tl_holding = false;
  if (tl_held.empty()) return;
  // In runs of one pool thread, each handed on under one lock with one
  // wake-up. A fiber is looked at only before it is handed on: once handed
  // on it may run and end at once (the others, still parked, keep their
  // threads alive).
  std::stable_sort(tl_held.begin(), tl_held.end(),
                   [](const Fiber* a, const Fiber* b) { return std::less<const Worker*>()(a->worker, b->worker); });
  for (size_t i = 0; i < tl_held.size();) {
    Worker* w = tl_held[i]->worker;
    std::atomic<uint32_t>* const word = &w->sleep;
    bool wake;
    {
      std::lock_guard<std::mutex> lock(w->mu);
      while (i < tl_held.size() && tl_held[i]->worker == w) w->ready.push_back(tl_held[i++]);
      wake = w->TakeSleeperLocked();
    }
    if (wake) WakeWord(word);
  }
  tl_held.clear();
}

void ReleaseFiberStackBelow(uintptr_t sp) {
  Fiber* f = tl_fiber;
  if (f == nullptr || sp <= f->lo || sp > f->hi) return;
  const size_t page = PageSize();
  // The page below the caller's holds the frames of the call below (this
  // function and the system call's); only what lies under it goes.
  const uintptr_t keep = (sp & ~(page - 1)) - page;
  f->release_on_park = true;
  if (keep <= f->lo) return;
  madvise(reinterpret_cast<void*>(f->lo), keep - f->lo, MADV_DONTNEED);
}

void StopPool() {
  Pool& pool = ThePool();
  std::vector<std::unique_ptr<Worker>> workers;
  {
    std::unique_lock<std::mutex> lock(pool.mu);
    // Every task has left the registry; the last fibers are at most a few
    // instructions from their end.
    if (!pool.none_live.wait_for(lock, std::chrono::seconds(1), [&] { return pool.live == 0; })) return;
    workers.swap(pool.workers);
    for (char* mem : pool.stacks) munmap(mem, kStackSize + PageSize());
    pool.stacks.clear();
  }
  for (auto& w : workers) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(w->mu);
      w->stop = true;
      wake = w->TakeSleeperLocked();
    }
    if (wake) WakeWord(&w->sleep);
  }
  for (auto& w : workers) w->thread.join();
}

size_t PoolThreads() { return WorkerCount(); }

size_t CachedFiberStacks() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mu);
  return pool.stacks.size();
}

size_t MaxCachedFiberStacks() { return kMaxCachedStacks; }

size_t LiveFibers() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mu);
  return pool.live;
}

}  // namespace kit::detail
