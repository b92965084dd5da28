// Processors that decide whether a record goes on; neither changes it.
//
//   - drop_log:
//       field_regexes:               # or the list as the whole configuration
//         - {field: level, keep_regex: '^(WARN|ERROR)'}  # drop a level that does not match
//         - {field: msg, drop_regex: 'healthz'}          # drop a msg that matches
//   - rate_limiter:
//       policy: drop                 # or "wait"
//       limit_kb_per_sec: 512        # refill rate, KiB per second
//       burst_kb_per_sec: 1024       # bucket size in KiB; at least log_max_bytes
//       max_wait_time: 5s            # "wait": longest wait of one record
//       back_off_time: 10ms          # "wait": pause between two attempts
//
// "drop_log" tests every content of an entry's field (one entry per field:
// the last one given); a record without the field goes on. Without entries
// it drops every record, which is only meant under a `when` condition: it
// then drops exactly the records that meet it. Without entries and without
// a condition the processor is refused when built, so that a misspelt key
// does not lose every record.
//
// "rate_limiter" weighs a record by its encoded size, and charges at most
// the bucket's size: a record of log_max_bytes content (which encodes a few
// bytes larger) is charged a full bucket, not refused outright. Under
// "drop" a record the bucket cannot cover now is dropped; under "wait" it
// waits for the bucket, blocking the calling task, for at most
// max_wait_time or until the pipeline stops (Stop), and then goes on
// without taking bytes.
//
// Run may execute on several tasks at once for one instance: "drop_log"
// only reads its settings, and the bucket of "rate_limiter" has its own
// lock (each waiting call keeps its own timers). Stop may be called from
// any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basis/config/config.h"
#include "basis/logp/alarm_logger.h"
#include "basis/logp/count_logger.h"
#include "brisa/describe.h"
#include "kit/context.h"
#include "kit/duration.h"
#include "kit/timer.h"
#include "pipeline/processors/processor.h"
#include "pipeline/processors/util/entries.h"
#include "regex/regex.h"
#include "resource/ratelimiter/ratelimiter.h"

namespace drop {

inline constexpr std::string_view kDropLogName = "drop_log";
inline constexpr std::string_view kRateLimiterName = "rate_limiter";

// ---------------------------------------------------------------------------
// drop_log

struct FieldRegex {
  std::string Field;
  std::string KeepRegex;
  std::string DropRegex;

  // Derived by Validate: the compiled pattern of the one that is given.
  std::optional<regex::Regex> Compiled;

  // "field is empty"; exactly one of keep_regex and drop_regex; compiles it.
  kit::Error Validate();
  // Whether a content of the field with `value` drops the record. An engine
  // failure counts as no match.
  bool Drops(std::string_view value) const;
};
BRISA_DESCRIBE_BEGIN(FieldRegex, "drop_log.FieldRegex")
  BRISA_FIELD(Field, R"(config:"field")")
  BRISA_FIELD(KeepRegex, R"(config:"keep_regex")")
  BRISA_FIELD(DropRegex, R"(config:"drop_regex")")
BRISA_DESCRIBE_END()

class DropLog final : public processors::Processor {
 public:
  static kit::Result<processors::ProcessorPtr> New(const config::C& tree, const logp::AlarmLogger& log);

  processors::RunResult Run(message::Event* event) override;
  std::string String() const override;

 private:
  DropLog(procutil::EntryLists<FieldRegex> lists, std::vector<FieldRegex> apply);

  const procutil::EntryLists<FieldRegex> lists_;
  const std::vector<FieldRegex> apply_;
  // Field to its entry in apply_.
  std::map<std::string, const FieldRegex*, std::less<>> by_field_;
};

// ---------------------------------------------------------------------------
// rate_limiter

inline constexpr std::string_view kPolicyDrop = "drop";
inline constexpr std::string_view kPolicyWait = "wait";
inline constexpr kit::Duration kDefaultMaxWaitTime = std::chrono::seconds(5);
inline constexpr kit::Duration kDefaultBackOffTime = std::chrono::milliseconds(10);

struct RateLimiterConfig {
  std::string Policy;
  double LimitKbPerSec = 0;
  double BurstKbPerSec = 0;
  kit::Duration MaxWaitTime{0};
  kit::Duration BackOffTime{0};

  // Fills the defaults and checks policy, limit and burst (the bucket must
  // hold a record of log_max_bytes). Running it again changes nothing.
  kit::Error Validate(int64_t log_max_bytes);
};
BRISA_DESCRIBE_BEGIN(RateLimiterConfig, "rate_limiter.config")
  BRISA_FIELD(Policy, R"(config:"policy")")
  BRISA_FIELD(LimitKbPerSec, R"(config:"limit_kb_per_sec")")
  BRISA_FIELD(BurstKbPerSec, R"(config:"burst_kb_per_sec")")
  BRISA_FIELD(MaxWaitTime, R"(config:"max_wait_time")")
  BRISA_FIELD(BackOffTime, R"(config:"back_off_time")")
BRISA_DESCRIBE_END()

class RateLimiter final : public processors::Processor {
 public:
  // The limiter of a configuration tree, for records of at most
  // `log_max_bytes` (the agent's log_max_bytes when registered). Its bucket
  // and its waits run on `clock`, which must outlive the processor. Errors
  // come back unwrapped.
  static kit::Result<processors::ProcessorPtr> New(const config::C& tree, const logp::AlarmLogger& log,
                                                   kit::Clock& clock, int64_t log_max_bytes);

  processors::RunResult Run(message::Event* event) override;
  std::string String() const override { return std::string(kRateLimiterName); }
  // Ends the waits in progress; later records under "wait" no longer wait.
  void Stop() override { stop_.cancel(); }

 private:
  RateLimiter(RateLimiterConfig cfg, const logp::AlarmLogger& log, kit::Clock& clock);

  const RateLimiterConfig cfg_;
  logp::CountLogger log_;
  ratelimiter::RateLimiter bucket_;
  // Ended by Stop; every wait also waits on it.
  const kit::CancelableContext stop_;
};

// Registers "drop_log" and "rate_limiter" in `registry`.
void Register(processors::Registry& registry);

}  // namespace drop
