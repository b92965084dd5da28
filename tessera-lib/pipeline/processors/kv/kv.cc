/*
 * Turns one text field of a record into several fields by splitting it twice, first into entries
 * and then each entry into a key and a value. Config::Validate has to succeed before a processor
 * is built from the config, because it compiles the patterns that Split uses in regex mode. Run
 * takes the field out, Parse calls Split for both levels and appends the results, and the
 * duplicate-key check follows only when parsing gave no error. The lists in Scratch hold views
 * into the taken text, so they are usable only while Run still owns that text.
 */
#include "pipeline/processors/kv/kv.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "delimiter/delimiter.h"
#include "pipeline/processors/registry.h"
#include "pipeline/processors/util/record_text.h"
#include "pipeline/processors/util/errors.h"
#include "pipeline/processors/util/fields.h"
#include "pipeline/processors/util/overwrite_report.h"

namespace kv {

// The working lists of one call, one set per thread; they keep their
// capacity from entry to entry and record to record.
struct KvProcessor::Scratch {
  // The index buffer is made once per Scratch and reused by the regex splits of both levels; Clear
  // leaves it alone.
  Scratch() : indices(regex::NewTemporaryIndices()) {
    entries.reserve(20);
    pairs.reserve(20);
    spans.reserve(20);
    matches.reserve(40);
  }
  void Clear() {
    entries.clear();
    pairs.clear();
    spans.clear();
    matches.clear();
  }

  // Views, not copies: entries cut the field's value, and pairs cut the one entry being worked on.
  std::vector<std::string_view> entries;
  std::vector<std::string_view> pairs;
  std::vector<commondelimiter::Span> spans;
  std::vector<int> indices;
  std::vector<int> matches;
};

// Stops at the first problem, so the order of the checks decides which error a config with several
// mistakes reports. The compiled patterns are stored only after the last check, so a failed call
// leaves EntryPattern and PairPattern as they were.
kit::Error Config::Validate() {
  if (Field.empty()) return procutil::ErrFieldEmpty;
  if (SplitPattern.empty()) return procutil::ErrSplitPatternEmpty;
  auto entry = regex::Compile(SplitPattern);
  if (!entry) return kit::Errorf("invalid split_pattern: {}, error is: {}", SplitPattern, entry.error().Message());
  if (KvSplitPattern.empty()) return procutil::ErrKvSplitPatternEmpty;
  auto pair = regex::Compile(KvSplitPattern);
  if (!pair) return kit::Errorf("invalid kv_split_pattern: {}, error is: {}", KvSplitPattern, pair.error().Message());
  // An empty quote has to skip these searches: find("") matches at position 0 and would reject
  // every pattern. The search looks at the pattern's source text, so '="' with the quote '"' is
  // refused.
  if (!Quote.empty()) {
    if (SplitPattern.find(Quote) != std::string::npos) {
      return kit::Errorf("split_pattern: {} contains quote: {}", SplitPattern, Quote);
    }
    if (KvSplitPattern.find(Quote) != std::string::npos) {
      return kit::Errorf("kv_split_pattern: {} contains quote: {}", KvSplitPattern, Quote);
    }
  }
  if (kit::Error err = AllowOverwriteKeys.Validate()) return err;
  if (kit::Error err = TrimKeys.Validate()) return err;
  if (kit::Error err = TrimValues.Validate()) return err;
  EntryPattern = std::move(*entry);
  PairPattern = std::move(*pair);
  return {};
}

// The trigger value is read once, here; changing it later affects only processors built
// afterwards.
KvProcessor::KvProcessor(Config config, const logp::AlarmLogger& log)
    : config_(std::move(config)), log_(logp::NewCountLogger(log, logp::ProcessorTriggerValue.load())) {}

std::string KvProcessor::String() const {
  return fmt::format("{}=[field=[{}],split_pattern=[{}],kv_split_pattern=[{}],quote=[{}]]", kName, config_.Field,
                     config_.SplitPattern, config_.KvSplitPattern, config_.Quote);
}

int KvProcessor::Num() const { return kFieldHint; }

// Appends to lists that the caller has emptied; nothing is cleared here. Literal mode needs only
// the spans, while regex mode also works in indices and matches.
kit::Error KvProcessor::Split(Scratch& s, std::vector<std::string_view>& out, std::string_view text, bool pair) const {
  if (config_.NotUseRegex) {
    return commondelimiter::SplitWithBuffer(out, s.spans, text, pair ? config_.KvSplitPattern : config_.SplitPattern,
                                            config_.Quote);
  }
  return commondelimiter::SplitByRegexWithBuffer(out, s.spans, s.indices, s.matches, text,
                                                 pair ? &config_.PairPattern : &config_.EntryPattern, config_.Quote);
}

// Works through the entries in order and returns at the first one that fails. With the defaults,
// "a=1 b c=3" gives the entries a=1, b and c=3: the field a is added, b has a single part and ends
// the call, and c=3 is not reached.
kit::Error KvProcessor::Parse(Scratch& s, std::string_view value, std::vector<proto::LogContent>& contents) const {
  const Config& c = config_;
  // Passes on the length of the value and not its text, and is evaluated only when a report is
  // written.
  const auto hidden = [&] { return procutil::HiddenValue(kName, c.Field, value.size()); };
  // Each failure has two report forms, one with lengths only and one quoting the text. err stays
  // in scope for the else branch, so a single split serves both.
  if (kit::Error err = Split(s, s.entries, value, false); err && hide_record_text_) {
    // The pattern engine's errors are codes; they quote nothing of the value.
    if (log_.IsValidToSendAlarm()) {
      log_.AddAlarm(procutil::kParseLogFailedAlarm,
                    "kv parsed failed, {}, split_pattern is: {}, quote is: {}, error is: {}", hidden(), c.SplitPattern,
                    c.Quote, err.Message());
    }
    // Written whether or not the alarm was allowed; the alarm check does not gate the log line.
    log_.Errorf("Split fail, {}, split_pattern is: {}, quote is: {}, error is: {}", hidden(), c.SplitPattern, c.Quote,
                err.Message());
    return procutil::ErrSplitFail;
  } else if (err) {
    if (log_.IsValidToSendAlarm()) {
      log_.AddAlarm(procutil::kParseLogFailedAlarm,
                    "kv parsed failed, log is: {}, split_pattern is: {}, quote is: {}, error is: {}", value,
                    c.SplitPattern, c.Quote, err.Message());
    }
    log_.Errorf("Split fail, value is: {}, split_pattern is: {}, quote is: {}, error is: {}", value, c.SplitPattern,
                c.Quote, err.Message());
    return procutil::ErrSplitFail;
  }
  for (const std::string_view entry : s.entries) {
    // These lists still hold the results of the entry split or of the previous entry. Without
    // clearing, old parts would count towards the two expected below. s.entries must stay, since
    // the loop is walking it.
    s.pairs.clear();
    s.spans.clear();
    s.matches.clear();
    if (kit::Error err = Split(s, s.pairs, entry, true); err && hide_record_text_) {
      if (log_.IsValidToSendAlarm()) {
        log_.AddAlarm(procutil::kParseLogFailedAlarm,
                      "kv parsed failed, {}, entry length is: {}, kv_split_pattern is: {}, quote is: {}, error is: {}",
                      hidden(), entry.size(), c.KvSplitPattern, c.Quote, err.Message());
      }
      log_.Errorf(
          "Split fail, {}, entry length is: {}, split_pattern is: {}, kv_split_pattern is: {}, quote is: {}, "
          "error is: {}",
          hidden(), entry.size(), c.SplitPattern, c.KvSplitPattern, c.Quote, err.Message());
      return procutil::ErrSplitFail;
    } else if (err) {
      if (log_.IsValidToSendAlarm()) {
        log_.AddAlarm(procutil::kParseLogFailedAlarm,
                      "kv parsed failed, entry is: {}, kv_split_pattern is: {}, quote is: {}, error is: {}", entry,
                      c.KvSplitPattern, c.Quote, err.Message());
      }
      log_.Errorf(
          "Split fail, value is: {}, entry is: {}, split_pattern is: {}, kv_split_pattern is: {}, quote is: {}, "
          "error is: {}",
          value, entry, c.SplitPattern, c.KvSplitPattern, c.Quote, err.Message());
      return procutil::ErrSplitFail;
    }
    // Reading s.pairs[0] and s.pairs[1] below relies on this check and its twin for the quoting
    // report.
    if (s.pairs.size() != 2 && hide_record_text_) {
      // The parts are pieces of the value: only their number is told.
      if (log_.IsValidToSendAlarm()) {
        log_.AddAlarm(procutil::kParseLogFailedAlarm,
                      "kv parsed failed, kv_pair does not only contain key and value, {}, entry length is: {}, "
                      "split_pattern is: {}, kv_split_pattern is: {}, quote is: {}, kv_pair parts: {}",
                      hidden(), entry.size(), c.SplitPattern, c.KvSplitPattern, c.Quote, s.pairs.size());
      }
      log_.Errorf(
          "Split fail: kv_pair does not only contain key and value, {}, entry length is: {}, split_pattern is: {}, "
          "kv_split_pattern is: {}, quote is: {}, kv_pair parts: {}",
          hidden(), entry.size(), c.SplitPattern, c.KvSplitPattern, c.Quote, s.pairs.size());
      return procutil::ErrNoMatchingValue;
    }
    // The joined parts show how the entry was cut: "expr=x=1" is reported as [expr x 1].
    if (s.pairs.size() != 2) {
      if (log_.IsValidToSendAlarm()) {
        log_.AddAlarm(procutil::kParseLogFailedAlarm,
                      "kv parsed failed, kv_pair does not only contain key and value, log is: {}, entry is: {}, "
                      "split_pattern is: {}, kv_split_pattern is: {}, quote is: {}, kv_pair is: [{}]",
                      value, entry, c.SplitPattern, c.KvSplitPattern, c.Quote, fmt::join(s.pairs, " "));
      }
      log_.Errorf(
          "Split fail: kv_pair does not only contain key and value, value is: {}, entry is: {}, split_pattern is: {}, "
          "kv_split_pattern is: {}, quote is: {}, kv_pair is: [{}]",
          value, entry, c.SplitPattern, c.KvSplitPattern, c.Quote, fmt::join(s.pairs, " "));
      return procutil::ErrNoMatchingValue;
    }
    // The key is trimmed here, while the value goes in raw together with its trim settings. So
    // a="" counts as empty after the default trim and is dropped unless empty values are allowed.
    procutil::AddField(contents, c.TrimKeys.Trim(s.pairs[0]), s.pairs[1], c.TrimValues, c.AllowEmptyValues);
  }
  return {};
}

processors::RunResult KvProcessor::Run(message::Event* event) {
  // An event without a record passes through unchanged and without an error.
  if (event == nullptr || event->PbLogWrapper == nullptr) return {event, {}};
  std::vector<proto::LogContent>& contents = event->PbLogWrapper->PbLog()->Contents;
  // The field leaves the record before parsing and stays out on failure.
  if (const std::optional<std::string> value = procutil::TakeField(contents, config_.Field)) {
    // One Scratch serves all instances that run on this thread, not one per processor, so it must
    // hold nothing from an earlier call when parsing starts.
    thread_local Scratch scratch;
    scratch.Clear();
    kit::Error err = Parse(scratch, *value, contents);
    // The lists refer into the value, which ends here.
    scratch.Clear();
    // A failed record leaves before the duplicate check, with the fields added so far still in it.
    if (err) return {event, err};
  }
  // The check covers the whole list, so a parsed a=1 beside an a that was already in the record is
  // a duplicate.
  if (kit::Error err = procutil::CheckOverwriteReported(config_.AllowOverwriteKeys, contents, log_)) {
    return {event, err};
  }
  return {event, {}};
}

void Register(processors::Registry& registry) { processors::RegisterUnpacked<KvProcessor, Config>(registry, kName); }

}  // namespace kv
