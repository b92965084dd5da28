// A logger for hot paths that writes only some of its records.
//
// With the trigger value N, Errorf / Error write the first call and then
// every N-th one (calls 1, N + 1, 2N + 1, ...), and InfofSampling does the
// same for info records; InfofReset writes always and restarts the sampled
// info count, so the next InfofSampling call is written again. Info and
// Infof write always and leave the counts alone. Errors and sampled infos
// are counted apart; the error count is never reset. A record's message is
// built only when the record is written.
//
//   logp::CountLogger counted(alarm_logger, logp::ProcessorTriggerValue);
//   counted.Errorf("parse field {} fail: {}", key, err);
//
// N = 1 writes every call; a negative N acts as its absolute value; N = 0
// (which logp::Init refuses in the configuration) acts as 1.
//
// Copies share their counts. Any number of threads may use one count logger:
// each sampled call takes its number with one atomic fetch-and-add, so
// exactly one of every N consecutive calls is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <source_location>

#include "basis/logp/alarm_logger.h"

namespace logp {

class CountLogger : public AlarmCallbacks {
 public:
  CountLogger(const AlarmLogger& alarm_logger, int64_t trigger_value);

  template <class... Rest>
  void Info(ArgLoc first, const Rest&... rest) const {
    logger_.Info(std::move(first), rest...);
  }
  template <class... Args>
  requires(sizeof...(Args) > 0) void Infof(FmtLoc<Args...> f, Args&&... args) const {
    Write(RecordLevel::kInfo, f, std::forward<Args>(args)...);
  }
  void Infof(MsgLoc m) const { Write(RecordLevel::kInfo, m); }

  template <class... Args>
  requires(sizeof...(Args) > 0) void InfofReset(FmtLoc<Args...> f, Args&&... args) const {
    Write(RecordLevel::kInfo, f, std::forward<Args>(args)...);
    counts_->info.store(0, std::memory_order_relaxed);
  }
  void InfofReset(MsgLoc m) const {
    Write(RecordLevel::kInfo, m);
    counts_->info.store(0, std::memory_order_relaxed);
  }

  template <class... Args>
  requires(sizeof...(Args) > 0) void InfofSampling(FmtLoc<Args...> f, Args&&... args) const {
    if (Take(counts_->info)) Write(RecordLevel::kInfo, f, std::forward<Args>(args)...);
  }
  void InfofSampling(MsgLoc m) const {
    if (Take(counts_->info)) Write(RecordLevel::kInfo, m);
  }

  template <class... Args>
  requires(sizeof...(Args) > 0) void Errorf(FmtLoc<Args...> f, Args&&... args) const {
    if (Take(counts_->error)) Write(RecordLevel::kError, f, std::forward<Args>(args)...);
  }
  void Errorf(MsgLoc m) const {
    if (Take(counts_->error)) Write(RecordLevel::kError, m);
  }
  // As Errorf; the message is the error's text.
  void Error(const kit::Error& err, std::source_location loc = std::source_location::current()) const {
    if (Take(counts_->error)) logger_.Log(RecordLevel::kError, loc, err ? err.Message() : "<nil>");
  }

  const Logger& logger() const { return logger_; }
  uint64_t trigger_value() const { return trigger_; }

 private:
  struct Counts {
    std::atomic<uint64_t> error{0};
    std::atomic<uint64_t> info{0};
  };

  // Counts the call; true when it is one to write.
  bool Take(std::atomic<uint64_t>& count) const {
    return count.fetch_add(1, std::memory_order_relaxed) % trigger_ == 0;
  }

  template <class... Args>
  void Write(RecordLevel level, const BasicFmtLoc<Args...>& f, auto&&... args) const {
    if (!logger_.Enabled(level)) return;
    logger_.Log(level, f.loc, fmt::format(f.str, std::forward<decltype(args)>(args)...));
  }
  void Write(RecordLevel level, const MsgLoc& m) const { logger_.Log(level, m.loc, m.text); }

  Logger logger_;
  uint64_t trigger_;
  std::shared_ptr<Counts> counts_;
};

// The count logger of an alarm logger with the trigger value N.
inline CountLogger NewCountLogger(const AlarmLogger& alarm_logger, int64_t trigger_value) {
  return CountLogger(alarm_logger, trigger_value);
}

}  // namespace logp
