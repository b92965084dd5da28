// The "delimiter" processor: a field cut at a separator into named columns.
//
//   processors:
//     - delimiter:
//         field: content             # required: the field to cut
//         delimiter: ","             # required: the literal separator
//         quote: '"'                 # separators inside quotes do not cut; "" turns quoting off
//         keys: [time, level, msg]   # required: the column names; "" skips a column
//         allow_empty_values: false  # keep columns whose value trims to ""
//         preserve_others: false     # keep the parts beyond the keys (default: the
//         expand_others: false       #   agent's input.log.global_* settings)
//         expand_key_prefix: ""      # the name prefix of expanded extra parts
//         allow_overwrite_keys: false          # see procutil::AllowOverwriteKeys
//         skip_overwrite_keys_validate: false
//         trim_values: {mode: all, chars: '"'}
//
// The field is removed and its value split (commondelimiter::SplitWithBuffer,
// quotes kept in the parts); part i becomes the field keys[i] after
// trim_values, appended in order. Keys beyond the parts add nothing. Parts
// beyond the keys are dropped, or with preserve_others kept as one field
// "_split_preserve_" holding them joined by the separator, or with
// expand_others too as one field each, named expand_key_prefix (or
// "__column<p>__" without one) followed by the part's 0-based position p.
// Then the whole record goes through the duplicate-key check, also when the
// field is missing.
//
// Run may be called on several tasks at once for one instance: the part and
// quote lists belong to the calling thread.
#pragma once

#include <optional>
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

namespace delimiter {

inline constexpr std::string_view kName = "delimiter";
// The field of the joined extra parts.
inline constexpr std::string_view kPreserveKey = "_split_preserve_";

struct Config {
  std::string Field;
  std::string Delimiter;
  std::string Quote;
  std::vector<std::string> Keys;
  bool AllowEmptyValues = false;
  // Unset: the agent settings input.log.global_preserve_others and
  // global_expand_others, which the processor built from the chain's
  // context takes.
  std::optional<bool> PreserveOthers;
  std::optional<bool> ExpandOthers;
  std::string ExpandKeyPrefix;
  procutil::AllowOverwriteKeys AllowOverwriteKeys;
  procutil::TrimConfig TrimValues{std::string(procutil::kTrimAll), "\""};

  // "field is empty", "delimiter is empty", "delimiter: <delimiter> contains
  // quote: <quote>", "keys is empty", then the settings' own checks, in
  // this order.
  kit::Error Validate();
};
BRISA_DESCRIBE_BEGIN(Config, "delimiter.Config")
  BRISA_FIELD(Field, R"(config:"field")")
  BRISA_FIELD(Delimiter, R"(config:"delimiter")")
  BRISA_FIELD(Quote, R"(config:"quote")")
  BRISA_FIELD(Keys, R"(config:"keys")")
  BRISA_FIELD(AllowEmptyValues, R"(config:"allow_empty_values")")
  BRISA_FIELD(PreserveOthers, R"(config:"preserve_others")")
  BRISA_FIELD(ExpandOthers, R"(config:"expand_others")")
  BRISA_FIELD(ExpandKeyPrefix, R"(config:"expand_key_prefix")")
  BRISA_FIELD(AllowOverwriteKeys, R"(config:",inline")")
  BRISA_FIELD(TrimValues, R"(config:"trim_values")")
BRISA_DESCRIBE_END()

class DelimiterProcessor final : public processors::Processor, public processors::Number {
 public:
  // `config` has passed Validate; an unset preserve_others or
  // expand_others counts as false.
  DelimiterProcessor(Config config, const logp::AlarmLogger& log);
  // As above, the unset ones taken from the context's settings.
  DelimiterProcessor(Config config, const processors::Context& ctx);

  processors::RunResult Run(message::Event* event) override;
  // "delimiter=[field=[<field>],delimiter=[<delimiter>],quote=[<quote>],
  // keys=[<k1 k2 ...>],preserve_others=[<bool>],expand_others=[<bool>],
  // expand_key_prefix=[<prefix>]]".
  std::string String() const override;
  // The number of keys.
  int Num() const override;

 private:
  const Config config_;
  const bool preserve_others_;
  const bool expand_others_;
  const logp::CountLogger log_;
  // The keys as new fields' texts. When no key is named twice the columns
  // added to a record that held nothing else need no duplicate-key check.
  const procutil::FieldKeys keys_;
};

// Registers the factory in `registry` (processors::RegisterUnpacked).
void Register(processors::Registry& registry);

}  // namespace delimiter
