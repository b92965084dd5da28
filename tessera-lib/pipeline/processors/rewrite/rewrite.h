// Processors that rewrite the values of listed fields in place.
//
//   - replace:                     # or the list under `fields`
//       - field: msg
//         type: regex              # or "string": a literal pattern
//         pattern: '\d{4}-\d{4}'
//         replacement: '****'      # taken literally ("$1" stays "$1")
//         ignore_missing: true     # false: a record without msg fails
//   - desensitize:
//       fields:                    # or the list as the whole configuration
//         - field: phone
//           type: md5              # the only digest
//           extract_type: regex    # or "full": the whole value
//           pattern: '\d+'         # each match becomes its MD5 hex digest
//
// Every content keyed by an entry's field is rewritten, not only the first;
// the last entry of a field takes effect. "replace" takes the inline list
// when it has entries, "desensitize" the list under `fields`. A failure
// ("replace_all fail", "check ignore_missing fail") leaves the rewrites
// already made in place.
//
// Run may execute on several tasks at once for one instance: a call keeps
// its matching state on its own stack, and the settings are read-only once
// built.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "basis/config/config.h"
#include "basis/logp/alarm_logger.h"
#include "basis/logp/count_logger.h"
#include "brisa/describe.h"
#include "pipeline/processors/processor.h"
#include "pipeline/processors/util/entries.h"
#include "regex/regex.h"

namespace rewrite {

inline constexpr std::string_view kReplaceName = "replace";
inline constexpr std::string_view kDesensitizeName = "desensitize";

struct ReplaceField {
  std::string Field;
  std::string Type;  // "string" or "regex"
  std::string Pattern;
  std::string Replacement;
  std::optional<bool> IgnoreMissing;  // unset: true

  // Derived by Validate: the compiled pattern of type "regex".
  std::optional<regex::Regex> Compiled;

  // Checks the entry after its field: type, pattern, then compiles.
  kit::Error Validate();
  // The value with every occurrence of the pattern replaced.
  kit::Result<std::string> Rewrite(std::string_view value) const;
  void ReportRewriteFailure(const logp::CountLogger& log, std::string_view value, const kit::Error& err) const;
  void ReportMissing(const logp::CountLogger& log) const;
  std::string String() const;
};
BRISA_DESCRIBE_BEGIN(ReplaceField, "replace.Field")
  BRISA_FIELD(Field, R"(config:"field")")
  BRISA_FIELD(Type, R"(config:"type")")
  BRISA_FIELD(Pattern, R"(config:"pattern")")
  BRISA_FIELD(Replacement, R"(config:"replacement")")
  BRISA_FIELD(IgnoreMissing, R"(config:"ignore_missing")")
BRISA_DESCRIBE_END()

struct DesensitizeField {
  std::string Field;
  std::string Type;         // "md5"
  std::string ExtractType;  // "full" or "regex"
  std::string Pattern;
  std::optional<bool> IgnoreMissing;  // unset: true

  // Derived by Validate: the compiled pattern of extract_type "regex".
  std::optional<regex::Regex> Compiled;

  kit::Error Validate();
  // The value, or each match in it, replaced by its MD5 hex digest.
  kit::Result<std::string> Rewrite(std::string_view value) const;
  void ReportRewriteFailure(const logp::CountLogger& log, std::string_view value, const kit::Error& err) const;
  void ReportMissing(const logp::CountLogger& log) const;
  std::string String() const;
};
BRISA_DESCRIBE_BEGIN(DesensitizeField, "desensitize.Field")
  BRISA_FIELD(Field, R"(config:"field")")
  BRISA_FIELD(Type, R"(config:"type")")
  BRISA_FIELD(ExtractType, R"(config:"extract_type")")
  BRISA_FIELD(Pattern, R"(config:"pattern")")
  BRISA_FIELD(IgnoreMissing, R"(config:"ignore_missing")")
BRISA_DESCRIBE_END()

// The processor over entries of one kind (ReplaceField or DesensitizeField).
template <class Entry>
class Rewriter final : public processors::Processor {
 public:
  // `name` is the registered name; `keyed_first` picks the list under
  // `fields` over the inline one when both have entries.
  static kit::Result<processors::ProcessorPtr> New(std::string_view name, bool keyed_first, const config::C& tree,
                                                   const logp::AlarmLogger& log);

  processors::RunResult Run(message::Event* event) override;
  std::string String() const override;
  // "desensitize" replaces values by their digests; "replace" only edits.
  bool Protects() const override { return std::is_same_v<Entry, DesensitizeField>; }

 private:
  Rewriter(std::string_view name, procutil::EntryLists<Entry> lists, std::vector<Entry> apply,
           const logp::AlarmLogger& log);

  const std::string_view name_;
  const procutil::EntryLists<Entry> lists_;
  const std::vector<Entry> apply_;
  logp::CountLogger log_;
};

// Registers "replace" and "desensitize" in `registry`.
void Register(processors::Registry& registry);

}  // namespace rewrite
