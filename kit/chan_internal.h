// The untyped machinery behind kit::Chan and kit::Select. Not for direct use:
// include "kit/chan.h".
//
// Every channel has one mutex guarding its buffer, its closed flag and two
// queues of parked operations (receivers and senders). A blocking operation
// or select that cannot proceed enqueues one Waiter per case, all sharing one
// Parker, and sleeps on the parker. A thread that completes an operation
// against a queued waiter first claims the waiter's parker (an atomic flag,
// so only one case of a select can ever win), moves the value directly
// between the two threads' storage, and wakes the parker. The woken select
// then takes its remaining waiters off the other channels' queues.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "kit/fatal.h"
#include "kit/fiber_internal.h"

namespace kit::detail {

struct Waiter;

// When one side of a channel (its receivers, or its senders) was last
// served, relative to when it parked: the share of recent waits that ended
// within a spin, and how long those short waits took. A parked operation
// spins only where spinning has paid lately; elsewhere it sleeps at once.
// Updated without a lock; a lost update only blurs the picture.
class WaitHistory {
 public:
  // Records a wait that ended with a hand-over `ns` nanoseconds after the
  // operation parked.
  void Record(int64_t ns);

  // No wait recorded yet.
  bool Unknown() const { return short_share_.load(std::memory_order_relaxed) == kUnknown; }
  // Of the recent waits, the share (out of kShareOne) that ended within a
  // spin. Unknown() must be false.
  uint32_t ShortShare() const { return short_share_.load(std::memory_order_relaxed); }
  // The typical length of those short waits, in nanoseconds.
  uint32_t ShortNs() const { return short_ns_.load(std::memory_order_relaxed); }

  static constexpr uint32_t kShareOne = 1024;

 private:
  static constexpr uint32_t kUnknown = ~0u;
  std::atomic<uint32_t> short_share_{kUnknown};
  std::atomic<uint32_t> short_ns_{0};
};

// Where one blocked operation or select sleeps. Lives on the sleeping
// thread's stack for the duration of one operation. On a pooled task the
// parker parks the task's fiber instead, leaving its pool thread to the
// other pooled tasks.
class Parker {
 public:
  Parker() = default;
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  // Claims the parker for one waiter. Only the first claim succeeds; the
  // winner must then call Wake exactly once.
  bool Claim() { return !claimed_.exchange(true, std::memory_order_acq_rel); }

  // Wakes the sleeper, reporting which waiter completed. After Wake returns
  // the caller must not touch the parker or the waiter again.
  void Wake(Waiter* fired);

  // Spins for at most `spin_ns` nanoseconds, then sleeps until woken;
  // returns the waiter that completed. `parked_at` (steady-clock
  // nanoseconds) is when the operation parked; *waited_ns is set to how long
  // after that the waker completed it, or to -1 when that is not known.
  Waiter* Park(int64_t spin_ns, int64_t parked_at, int64_t* waited_ns);

  // Sleeps forever (a select with only nil channels and no default).
  [[noreturn]] void ParkForever();

 private:
  enum : uint32_t { kAwake = 0, kSleeping = 1, kWoken = 2 };

  std::atomic<bool> claimed_{false};
  // The futex word: kAwake while the owner runs or spins, kSleeping once it
  // sleeps, kWoken once Wake has run. Only the owner moves it to kSleeping,
  // only the waker to kWoken.
  std::atomic<uint32_t> state_{kAwake};
  // The pooled task that owns the parker; nullptr on a thread of its own.
  Fiber* const fiber_ = CurrentFiber();
  // Written by the waker before it publishes kWoken.
  Waiter* fired_ = nullptr;
  // When the waker completed a sleeping owner's operation (steady-clock
  // nanoseconds); 0 when the waker found the owner still spinning.
  int64_t woken_at_ = 0;
};

// One parked operation on one channel.
struct Waiter {
  Parker* parker = nullptr;
  // Receive: a std::optional<T>* to fill. Send: a T* to move the value from.
  void* elem = nullptr;
  // Set by the completing thread: the value was transferred (false: the
  // channel was closed).
  bool success = false;
  // Index of the select case this waiter belongs to.
  size_t index = 0;
  // Intrusive queue links, guarded by the channel's mutex.
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool queued = false;
};

// FIFO of parked waiters. Guarded by the owning channel's mutex, except
// size(), which may be read without it.
class WaitQueue {
 public:
  void Enqueue(Waiter* w);
  // Removes w if it is still queued.
  void Remove(Waiter* w);
  // Removes and returns the first waiter whose parker could be claimed;
  // waiters of selects already won elsewhere are dropped on the way.
  Waiter* Dequeue();
  bool empty() const { return head_ == nullptr; }
  // Number of queued waiters, dead ones included. Readable without the lock
  // (then a value the queue had at some moment).
  size_t size() const { return size_.load(std::memory_order_acquire); }

 private:
  void Unlink(Waiter* w);
  void SetSize(size_t n) { size_.store(n, std::memory_order_release); }
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::atomic<size_t> size_{0};
};

// The untyped part of a channel.
//
// The buffered count and the closed flag are changed only with mu held but
// are atomics, so that polling a channel that is not ready (a select with a
// default, TryRecv, a context's Done) can tell so without taking the lock:
// many threads polling one channel then do not contend.
class ChanCore {
 public:
  explicit ChanCore(size_t capacity) : cap(capacity) {}
  virtual ~ChanCore() = default;
  ChanCore(const ChanCore&) = delete;
  ChanCore& operator=(const ChanCore&) = delete;

  // Buffered values. Set with mu held.
  size_t count() const { return count_.load(std::memory_order_acquire); }
  void set_count(size_t n) { count_.store(n, std::memory_order_release); }
  // Set once, with mu held, by Close.
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  void set_closed() { closed_.store(true, std::memory_order_release); }

  // Without mu: true if a receive could not have completed at some moment
  // during the call (nothing buffered, no parked sender, not closed). False
  // proves nothing; take the lock and look.
  bool RecvSurelyBlocks() const {
    // A parked sender implies a full buffer, so one count says both. Closed
    // is read last: it never turns back, so "not closed" now means it was
    // not closed either when the channel was seen empty.
    bool empty = cap == 0 ? sendq.size() == 0 : count() == 0;
    return empty && !closed();
  }

  std::mutex mu;
  const size_t cap;
  WaitQueue recvq;
  WaitQueue sendq;
  // How soon parked receivers and parked senders were served lately.
  WaitHistory recv_waits;
  WaitHistory send_waits;

 private:
  std::atomic<size_t> count_{0};
  std::atomic<bool> closed_{false};
};

enum class PollResult {
  kDone,        // the operation completed
  kClosed,      // the channel is closed (and, for a receive, drained)
  kWouldBlock,  // nothing ready
};

// One case of a select, as the untyped select loop sees it.
class CaseBase {
 public:
  virtual ~CaseBase() = default;

  // The channel; nullptr for a nil channel or the default case.
  ChanCore* core = nullptr;
  bool is_send = false;
  bool is_default = false;

  // With core->mu held: completes the operation if it can. When the
  // operation handed a value to or from a parked waiter, *wake is set to that
  // waiter, to be woken once every lock is released.
  virtual PollResult PollLocked(Waiter** wake) noexcept = 0;
  // The storage a parked waiter of this case points at (see Waiter::elem).
  virtual void* Elem() = 0;
  // Runs the case's callback after the select chose it.
  virtual void Run() = 0;
};

// The select loop over cases[0..n). At most one case may be the default.
// `waiters` must have room for n entries. Returns the index of the chosen
// case (whose operation has completed, or whose receive saw a closed
// channel). Aborts the process on a send to a closed channel.
size_t SelectImpl(std::span<CaseBase* const> cases, std::span<Waiter> waiters);

// Wakes the waiters released by Close, after the channel lock is dropped.
void WakeAll(std::span<Waiter* const> waiters);

}  // namespace kit::detail
