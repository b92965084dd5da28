#include "basis/logp/logger.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "basis/logp/alarm_logger.h"
#include "kit/fatal.h"
#include "kit/stacktrace.h"

namespace logp {

namespace {

// Reports a record that could not be written; there is nowhere else to put
// it. One write so that concurrent reports do not interleave.
void ReportWriteError(TimePoint t, const kit::Error& err) {
  fmt::memory_buffer out;
  AppendTime(out, t);
  fmt::format_to(fmt::appender(out), " write error: {}\n", err);
  ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
  (void)n;
}

}  // namespace

Logger::Logger() : core_(NewNopCore()) {}

Logger NewLoggerOver(std::shared_ptr<Core> core) {
  Logger l;
  l.core_ = core ? std::move(core) : NewNopCore();
  l.Refresh();
  return l;
}

void Logger::Refresh() {
  min_level_ = INT8_MAX;
  for (int8_t lv = static_cast<int8_t>(RecordLevel::kDebug); lv <= static_cast<int8_t>(RecordLevel::kFatal); ++lv) {
    if (core_->Enabled(static_cast<RecordLevel>(lv))) {
      min_level_ = lv;
      return;
    }
  }
}

Option AddCaller(bool on) {
  return Option([on](Logger& l) { l.add_caller_ = on; });
}

Option Development(bool on) {
  return Option([on](Logger& l) { l.development_ = on; });
}

Option WrapCore(std::function<std::shared_ptr<Core>(std::shared_ptr<Core>)> fn) {
  return Option([fn = std::move(fn)](Logger& l) {
    if (!fn) return;
    auto next = fn(l.core_);
    l.core_ = next ? std::move(next) : NewNopCore();
  });
}

Option Fields(std::vector<Field> fields) {
  return Option([fields = std::move(fields)](Logger& l) { l.core_ = l.core_->With(fields); });
}

Logger Logger::WithFields(std::span<const Field> fields) const {
  if (fields.empty()) return *this;
  Logger l = *this;
  l.core_ = core_->With(fields);
  return l;
}

Logger Logger::Named(std::string_view child) const {
  if (child.empty()) return *this;
  Logger l = *this;
  if (l.name_.empty()) {
    l.name_ = std::string(child);
  } else {
    l.name_.reserve(l.name_.size() + 1 + child.size());
    l.name_ += '.';
    l.name_ += child;
  }
  return l;
}

AlarmLogger Logger::WithAlarm(std::function<void(std::string_view, std::string_view)> add_alarm,
                              std::function<bool()> is_valid_to_send_alarm) const {
  return AlarmLogger(*this, std::move(add_alarm), std::move(is_valid_to_send_alarm));
}

bool Logger::IsDebug() const {
  if (!Enabled(RecordLevel::kDebug)) return false;
  Pending p;
  return Begin(RecordLevel::kDebug, std::source_location::current(), p);
}

bool Logger::Begin(RecordLevel level, const std::source_location& loc, Pending& p) const {
  p.entry.level = level;
  p.entry.time = std::chrono::system_clock::now();
  p.entry.logger_name = name_;
  p.entry.has_caller = add_caller_;
  p.entry.caller = loc;
  core_->Check(p.entry, p.cores);
  return !p.cores.empty();
}

void Logger::Finish(Pending& p, std::string_view message, std::span<const Field> fields) const {
  p.entry.message = message;
  bool flush = p.entry.level > RecordLevel::kError;
  p.cores.ForEach([&](logp::Core* c) {
    if (kit::Error err = c->Write(p.entry, fields)) ReportWriteError(p.entry.time, err);
    // Whatever follows such a record may end the process: get it to disk.
    if (flush) {
      if (kit::Error err = c->Sync()) ReportWriteError(p.entry.time, err);
    }
  });
}

void Logger::Act(RecordLevel level, std::string_view message) const {
  switch (level) {
    case RecordLevel::kDPanic:
      if (development_) throw PanicError(std::string(message));
      return;
    case RecordLevel::kPanic:
      throw PanicError(std::string(message));
    case RecordLevel::kFatal:
      kit::FatalExit(1, message);
    default:
      return;
  }
}

void Logger::Log(RecordLevel level, const std::source_location& loc, std::string_view message,
                 std::span<const Field> fields) const {
  if (level < RecordLevel::kDPanic && !Enabled(level)) return;
  Emit(
      level, loc, [&] { return message; }, [&] { return fields; });
}

void Logger::Recover(std::string_view msg, std::source_location loc) const {
  std::exception_ptr ep = std::current_exception();
  if (!ep) return;
  std::string what;
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  if (!Enabled(RecordLevel::kError)) return;
  Field fields[] = {Field("panic", what), Field("stack", kit::StackTrace())};
  Emit(
      RecordLevel::kError, loc, [&] { return fmt::format("{}. Recovering, but please report this.", msg); },
      [&] { return std::span<const Field>(fields); });
}

kit::Error Logger::Sync() const { return core_->Sync(); }

}  // namespace logp
