#include "pipeline/processors/fullregex/fullregex.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "pipeline/processors/registry.h"
#include "pipeline/processors/util/record_text.h"
#include "pipeline/processors/util/errors.h"
#include "pipeline/processors/util/fields.h"
#include "pipeline/processors/util/overwrite_report.h"
#include "pipeline/processors/util/regex_scratch.h"
#include "pipeline/processors/util/whole_value.h"

namespace fullregex {

kit::Error Config::Validate() {
  if (Field.empty()) return procutil::ErrFieldEmpty;
  if (Pattern.empty()) return procutil::ErrPatternEmpty;
  auto re = procutil::CompileWholeValue(Pattern);
  if (!re.ok()) return kit::Errorf("invalid pattern: {}, error is: {}", Pattern, re.error());
  Compiled = std::move(*re);
  if (Keys.empty()) return procutil::ErrKeysEmpty;
  if (kit::Error err = AllowOverwriteKeys.Validate()) return err;
  return TrimValues.Validate();
}

FullRegex::FullRegex(Config config, const logp::AlarmLogger& log)
    : config_(std::move(config)),
      log_(logp::NewCountLogger(log, logp::ProcessorTriggerValue.load())),
      keys_(config_.Keys) {}

std::string FullRegex::String() const {
  return fmt::format("{}=[field=[{}],pattern=[{}],keys=[[{}]]]", kName, config_.Field, config_.Pattern,
                     fmt::join(config_.Keys, " "));
}

int FullRegex::Num() const {
  return static_cast<int>(std::min<size_t>(config_.Keys.size(), std::numeric_limits<int>::max()));
}

// Flattened: the construction of each field is inlined at its place in
// the loop rather than left to a call per field.
[[gnu::flatten]] void FullRegex::Append(const std::vector<std::string_view>& texts, std::string&& taken,
                                        std::vector<proto::LogContent>& contents) const {
  contents.reserve(contents.size() + config_.Keys.size());
  // The texts lie in `taken`, whose final zero is readable too.
  const char* const readable_end = taken.data() + taken.size() + 1;
  // The taken value's memory serves the longest value too long for a
  // string's inline room: that value is a part of it and is moved to its
  // front last, once every other text has been copied out. Until then its
  // field's value stays empty; a value it loses to gets its own copy.
  size_t longest_at = contents.size() + config_.Keys.size();
  std::string_view longest;
  for (size_t i = 1; i < texts.size(); ++i) {
    const std::string_view v = config_.TrimValues.Trim(texts[i]);
    if (!Kept(i - 1, v)) continue;
    if (v.size() > std::max(procutil::FieldText::kRoom, longest.size())) {
      if (longest_at < contents.size()) contents[longest_at].Value = std::string(longest);
      longest_at = contents.size();
      longest = v;
      contents.emplace_back(keys_.Text(i - 1), procutil::FieldText());
    } else {
      contents.emplace_back(keys_.Text(i - 1), procutil::FieldText(v, readable_end));
    }
  }
  if (longest_at < contents.size()) {
    std::memmove(taken.data(), longest.data(), longest.size());
    taken.resize(longest.size());
    contents[longest_at].Value = std::move(taken);
  }
}

processors::RunResult FullRegex::Run(message::Event* event) {
  if (event == nullptr || event->PbLogWrapper == nullptr) return {event, {}};
  std::vector<proto::LogContent>& contents = event->PbLogWrapper->PbLog()->Contents;
  // The field leaves the record before matching and stays out on failure.
  if (std::optional<std::string> taken = procutil::TakeField(contents, config_.Field)) {
    std::string& value = *taken;

    procutil::RegexScratch& scratch = procutil::ThreadRegexScratch();
    // Views into `value`, which lives to the end of this block.
    std::vector<std::string_view>& texts = scratch.views;
    const std::string& pattern = config_.Pattern;
    kit::Error fail;
    bool checked = false;
    const auto hidden = [&] { return procutil::HiddenValue(kName, config_.Field, value.size()); };
    if (kit::Error err = config_.Compiled.FindAllCapturedSubstringWithBuffer(value, scratch.indices, texts);
        err && hide_record_text_) {
      // The engine's errors are codes; they quote nothing of the value.
      if (log_.IsValidToSendAlarm()) {
        log_.AddAlarm(procutil::kParseLogFailedAlarm, "{}, regex is: {}, error is: {}", hidden(), pattern,
                      err.Message());
      }
      log_.Errorf("FindAllCapturedSubstring fail, {}, pattern is: {}, error is: {}", hidden(), pattern, err.Message());
      fail = procutil::ErrFindAllCapturedSubstringFail;
    } else if (err) {
      if (log_.IsValidToSendAlarm()) {
        log_.AddAlarm(procutil::kParseLogFailedAlarm, "log is: {}, regex is: {}, error is: {}", value, pattern,
                      err.Message());
      }
      log_.Errorf("FindAllCapturedSubstring fail, value is: {}, pattern is: {}, error is: {}", value, pattern,
                  err.Message());
      fail = procutil::ErrFindAllCapturedSubstringFail;
    } else if (texts.empty() && hide_record_text_) {
      if (log_.IsValidToSendAlarm()) {
        log_.AddAlarm(procutil::kParseLogFailedAlarm, "no matching value, {}, regex is: {}", hidden(), pattern);
      }
      log_.Errorf("FindAllCapturedSubstring fail: no match, {}, pattern is: {}", hidden(), pattern);
      fail = procutil::ErrNoMatchingValue;
    } else if (texts.empty()) {
      if (log_.IsValidToSendAlarm()) {
        log_.AddAlarm(procutil::kParseLogFailedAlarm, "no matching value, log is: {}, regex is: {}", value, pattern);
      }
      log_.Errorf("FindAllCapturedSubstring fail: no match, value is: {}, pattern is: {}", value, pattern);
      fail = procutil::ErrNoMatchingValue;
    } else if (texts.size() != config_.Keys.size() + 1 && hide_record_text_) {
      // The captured texts are parts of the value: only their number is told.
      if (log_.IsValidToSendAlarm()) {
        log_.AddAlarm(procutil::kParseLogFailedAlarm,
                      "regex parse failed, keys([{}]) and {} values are not matched, {}, pattern is: {}",
                      fmt::join(config_.Keys, " "), texts.size(), hidden(), pattern);
      }
      log_.Errorf("FindAllCapturedSubstring fail: keys([{}]) and {} values are not matched, {}, pattern is: {}",
                  fmt::join(config_.Keys, " "), texts.size(), hidden(), pattern);
      fail = procutil::ErrKeysValuesMismatch;
    } else if (texts.size() != config_.Keys.size() + 1) {
      if (log_.IsValidToSendAlarm()) {
        log_.AddAlarm(procutil::kParseLogFailedAlarm,
                      "regex parse failed, keys([{}]) and values([{}]) are not matched, value is: {}, pattern is: {}",
                      fmt::join(config_.Keys, " "), fmt::join(texts, " "), value, pattern);
      }
      log_.Errorf(
          "FindAllCapturedSubstring fail: keys([{}]) and values([{}]) are not matched, value is: {}, "
          "pattern is: {}",
          fmt::join(config_.Keys, " "), fmt::join(texts, " "), value, pattern);
      fail = procutil::ErrKeysValuesMismatch;
    } else {
      // Distinct keys added to a record that held only the field repeat none.
      checked = contents.empty() && keys_.distinct();
      Append(texts, std::move(value), contents);
    }
    texts.clear();
    if (fail) return {event, fail};
    if (checked) return {event, {}};
  }
  return {event, procutil::CheckOverwriteReported(config_.AllowOverwriteKeys, contents, log_)};
}

void Register(processors::Registry& registry) { processors::RegisterUnpacked<FullRegex, Config>(registry, kName); }

}  // namespace fullregex
