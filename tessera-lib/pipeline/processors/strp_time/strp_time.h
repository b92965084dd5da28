// The processor "strp_time": sets a record's time from one of its fields.
//
//   - strp_time:
//       field: time                       # the first content with this key
//       format: "%Y-%m-%d %H:%M:%S"       # strptime-style directives
//       time_zone: GMT+08:00              # or Asia/Shanghai; empty: the host's zone
//       extract_regex: '\[(.*?)\]'        # one group that cuts the time out of the value
//       enable_nanosecond: false          # keep the time below the millisecond
//       set_year: auto                    # or 2020: replaces the year of the text
//       full_match: false                 # the format must use up the whole text
//
// The processor writes the event, never the contents: the time in
// nanoseconds since the Unix epoch (on success only), the nanosecond
// setting, and the outcome "success" or "fail". A record without the field
// succeeds and keeps its time. A failure never fails or drops the record: it
// is told by the outcome, an alarm "PARSE_TIME_FAILED" (when the rule may
// take one) and a sampled error line, and the log input then keeps the
// record's read time.
//
// A zone abbreviation (%Z) that is neither UTC, GMT nor one of the host's
// zone reads as offset 0 and succeeds, but such times may be hours off:
// they are counted (unknown_zones) and told by a sampled error line of
// their own.
//
// Run may execute on several tasks at once for one instance: the pattern
// engine's working buffers belong to the calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "basis/logp/count_logger.h"
#include "brisa/describe.h"
#include "kit/timer.h"
#include "pipeline/processors/processor.h"
#include "regex/regex.h"
#include "strptime/zone.h"

namespace strp_time {

inline constexpr std::string_view kName = "strp_time";
inline constexpr std::string_view kAlarmType = "PARSE_TIME_FAILED";

struct Config {
  std::string Field;
  std::string Format;
  std::string TimeZone;
  std::string ExtractRegex;
  bool EnableNanosecond = false;
  std::string SetYear;
  bool FullMatch = false;

  // Set before unpacking: the host's zone (named "Local"), whose
  // abbreviations a %Z names, and the zone of time_zone "Local".
  commonstrptime::Location Local;
  // Derived by Validate: the zone of times that carry none, the extraction
  // pattern, and the year of set_year (0 for "auto").
  commonstrptime::Location Zone;
  std::optional<regex::Regex> Extract;
  int64_t Year = 0;

  // Checks field, format, extract_regex and set_year in that order and
  // fills the derived values; an unknown time_zone means the host's zone.
  kit::Error Validate();
};
BRISA_DESCRIBE_BEGIN(Config, "strp_time.Config")
  BRISA_FIELD(Field, R"(config:"field")")
  BRISA_FIELD(Format, R"(config:"format")")
  BRISA_FIELD(TimeZone, R"(config:"time_zone")")
  BRISA_FIELD(ExtractRegex, R"(config:"extract_regex")")
  BRISA_FIELD(EnableNanosecond, R"(config:"enable_nanosecond")")
  BRISA_FIELD(SetYear, R"(config:"set_year")")
  BRISA_FIELD(FullMatch, R"(config:"full_match")")
BRISA_DESCRIBE_END()

class Processor final : public processors::Processor {
 public:
  // The processor of a configuration tree in a host whose zone is `local`
  // (commonstrptime::Location::FromEnv); the current year of set_year
  // "auto" is read from `clock`, which must outlive the processor.
  static kit::Result<processors::ProcessorPtr> New(const config::C& tree, const logp::AlarmLogger& log,
                                                   const commonstrptime::Location& local,
                                                   const kit::Clock& clock = kit::SystemClock());

  processors::RunResult Run(message::Event* event) override;
  std::string String() const override;
  void HideRecordText() override { hide_record_text_ = true; }

  // How many times were read with a zone abbreviation taken as offset 0.
  int64_t unknown_zones() const { return unknown_zones_.load(std::memory_order_relaxed); }

 private:
  Processor(Config cfg, const logp::AlarmLogger& log, const kit::Clock& clock);

  // Counts a time read with an unknown abbreviation and logs it, sampled.
  void ReportUnknownZone(std::string_view text, const std::string& abbrev);

  Config cfg_;
  logp::CountLogger log_;
  // Sampled apart from the parse failures, so that neither hides the other.
  logp::CountLogger zone_log_;
  // Set before the chain runs; reports then carry no record text.
  bool hide_record_text_ = false;
  std::atomic<int64_t> unknown_zones_{0};
  const kit::Clock& clock_;
};

// Registers "strp_time" in `registry`.
void Register(processors::Registry& registry);

}  // namespace strp_time
