// Contexts: cancellation and deadlines shared by a tree of tasks.
//
//   auto [ctx, cancel] = kit::WithTimeout(parent, std::chrono::seconds(30));
//   kit::Select(kit::RecvCase(results, ...),
//               kit::RecvCase(ctx.Done(), [&] { return; }));
//   if (ctx.Err()) ...   // kit::ErrCanceled or kit::ErrDeadlineExceeded
//   // `cancel` ends ctx when called, and at the latest when it goes out of
//   // scope.
//
// A context is ended by its cancel function, by its deadline passing, or by
// its parent ending, whichever comes first; it then stays ended with that
// first reason. Ending a context ends all its descendants: once a cancel
// function (or the deadline) has returned, the whole subtree has ended, even
// when another thread was ending it at the same time. Done() is a channel
// that is closed when the context ends, so it can be a Select case; the
// background context's Done() is nil (never ready).
//
// WithCancel, WithDeadline and WithTimeout return the context together with
// its CancelFunc, an object that ends the context when called or destroyed:
// the context lives no longer than the scope (or owner) of its cancel
// function, and the timer and the parent's link to the child are released
// with it. Move the CancelFunc to whoever owns the work to let the context
// outlive the scope.
//
// Trees may be deep (a chain of tens of thousands of contexts): ending and
// releasing them uses no recursion.
//
// Context is a cheap handle; copies share one context. Every method, and the
// cancel functions, are safe from any thread; Err() and polling Done() take
// no lock while the context runs, so many threads may poll one context.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "kit/chan.h"
#include "kit/duration.h"
#include "kit/errors.h"
#include "kit/timer.h"

namespace kit {

// Err() of a context ended by its cancel function.
inline const Error& ErrCanceled = Sentinel("context canceled");
// Err() of a context ended by its deadline.
inline const Error& ErrDeadlineExceeded = Sentinel("context deadline exceeded");

namespace detail {
class CtxNode;
}  // namespace detail

struct CancelableContext;

class Context {
 public:
  // The background context: never ends, has no deadline.
  Context() = default;

  // Closed when the context ends; nil for the background context. The
  // channel lives as long as this handle.
  const RecvChan<Unit>& Done() const;

  // Empty while the context runs; afterwards why it ended (ErrCanceled or
  // ErrDeadlineExceeded).
  Error Err() const;

  // The time by which the context ends, if any (its own or an ancestor's,
  // whichever is earlier).
  std::optional<TimePoint> Deadline() const;

 private:
  friend CancelableContext WithCancel(const Context&);
  friend CancelableContext WithDeadline(const Context&, TimePoint, Clock&);
  explicit Context(std::shared_ptr<detail::CtxNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::CtxNode> node_;
};

// Ends its context with ErrCanceled when called, and when destroyed (or
// assigned over) if it has not been called. Calling it again, or after the
// context ended otherwise, does nothing. Returns once the context and all its
// descendants have ended. Move-only; a moved-from or default-constructed
// CancelFunc does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  CancelFunc(CancelFunc&&) noexcept = default;
  CancelFunc& operator=(CancelFunc&& other) noexcept;
  CancelFunc(const CancelFunc&) = delete;
  CancelFunc& operator=(const CancelFunc&) = delete;
  ~CancelFunc();

  void operator()() const;

 private:
  friend CancelableContext WithCancel(const Context&);
  friend CancelableContext WithDeadline(const Context&, TimePoint, Clock&);
  explicit CancelFunc(std::shared_ptr<detail::CtxNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::CtxNode> node_;
};

// A new context and the function that ends it:
//   auto [ctx, cancel] = kit::WithCancel(parent);
struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

// The root of every context tree.
inline Context Background() { return Context(); }

// A child that also ends when its cancel function is called or dropped.
CancelableContext WithCancel(const Context& parent);

// A child that also ends at `deadline` on `clock` (at once if it has already
// passed). A parent with an earlier deadline keeps its own.
CancelableContext WithDeadline(const Context& parent, TimePoint deadline, Clock& clock = SystemClock());

// WithDeadline at clock.Now() + timeout.
CancelableContext WithTimeout(const Context& parent, Duration timeout, Clock& clock = SystemClock());

}  // namespace kit
