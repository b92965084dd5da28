#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "kit/chan_internal.h"

namespace kit::detail {

// ---- Parker ----

namespace {

// A wait up to this long counts as short: worth spinning for rather than
// sleeping; it is also the longest spin. A sleep and its wake-up cost both
// threads a system call and a context switch, several microseconds each and
// tens on a busy or virtual machine; a hand-over between two running threads
// takes one or two. A thread woken from sleep on a busy machine often takes
// tens of microseconds to run again: waiting for such a thread is not worth
// a spin, and the history tells those waits apart.
constexpr int64_t kShortWaitNs = 10'000;
// About what a sleep and its wake-up cost the two threads together: the
// time a spin may waste for the chance of saving them.
constexpr int64_t kSleepCostNs = 20'000;
// The spin where a channel has no history yet.
constexpr int64_t kFirstSpinNs = 10'000;

bool SpinAllowed() {
  static const bool multi_core = std::thread::hardware_concurrency() > 1;
  return multi_core;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The futex calls behind Parker. The word is an std::atomic<uint32_t>,
// which has the size and representation of a plain uint32_t.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  // Returns at once if the word no longer holds `expected`; may also return
  // spuriously (a signal): the caller checks the word again.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWakeOne(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

void WaitHistory::Record(int64_t ns) {
  const bool is_short = ns <= kShortWaitNs;
  const uint32_t sample = is_short ? kShareOne : 0;
  const uint32_t share = short_share_.load(std::memory_order_relaxed);
  // A moving average over about the last eight waits.
  const uint32_t next = share == kUnknown ? sample : static_cast<uint32_t>((int64_t{share} * 7 + int64_t{sample}) / 8);
  short_share_.store(next, std::memory_order_relaxed);
  if (is_short) {
    const uint32_t typical = short_ns_.load(std::memory_order_relaxed);
    const uint32_t n = static_cast<uint32_t>(ns < 0 ? 0 : ns);
    short_ns_.store(typical == 0 ? n : static_cast<uint32_t>((int64_t{typical} * 3 + n) / 4),
                    std::memory_order_relaxed);
  }
}

void Parker::Wake(Waiter* fired) {
  fired_ = fired;
  // Only the owner moves the word to kSleeping and only we to kWoken, so an
  // owner seen asleep stays asleep until the exchange below: stamping the
  // time for it cannot race with its return.
  if (state_.load(std::memory_order_relaxed) == kSleeping) woken_at_ = NowNs();
  // The exchange publishes fired_ and woken_at_. From here on the owner may
  // return and its parker go away; the futex call below only names the
  // address. Should the address by then hold another futex word, that
  // sleeper sees one spurious wake-up, which every futex user tolerates.
  Fiber* const fiber = fiber_;
  if (state_.exchange(kWoken, std::memory_order_acq_rel) == kSleeping) {
    if (fiber != nullptr) {
      ReadyFiber(fiber);
    } else {
      FutexWakeOne(&state_);
    }
  }
}

Waiter* Parker::Park(int64_t spin_ns, int64_t parked_at, int64_t* waited_ns) {
  if (fiber_ != nullptr) {
    // A pooled task never spins: its thread has other tasks to run. Its pool
    // thread marks it asleep once its registers are saved.
    ParkFiber(&state_, kAwake, kSleeping);
    *waited_ns = woken_at_ != 0 ? woken_at_ - parked_at : -1;
    return fired_;
  }
  HandOnHeldReady();
  // Between two running threads the other side often acts within a few
  // microseconds; there a short spin saves the far costlier sleep and
  // wake-up.
  if (spin_ns > 0) {
    const int64_t until = parked_at + spin_ns;
    for (int i = 1;; ++i) {
      if (state_.load(std::memory_order_acquire) == kWoken) {
        *waited_ns = NowNs() - parked_at;
        return fired_;
      }
      CpuRelax();
      if (i % 16 == 0 && NowNs() >= until) break;
    }
  }
  uint32_t expected = kAwake;
  if (state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel, std::memory_order_acquire)) {
    do {
      FutexWait(&state_, kSleeping);
    } while (state_.load(std::memory_order_acquire) != kWoken);
    *waited_ns = woken_at_ != 0 ? woken_at_ - parked_at : -1;
  } else {
    // Woken between the spin and the attempt to sleep.
    *waited_ns = NowNs() - parked_at;
  }
  return fired_;
}

void Parker::ParkForever() {
  if (fiber_ != nullptr) {
    // Nobody ever moves the word back: the task stays parked.
    std::atomic<uint32_t> never{0};
    for (;;) ParkFiber(&never, 0, 1);
  }
  HandOnHeldReady();
  std::atomic<uint32_t> never{0};
  for (;;) FutexWait(&never, 0);
}

// ---- WaitQueue ----

void WaitQueue::Enqueue(Waiter* w) {
  w->prev = tail_;
  w->next = nullptr;
  if (tail_) {
    tail_->next = w;
  } else {
    head_ = w;
  }
  tail_ = w;
  w->queued = true;
  SetSize(size() + 1);
}

void WaitQueue::Unlink(Waiter* w) {
  if (w->prev) {
    w->prev->next = w->next;
  } else {
    head_ = w->next;
  }
  if (w->next) {
    w->next->prev = w->prev;
  } else {
    tail_ = w->prev;
  }
  w->prev = w->next = nullptr;
  w->queued = false;
  SetSize(size() - 1);
}

void WaitQueue::Remove(Waiter* w) {
  if (w->queued) Unlink(w);
}

Waiter* WaitQueue::Dequeue() {
  while (Waiter* w = head_) {
    Unlink(w);
    // A select parks one waiter on each of its channels; another channel may
    // already have completed it. Such a waiter is dead: drop it and go on.
    if (w->parker->Claim()) return w;
  }
  return nullptr;
}

// ---- waking ----

void WakeAll(std::span<Waiter* const> waiters) {
  for (Waiter* w : waiters) w->parker->Wake(w);
}

// ---- select ----

namespace {

// A cheap per-thread generator for the random poll order.
uint64_t NextRandom() {
  thread_local uint64_t state = [] {
    std::random_device rd;
    uint64_t seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    seed ^= std::hash<std::thread::id>{}(std::this_thread::get_id());
    return seed | 1;
  }();
  // xorshift64*
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 2685821657736338717ull;
}

// Small index buffer on the stack for the usual handful of cases.
class IndexBuf {
 public:
  explicit IndexBuf(size_t n) {
    if (n > kInline) {
      heap_.resize(n);
      data_ = heap_.data();
    } else {
      data_ = inline_;
    }
  }
  uint32_t& operator[](size_t i) { return data_[i]; }

 private:
  static constexpr size_t kInline = 16;
  uint32_t inline_[kInline];
  std::vector<uint32_t> heap_;
  uint32_t* data_;
};

void LockAll(std::span<CaseBase* const> cases, IndexBuf& lockorder, size_t n) {
  ChanCore* last = nullptr;
  for (size_t i = 0; i < n; ++i) {
    ChanCore* c = cases[lockorder[i]]->core;
    if (c != last) c->mu.lock();
    last = c;
  }
}

void UnlockAll(std::span<CaseBase* const> cases, IndexBuf& lockorder, size_t n) {
  ChanCore* last = nullptr;
  for (size_t i = 0; i < n; ++i) {
    ChanCore* c = cases[lockorder[i]]->core;
    if (c != last) c->mu.unlock();
    last = c;
  }
}

}  // namespace

namespace {

// With a default case: whether every other case is a receive that cannot
// complete now, told without taking any lock (polling a context's Done or a
// quiet channel from many threads must not contend). A nil case never
// completes. Send cases are left to the locked poll.
bool SurelyDefault(std::span<CaseBase* const> cases) {
  for (CaseBase* c : cases) {
    if (c->is_default || c->core == nullptr) continue;
    if (c->is_send || !c->core->RecvSurelyBlocks()) return false;
  }
  return true;
}

WaitHistory& HistoryOf(const CaseBase& c) { return c.is_send ? c.core->send_waits : c.core->recv_waits; }

// How long a select that must park spins before it sleeps: decided by the
// case most often served soon, among the cases with a history (a done
// channel that has never fired says nothing). The spin pays when the wait
// it saves, weighted by how often a wait was short, outweighs the time it
// wastes the other times.
int64_t SpinFor(std::span<CaseBase* const> cases, IndexBuf& live, size_t n) {
  if (!SpinAllowed()) return 0;
  const WaitHistory* best = nullptr;
  for (size_t k = 0; k < n; ++k) {
    const WaitHistory& h = HistoryOf(*cases[live[k]]);
    if (h.Unknown()) continue;
    if (!best || h.ShortShare() > best->ShortShare()) best = &h;
  }
  if (!best) return kFirstSpinNs;
  const int64_t share = best->ShortShare();
  if (share == 0) return 0;
  const int64_t spin = std::clamp<int64_t>(2 * int64_t{best->ShortNs()} + 1'000, 2'000, kShortWaitNs);
  const int64_t one = WaitHistory::kShareOne;
  return share * kSleepCostNs > (one - share) * spin ? spin : 0;
}

}  // namespace

size_t SelectImpl(std::span<CaseBase* const> cases, std::span<Waiter> waiters) {
  const size_t total = cases.size();
  size_t default_index = total;
  for (size_t i = 0; i < total; ++i) {
    if (cases[i]->is_default) default_index = i;
  }
  if (default_index < total && SurelyDefault(cases)) return default_index;

  // Random poll order over the live cases, so that no ready case starves.
  IndexBuf pollorder(total);
  size_t n = 0;
  for (size_t i = 0; i < total; ++i) {
    CaseBase* c = cases[i];
    if (c->is_default) continue;
    if (c->core == nullptr) continue;  // nil channel: never ready
    size_t j = n > 0 ? static_cast<size_t>(NextRandom() % (n + 1)) : 0;
    pollorder[n] = pollorder[j];
    pollorder[j] = static_cast<uint32_t>(i);
    ++n;
  }

  if (n == 0) {
    if (default_index < total) return default_index;
    Parker forever;
    forever.ParkForever();
  }

  // Locks are always taken in address order, so two selects over the same
  // channels cannot deadlock; a channel listed twice is locked once.
  IndexBuf lockorder(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t v = pollorder[i];
    size_t j = i;
    while (j > 0 && std::less<ChanCore*>()(cases[v]->core, cases[lockorder[j - 1]]->core)) {
      lockorder[j] = lockorder[j - 1];
      --j;
    }
    lockorder[j] = v;
  }

  LockAll(cases, lockorder, n);

  // Pass 1: take the first ready case in poll order.
  for (size_t k = 0; k < n; ++k) {
    size_t i = pollorder[k];
    CaseBase* c = cases[i];
    Waiter* wake = nullptr;
    PollResult r = c->PollLocked(&wake);
    if (r == PollResult::kWouldBlock) continue;
    UnlockAll(cases, lockorder, n);
    if (r == PollResult::kClosed && c->is_send) kit::Fatal("send on closed channel");
    if (wake) wake->parker->Wake(wake);
    return i;
  }

  if (default_index < total) {
    UnlockAll(cases, lockorder, n);
    return default_index;
  }

  // Pass 2: park one waiter on every channel, then sleep.
  Parker parker;
  for (size_t k = 0; k < n; ++k) {
    size_t i = lockorder[k];
    CaseBase* c = cases[i];
    Waiter& w = waiters[i];
    w.parker = &parker;
    w.elem = c->Elem();
    w.success = false;
    w.index = i;
    if (c->is_send) {
      c->core->sendq.Enqueue(&w);
    } else {
      c->core->recvq.Enqueue(&w);
    }
  }
  UnlockAll(cases, lockorder, n);

  const int64_t parked_at = NowNs();
  int64_t waited_ns = -1;
  Waiter* fired = parker.Park(SpinFor(cases, lockorder, n), parked_at, &waited_ns);
  if (fired->success && waited_ns >= 0) HistoryOf(*cases[fired->index]).Record(waited_ns);

  // Pass 3: withdraw the waiters that did not fire. The completing thread
  // already dequeued the fired one, so a single case needs no second pass.
  if (n > 1) {
    LockAll(cases, lockorder, n);
    for (size_t k = 0; k < n; ++k) {
      size_t i = lockorder[k];
      Waiter* w = &waiters[i];
      if (w == fired) continue;
      if (cases[i]->is_send) {
        cases[i]->core->sendq.Remove(w);
      } else {
        cases[i]->core->recvq.Remove(w);
      }
    }
    UnlockAll(cases, lockorder, n);
  }

  if (cases[fired->index]->is_send && !fired->success) kit::Fatal("send on closed channel");
  return fired->index;
}

}  // namespace kit::detail
