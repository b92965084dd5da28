// Contexts: cancellation and deadlines shared by a tree of tasks.
//
//   auto [ctx, cancel] = kit::WithTimeout(parent, std::chrono::seconds(30));
//   kit::Select(kit::RecvCase(results, ...),
//               kit::RecvCase(ctx.Done(), [&] { return; }));
//   if (ctx.Err()) ...   // kit::ErrCanceled or kit::ErrDeadlineExceeded
//   cancel();
//
// A context is ended by its cancel function, by its deadline passing, or by
// its parent ending, whichever comes first; it then stays ended with that
// first reason. Ending a context ends all its descendants at once. Done() is
// a channel that is closed when the context ends, so it can be a Select case;
// the background context's Done() is nil (never ready).
//
// Every caller of WithCancel, WithDeadline or WithTimeout should call the
// cancel function once the work is over: it releases the timer and the
// parent's link to the child at once. A dropped context is released anyway.
//
// Context is a cheap handle; copies share one context. Every method, and the
// cancel functions, are safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "kit/chan.h"
#include "kit/duration.h"
#include "kit/errors.h"
#include "kit/timer.h"

namespace kit {

// Err() of a context ended by its cancel function.
inline const Error ErrCanceled = Error::New("context canceled");
// Err() of a context ended by its deadline.
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace detail {
class CtxNode;
}  // namespace detail

class Context {
 public:
  // The background context: never ends, has no deadline.
  Context() = default;

  // Closed when the context ends; nil for the background context.
  RecvChan<Unit> Done() const;

  // Empty while the context runs; afterwards why it ended (ErrCanceled or
  // ErrDeadlineExceeded).
  Error Err() const;

  // The time by which the context ends, if any (its own or an ancestor's,
  // whichever is earlier).
  std::optional<TimePoint> Deadline() const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, TimePoint, Clock&);
  explicit Context(std::shared_ptr<detail::CtxNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::CtxNode> node_;
};

// Ends a context with ErrCanceled. Calling it again, or after the context
// ended otherwise, does nothing.
using CancelFunc = std::function<void()>;

// The root of every context tree.
inline Context Background() { return Context(); }

// A child that also ends when its cancel function is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// A child that also ends at `deadline` on `clock` (at once if it has already
// passed). A parent with an earlier deadline keeps its own.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline,
                                            Clock& clock = SystemClock());

// WithDeadline at clock.Now() + timeout.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                           Clock& clock = SystemClock());

}  // namespace kit
