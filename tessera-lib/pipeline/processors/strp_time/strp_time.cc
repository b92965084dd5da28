/*
 * Turns the text of one record field into the event's timestamp. Config::Validate derives the
 * default zone, the compiled pattern and the forced year while the settings are unpacked, and Run
 * then works from those. For each event Run finds the field, cuts the time out with the pattern if
 * there is one, hands the text to the strptime parser and writes either the new time with success
 * or just the outcome fail. Extraction and parse failures are reported through log_, unknown zone
 * abbreviations through zone_log_, and hide_record_text_ decides whether the reports may quote the
 * record.
 */
#include "pipeline/processors/strp_time/strp_time.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <charconv>
#include <vector>

#include "basis/logp/global.h"
#include "kit/quote.h"
#include "pipeline/processors/registry.h"
#include "pipeline/processors/util/record_text.h"
#include "pipeline/processors/util/errors.h"
#include "pipeline/processors/util/regex_scratch.h"
#include "strptime/strptime.h"

namespace strp_time {

namespace {

// Reads a signed decimal year. std::from_chars takes a minus sign but no plus, so one leading plus
// is cut off first: "+2020" gives 2020. An empty text and " 2020" are syntax errors, and
// 99999999999999999999 is out of range for 64 bits. The errors quote the text as given, with its
// plus.
kit::Result<int64_t> ParseYear(std::string_view text) {
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  int64_t year = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), year);
  if (ec == std::errc::result_out_of_range) return kit::Errorf("parsing {}: value out of range", kit::Quote(text));
  // from_chars stops without an error at the first character that is no digit, so the end has to
  // be compared too: "20a" would otherwise pass as 20.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.starts_with("+")) {
    return kit::Errorf("parsing {}: invalid syntax", kit::Quote(text));
  }
  return year;
}

}  // namespace

kit::Error Config::Validate() {
  if (Field.empty()) return procutil::ErrFieldEmpty;
  if (Format.empty()) return procutil::ErrFormatEmpty;
  // Needs Local to be filled already, as it stands in for a name that cannot be read: a time_zone
  // such as Mars/Base is accepted here without an error.
  Zone = commonstrptime::ParseTimeZone(TimeZone, Local).value_or(Local);
  // Cleared first so that an empty extract_regex leaves no earlier pattern behind; Run takes the
  // presence of Extract as the sign to cut the text.
  Extract.reset();
  if (!ExtractRegex.empty()) {
    auto re = regex::Compile(ExtractRegex);
    if (!re.ok()) return kit::Errorf("invalid extract_regex: {}, error is: {}", ExtractRegex, re.error());
    Extract = std::move(*re);
  }
  Year = 0;
  if (!SetYear.empty()) {
    std::string lower = SetYear;
    // std::tolower is undefined for negative values other than EOF, and char may be signed, hence
    // the way through unsigned char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "auto") {
      // Stored in one spelling, so that String and the reports show "auto" for "AUTO" too. Year
      // stays 0, which a set_year of "0" also gives, so both use the current year.
      SetYear = "auto";
    } else {
      auto year = ParseYear(SetYear);
      if (!year.ok()) return kit::Errorf("invalid set_year: {}, error is: {}", SetYear, year.error());
      Year = *year;
    }
  }
  return {};
}

// Both counters take the sampling value at this moment; a later change of ProcessorTriggerValue
// does not reach a processor that is already built.
Processor::Processor(Config cfg, const logp::AlarmLogger& log, const kit::Clock& clock)
    : cfg_(std::move(cfg)),
      log_(logp::NewCountLogger(log, logp::ProcessorTriggerValue.load())),
      zone_log_(logp::NewCountLogger(log, logp::ProcessorTriggerValue.load())),
      clock_(clock) {}

kit::Result<processors::ProcessorPtr> Processor::New(const config::C& tree, const logp::AlarmLogger& log,
                                                     const commonstrptime::Location& local, const kit::Clock& clock) {
  Config cfg;
  // Has to come before Unpack, which also runs Validate, and Validate falls back to Local for the
  // zone.
  cfg.Local = local;
  if (kit::Error err = tree.Unpack(cfg)) return kit::Errorf("fail to unpack the {} configuration: {}", kName, err);
  // The constructor is private, so a make function of the standard library could not call it.
  return processors::ProcessorPtr(new Processor(std::move(cfg), log, clock));
}

// Each path sets Strptime, but LogTimestamp is assigned in the last branch alone, so a record that
// fails or lacks the field keeps the time it came with. The returned error stays empty on every
// path.
processors::RunResult Processor::Run(message::Event* event) {
  event->StrptimeEnableNanoSecond = cfg_.EnableNanosecond;
  int64_t index = event->IndexOf(cfg_.Field);
  if (index < 0) {
    event->Strptime = message::kStrptimeSuccess;
    return {event, {}};
  }
  const proto::LogContent* source = &event->PbLogWrapper->PbLog()->Contents[static_cast<size_t>(index)];

  // A view, not a copy: it points into the record, and after an extraction into the thread's
  // scratch texts, so neither may change while it is in use.
  std::string_view text = source->Value;
  procutil::RegexScratch* scratch = nullptr;
  if (cfg_.Extract) {
    scratch = &procutil::ThreadRegexScratch();
    std::vector<std::string>& values = scratch->texts;
    kit::Error err = cfg_.Extract->FindAllCapturedSubstringWithBuffer(source->Value, scratch->indices, values);
    const std::string& pattern = cfg_.ExtractRegex;
    const auto hidden = [&] { return procutil::HiddenValue(kName, cfg_.Field, source->Value.size()); };
    // Exactly one value is the good outcome. The count covers the groups of all matches: two
    // matches of a pattern with one group and one match of a pattern with two groups both give 2
    // and fail.
    if (hide_record_text_ && (err || values.size() != 1)) {
      // The engine's errors are codes; the captured texts are parts of the
      // value, of which only their number is told.
      if (err) {
        // Asked once per failure and before the message is built, so a refused alarm costs no
        // formatting. The error line below does not depend on the answer.
        if (log_.IsValidToSendAlarm()) {
          log_.AddAlarm(kAlarmType, "extract time failed, {}, regex is: {}, error is: {}", hidden(), pattern, err);
        }
        log_.Errorf("FindAllCapturedSubstring fail, {}, extract_regex is: {}, error is: {}", hidden(), pattern, err);
      } else if (values.empty()) {
        if (log_.IsValidToSendAlarm()) {
          log_.AddAlarm(kAlarmType, "extract time failed, no matching, {}, regex is: {}, error is: <nil>", hidden(),
                        pattern);
        }
        log_.Errorf("FindAllCapturedSubstring fail: no match, {}, extract_regex is: {}", hidden(), pattern);
      } else {
        if (log_.IsValidToSendAlarm()) {
          log_.AddAlarm(kAlarmType, "{} values should only have 1 element, {}, extract_regex is: {}", values.size(),
                        hidden(), pattern);
        }
        log_.Errorf("FindAllCapturedSubstring fail: {} values should only have 1 element, {}, extract_regex is: {}",
                    values.size(), hidden(), pattern);
      }
    } else if (err) {
      if (log_.IsValidToSendAlarm()) {
        log_.AddAlarm(kAlarmType, "extract time failed, log is: {}, regex is: {}, error is: {}", source->Value, pattern,
                      err);
      }
      log_.Errorf("FindAllCapturedSubstring fail, value is: {}, extract_regex is: {}, error is: {}", source->Value,
                  pattern, err);
    } else if (values.empty()) {
      if (log_.IsValidToSendAlarm()) {
        log_.AddAlarm(kAlarmType, "extract time failed, no matching, log is: {}, regex is: {}, error is: <nil>",
                      source->Value, pattern);
      }
      log_.Errorf("FindAllCapturedSubstring fail: no match, value is: {}, extract_regex is: {}", source->Value,
                  pattern);
    } else if (values.size() > 1) {
      if (log_.IsValidToSendAlarm()) {
        log_.AddAlarm(kAlarmType, "values([{}]) should only have 1 element, value is: {}, extract_regex is: {}",
                      fmt::join(values, " "), source->Value, pattern);
      }
      log_.Errorf(
          "FindAllCapturedSubstring fail: values([{}]) should only have 1 element, value is: {}, "
          "extract_regex is: {}",
          fmt::join(values, " "), source->Value, pattern);
    }
    // The branches above only report; the outcome is settled here for all of them. The captures
    // are cleared because this return skips the clearing at the end of Run.
    if (err || values.size() != 1) {
      event->Strptime = message::kStrptimeFail;
      values.clear();
      return {event, {}};
    }
    text = values.front();
  }

  // Zone serves times that carry none, while %Z abbreviations are looked up in Local. set_year
  // goes in as a flag and a number, because a Year of 0 alone cannot tell "auto" from an unset
  // set_year.
  commonstrptime::ParseResult r = commonstrptime::Parse(text, cfg_.Format, cfg_.Zone, !cfg_.SetYear.empty(), cfg_.Year,
                                                        cfg_.FullMatch, cfg_.Local, clock_);
  std::optional<int64_t> nanos;
  if (!r.err) {
    // Epoch formats such as %s already yield nanoseconds; a calendar time has to be converted,
    // which can come out empty. An empty result becomes a parse error, so both failures share the
    // reports below and the last branch may dereference nanos.
    nanos = r.epoch ? r.epoch_nanos : r.time.UnixNano();
    // Calendar times before 1677 or after 2262 have no nanosecond count.
    if (!nanos) r.err = kit::Errorf("parse time({}) with format({}) fail: time out of range", text, cfg_.Format);
  }
  if (r.err && hide_record_text_) {
    // The parser's errors quote the time text: they are left out.
    const std::string hidden = procutil::HiddenValue(kName, cfg_.Field, text.size());
    if (log_.IsValidToSendAlarm()) {
      log_.AddAlarm(kAlarmType, "parse time failed, {}, format is: {}, time_zone is: {}, set_year is: {}", hidden,
                    cfg_.Format, cfg_.Zone.name(), cfg_.SetYear);
    }
    log_.Errorf("parse fail, {}, format is: {}, time_zone is: {}, set_year is: {}", hidden, cfg_.Format,
                cfg_.Zone.name(), cfg_.SetYear);
    event->Strptime = message::kStrptimeFail;
  } else if (r.err) {
    if (log_.IsValidToSendAlarm()) {
      log_.AddAlarm(kAlarmType,
                    "parse time failed, log is: {}, format is: {}, time_zone is: {}, set_year is: {}, error is: {}",
                    text, cfg_.Format, cfg_.Zone.name(), cfg_.SetYear, r.err);
    }
    log_.Errorf("parse fail, value is: {}, format is: {}, time_zone is: {}, set_year is: {}, error is: {}", text,
                cfg_.Format, cfg_.Zone.name(), cfg_.SetYear, r.err);
    event->Strptime = message::kStrptimeFail;
  } else {
    event->LogTimestamp = *nanos;
    event->Strptime = message::kStrptimeSuccess;
    if (r.unknown_zone) ReportUnknownZone(text, r.time.zone().name());
  }
  // Not earlier, since text may point into these strings up to the last report.
  if (scratch) scratch->texts.clear();
  return {event, {}};
}

void Processor::ReportUnknownZone(std::string_view text, const std::string& abbrev) {
  // fetch_add returns the value before the addition, hence the plus one. Relaxed order is enough
  // for a counter that guards no other data. The total goes into the line, so sampled lines still
  // tell how many times there were.
  const int64_t count = unknown_zones_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (hide_record_text_) {
    // The abbreviation is left out as well, since it comes from the record's text.
    zone_log_.Errorf("unknown time zone abbreviation, read as offset 0, {}, format is: {}, count: {}",
                     procutil::HiddenValue(kName, cfg_.Field, text.size()), cfg_.Format, count);
    return;
  }
  zone_log_.Errorf("unknown time zone abbreviation: {}, read as offset 0, value is: {}, format is: {}, count: {}",
                   abbrev, text, cfg_.Format, count);
}

std::string Processor::String() const {
  // Shows time_zone as configured, not the zone in use: Mars/Base is printed even though the
  // host's zone replaced it.
  return fmt::format(
      "{}=[field=[{}],format=[{}],time_zone=[{}],extract_regex=[{}],enable_nanosecond=[{}],set_year=[{}]]", kName,
      cfg_.Field, cfg_.Format, cfg_.TimeZone, cfg_.ExtractRegex, cfg_.EnableNanosecond, cfg_.SetYear);
}

void Register(processors::Registry& registry) {
  registry.Register(kName,
                    [](const config::C& tree, const processors::Context& ctx) -> kit::Result<processors::ProcessorPtr> {
                      // Checked before env is dereferenced for the zone below.
                      if (ctx.env == nullptr)
                        return kit::Errorf("no environment to read the host's time zone from for {}", kName);
                      // The processor keeps the clock by reference, so the context's clock has to
                      // live as long as the processor.
                      return Processor::New(tree, ctx.log, commonstrptime::Location::FromEnv(*ctx.env), *ctx.clock);
                    });
}

}  // namespace strp_time
