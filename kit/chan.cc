#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "kit/chan_internal.h"

namespace kit::detail {

// ---- Parker ----

namespace {

// How long a parker spins before sleeping. A wake-up from sleep costs tens
// of microseconds on a busy or virtual machine; a hand-over between two
// running threads takes one or two. Bounded by time, not rounds, because the
// cost of a pause instruction differs widely between processors.
constexpr auto kSpinFor = std::chrono::microseconds(10);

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

}  // namespace

void Parker::Wake(Waiter* fired) {
  // Notify while holding the mutex: the sleeper may destroy the parker as
  // soon as it can observe woken_, which it cannot do before we unlock.
  std::lock_guard<std::mutex> lock(mu_);
  fired_ = fired;
  woken_ = true;
  ready_.store(true, std::memory_order_release);
  cv_.notify_one();
}

Waiter* Parker::Park() {
  // Between two running threads the other side usually acts within a few
  // microseconds; a short spin saves the far costlier sleep and wake-up.
  // Seeing ready_ is only a hint: returning still goes through the mutex,
  // so the waker is done with the parker before it can be destroyed.
  if (SpinAllowed()) {
    const auto until = std::chrono::steady_clock::now() + kSpinFor;
    for (int i = 1; !ready_.load(std::memory_order_acquire); ++i) {
      CpuRelax();
      if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
  }
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return woken_; });
  return fired_;
}

void Parker::ParkForever() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) cv_.wait(lock);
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

  Waiter* fired = parker.Park();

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
