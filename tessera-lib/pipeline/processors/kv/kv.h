// The "kv" processor: a field holding key/value entries (a=1 b=2) becomes
// one field per entry.
//
//   processors:
//     - kv:
//         field: content            # required: the field to parse
//         split_pattern: " "        # the separator between entries (a pattern)
//         kv_split_pattern: "="     # the separator of key and value (a pattern)
//         quote: '"'                # separators inside quotes do not cut; "" turns quoting off
//         not_use_regex: false      # true: both separators are literal texts
//         allow_empty_values: false # keep entries whose value trims to ""
//         allow_overwrite_keys: false          # see procutil::AllowOverwriteKeys
//         skip_overwrite_keys_validate: false
//         trim_keys: {mode: all, chars: '"'}
//         trim_values: {mode: all, chars: '"'}
//
// The field is removed, its value split into entries at split_pattern and
// every entry into key and value at kv_split_pattern, both outside quotes
// (commondelimiter). Each entry becomes the field {key after trim_keys,
// value after trim_values}, appended in order; an entry whose key trims to
// "" is skipped. An entry that does not split into exactly two parts (an
// empty one among them, as between two blanks) fails the record with
// procutil::ErrNoMatchingValue, a pattern engine error with
// procutil::ErrSplitFail; fields of the entries before it stay added. After
// a successful parse, and when the field is missing, the whole record goes
// through the duplicate-key check.
//
// Both separators must be valid patterns even with not_use_regex.
//
// Run may be called on several tasks at once for one instance: the entry,
// pair, quote and match lists belong to the calling thread.
#pragma once

#include <string>
#include <string_view>

#include "basis/config/config.h"
#include "basis/logp/count_logger.h"
#include "brisa/describe.h"
#include "pipeline/processors/processor.h"
#include "pipeline/processors/util/overwrite.h"
#include "pipeline/processors/util/trim.h"
#include "regex/regex.h"

namespace kv {

inline constexpr std::string_view kName = "kv";
// The number of fields a record is expected to gain.
inline constexpr int kFieldHint = 16;

struct Config {
  std::string Field;
  std::string SplitPattern = " ";
  std::string KvSplitPattern = "=";
  std::string Quote;
  bool NotUseRegex = false;
  bool AllowEmptyValues = false;
  procutil::AllowOverwriteKeys AllowOverwriteKeys;
  procutil::TrimConfig TrimKeys{std::string(procutil::kTrimAll), "\""};
  procutil::TrimConfig TrimValues{std::string(procutil::kTrimAll), "\""};

  // Derived by Validate: the compiled separators.
  regex::Regex EntryPattern;
  regex::Regex PairPattern;

  // In this order: "field is empty", "split_pattern is empty", "invalid
  // split_pattern: <pattern>, error is: <error>", "kv_split_pattern is
  // empty", "invalid kv_split_pattern: ...", "split_pattern: <pattern>
  // contains quote: <quote>", "kv_split_pattern: <pattern> contains quote:
  // <quote>", then the settings' own checks. Compiles the separators.
  kit::Error Validate();
};
BRISA_DESCRIBE_BEGIN(Config, "kv.Config")
  BRISA_FIELD(Field, R"(config:"field")")
  BRISA_FIELD(SplitPattern, R"(config:"split_pattern")")
  BRISA_FIELD(KvSplitPattern, R"(config:"kv_split_pattern")")
  BRISA_FIELD(Quote, R"(config:"quote")")
  BRISA_FIELD(NotUseRegex, R"(config:"not_use_regex")")
  BRISA_FIELD(AllowEmptyValues, R"(config:"allow_empty_values")")
  BRISA_FIELD(AllowOverwriteKeys, R"(config:",inline")")
  BRISA_FIELD(TrimKeys, R"(config:"trim_keys")")
  BRISA_FIELD(TrimValues, R"(config:"trim_values")")
BRISA_DESCRIBE_END()

class KvProcessor final : public processors::Processor, public processors::Number {
 public:
  // `config` has passed Validate.
  KvProcessor(Config config, const logp::AlarmLogger& log);

  processors::RunResult Run(message::Event* event) override;
  // "kv=[field=[<field>],split_pattern=[<pattern>],
  // kv_split_pattern=[<pattern>],quote=[<quote>]]".
  std::string String() const override;
  void HideRecordText() override { hide_record_text_ = true; }
  // Always kFieldHint.
  int Num() const override;

 private:
  struct Scratch;
  // Splits `text` at the entry (`pair` false) or pair separator into `out`.
  kit::Error Split(Scratch& s, std::vector<std::string_view>& out, std::string_view text, bool pair) const;
  // Adds the fields of the entries of `value`; the error of the record.
  kit::Error Parse(Scratch& s, std::string_view value, std::vector<proto::LogContent>& contents) const;

  const Config config_;
  const logp::CountLogger log_;
  // Set before the chain runs; reports then carry no record text.
  bool hide_record_text_ = false;
};

// Registers the factory in `registry` (processors::RegisterUnpacked).
void Register(processors::Registry& registry);

}  // namespace kv
