// Errors as values.
//
// kit::Error is a cheap, copyable value: empty means "no error". A non-empty
// error carries its full message text, an optional cause (the error it wraps)
// and an optional kind number. Messages compose the way the agent's log lines
// expect: each layer formats its own context and the cause's text into one
// line, e.g. Errorf("run {} fail: {}", "tessera", cause) prints
// "run tessera fail: <cause text>" and keeps `cause` reachable through
// Unwrap/Is/As.
//
// Typed errors (decoder syntax errors, service errors, ...) derive from
// ErrorRep and are made with Error::Make<T>(...); As<T> finds them anywhere in
// the cause chain. Sentinel errors are compared by identity: declare them with
// Sentinel, `inline const kit::Error& ErrX = kit::Sentinel("x");`, and test
// with Is().
//
// Error values are immutable after construction and safe to share between
// threads.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kit {

class Error;

// The shared representation of an error. Subclass it for typed errors.
class ErrorRep {
 public:
  ErrorRep() = default;
  explicit ErrorRep(std::string message) : message_(std::move(message)) {}
  virtual ~ErrorRep() = default;

  // The full text of this error, causes included.
  virtual std::string Message() const { return message_; }

  // Extra identity test beyond pointer identity (rarely needed).
  virtual bool IsSame(const ErrorRep& /*target*/) const { return false; }

  std::string message_;
  std::shared_ptr<const ErrorRep> cause_;
  // Further causes of a joined error; Is/As search them too.
  std::vector<std::shared_ptr<const ErrorRep>> joined_;
  int kind_ = 0;
};

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with the given text and no cause.
  static Error New(std::string message) { return Error(std::make_shared<ErrorRep>(std::move(message))); }
  // A new error of the given kind.
  static Error WithKind(int kind, std::string message) {
    auto rep = std::make_shared<ErrorRep>(std::move(message));
    rep->kind_ = kind;
    return Error(std::move(rep));
  }
  // A new error whose full text is `message`, wrapping `cause`.
  static Error Wrap(Error cause, std::string message) {
    auto rep = std::make_shared<ErrorRep>(std::move(message));
    rep->cause_ = std::move(cause.rep_);
    return Error(std::move(rep));
  }
  // A typed error: T derives from ErrorRep.
  template <class T, class... Args>
  static Error Make(Args&&... args) {
    static_assert(std::is_base_of_v<ErrorRep, T>);
    return Error(std::make_shared<T>(std::forward<Args>(args)...));
  }
  // Wraps an existing representation (used by typed errors that set a cause).
  static Error FromRep(std::shared_ptr<const ErrorRep> rep) { return Error(std::move(rep)); }

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full message; empty for no error.
  std::string Message() const { return rep_ ? rep_->Message() : std::string(); }
  // Kind number of this error (0 when none was set).
  int Kind() const { return rep_ ? rep_->kind_ : 0; }
  // The wrapped error, or an empty error.
  Error Unwrap() const { return rep_ ? Error(rep_->cause_) : Error(); }

  const ErrorRep* rep() const { return rep_.get(); }
  const std::shared_ptr<const ErrorRep>& shared_rep() const { return rep_; }

  // Identity: two errors are equal when they share one representation.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  explicit Error(std::shared_ptr<const ErrorRep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const ErrorRep> rep_;
};

namespace detail {

template <class Fn>
bool WalkChain(const ErrorRep* rep, Fn&& fn) {
  while (rep) {
    if (fn(rep)) return true;
    for (const auto& j : rep->joined_) {
      if (WalkChain(j.get(), fn)) return true;
    }
    rep = rep->cause_.get();
  }
  return false;
}

inline const Error* FirstError() { return nullptr; }
template <class A, class... Rest>
const Error* FirstError(const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (a) return &a;
  }
  return FirstError(rest...);
}

}  // namespace detail

// Whether `target` appears in err's chain (by identity, or by the target's
// own IsSame test).
inline bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  return detail::WalkChain(err.rep(), [&](const ErrorRep* r) { return r == target.rep() || r->IsSame(*target.rep()); });
}

// Whether an error of the given kind appears in err's chain.
inline bool IsKind(const Error& err, int kind) {
  return detail::WalkChain(err.rep(), [&](const ErrorRep* r) { return r->kind_ == kind; });
}

// The first error of type T in err's chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  const T* found = nullptr;
  detail::WalkChain(err.rep(), [&](const ErrorRep* r) {
    found = dynamic_cast<const T*>(r);
    return found != nullptr;
  });
  return found;
}

// Formats a new error. The first non-empty kit::Error among the arguments is
// kept as the cause; every Error argument prints as its message.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  const Error* cause = detail::FirstError(args...);
  if (cause) return Error::Wrap(*cause, std::move(text));
  return Error::New(std::move(text));
}

// A sentinel error: one that callers test for by identity. It lives until
// the process ends and is never destroyed, so threads still running while
// static objects are torn down at exit (a deadline firing, a task ending)
// can copy and compare it safely.
const Error& Sentinel(std::string message);
// The same for a sentinel of a typed error (one made by Error::Make).
const Error& Sentinel(Error err);

// Combines several errors into one; empty errors are skipped. The result is
// empty when all are empty, the error itself when only one is set, and
// otherwise an error whose text joins the messages with newlines and whose
// Is/As search every member.
Error Join(const std::vector<Error>& errs);

}  // namespace kit

template <>
struct fmt::formatter<kit::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kit::Error& e, Ctx& ctx) const {
    std::string m = e ? e.Message() : std::string("<nil>");
    return fmt::formatter<std::string_view>::format(m, ctx);
  }
};
