// The "fullregex" processor: a pattern matched against the whole value of a
// field, each capturing group stored under a configured key.
//
//   processors:
//     - fullregex:
//         field: message                   # required: the field to match
//         pattern: '(\d+)-(\w+)'           # required: must match the whole value
//         keys: [id, name]                 # required: one key per group; "" skips a group
//         allow_empty_values: false        # keep groups whose value trims to ""
//         allow_overwrite_keys: false      # see procutil::AllowOverwriteKeys
//         skip_overwrite_keys_validate: false
//         trim_values: {mode: all, chars: '"'}
//
// The pattern is compiled as "^(<pattern>)$", so a top-level alternation is
// anchored as a whole; the end anchor also matches before a final line
// feed, which then lands in no group. Groups count by their opening
// parentheses, nested ones included. A group that took no part in the match
// gives "" when a later group took part; when the last groups took no part
// the texts fall short of the keys and the record fails with
// procutil::ErrKeysValuesMismatch, as it does when the pattern has more or
// fewer groups than there are keys.
//
// The field is removed first and stays removed on failure: a value the
// pattern does not match fails with procutil::ErrNoMatchingValue, an engine
// error (match limits, invalid UTF-8) with
// procutil::ErrFindAllCapturedSubstringFail. After a match, and when the
// field is missing, the whole record goes through the duplicate-key check.
//
// Run may be called on several tasks at once for one instance: the pattern
// is read-only and the engine's buffers belong to the calling thread
// (procutil::ThreadRegexScratch).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "basis/config/config.h"
#include "basis/logp/count_logger.h"
#include "brisa/describe.h"
#include "pipeline/processors/processor.h"
#include "pipeline/processors/util/fields.h"
#include "pipeline/processors/util/overwrite.h"
#include "pipeline/processors/util/trim.h"
#include "regex/regex.h"

namespace fullregex {

inline constexpr std::string_view kName = "fullregex";

struct Config {
  std::string Field;
  std::string Pattern;
  std::vector<std::string> Keys;
  bool AllowEmptyValues = false;
  procutil::AllowOverwriteKeys AllowOverwriteKeys;
  procutil::TrimConfig TrimValues{std::string(procutil::kTrimAll), "\""};

  // Derived: `Pattern` wrapped in one more group and anchored at both ends.
  regex::Regex Compiled;

  // "field is empty", "pattern is empty", "invalid pattern: <pattern>,
  // error is: <compile error>", "keys is empty", then the settings' own
  // checks, in this order. Compiles the pattern.
  kit::Error Validate();
};
BRISA_DESCRIBE_BEGIN(Config, "fullregex.Config")
  BRISA_FIELD(Field, R"(config:"field")")
  BRISA_FIELD(Pattern, R"(config:"pattern")")
  BRISA_FIELD(Keys, R"(config:"keys")")
  BRISA_FIELD(AllowEmptyValues, R"(config:"allow_empty_values")")
  BRISA_FIELD(AllowOverwriteKeys, R"(config:",inline")")
  BRISA_FIELD(TrimValues, R"(config:"trim_values")")
BRISA_DESCRIBE_END()

class FullRegex final : public processors::Processor, public processors::Number {
 public:
  FullRegex(Config config, const logp::AlarmLogger& log);

  processors::RunResult Run(message::Event* event) override;
  // "fullregex=[field=[<field>],pattern=[<pattern>],keys=[<k1> <k2> ...]]".
  std::string String() const override;
  void HideRecordText() override { hide_record_text_ = true; }
  // The number of keys.
  int Num() const override;

 private:
  // Appends a content per key from the captured texts (the wrapper's first),
  // which are parts of `taken`, the matched value; its memory may become
  // one of the new values.
  void Append(const std::vector<std::string_view>& texts, std::string&& taken,
              std::vector<proto::LogContent>& contents) const;

  // Whether the key of group `key_index` (0 for the first configured key)
  // with the trimmed value `v` becomes a field.
  bool Kept(size_t key_index, std::string_view v) const {
    return !config_.Keys[key_index].empty() && (!v.empty() || config_.AllowEmptyValues);
  }

  const Config config_;
  const logp::CountLogger log_;
  // Set before the chain runs; reports then carry no record text.
  bool hide_record_text_ = false;
  // The keys as new fields' texts. When no key is named twice the new
  // fields of a record that held nothing else need no duplicate-key check.
  const procutil::FieldKeys keys_;
};

// Registers the factory in `registry` (processors::RegisterUnpacked).
void Register(processors::Registry& registry);

}  // namespace fullregex
