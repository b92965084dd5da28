// Named, leveled loggers.
//
// A Logger writes records through its core (core.h). Components get one with
// logp::NewLogger("name") after logp::Init and keep it for their lifetime:
//
//   logp::Logger log = logp::NewLogger("httpserver").With("endpoint", addr);
//   log.Infof("starting http server...");
//   log.Errorf("listen on {} fail: {}", addr, err);     // fmt syntax
//   log.Infow("rules fetched", "count", n, "took", d);  // key-value fields
//   log.Info("closed ", name, 3);                       // values, Sprint-like
//
// Forms of each level (Debug, Info, Warn, Error, DPanic, Panic, Fatal):
//   X(values...)         the values one after the other, a blank between two
//                        values of which neither is text
//   Xf(format, args...)  fmt formatting, checked at compile time; wrap a
//                        format known only at run time in fmt::runtime().
//                        With no args the format text is the message as is.
//   Xw(msg, kv...)       the message, the pairs as record fields (field.h)
// Arguments are formatted only when the record will be written: a disabled
// level costs one comparison.
//
// DPANIC only writes (unless the logger is in development mode, then as
// PANIC). PANIC writes, then throws logp::PanicError in the calling thread.
// FATAL writes, flushes, and ends the process with exit status 1.
//
// The caller column names the source line of the logging call, taken with
// std::source_location at the call site. Wrappers that log on behalf of
// their callers (e.g. CountLogger) capture the location in their own
// signature the same way and pass it on through Log().
//
// A Logger is an immutable value: copy it freely; With, Named and
// WithOptions return new loggers. Any number of threads may use one logger.
// A logger keeps the core it was made with: one derived before logp::Init
// keeps discarding records.
#pragma once

#include <fmt/format.h>

#include <climits>
#include <functional>
#include <memory>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "basis/logp/core.h"
#include "basis/logp/field.h"
#include "basis/logp/level.h"
#include "kit/errors.h"

namespace logp {

class AlarmLogger;
class Logger;

// Thrown by the Panic operations after the record is written.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A message text and the location of the logging call.
struct MsgLoc {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> MsgLoc(
      const S& s, std::source_location l = std::source_location::current())  // NOLINT
      : text(s), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

// A format string checked against its arguments, and the location of the
// logging call.
template <class... Args>
struct BasicFmtLoc {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval BasicFmtLoc(const S& s, std::source_location l = std::source_location::current())  // NOLINT
      : str(s), loc(l) {}
  BasicFmtLoc(fmt::basic_runtime<char> r, std::source_location l = std::source_location::current())  // NOLINT
      : str(r), loc(l) {}
  fmt::format_string<Args...> str;
  std::source_location loc;
};
template <class... Args>
using FmtLoc = BasicFmtLoc<std::type_identity_t<Args>...>;

// The first value of a values-form call, and the location of the call. It
// refers to the caller's value, which lives until the call returns.
class ArgLoc {
 public:
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, ArgLoc>)
      ArgLoc(const T& v, std::source_location l = std::source_location::current())  // NOLINT
      : ptr_(&v), append_(&AppendAs<T>), is_text_(detail::kIsText<T>), loc_(l) {}

  void Append(fmt::memory_buffer& out) const { append_(out, ptr_); }
  bool is_text() const { return is_text_; }
  const std::source_location& loc() const { return loc_; }

 private:
  template <class T>
  static void AppendAs(fmt::memory_buffer& out, const void* p) {
    detail::AppendPlain(out, *static_cast<const T*>(p));
  }
  const void* ptr_;
  void (*append_)(fmt::memory_buffer&, const void*);
  bool is_text_;
  std::source_location loc_;
};

// A change to a logger, applied by WithOptions / NewLogger.
class Option {
 public:
  explicit Option(std::function<void(Logger&)> apply) : apply_(std::move(apply)) {}
  void Apply(Logger& l) const {
    if (apply_) apply_(l);
  }

 private:
  std::function<void(Logger&)> apply_;
};

// Records carry their caller (on by default).
Option AddCaller(bool on);
// DPANIC records panic as PANIC does.
Option Development(bool on);
// Replaces the core by fn(core).
Option WrapCore(std::function<std::shared_ptr<Core>(std::shared_ptr<Core>)> fn);
// Adds context fields, as With does.
Option Fields(std::vector<Field> fields);

#define LOGP_LEVEL_OPERATIONS_(Name, Level, Fast)                                                 \
  template <class... Rest>                                                                        \
  void Name(ArgLoc first, const Rest&... rest) const {                                            \
    if (Fast && !Enabled(Level)) return;                                                          \
    Emit(                                                                                         \
        Level, first.loc(), [&] { return SprintFirst(first, rest...); }, NoFields);               \
  }                                                                                               \
  template <class... Args>                                                                        \
  requires(sizeof...(Args) > 0) void Name##f(FmtLoc<Args...> f, Args&&... args) const {           \
    if (Fast && !Enabled(Level)) return;                                                          \
    Emit(                                                                                         \
        Level, f.loc, [&] { return fmt::format(f.str, std::forward<Args>(args)...); }, NoFields); \
  }                                                                                               \
  void Name##f(MsgLoc m) const {                                                                  \
    if (Fast && !Enabled(Level)) return;                                                          \
    Emit(                                                                                         \
        Level, m.loc, [&] { return m.text; }, NoFields);                                          \
  }                                                                                               \
  template <class... KV>                                                                          \
  void Name##w(MsgLoc m, const KV&... kv) const {                                                 \
    if (Fast && !Enabled(Level)) return;                                                          \
    Emit(                                                                                         \
        Level, m.loc, [&] { return m.text; }, [&] { return KeyValues(kv...); });                  \
  }

class Logger {
 public:
  // A logger that discards every record.
  Logger();

  LOGP_LEVEL_OPERATIONS_(Debug, RecordLevel::kDebug, true)
  LOGP_LEVEL_OPERATIONS_(Info, RecordLevel::kInfo, true)
  LOGP_LEVEL_OPERATIONS_(Warn, RecordLevel::kWarn, true)
  LOGP_LEVEL_OPERATIONS_(Error, RecordLevel::kError, true)
  // These act (panic, exit) even when no output takes the record.
  LOGP_LEVEL_OPERATIONS_(DPanic, RecordLevel::kDPanic, false)
  LOGP_LEVEL_OPERATIONS_(Panic, RecordLevel::kPanic, false)
  LOGP_LEVEL_OPERATIONS_(Fatal, RecordLevel::kFatal, false)

  // A logger whose records all carry these key-value fields.
  template <class... KV>
  Logger With(const KV&... kv) const {
    return WithFields(KeyValues(kv...));
  }
  Logger WithFields(std::span<const Field> fields) const;

  // A child named "<name>.<child>" ("<child>" for an unnamed logger); an
  // empty child name changes nothing.
  Logger Named(std::string_view child) const;

  template <class... Opts>
  Logger WithOptions(const Opts&... opts) const {
    Logger l = *this;
    (opts.Apply(l), ...);
    l.Refresh();
    return l;
  }

  // An alarm logger over this logger with the given callbacks (alarm_logger.h).
  AlarmLogger WithAlarm(std::function<void(std::string_view, std::string_view)> add_alarm,
                        std::function<bool()> is_valid_to_send_alarm) const;

  // Whether a debug record of this logger would be written (level and
  // selectors).
  bool IsDebug() const;

  // Call inside a catch handler: writes an ERROR record "<msg>. Recovering,
  // but please report this." with the fields "panic" (the exception's text)
  // and "stack" (the stack of the handler). Does nothing outside a handler.
  void Recover(std::string_view msg, std::source_location loc = std::source_location::current()) const;

  // Flushes this logger's outputs.
  kit::Error Sync() const;

  const std::string& name() const { return name_; }

  // Whether records of this level may be written (before selectors).
  bool Enabled(RecordLevel level) const { return static_cast<int8_t>(level) >= min_level_; }

  // Writes one record with an explicit caller location; for wrappers that
  // log on behalf of their callers. PANIC and FATAL act as their operations.
  void Log(RecordLevel level, const std::source_location& loc, std::string_view message,
           std::span<const Field> fields = {}) const;

  const std::shared_ptr<logp::Core>& Core() const { return core_; }

 private:
  friend Option AddCaller(bool);
  friend Option Development(bool);
  friend Option WrapCore(std::function<std::shared_ptr<logp::Core>(std::shared_ptr<logp::Core>)>);
  friend Option Fields(std::vector<Field>);
  friend Logger NewLoggerOver(std::shared_ptr<logp::Core>);

  // A record on its way: the entry and the cores that took it.
  struct Pending {
    Entry entry;
    CheckedCores cores;
  };

  static std::vector<Field> NoFields() { return {}; }

  template <class... Rest>
  static std::string SprintFirst(const ArgLoc& first, const Rest&... rest) {
    fmt::memory_buffer out;
    first.Append(out);
    bool prev_text = first.is_text();
    auto one = [&](const auto& v) {
      constexpr bool text = detail::kIsText<std::remove_cvref_t<decltype(v)>>;
      if (!prev_text && !text) out.push_back(' ');
      detail::AppendPlain(out, v);
      prev_text = text;
    };
    (one(rest), ...);
    (void)one;
    return fmt::to_string(out);
  }

  template <class MakeMessage, class MakeFields>
  void Emit(RecordLevel level, const std::source_location& loc, MakeMessage&& make_message,
            MakeFields&& make_fields) const {
    Pending p;
    bool taken = Begin(level, loc, p);
    if (!taken && level < RecordLevel::kDPanic) return;
    auto&& message = make_message();
    std::string_view text(message);
    if (taken) {
      auto fields = make_fields();
      Finish(p, text, fields);
    }
    if (level >= RecordLevel::kDPanic) Act(level, text);
  }

  // Fills the entry and asks the core; true when some output took it.
  bool Begin(RecordLevel level, const std::source_location& loc, Pending& p) const;
  void Finish(Pending& p, std::string_view message, std::span<const Field> fields) const;
  // Panics or exits, as the level says.
  void Act(RecordLevel level, std::string_view message) const;
  // Recomputes the lowest level the core may take.
  void Refresh();

  std::shared_ptr<logp::Core> core_;
  std::string name_;
  bool add_caller_ = true;
  bool development_ = false;
  int8_t min_level_ = INT8_MAX;
};

#undef LOGP_LEVEL_OPERATIONS_

// A new unnamed logger over a core (tests, and the facility itself).
Logger NewLoggerOver(std::shared_ptr<Core> core);

}  // namespace logp
