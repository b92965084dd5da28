// The metrics library's leveled logger: one line per message on standard
// error, apart from the agent's own logging.
//
//   logger::Warnf("cannot parse {}: {}", text, err);
//
// Levels rise INFO, WARN, ERROR, FATAL, PANIC; the flag loggerLevel drops
// those below it before any formatting. Patterns are fmt patterns; every
// text argument longer than loggerMaxArgLen bytes (at least 4) is shortened
// to its head, "..", and its tail. A line reads, tab-separated,
//   2026-12-18T10:11:12.345Z  warn  lib/x/y.cc:12  message
// or, with loggerFormat "json", {"ts":...,"level":...,"caller":...,"msg":...};
// loggerDisableTimestamps leaves the time out. The location is the calling
// line, its path read from the library's root. ERROR and WARN messages obey
// a per-location limit per second of the library clock
// (loggerErrorsPerSecondLimit, loggerWarnsPerSecondLimit): L lines pass, one
// more with a "suppressing ..." prefix, the rest are dropped. Every written
// line counts in "lumo_log_messages_total{...}" of the library's counters.
//
// FATAL ends the process (status 255) after its line. PANIC, a fault found
// inside the library, throws PanicError with the message, which unwinds to
// the nearest catcher (out of a task the kit ends the process); in the json
// format it ends the process like FATAL.
//
// Any task may log; lines are written whole, one write each.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kit/duration.h"
#include "kit/timer.h"

namespace logger {

enum class Level { kInfo, kWarn, kError, kFatal, kPanic };

// Thrown by a PANIC message in the default format.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A pattern together with the location of the call that passed it.
struct Pattern {
  template <class S, class = std::enable_if_t<std::is_convertible_v<const S&, std::string_view>>>
  Pattern(const S& text, std::source_location where = std::source_location::current())  // NOLINT
      : text(text), loc(where) {}
  std::string_view text;
  std::source_location loc;
};

// Registers the logger's flags on the library's flag set and takes the
// clock of its timestamps. Called by startup::Init; the first call wins.
void Init(kit::Clock& clock);

// Where lines go: standard error unless a test sets a writer. Returns the
// previous writer (empty for standard error).
using Writer = std::function<void(std::string_view line)>;
Writer SetWriter(Writer w);

namespace detail {

bool ShouldSkip(Level level);
// The limit of text arguments.
size_t MaxArgLen();
std::string Shorten(std::string_view s, size_t limit);
// Writes one formatted message; throws PanicError for PANIC.
void Log(Level level, const std::source_location& loc, std::string msg);

template <class T>
decltype(auto) Arg(T&& v, size_t limit) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Shorten(std::string_view(v), limit);
  } else {
    return std::forward<T>(v);
  }
}

template <class... Args>
void Logf(Level level, const Pattern& p, Args&&... args) {
  if (ShouldSkip(level)) return;
  [[maybe_unused]] const size_t limit = MaxArgLen();
  auto values = std::make_tuple(Arg(std::forward<Args>(args), limit)...);
  std::string msg = std::apply([&p](auto&... v) { return fmt::vformat(p.text, fmt::make_format_args(v...)); }, values);
  Log(level, p.loc, std::move(msg));
}

}  // namespace detail

template <class... Args>
void Infof(Pattern p, Args&&... args) {
  detail::Logf(Level::kInfo, p, std::forward<Args>(args)...);
}
template <class... Args>
void Warnf(Pattern p, Args&&... args) {
  detail::Logf(Level::kWarn, p, std::forward<Args>(args)...);
}
template <class... Args>
void Errorf(Pattern p, Args&&... args) {
  detail::Logf(Level::kError, p, std::forward<Args>(args)...);
}
// Returns only when loggerLevel filters FATAL out.
template <class... Args>
void Fatalf(Pattern p, Args&&... args) {
  detail::Logf(Level::kFatal, p, std::forward<Args>(args)...);
}
// Throws PanicError (see the top); PANIC is never filtered.
template <class... Args>
void Panicf(Pattern p, Args&&... args) {
  detail::Logf(Level::kPanic, p, std::forward<Args>(args)...);
}
// A message at `level` naming the location `where` instead of its caller's
// (for helpers that log on behalf of their caller).
template <class... Args>
void LogAt(Level level, const std::source_location& where, std::string_view pattern, Args&&... args) {
  detail::Logf(level, Pattern(pattern, where), std::forward<Args>(args)...);
}

// A named gate that lets at most one message through per period. The
// process-wide throttler of a name is made on the first WithThrottler call
// and keeps that call's period; its task runs until the kit's exit step.
class LogThrottler {
 public:
  template <class... Args>
  void Warnf(Pattern p, Args&&... args) {
    if (Admit()) detail::Logf(Level::kWarn, p, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Errorf(Pattern p, Args&&... args) {
    if (Admit()) detail::Logf(Level::kError, p, std::forward<Args>(args)...);
  }

  struct State;
  explicit LogThrottler(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  bool Admit();
  std::shared_ptr<State> state_;
};

LogThrottler* WithThrottler(std::string_view name, kit::Duration period);

// Adapts a plain line logger: every Write logs the bytes as one ERROR
// message and reports them all written.
size_t WriteLine(std::string_view bytes);

}  // namespace logger
