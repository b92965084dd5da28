// Timers, tickers and the clocks that drive them.
//
//   kit::Select(kit::RecvCase(work, ...),
//               kit::RecvCase(kit::After(std::chrono::seconds(5)), [&] { ... }));
//
//   kit::Ticker t = kit::NewTicker(std::chrono::seconds(1));
//   for (;;) kit::Select(kit::RecvCase(t.C(), [&](kit::TimePoint now, bool) { ... }), ...);
//   t.Stop();
//
// Every timer of a clock lives in one priority queue. The system clock serves
// its queue from one shared background thread (never a thread per timer);
// a FakeClock fires its timers only inside Advance, on the caller's thread,
// which makes time-driven code testable without sleeping.
//
// Timer and ticker channels have capacity 1 and never block the clock: a tick
// that finds the previous one still unread is dropped, so a slow reader sees
// fewer ticks, never a backlog. Values are the clock's Now() at firing.
// Stop and Reset also discard a value that fired but was not read yet, so no
// stale tick is received after they return.
//
// A timer whose channel nobody holds any more is dropped at its time; a
// ticker whose channel nobody holds stops ticking. Handles are cheap to copy
// and share one timer; every method is safe from any thread. A clock must
// outlive the timers made on it (the system clock lives forever).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kit/chan.h"
#include "kit/duration.h"

namespace kit {

// Monotonic time: all scheduling, deadlines and tick values use it.
using TimePoint = std::chrono::steady_clock::time_point;

// Wall-clock time: what records, file names and reports show.
using WallTime = std::chrono::system_clock::time_point;

namespace detail {
struct TimerRec;
}  // namespace detail

class Timer;
class Ticker;

// A source of time plus the queue of timers scheduled on it.
class Clock {
 public:
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock();

  virtual TimePoint Now() const = 0;

  // The wall-clock time at Now(). A fake clock moves it together with Now().
  virtual WallTime WallNow() const = 0;

  // Timers currently armed: scheduled and not yet fired or stopped, and, for
  // a channel timer, with a channel that someone still holds (an abandoned
  // channel timer will never be read and does not count).
  size_t PendingTimers() const;

  // Entries in the clock's queue, dead ones not yet dropped included: what
  // setting timers costs the queue (tests).
  size_t QueuedEntries() const;

 protected:
  Clock() = default;

  // With mu_ held: a timer was scheduled; `earliest` says it is now the
  // first one due.
  virtual void ChangedLocked(bool earliest) = 0;

  // With `lock` (on mu_) held: fires every timer due at `now`. Callbacks of
  // function timers run with the lock released.
  void FireDue(TimePoint now, std::unique_lock<std::mutex>& lock);

  // The time of the earliest live entry, dropping dead entries on the way;
  // false when nothing is pending. mu_ held.
  bool NextLocked(TimePoint* when);

  // The armed timers (see PendingTimers); marks abandoned channel timers as
  // no longer pending on the way. mu_ held.
  size_t ArmedLocked() const;

  // Unlocks `lock` (on mu_), then lets go of the timer records dropped while
  // it was held. A record can hold the last reference to a callback whose
  // captures stop other timers of this clock when destroyed (a deadline
  // context captured by an AfterFunc callback); releasing it under mu_ would
  // lock mu_ again on the same thread.
  void UnlockAndRelease(std::unique_lock<std::mutex>& lock);
  // Whether records wait for UnlockAndRelease. mu_ held.
  bool HasDroppedLocked() const { return !dropped_.empty(); }

  mutable std::mutex mu_;

 private:
  friend class Timer;
  friend class Ticker;
  friend Timer NewTimer(Duration, Clock&);
  friend Timer AfterFunc(Duration, std::function<void()>, Clock&);
  friend RecvChan<TimePoint> After(Duration, Clock&);
  friend Ticker NewTicker(Duration, Clock&);

  struct Entry {
    TimePoint when;
    uint64_t seq;
    uint64_t gen;
    std::shared_ptr<detail::TimerRec> rec;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const { return a.when != b.when ? a.when > b.when : a.seq > b.seq; }
  };

  void ScheduleLocked(const std::shared_ptr<detail::TimerRec>& rec, TimePoint when);
  void PushLocked(Entry e);
  void Start(const std::shared_ptr<detail::TimerRec>& rec, Duration d);
  bool Stop(detail::TimerRec& rec);
  // Sets the timer for `d` from now, or (no `d`) for `at`.
  bool Reset(const std::shared_ptr<detail::TimerRec>& rec, std::optional<Duration> d, TimePoint at, bool is_ticker);
  static bool Dead(const Entry& e);
  // An entry leaves the heap: its record (taken out of `e`) no longer has
  // one there, if it was of the record's current generation.
  static std::shared_ptr<detail::TimerRec> LeftHeap(Entry& e);
  void PurgeLocked();

  // mu_ held: keeps a record that left the heap, to be released once mu_ is
  // unlocked (see UnlockAndRelease).
  void DropLocked(std::shared_ptr<detail::TimerRec> rec);

  // Stop rebuilds the heap once it holds more stopped entries than this,
  // and more than live ones.
  static constexpr size_t kPurgeStoppedAbove = 64;

  std::vector<Entry> heap_;  // min-heap by (when, seq), via Later
  std::vector<std::shared_ptr<detail::TimerRec>> dropped_;
  uint64_t seq_ = 0;
  mutable size_t pending_ = 0;  // armed timers, less abandoned ones not yet noticed
  size_t purge_at_ = 1024;
};

// The process's real monotonic clock. Its timers are served by one thread,
// which the kit's exit step (kit::Shutdown, see kit/tasks.h) ends and joins
// after every task has ended; no system-clock timer fires after that.
Clock& SystemClock();

namespace detail {
// Ends and joins the system clock's timer thread, if it was ever started.
// Part of kit::Shutdown.
void StopSystemClock();
}  // namespace detail

// A clock that stands still until told to move. For tests.
class FakeClock final : public Clock {
 public:
  // Starts at an arbitrary fixed point well after the clock's epoch.
  FakeClock();
  explicit FakeClock(TimePoint start);
  // Also fixes the wall time shown at `start`.
  FakeClock(TimePoint start, WallTime wall_start);

  TimePoint Now() const override;
  WallTime WallNow() const override;

  // Moves time forward by d, firing every timer that falls due, in time
  // order, with Now() equal to each timer's time as it fires.
  void Advance(Duration d);

  // Waits (in real time, at most `timeout`) until at least n timers are
  // armed (as PendingTimers counts them): lets a test know that code running
  // on another thread has armed its timer before the test advances the
  // clock. Returns whether it did.
  bool AwaitPending(size_t n, Duration timeout);

  // When the earliest armed timer falls due; nothing when none is armed. A
  // test that moves the clock exactly there sees the woken code run at that
  // time, not at some later point of a longer move.
  std::optional<TimePoint> NextDue();

 private:
  void ChangedLocked(bool earliest) override;
  std::atomic<int64_t> now_ns_;  // Now(), readable without the lock
  const TimePoint start_;
  const WallTime wall_start_;
  std::condition_variable changed_;
};

// A one-shot timer. Default-constructed: no timer (C() is nil).
class Timer {
 public:
  Timer() = default;

  // The channel that receives the firing time; nil for AfterFunc timers.
  RecvChan<TimePoint> C() const { return ch_; }

  // Prevents the timer from firing. True if that kept a value from being
  // received: the timer was pending, or it had fired but its value was still
  // unread (and is now discarded). False if the value was already received or
  // the timer was stopped before.
  bool Stop() const;

  // Re-arms the timer to fire d from now (discarding an unread value); the
  // result is as for Stop.
  bool Reset(Duration d) const;
  // The same, to fire at `when` of its clock (at once if that has passed).
  // Setting a timer again for the time it was set for, or a later one,
  // stopped meanwhile or not, leaves the clock's queue as it is.
  bool ResetAt(TimePoint when) const;

  explicit operator bool() const { return rec_ != nullptr; }

 private:
  friend Timer NewTimer(Duration, Clock&);
  friend Timer AfterFunc(Duration, std::function<void()>, Clock&);
  std::shared_ptr<detail::TimerRec> rec_;
  Chan<TimePoint> ch_;
};

// Ticks every period until stopped.
class Ticker {
 public:
  Ticker() = default;

  RecvChan<TimePoint> C() const { return ch_; }

  // No more ticks after Stop returns. The channel is not closed.
  void Stop() const;

  // Restarts ticking with a new period, the first tick one period from now.
  // The period must be positive.
  void Reset(Duration period) const;

  explicit operator bool() const { return rec_ != nullptr; }

 private:
  friend Ticker NewTicker(Duration, Clock&);
  std::shared_ptr<detail::TimerRec> rec_;
  Chan<TimePoint> ch_;
};

// A timer that sends the time on its channel once, d from now.
Timer NewTimer(Duration d, Clock& clock = SystemClock());

// A timer that calls fn once, d from now. fn runs on the clock's thread (the
// shared timer thread, or the thread calling FakeClock::Advance): it must be
// short and must not throw; start a task for longer work.
Timer AfterFunc(Duration d, std::function<void()> fn, Clock& clock = SystemClock());

// A channel that receives the time once, d from now. In a loop that usually
// leaves by another case, prefer a Timer that is stopped or reset, so that
// abandoned timers do not pile up until their time.
RecvChan<TimePoint> After(Duration d, Clock& clock = SystemClock());

// A ticker with the given period. A non-positive period is a program fault:
// validate periods taken from configuration before making the ticker.
Ticker NewTicker(Duration period, Clock& clock = SystemClock());

}  // namespace kit
