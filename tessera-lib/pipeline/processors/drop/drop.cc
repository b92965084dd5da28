/*
 * Two processors that let a record through by returning its event or drop it by returning a null
 * one. Each is built by a New factory that Register enters in the registry; New checks the
 * configuration first, because the running code relies on what the checks derive or guarantee. The
 * regex filter looks up each content's key in an index built once and is read-only afterwards. The
 * rate limiter charges each record's size to one bucket shared by all calls, then drops or waits
 * according to its policy.
 */
#include "pipeline/processors/drop/drop.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "basis/logp/global.h"
#include "common/config.h"
#include "pipeline/processors/registry.h"
#include "pipeline/processors/util/errors.h"

namespace drop {

namespace {

const kit::Error& ErrDropsEveryRecord =
    kit::Sentinel("field_regexes is empty and no when condition guards it, so every record would be dropped");

}  // namespace

// ---------------------------------------------------------------------------
// drop_log

kit::Error FieldRegex::Validate() {
  if (Field.empty()) return procutil::ErrFieldEmpty;
  if (KeepRegex.empty() && DropRegex.empty()) return kit::Error::New("keep_regex and drop_regex are both empty");
  if (!KeepRegex.empty() && !DropRegex.empty()) {
    return kit::Error::New("neither keep_regex nor drop_regex is empty");
  }
  // Exactly one pattern is non-empty from here on, so an empty KeepRegex is enough to tell Drops
  // that the pattern is a drop_regex.
  const bool keep = !KeepRegex.empty();
  const std::string& pattern = keep ? KeepRegex : DropRegex;
  auto re = regex::Compile(pattern);
  if (!re) return kit::Errorf("invalid {}: {}, error is: {}", keep ? "keep_regex" : "drop_regex", pattern, re.error());
  // Drops dereferences Compiled unchecked, so an entry is usable only after this has succeeded.
  Compiled = std::move(*re);
  return {};
}

bool FieldRegex::Drops(std::string_view value) const {
  const bool matches = Compiled->MatchString(value);
  // With keep_regex '^(WARN|ERROR)' the value "INFO" does not match and drops the record. An
  // engine failure, being no match, therefore drops under keep_regex and passes under drop_regex.
  return KeepRegex.empty() ? matches : !matches;
}

DropLog::DropLog(procutil::EntryLists<FieldRegex> lists, std::vector<FieldRegex> apply)
    : lists_(std::move(lists)), apply_(std::move(apply)) {
  // The map points into apply_, which is const and so never reallocates under it. emplace would
  // keep the first of two entries for a field, hence the list comes in already reduced to one per
  // field.
  for (const FieldRegex& e : apply_) by_field_.emplace(e.Field, &e);
}

kit::Result<processors::ProcessorPtr> DropLog::New(const config::C& tree, const logp::AlarmLogger&) {
  procutil::EntryLists<FieldRegex> lists;
  // Each entry checks itself as it is read.
  kit::Error err = procutil::UnpackEntryLists(tree, "field_regexes", lists);
  // No entries drop every record: meant only under a condition.
  if (!err && lists.Chosen(true).empty() && !processors::HasCondition(tree)) err = ErrDropsEveryRecord;
  if (err) return kit::Errorf("fail to unpack the {} configuration: {}", kDropLogName, err);
  // Must come before lists is moved into the constructor on the next line.
  std::vector<FieldRegex> apply = procutil::LastEntryPerField(lists.Chosen(true));
  return processors::ProcessorPtr(new DropLog(std::move(lists), std::move(apply)));
}

processors::RunResult DropLog::Run(message::Event* event) {
  // New lets an empty list through only when a condition is configured.
  if (apply_.empty()) return {nullptr, {}};
  for (const proto::LogContent& c : event->PbLogWrapper->PbLog()->Contents) {
    auto it = by_field_.find(c.Key);
    if (it != by_field_.end() && it->second->Drops(c.Value)) return {nullptr, {}};
  }
  return {event, {}};
}

std::string DropLog::String() const {
  std::string entries;
  // Lists the configured entries, not apply_, so one replaced by a later entry for the same field
  // still shows.
  for (const FieldRegex& e : lists_.Chosen(true)) {
    if (!entries.empty()) entries += ", ";
    fmt::format_to(std::back_inserter(entries), "{{field: [{}], keep_regex: [{}], drop_regex: [{}]}}", e.Field,
                   e.KeepRegex, e.DropRegex);
  }
  return fmt::format("{}=[{}]", kDropLogName, entries);
}

// ---------------------------------------------------------------------------
// rate_limiter

namespace {

// The bucket size in bytes: KiB truncated toward zero, held in range.
int64_t BurstBytes(double kib) {
  const double bytes = std::trunc(kib * 1024);
  // Negated so that NaN also ends up as 0.
  if (!(bytes > 0)) return 0;
  // Converting a double beyond the int64_t range is undefined; the bound lies just under 2^63,
  // about 9.223e18.
  if (bytes >= 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(bytes);
}

}  // namespace

kit::Error RateLimiterConfig::Validate(int64_t log_max_bytes) {
  if (Policy.empty()) Policy = kPolicyDrop;
  if (Policy != kPolicyDrop && Policy != kPolicyWait) return kit::Error::New("invalid policy");
  // Zero means unset, so a configured 0s or negative time also becomes the default.
  if (MaxWaitTime <= kit::Duration::zero()) MaxWaitTime = kDefaultMaxWaitTime;
  if (BackOffTime <= kit::Duration::zero()) BackOffTime = kDefaultBackOffTime;
  // Written so that NaN is refused too.
  if (!(LimitKbPerSec > 0)) return kit::Error::New("invalid limit_kb_per_sec");
  // Compared in bytes: a burst of 1024 KiB is 1048576 and admits a log_max_bytes up to that.
  if (BurstBytes(BurstKbPerSec) < log_max_bytes) return kit::Error::New("invalid burst_kb_per_sec");
  return {};
}

// The bucket reads cfg_, since cfg has been moved from by then; cfg_ must stay declared before
// bucket_. A limit of 512 KiB becomes 524288 bytes per second.
RateLimiter::RateLimiter(RateLimiterConfig cfg, const logp::AlarmLogger& log, kit::Clock& clock)
    : cfg_(std::move(cfg)),
      log_(logp::NewCountLogger(log, logp::ProcessorTriggerValue.load())),
      bucket_(cfg_.LimitKbPerSec * 1024, BurstBytes(cfg_.BurstKbPerSec), std::string(ratelimiter::kPolicyDiscard),
              cfg_.MaxWaitTime, clock),
      stop_(kit::WithCancel(kit::Background())) {}

kit::Result<processors::ProcessorPtr> RateLimiter::New(const config::C& tree, const logp::AlarmLogger& log,
                                                       kit::Clock& clock, int64_t log_max_bytes) {
  RateLimiterConfig cfg;
  if (kit::Error err = tree.Unpack(cfg)) return err;
  if (kit::Error err = cfg.Validate(log_max_bytes)) return err;
  return processors::ProcessorPtr(new RateLimiter(std::move(cfg), log, clock));
}

processors::RunResult RateLimiter::Run(message::Event* event) {
  const int64_t size = event->PbLogWrapper->PbLog()->Size();
  // The bucket holds a record of log_max_bytes content, but not the few
  // bytes its encoding adds: a larger record is charged a full bucket.
  const int64_t n = std::min(size, bucket_.burst());
  // With a burst of 1048576, a record of 1048600 bytes is charged 1048576 and so needs a full
  // bucket.
  if (cfg_.Policy == kPolicyDrop) {
    if (bucket_.TakeNow(n)) return {event, {}};
    log_.Errorf("rate_limiter drop log, logSize: {}", size);
    return {nullptr, {}};
  }
  // Only a timeout is logged; whatever the outcome, the record goes on.
  if (bucket_.WaitAndTake(n, cfg_.MaxWaitTime, cfg_.BackOffTime, stop_.ctx) == ratelimiter::WaitOutcome::kTimedOut) {
    log_.Errorf("rate_limiter time out");
  }
  return {event, {}};
}

void Register(processors::Registry& registry) {
  registry.Register(kDropLogName,
                    [](const config::C& tree, const processors::Context& ctx) { return DropLog::New(tree, ctx.log); });
  registry.Register(kRateLimiterName, [](const config::C& tree, const processors::Context& ctx) {
    return RateLimiter::New(tree, ctx.log, *ctx.clock, ctx.settings->LogMaxBytes);
  });
}

}  // namespace drop
