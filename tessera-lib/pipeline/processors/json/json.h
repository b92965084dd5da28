// The "json" processor: the JSON object held in a field becomes one field
// per top-level member.
//
//   processors:
//     - json:
//         field: message                  # required: the field holding the object
//         allow_empty_values: false       # keep members whose value trims to ""
//         allow_overwrite_keys: false     # see procutil::AllowOverwriteKeys
//         skip_overwrite_keys_validate: false
//         trim_keys: {mode: all, chars: '"'}
//         trim_values: {mode: all, chars: '"'}
//
// The field is removed and, for {"a":"x","b":2,"c":{"d":true}}, the fields
// a=x, b=2 and c={"d":true} are appended in document order: string values
// unescaped (kept as written when an escape cannot be undone), every other
// value as its JSON text. A member whose name trims to "" is skipped. A
// value that is not an object, or breaks off, fails the record with
// procutil::ErrObjectEachFail and adds none of its members; the field stays
// removed. Then the whole record goes through the duplicate-key check, also
// when the field is missing.
//
// Num is a hint of the fields the next record adds: the member count of the
// last parsed object rounded up to a multiple of 5, at first the agent
// setting `input.log.json_initial_field_capacity`.
//
// Run may be called on several tasks at once for one instance: it keeps no
// state but the hint, an atomic whose last writer wins.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "basis/config/config.h"
#include "basis/logp/count_logger.h"
#include "brisa/describe.h"
#include "pipeline/processors/processor.h"
#include "pipeline/processors/util/overwrite.h"
#include "pipeline/processors/util/trim.h"

namespace jsonproc {

inline constexpr std::string_view kName = "json";

struct Config {
  std::string Field;
  bool AllowEmptyValues = false;
  procutil::AllowOverwriteKeys AllowOverwriteKeys;
  procutil::TrimConfig TrimKeys{std::string(procutil::kTrimAll), "\""};
  procutil::TrimConfig TrimValues{std::string(procutil::kTrimAll), "\""};

  // "field is empty", then the settings' own checks.
  kit::Error Validate();
};
BRISA_DESCRIBE_BEGIN(Config, "jsonproc.Config")
  BRISA_FIELD(Field, R"(config:"field")")
  BRISA_FIELD(AllowEmptyValues, R"(config:"allow_empty_values")")
  BRISA_FIELD(AllowOverwriteKeys, R"(config:",inline")")
  BRISA_FIELD(TrimKeys, R"(config:"trim_keys")")
  BRISA_FIELD(TrimValues, R"(config:"trim_values")")
BRISA_DESCRIBE_END()

class JsonProcessor final : public processors::Processor, public processors::Number {
 public:
  // `hint`: the first Num.
  JsonProcessor(Config config, const logp::AlarmLogger& log, uint32_t hint);
  // The first Num from the context's settings.
  JsonProcessor(Config config, const processors::Context& ctx);

  processors::RunResult Run(message::Event* event) override;
  // "json=[field=[<field>]]".
  std::string String() const override;
  void HideRecordText() override { hide_record_text_ = true; }
  int Num() const override;

 private:
  // Appends the members of the object in `value` to `contents`; on error
  // the list is left as it was.
  kit::Error Expand(std::string_view value, std::vector<proto::LogContent>& contents);

  const Config config_;
  const logp::CountLogger log_;
  // Set before the chain runs; reports then carry no record text.
  bool hide_record_text_ = false;
  std::atomic<uint32_t> hint_;
};

// Registers the factory in `registry` (processors::RegisterUnpacked).
void Register(processors::Registry& registry);

}  // namespace jsonproc
