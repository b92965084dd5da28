#include "kit/timer.h"

#include <algorithm>
#include <thread>

#include "kit/tasks.h"

namespace kit {

namespace detail {

// One timer or ticker. Every field but `clock` is guarded by clock->mu_.
struct TimerRec {
  Clock* clock = nullptr;
  // The channel of a channel timer, held weakly: a timer nobody can read
  // from any more is not worth firing.
  std::weak_ptr<ChanState<TimePoint>> ch;
  std::function<void()> fn;  // function timers
  Duration period{0};        // tickers
  // Bumped when the timer is set earlier than it was; heap entries of an
  // older generation are dead.
  uint64_t gen = 0;
  // When the armed timer is due. The heap's entry of the current
  // generation (`queued`: there is one) may be earlier, when the timer was
  // set again for a later time while the entry waited: the entry then
  // moves to `when` as it comes up, rather than the heap being touched at
  // every setting (a wait set again and again for the same time, or a
  // later one, moves nothing). `when` only grows while the entry waits, so
  // the entry is never later than it.
  TimePoint when{};
  bool has_ch = false;
  bool active = false;
  bool queued = false;
};

}  // namespace detail

using detail::TimerRec;

Clock::~Clock() = default;

size_t Clock::PendingTimers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ArmedLocked();
}

size_t Clock::QueuedEntries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return heap_.size();
}

size_t Clock::ArmedLocked() const {
  for (const Entry& e : heap_) {
    if (!Dead(e) && e.rec->has_ch && e.rec->ch.expired()) {
      e.rec->active = false;
      --pending_;
    }
  }
  return pending_;
}

void Clock::DropLocked(std::shared_ptr<TimerRec> rec) { dropped_.push_back(std::move(rec)); }

void Clock::UnlockAndRelease(std::unique_lock<std::mutex>& lock) {
  std::vector<std::shared_ptr<TimerRec>> dropped;
  dropped.swap(dropped_);
  lock.unlock();
  // `dropped` goes here, with mu_ free.
}

bool Clock::Dead(const Entry& e) { return !e.rec->active || e.gen != e.rec->gen; }

void Clock::PushLocked(Entry e) {
  if (e.gen == e.rec->gen) e.rec->queued = true;
  heap_.push_back(std::move(e));
  std::push_heap(heap_.begin(), heap_.end(), Later());
}

std::shared_ptr<TimerRec> Clock::LeftHeap(Entry& e) {
  if (e.gen == e.rec->gen) e.rec->queued = false;
  return std::move(e.rec);
}

void Clock::ScheduleLocked(const std::shared_ptr<TimerRec>& rec, TimePoint when) {
  if (!rec->active) {
    rec->active = true;
    ++pending_;
  }
  if (rec->queued && rec->when <= when) {
    // Its entry waits in the heap no later than the new time: it moves on
    // to it when it comes up.
    rec->when = when;
    ChangedLocked(false);
    return;
  }
  rec->when = when;
  // The entry in the heap (if any) would come too late: a new one, and the
  // old one is dead.
  ++rec->gen;
  uint64_t seq = seq_++;
  PushLocked(Entry{when, seq, rec->gen, rec});
  if (heap_.size() >= purge_at_) PurgeLocked();
  ChangedLocked(heap_.front().seq == seq);
}

void Clock::PurgeLocked() {
  // Stopped, reset and abandoned timers leave dead entries behind; rebuild
  // the heap without them once it has doubled, so memory stays proportional
  // to the live timers.
  size_t kept = 0;
  for (Entry& e : heap_) {
    bool drop = Dead(e);
    if (!drop && e.rec->has_ch && e.rec->ch.expired()) {
      e.rec->active = false;
      --pending_;
      drop = true;
    }
    if (drop) {
      DropLocked(LeftHeap(e));
    } else {
      heap_[kept++] = std::move(e);
    }
  }
  heap_.resize(kept);
  std::make_heap(heap_.begin(), heap_.end(), Later());
  purge_at_ = std::max<size_t>(1024, heap_.size() * 2);
}

bool Clock::NextLocked(TimePoint* when) {
  while (!heap_.empty()) {
    Entry& front = heap_.front();
    const bool dead = Dead(front);
    if (!dead && front.when >= front.rec->when) break;
    std::pop_heap(heap_.begin(), heap_.end(), Later());
    Entry e = std::move(heap_.back());
    heap_.pop_back();
    if (dead) {
      DropLocked(LeftHeap(e));
    } else {
      // Set again for a later time since it was queued: it goes there now.
      e.when = e.rec->when;
      e.seq = seq_++;
      PushLocked(std::move(e));
    }
  }
  if (heap_.empty()) return false;
  *when = heap_.front().when;
  return true;
}

void Clock::FireDue(TimePoint now, std::unique_lock<std::mutex>& lock) {
  std::vector<std::shared_ptr<TimerRec>> calls;
  TimePoint next;
  while (NextLocked(&next) && next <= now) {
    std::pop_heap(heap_.begin(), heap_.end(), Later());
    Entry e = std::move(heap_.back());
    heap_.pop_back();
    TimerRec& r = *e.rec;
    r.queued = false;
    if (!r.has_ch) {
      r.active = false;
      --pending_;
      calls.push_back(std::move(e.rec));
      continue;
    }
    std::shared_ptr<detail::ChanState<TimePoint>> ch = r.ch.lock();
    if (!ch) {
      r.active = false;
      --pending_;
      DropLocked(std::move(e.rec));
      continue;
    }
    if (r.period > Duration(0)) {
      // Ticks missed while the clock was late are skipped, not bunched.
      TimePoint at = e.when + r.period;
      if (at <= now) at += r.period * ((now - at) / r.period + 1);
      e.when = at;
      e.seq = seq_++;
      r.when = at;
      PushLocked(std::move(e));
    } else {
      r.active = false;
      --pending_;
      DropLocked(std::move(e.rec));
    }
    // Sent under the clock's lock so that Stop and Reset, which drain the
    // channel under the same lock, never leave a stale value behind.
    ch->Offer(now);
  }
  if (!calls.empty() || !dropped_.empty()) {
    UnlockAndRelease(lock);
    for (const auto& rec : calls) rec->fn();
    // The batch (possibly the last references to the callbacks) goes before
    // the lock is taken again.
    calls.clear();
    lock.lock();
  }
}

void Clock::Start(const std::shared_ptr<TimerRec>& rec, Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  ScheduleLocked(rec, Now() + d);
  UnlockAndRelease(lock);
}

bool Clock::Stop(TimerRec& rec) {
  std::unique_lock<std::mutex> lock(mu_);
  bool was_pending = rec.active;
  if (rec.active) {
    rec.active = false;
    --pending_;
  }
  // Its entry stays in the heap, dead while the timer is stopped: set again
  // for that time or a later one, the timer takes it back.
  if (auto ch = rec.ch.lock()) {
    // Fired but never read: now never will be. Counted and dropped under one
    // channel lock, so a receiver cannot take the value in between.
    if (ch->Drain() > 0) was_pending = true;
  }
  // A stopped timer's entry stays in the heap until its time; once stopped
  // entries are the greater part, the heap is rebuilt without them at
  // once, so that thousands of timers stopped together (the waits of
  // harvesters closed at once) go in one pass, not one by one at their
  // times, each a step of the clock's thread.
  const size_t dead = heap_.size() - std::min(heap_.size(), pending_);
  if (dead > kPurgeStoppedAbove && dead > heap_.size() / 2) PurgeLocked();
  UnlockAndRelease(lock);
  return was_pending;
}

bool Clock::Reset(const std::shared_ptr<TimerRec>& rec, std::optional<Duration> d, TimePoint at, bool is_ticker) {
  std::unique_lock<std::mutex> lock(mu_);
  bool was_pending = rec->active;
  if (auto ch = rec->ch.lock()) {
    if (ch->Drain() > 0) was_pending = true;
  }
  if (d) {
    if (is_ticker) rec->period = *d;
    at = Now() + *d;
  }
  ScheduleLocked(rec, at);
  UnlockAndRelease(lock);
  return was_pending;
}

// ---- system clock ----

namespace {

// The clock object itself is never destroyed (timer handles anywhere may
// still point at it); its thread is ended and joined by Stop.
class SystemClockImpl final : public Clock {
 public:
  // No thread yet: the first timer starts it, so that a clock reached by
  // a static initializer (a default argument) starts none before main.
  SystemClockImpl() = default;

  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      wake_.notify_one();
    }
    // A timer callback that ends the process runs the exit step on this
    // very thread, which cannot join itself; it is on its way out anyway.
    // The thread is started under mu_ and never after stopped_, so it is
    // read here without the lock.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void ChangedLocked(bool earliest) override {
    if (!thread_.joinable() && !stopped_) {
      // A thread of its own rather than a task: the task registry's
      // time-outs wait on this clock, so a task of it would wait on
      // itself. The new thread waits for mu_, held here, before it looks
      // at the queue.
      thread_ = std::thread([this] { Loop(); });
      return;
    }
    if (earliest) wake_.notify_one();
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopped_) {
      FireDue(Now(), lock);
      if (stopped_) break;
      TimePoint next;
      bool any = NextLocked(&next);
      if (HasDroppedLocked()) {
        UnlockAndRelease(lock);
        lock.lock();
        continue;  // the world may have changed meanwhile
      }
      if (!any) {
        wake_.wait(lock);
      } else if (next > Now()) {
        wake_.wait_until(lock, next);
      }
    }
    UnlockAndRelease(lock);
  }

  bool stopped_ = false;  // guarded by mu_
  std::condition_variable wake_;
  std::thread thread_;  // started by the first timer, under mu_
};

std::atomic<SystemClockImpl*> system_clock{nullptr};

}  // namespace

Clock& SystemClock() {
  static SystemClockImpl* clock = [] {
    auto* c = new SystemClockImpl();
    system_clock.store(c, std::memory_order_release);
    detail::EnsureShutdownAtExit();
    return c;
  }();
  return *clock;
}

void detail::StopSystemClock() {
  if (SystemClockImpl* c = system_clock.load(std::memory_order_acquire)) c->Stop();
}

// ---- fake clock ----

FakeClock::FakeClock() : FakeClock(TimePoint(std::chrono::hours(24 * 365))) {}

// The default wall time is a fixed instant (2026-01-01 00:00:00 UTC), so that
// tests see the same dates on every run.
FakeClock::FakeClock(TimePoint start) : FakeClock(start, WallTime(std::chrono::seconds(1767225600))) {}

FakeClock::FakeClock(TimePoint start, WallTime wall_start)
    : now_ns_(start.time_since_epoch().count()), start_(start), wall_start_(wall_start) {}

WallTime FakeClock::WallNow() const {
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(Now() - start_);
}

TimePoint FakeClock::Now() const {
  return TimePoint(std::chrono::steady_clock::duration(now_ns_.load(std::memory_order_acquire)));
}

void FakeClock::Advance(Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  const TimePoint target = Now() + d;
  TimePoint next;
  while (NextLocked(&next) && next <= target) {
    if (next > Now()) now_ns_.store(next.time_since_epoch().count(), std::memory_order_release);
    FireDue(Now(), lock);
  }
  // FireDue lets go of the lock to run callbacks; whoever moved the clock
  // meanwhile may have moved it past target, and time does not go back.
  if (target > Now()) now_ns_.store(target.time_since_epoch().count(), std::memory_order_release);
  UnlockAndRelease(lock);
}

bool FakeClock::AwaitPending(size_t n, Duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return ArmedLocked() >= n; });
}

std::optional<TimePoint> FakeClock::NextDue() {
  std::unique_lock<std::mutex> lock(mu_);
  // Abandoned channel timers are marked dead first, so the earliest live
  // entry is an armed timer.
  ArmedLocked();
  std::optional<TimePoint> next;
  if (TimePoint when; NextLocked(&when)) next = when;
  UnlockAndRelease(lock);
  return next;
}

void FakeClock::ChangedLocked(bool) { changed_.notify_all(); }

// ---- handles ----

bool Timer::Stop() const { return rec_ ? rec_->clock->Stop(*rec_) : false; }

bool Timer::Reset(Duration d) const { return rec_ ? rec_->clock->Reset(rec_, d, TimePoint(), false) : false; }

bool Timer::ResetAt(TimePoint when) const { return rec_ ? rec_->clock->Reset(rec_, std::nullopt, when, false) : false; }

void Ticker::Stop() const {
  if (rec_) rec_->clock->Stop(*rec_);
}

void Ticker::Reset(Duration period) const {
  if (period <= Duration(0)) kit::Fatal("non-positive interval for Ticker.Reset");
  if (rec_) rec_->clock->Reset(rec_, period, TimePoint(), true);
}

Timer NewTimer(Duration d, Clock& clock) {
  Timer t;
  t.ch_ = MakeChan<TimePoint>(1);
  t.rec_ = std::make_shared<TimerRec>();
  t.rec_->clock = &clock;
  t.rec_->ch = detail::ChanAccess::State(t.ch_);
  t.rec_->has_ch = true;
  clock.Start(t.rec_, d);
  return t;
}

Timer AfterFunc(Duration d, std::function<void()> fn, Clock& clock) {
  Timer t;
  t.rec_ = std::make_shared<TimerRec>();
  t.rec_->clock = &clock;
  t.rec_->fn = std::move(fn);
  clock.Start(t.rec_, d);
  return t;
}

RecvChan<TimePoint> After(Duration d, Clock& clock) { return NewTimer(d, clock).C(); }

Ticker NewTicker(Duration period, Clock& clock) {
  if (period <= Duration(0)) kit::Fatal("non-positive interval for NewTicker");
  Ticker t;
  t.ch_ = MakeChan<TimePoint>(1);
  t.rec_ = std::make_shared<TimerRec>();
  t.rec_->clock = &clock;
  t.rec_->ch = detail::ChanAccess::State(t.ch_);
  t.rec_->has_ch = true;
  t.rec_->period = period;
  clock.Start(t.rec_, period);
  return t;
}

}  // namespace kit
