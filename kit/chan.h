// Channels and select: the queues that connect the agent's tasks.
//
//   auto ch = kit::MakeChan<int>(0);          // capacity 0: rendezvous
//   kit::Go("producer", [ch] { ch.Send(1); ch.Close(); });
//   while (auto v = ch.Recv()) use(*v);       // ends once closed and drained
//
//   kit::Select(
//       kit::RecvCase(in, [&](Batch b, bool ok) { ... }),
//       kit::SendCaseFrom(out, item, [&] { ... }),
//       kit::RecvCase(ctx.Done(), [&] { ... }),
//       kit::Default([&] { ... }));
//
// Semantics:
// - Capacity 0: Send returns only once a receiver has taken the value.
//   Capacity N: Send returns once the value is buffered; it blocks while N
//   values are buffered. Values are received in the order they were sent.
// - Close: receivers first drain the buffered values, then every receive
//   reports "closed" at once (Recv returns an empty optional). Close wakes
//   every parked receiver. Sending on a closed channel, closing a closed
//   channel and closing a nil channel are program faults: the process prints
//   the fault and aborts. A sender parked when the channel is closed aborts
//   the same way.
// - A nil channel (a default-constructed handle) is never ready: Send, Recv
//   and a select without default over only nil channels block forever; a nil
//   case in a select is simply never chosen. Use it to switch a case off.
// - Select chooses uniformly at random among the cases that are ready, so no
//   ready case starves; Default is chosen only when none is ready.
// - A send case either sends from the caller's variable (SendCaseFrom: the
//   value is moved from only when this case is chosen, so a batch that could
//   not be sent stays with the caller) or owns a copy of its value
//   (SendCase: the copy is dropped when another case is chosen).
// - Polling a channel that is not ready (a select with Default over receive
//   cases, TryRecv) takes no lock, so many threads may poll one channel, such
//   as a context's Done, without contending.
//
// Chan<T> and RecvChan<T> are handles: copies share one channel, which lives
// as long as any handle does. Every operation is safe from any number of
// threads. T must be movable; values are moved from sender to receiver while
// channel locks are held, so a move that throws ends the process
// (std::terminate) rather than leave a channel locked or a party asleep.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/chan_internal.h"

namespace kit {

// The value type of signal-only channels (done channels, wake-ups).
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

namespace detail {

// The typed channel: a ring buffer of `cap` values plus the untyped core.
template <class T>
class ChanState final : public ChanCore {
 public:
  explicit ChanState(size_t capacity)
      : ChanCore(capacity), ring_(capacity ? new std::optional<T>[capacity] : nullptr) {}

  // With mu held: moves *src into the channel or to a parked receiver.
  // noexcept: see the note on moves at the top of this file.
  PollResult SendLocked(T* src, Waiter** wake) noexcept {
    if (closed()) return PollResult::kClosed;
    if (Waiter* w = recvq.Dequeue()) {
      // A receiver waits only while the buffer is empty: hand over directly.
      static_cast<std::optional<T>*>(w->elem)->emplace(std::move(*src));
      w->success = true;
      *wake = w;
      return PollResult::kDone;
    }
    const size_t n = count();
    if (n < cap) {
      ring_[(head_ + n) % cap].emplace(std::move(*src));
      set_count(n + 1);
      return PollResult::kDone;
    }
    return PollResult::kWouldBlock;
  }

  // With mu held: fills *dst from the buffer or a parked sender. Leaves *dst
  // empty and reports kClosed once the channel is closed and drained.
  PollResult RecvLocked(std::optional<T>* dst, Waiter** wake) noexcept {
    if (Waiter* w = sendq.Dequeue()) {
      T* src = static_cast<T*>(w->elem);
      if (cap == 0) {
        dst->emplace(std::move(*src));
      } else {
        // The buffer is full: take its head and let the sender's value take
        // the freed slot at the tail, keeping FIFO order.
        std::optional<T>& slot = ring_[head_];
        dst->emplace(std::move(*slot));
        slot.emplace(std::move(*src));
        head_ = (head_ + 1) % cap;
      }
      w->success = true;
      *wake = w;
      return PollResult::kDone;
    }
    if (const size_t n = count(); n > 0) {
      std::optional<T>& slot = ring_[head_];
      dst->emplace(std::move(*slot));
      slot.reset();
      head_ = (head_ + 1) % cap;
      set_count(n - 1);
      return PollResult::kDone;
    }
    if (closed()) return PollResult::kClosed;
    return PollResult::kWouldBlock;
  }

  void Close() noexcept {
    // Parked operations are released outside the lock; a closed channel
    // never gets new waiters, so the lists are complete.
    std::vector<Waiter*> released;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (closed()) kit::Fatal("close of closed channel");
      set_closed();
      while (Waiter* w = recvq.Dequeue()) {
        w->success = false;
        released.push_back(w);
      }
      while (Waiter* w = sendq.Dequeue()) {
        w->success = false;
        released.push_back(w);
      }
    }
    WakeAll(released);
  }

  size_t Len() const { return count(); }

  // Sends without blocking; false when the value was not taken (full or
  // closed). Used by producers that must never wait, such as timers.
  bool Offer(T value) {
    Waiter* wake = nullptr;
    PollResult r;
    {
      std::lock_guard<std::mutex> lock(mu);
      r = SendLocked(&value, &wake);
    }
    if (wake) wake->parker->Wake(wake);
    return r == PollResult::kDone;
  }

  // Receives and drops, under one lock, every value ready now: the buffered
  // ones and those of parked senders (whose sends complete). Returns how
  // many were dropped.
  size_t Drain() {
    // The values are destroyed after the lock is released, like any value a
    // receiver takes.
    std::vector<T> gone;
    std::vector<Waiter*> released;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (size_t n = count(); n > 0; --n) {
        gone.push_back(std::move(*ring_[head_]));
        ring_[head_].reset();
        head_ = (head_ + 1) % cap;
      }
      set_count(0);
      while (Waiter* w = sendq.Dequeue()) {
        gone.push_back(std::move(*static_cast<T*>(w->elem)));
        w->success = true;
        released.push_back(w);
      }
    }
    WakeAll(released);
    return gone.size();
  }

 private:
  std::unique_ptr<std::optional<T>[]> ring_;
  size_t head_ = 0;
};

struct NoOp {
  template <class... A>
  void operator()(A&&...) const {}
};

// Calls a receive callback in whichever of the supported forms it takes:
// (T value, bool ok), (std::optional<T>), () or (T value). On a closed
// channel the (T, bool) and (T) forms get a value-initialized T.
template <class T, class F>
void InvokeRecv(F& fn, std::optional<T>& slot) {
  if constexpr (std::is_same_v<F, NoOp>) {
    // No callback.
  } else if constexpr (std::is_invocable_v<F&, T, bool>) {
    bool ok = slot.has_value();
    fn(ok ? std::move(*slot) : T{}, ok);
  } else if constexpr (std::is_invocable_v<F&, std::optional<T>>) {
    fn(std::move(slot));
  } else if constexpr (std::is_invocable_v<F&>) {
    fn();
  } else {
    static_assert(std::is_invocable_v<F&, T>, "receive callback must take (T, bool), (std::optional<T>), () or (T)");
    fn(slot.has_value() ? std::move(*slot) : T{});
  }
}

}  // namespace detail

template <class T>
class Chan;

namespace detail {
struct ChanAccess;
}  // namespace detail

// A channel handle that can only receive (timer channels, done channels).
// Chan<T> converts to it.
template <class T>
class RecvChan {
 public:
  using value_type = T;

  // A nil channel.
  RecvChan() = default;

  // Blocks for the next value; empty once the channel is closed and drained.
  std::optional<T> Recv() const;

  // Takes a value if one is ready now. When none is, returns empty and, if
  // `closed` is given, sets it to whether the channel is closed and drained.
  std::optional<T> TryRecv(bool* closed = nullptr) const;

  // Buffered values and capacity (0 for a nil channel).
  size_t Len() const { return state_ ? state_->Len() : 0; }
  size_t Cap() const { return state_ ? state_->cap : 0; }

  bool IsNil() const { return state_ == nullptr; }
  explicit operator bool() const { return state_ != nullptr; }

  friend bool operator==(const RecvChan& a, const RecvChan& b) { return a.state_ == b.state_; }

  // Range over the values until the channel is closed and drained:
  //   for (auto& v : ch) ...
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = T*;
    using reference = T&;

    iterator() = default;
    explicit iterator(const RecvChan* ch) : ch_(ch) { ++*this; }
    T& operator*() { return *cur_; }
    iterator& operator++() {
      cur_ = ch_->Recv();
      if (!cur_) ch_ = nullptr;
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& a, const iterator& b) { return a.ch_ == b.ch_; }

   private:
    const RecvChan* ch_ = nullptr;
    std::optional<T> cur_;
  };
  iterator begin() const { return iterator(this); }
  iterator end() const { return iterator(); }

 protected:
  explicit RecvChan(std::shared_ptr<detail::ChanState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChanState<T>> state_;

  friend struct detail::ChanAccess;
};

namespace detail {

// Reaches a handle's shared state, for select cases, for the timer queue
// (which holds timer channels weakly) and for tests that inspect parked
// operations.
struct ChanAccess {
  template <class T>
  static const std::shared_ptr<ChanState<T>>& State(const RecvChan<T>& ch) {
    return ch.state_;
  }
  template <class T>
  static std::shared_ptr<ChanState<T>>& MutableState(RecvChan<T>& ch) {
    return ch.state_;
  }
  template <class T>
  static size_t ParkedSenders(const RecvChan<T>& ch) {
    std::lock_guard<std::mutex> lock(ch.state_->mu);
    return ch.state_->sendq.size();
  }
  template <class T>
  static size_t ParkedReceivers(const RecvChan<T>& ch) {
    std::lock_guard<std::mutex> lock(ch.state_->mu);
    return ch.state_->recvq.size();
  }
};

}  // namespace detail

// A channel handle that can send, receive and close.
template <class T>
class Chan : public RecvChan<T> {
 public:
  // A nil channel. Use MakeChan for a usable one.
  Chan() = default;

  static Chan Make(size_t capacity = 0) { return Chan(std::make_shared<detail::ChanState<T>>(capacity)); }

  // Blocks until the value is buffered or taken by a receiver.
  void Send(T value) const;

  // Sends only if that can happen without blocking; returns whether it did.
  // The value is moved from only when it was sent.
  bool TrySend(T&& value) const;
  bool TrySend(const T& value) const {
    T copy(value);
    return TrySend(std::move(copy));
  }

  // Marks the channel closed and wakes every parked receiver.
  void Close() const {
    if (!this->state_) kit::Fatal("close of nil channel");
    this->state_->Close();
  }

 private:
  explicit Chan(std::shared_ptr<detail::ChanState<T>> s) : RecvChan<T>(std::move(s)) {}
};

// A new channel with the given capacity (0: every send waits for a receiver).
template <class T>
Chan<T> MakeChan(size_t capacity = 0) {
  return Chan<T>::Make(capacity);
}

// ---- select cases ----

namespace detail {

// The channel of a select case. A case built from a named handle borrows
// its channel: the handle outlives the select, as it does whenever the cases
// are built in the Select call, and nobody pays for a reference count (many
// threads polling one context's Done would contend on it). A case built from
// a temporary handle keeps the channel alive itself.
template <class T>
class CaseChan {
 public:
  explicit CaseChan(const RecvChan<T>& ch) : state_(ChanAccess::State(ch).get()) {}
  explicit CaseChan(RecvChan<T>&& ch) : kept_(std::move(ChanAccess::MutableState(ch))), state_(kept_.get()) {}
  ChanState<T>* get() const { return state_; }
  ChanState<T>* operator->() const { return state_; }

 private:
  std::shared_ptr<ChanState<T>> kept_;
  ChanState<T>* state_;
};

}  // namespace detail

template <class T, class F>
class RecvCaseT final : public detail::CaseBase {
 public:
  template <class C>
  RecvCaseT(C&& ch, F fn) : ch_(std::forward<C>(ch)), fn_(std::move(fn)) {
    core = ch_.get();
  }
  detail::PollResult PollLocked(detail::Waiter** wake) noexcept override { return ch_->RecvLocked(&slot_, wake); }
  void* Elem() override { return &slot_; }
  void Run() override { detail::InvokeRecv<T>(fn_, slot_); }

  // The received value (empty: closed), for callers that want it directly.
  std::optional<T>& slot() { return slot_; }

 private:
  detail::CaseChan<T> ch_;
  std::optional<T> slot_;
  F fn_;
};

// A send case that owns its value (SendCase).
template <class T, class F>
class SendCaseT final : public detail::CaseBase {
 public:
  template <class C, class V>
  SendCaseT(C&& ch, V&& value, F fn) : ch_(std::forward<C>(ch)), value_(std::forward<V>(value)), fn_(std::move(fn)) {
    core = ch_.get();
    is_send = true;
  }
  detail::PollResult PollLocked(detail::Waiter** wake) noexcept override { return ch_->SendLocked(&value_, wake); }
  void* Elem() override { return &value_; }
  void Run() override { fn_(); }

 private:
  detail::CaseChan<T> ch_;
  T value_;
  F fn_;
};

// A send case over a value the caller keeps: moved from only when sent
// (SendCaseFrom, Send, TrySend).
template <class T, class F = detail::NoOp>
class SendCaseRef final : public detail::CaseBase {
 public:
  template <class C>
  SendCaseRef(C&& ch, T* value, F fn = {}) : ch_(std::forward<C>(ch)), value_(value), fn_(std::move(fn)) {
    core = ch_.get();
    is_send = true;
  }
  detail::PollResult PollLocked(detail::Waiter** wake) noexcept override { return ch_->SendLocked(value_, wake); }
  void* Elem() override { return value_; }
  void Run() override { fn_(); }

 private:
  detail::CaseChan<T> ch_;
  T* value_;
  F fn_;
};

namespace detail {
template <class C>
struct IsDefaultCase : std::false_type {};
}  // namespace detail

template <class F>
class DefaultCaseT final : public detail::CaseBase {
 public:
  explicit DefaultCaseT(F fn) : fn_(std::move(fn)) { is_default = true; }
  detail::PollResult PollLocked(detail::Waiter**) noexcept override { return detail::PollResult::kWouldBlock; }
  void* Elem() override { return nullptr; }
  void Run() override { fn_(); }

 private:
  F fn_;
};

namespace detail {
template <class F>
struct IsDefaultCase<DefaultCaseT<F>> : std::true_type {};
}  // namespace detail

// A receive case. The callback may take (T value, bool ok), (std::optional<T>),
// () or (T value); ok is false when the channel is closed and drained.
template <class T, class F = detail::NoOp>
RecvCaseT<T, std::decay_t<F>> RecvCase(const RecvChan<T>& ch, F&& fn = {}) {
  return RecvCaseT<T, std::decay_t<F>>(ch, std::forward<F>(fn));
}
template <class T, class F = detail::NoOp>
RecvCaseT<T, std::decay_t<F>> RecvCase(RecvChan<T>&& ch, F&& fn = {}) {
  return RecvCaseT<T, std::decay_t<F>>(std::move(ch), std::forward<F>(fn));
}

// A send case that owns its value: it is copied or moved into the case and
// DROPPED if another case is chosen. Fine for values that can be made again
// (a signal, a number); for a value that must not be lost use SendCaseFrom.
// The callback takes no arguments.
template <class T, class V, class F = detail::NoOp>
SendCaseT<T, std::decay_t<F>> SendCase(const Chan<T>& ch, V&& value, F&& fn = {}) {
  return SendCaseT<T, std::decay_t<F>>(ch, std::forward<V>(value), std::forward<F>(fn));
}
template <class T, class V, class F = detail::NoOp>
SendCaseT<T, std::decay_t<F>> SendCase(Chan<T>&& ch, V&& value, F&& fn = {}) {
  return SendCaseT<T, std::decay_t<F>>(std::move(ch), std::forward<V>(value), std::forward<F>(fn));
}

// A send case over the caller's own `value`, which must outlive the select:
// the value is moved from only if this case is chosen (the callback then
// runs), and left untouched otherwise. "Send the batch, or else handle the
// tick and keep the batch":
//
//   kit::Select(kit::SendCaseFrom(out, batch, [&] { batch = Batch(); }),
//               kit::RecvCase(tick.C(), [&] { ... }));   // batch kept
template <class T, class F = detail::NoOp>
SendCaseRef<T, std::decay_t<F>> SendCaseFrom(const Chan<T>& ch, std::type_identity_t<T>& value, F&& fn = {}) {
  return SendCaseRef<T, std::decay_t<F>>(ch, &value, std::forward<F>(fn));
}
template <class T, class F = detail::NoOp>
SendCaseRef<T, std::decay_t<F>> SendCaseFrom(Chan<T>&& ch, std::type_identity_t<T>& value, F&& fn = {}) {
  return SendCaseRef<T, std::decay_t<F>>(std::move(ch), &value, std::forward<F>(fn));
}

// The case taken when no other case is ready.
template <class F = detail::NoOp>
DefaultCaseT<std::decay_t<F>> Default(F&& fn = {}) {
  return DefaultCaseT<std::decay_t<F>>(std::forward<F>(fn));
}

// Waits until one of the cases can proceed, performs it, runs its callback
// (after every channel lock is released, so callbacks may use channels
// freely) and returns its position in the argument list. With a Default case
// it never blocks. Cases are built in the call: Select(RecvCase(...), ...).
template <class... Cases>
size_t Select(Cases&&... cases) {
  static_assert(sizeof...(Cases) > 0, "Select needs at least one case");
  static_assert((std::is_base_of_v<detail::CaseBase, std::remove_reference_t<Cases>> && ...),
                "Select takes RecvCase, SendCase and Default cases");
  static_assert((0 + ... + int(detail::IsDefaultCase<std::remove_cvref_t<Cases>>::value)) <= 1,
                "Select takes at most one Default case");
  detail::CaseBase* ptrs[] = {static_cast<detail::CaseBase*>(&cases)...};
  detail::Waiter waiters[sizeof...(Cases)];
  size_t chosen = detail::SelectImpl(std::span<detail::CaseBase* const>(ptrs), waiters);
  ptrs[chosen]->Run();
  return chosen;
}

// ---- out-of-line members ----

template <class T>
std::optional<T> RecvChan<T>::Recv() const {
  RecvCaseT<T, detail::NoOp> c(*this, {});
  detail::CaseBase* ptrs[] = {&c};
  detail::Waiter waiters[1];
  detail::SelectImpl(ptrs, waiters);
  return std::move(c.slot());
}

template <class T>
std::optional<T> RecvChan<T>::TryRecv(bool* closed) const {
  RecvCaseT<T, detail::NoOp> c(*this, {});
  DefaultCaseT<detail::NoOp> d({});
  detail::CaseBase* ptrs[] = {&c, &d};
  detail::Waiter waiters[2];
  size_t chosen = detail::SelectImpl(ptrs, waiters);
  if (closed) *closed = chosen == 0 && !c.slot().has_value();
  if (chosen != 0) return std::nullopt;
  return std::move(c.slot());
}

template <class T>
void Chan<T>::Send(T value) const {
  SendCaseRef<T> c(*this, &value);
  detail::CaseBase* ptrs[] = {&c};
  detail::Waiter waiters[1];
  detail::SelectImpl(ptrs, waiters);
}

template <class T>
bool Chan<T>::TrySend(T&& value) const {
  SendCaseRef<T> c(*this, &value);
  DefaultCaseT<detail::NoOp> d({});
  detail::CaseBase* ptrs[] = {&c, &d};
  detail::Waiter waiters[2];
  return detail::SelectImpl(ptrs, waiters) == 0;
}

}  // namespace kit
