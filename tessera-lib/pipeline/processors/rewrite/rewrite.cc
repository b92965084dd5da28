/*
 * Implements two record processors, replace and desensitize, on one template that differs only in
 * its entry type. An entry checks itself and compiles its pattern while the configuration is read,
 * and from then on the presence of Compiled alone decides how it rewrites a value. A run goes
 * through the entries in order and changes the event's contents in place, ending at the first
 * rewrite that fails or at the first missing field that may not be ignored. The entries word their
 * own reports, and the processor returns a fixed error beside the event.
 */
#include "pipeline/processors/rewrite/rewrite.h"

#include <fmt/format.h>

#include "basis/logp/global.h"
#include "common/tessera/tessera.h"
#include "pipeline/processors/registry.h"
#include "pipeline/processors/util/errors.h"

namespace rewrite {

namespace {

constexpr std::string_view kTypeString = "string";
constexpr std::string_view kTypeRegex = "regex";
constexpr std::string_view kTypeMd5 = "md5";
constexpr std::string_view kExtractFull = "full";
constexpr std::string_view kExtractRegex = "regex";

kit::Result<regex::Regex> CompilePattern(const std::string& pattern) {
  auto re = regex::Compile(pattern);
  if (!re) return kit::Errorf("invalid pattern: {}, error is: {}", pattern, re.error());
  return re;
}

// `value` with every non-overlapping occurrence of `pattern` (not empty),
// found from the left, replaced by `replacement`.
std::string ReplaceLiteral(std::string_view value, std::string_view pattern, std::string_view replacement) {
  std::string out;
  size_t from = 0;
  // The search goes on behind the match, never inside it or in the replacement: "aaa" with "aa"
  // replaced by "b" matches at 0, continues at 2, finds nothing more and gives "ba". An empty
  // pattern would match without moving on, which is why Validate refuses it.
  for (size_t at = value.find(pattern); at != std::string_view::npos; at = value.find(pattern, from)) {
    out.append(value.substr(from, at - from));
    out.append(replacement);
    from = at + pattern.size();
  }
  out.append(value.substr(from));
  return out;
}

void LogMissing(const logp::CountLogger& log, const std::string& field) {
  log.Errorf("check IgnoreMissing fail: field: {} not found in content", field);
}

}  // namespace

// ---------------------------------------------------------------------------
// replace

kit::Error ReplaceField::Validate() {
  if (Field.empty()) return procutil::ErrFieldEmpty;
  if (Type != kTypeString && Type != kTypeRegex) return kit::Errorf("unknown type: {}", Type);
  if (Pattern.empty()) return procutil::ErrPatternEmpty;
  // Rewrite looks only at Compiled, so an expression from an earlier check must not survive a
  // change to the literal type.
  Compiled.reset();
  if (Type == kTypeRegex) {
    auto re = CompilePattern(Pattern);
    if (!re) return re.error();
    Compiled = std::move(*re);
  }
  // Filled in here so that Run can read the option without checking whether it was set.
  IgnoreMissing = IgnoreMissing.value_or(true);
  return {};
}

kit::Result<std::string> ReplaceField::Rewrite(std::string_view value) const {
  // After Validate, no compiled expression means the literal type.
  if (!Compiled) return ReplaceLiteral(value, Pattern, Replacement);
  return Compiled->ReplaceAllString(value, Replacement);
}

void ReplaceField::ReportRewriteFailure(const logp::CountLogger& log, std::string_view value,
                                        const kit::Error& err) const {
  // The value is what the rewrite was to protect: only its length is told.
  if (log.IsValidToSendAlarm()) {
    log.AddAlarm(
        procutil::kParseLogFailedAlarm,
        "replace log failed, field is: {}, value length is: {}, pattern is: {}, replacement is: {}, error is: {}",
        Field, value.size(), Pattern, Replacement, err);
  }
  // Written on every failure, also when no alarm may be sent at the moment.
  log.Errorf(
      "ReplaceAllString fail, field is: {}, value length is: {}, pattern is: {}, replacement is: {}, error is: {}",
      Field, value.size(), Pattern, Replacement, err);
}

void ReplaceField::ReportMissing(const logp::CountLogger& log) const { LogMissing(log, Field); }

std::string ReplaceField::String() const {
  return fmt::format("[field={}, type={}, pattern={}, replacement={}]", Field, Type, Pattern, Replacement);
}

// ---------------------------------------------------------------------------
// desensitize

kit::Error DesensitizeField::Validate() {
  if (Field.empty()) return procutil::ErrFieldEmpty;
  if (Type != kTypeMd5) return kit::Errorf("unknown type: {}", Type);
  if (ExtractType != kExtractFull && ExtractType != kExtractRegex) {
    return kit::Errorf("unknown extract_type: {}", ExtractType);
  }
  Compiled.reset();
  // The pattern matters only for this kind of extraction; with "full" it may be empty and is not
  // looked at.
  if (ExtractType == kExtractRegex) {
    if (Pattern.empty()) return procutil::ErrPatternEmpty;
    auto re = CompilePattern(Pattern);
    if (!re) return re.error();
    Compiled = std::move(*re);
  }
  IgnoreMissing = IgnoreMissing.value_or(true);
  return {};
}

kit::Result<std::string> DesensitizeField::Rewrite(std::string_view value) const {
  // Without an expression the whole value gives way to its digest, 32 hexadecimal digits whatever
  // its length.
  if (!Compiled) return tessera::Md5Hex(value);
  // Each match is hashed on its own and the text around it stays: with the pattern [0-9]+ the
  // value "id 12, 34" keeps "id " and ", " and gets two digests.
  return Compiled->ReplaceAllStringFunc(value, [](std::string_view match) { return tessera::Md5Hex(match); });
}

void DesensitizeField::ReportRewriteFailure(const logp::CountLogger& log, std::string_view value,
                                            const kit::Error& err) const {
  // The value is what the digest was to hide: only its length is told.
  if (log.IsValidToSendAlarm()) {
    log.AddAlarm(procutil::kParseLogFailedAlarm,
                 "desensitize failed, field is {}, value length is {}, pattern is {}, error is {}", Field, value.size(),
                 Pattern, err);
  }
  log.Errorf("ReplaceAllStringFunc fail, field is: {}, value length is: {}, pattern is: {}, error is: {}", Field,
             value.size(), Pattern, err);
}

void DesensitizeField::ReportMissing(const logp::CountLogger& log) const {
  // Unlike replace, a missing field raises an alarm here in addition to the log line.
  if (log.IsValidToSendAlarm())
    log.AddAlarm(procutil::kParseLogFailedAlarm, "desensitize failed, field {} not found", Field);
  LogMissing(log, Field);
}

std::string DesensitizeField::String() const {
  return fmt::format("[field={}, type={}, extract_type={}, pattern={}]", Field, Type, ExtractType, Pattern);
}

// ---------------------------------------------------------------------------
// The processor

template <class Entry>
Rewriter<Entry>::Rewriter(std::string_view name, procutil::EntryLists<Entry> lists, std::vector<Entry> apply,
                          const logp::AlarmLogger& log)
    : name_(name),
      lists_(std::move(lists)),
      apply_(std::move(apply)),
      log_(logp::NewCountLogger(log, logp::ProcessorTriggerValue.load())) {}

template <class Entry>
kit::Result<processors::ProcessorPtr> Rewriter<Entry>::New(std::string_view name, bool keyed_first,
                                                           const config::C& tree, const logp::AlarmLogger& log) {
  procutil::EntryLists<Entry> lists;
  // Each entry checks itself as it is read.
  kit::Error err = procutil::UnpackEntryLists(tree, "fields", lists);
  const std::vector<Entry>& chosen = lists.Chosen(keyed_first);
  // Emptiness is checked only if reading succeeded, so a reader's error is not covered up; both
  // causes get the same prefix.
  if (!err && chosen.empty()) err = procutil::ErrFieldsEmpty;
  if (err) return kit::Errorf("fail to unpack the {} configuration: {}", name, err);
  // Made before the next statement moves lists away, since chosen may refer into it.
  std::vector<Entry> apply = procutil::LastEntryPerField(chosen);
  return processors::ProcessorPtr(new Rewriter(name, std::move(lists), std::move(apply), log));
}

template <class Entry>
processors::RunResult Rewriter<Entry>::Run(message::Event* event) {
  std::vector<proto::LogContent>& contents = event->PbLogWrapper->PbLog()->Contents;
  for (const Entry& e : apply_) {
    bool found = false;
    // Does not stop at the first match: a key that occurs several times has each of its values
    // rewritten.
    for (proto::LogContent& c : contents) {
      if (c.Key != e.Field) continue;
      found = true;
      kit::Result<std::string> value = e.Rewrite(c.Value);
      if (!value) {
        e.ReportRewriteFailure(log_, c.Value, value.error());
        // Rewrites made before this point stay in the event, while the failing value keeps its old
        // text and the remaining entries are not applied.
        return {event, procutil::ErrReplaceAllFail};
      }
      c.Value = std::move(*value);
    }
    // A field counts as found even if the rewrite left its value as it was.
    if (!found && !*e.IgnoreMissing) {
      e.ReportMissing(log_);
      return {event, procutil::ErrCheckIgnoreMissingFail};
    }
  }
  return {event, {}};
}

template <class Entry>
std::string Rewriter<Entry>::String() const {
  std::string entries;
  // Prints the configured lists, not apply_, which holds the entries a run works through.
  for (const Entry& e : lists_.Chosen(false)) {
    if (!entries.empty()) entries += ", ";
    entries += e.String();
  }
  return fmt::format("{}=[{}]", name_, entries);
}

// The member functions are defined in this source file, so other files can link only to the
// instances named here. A further entry type needs its own line.
template class Rewriter<ReplaceField>;
template class Rewriter<DesensitizeField>;

// The two processors pass opposite values for keyed_first, which New uses to choose between the
// configured lists.
void Register(processors::Registry& registry) {
  registry.Register(kReplaceName, [](const config::C& tree, const processors::Context& ctx) {
    return Rewriter<ReplaceField>::New(kReplaceName, false, tree, ctx.log);
  });
  registry.Register(kDesensitizeName, [](const config::C& tree, const processors::Context& ctx) {
    return Rewriter<DesensitizeField>::New(kDesensitizeName, true, tree, ctx.log);
  });
}

}  // namespace rewrite
