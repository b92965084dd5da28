// The "json_extract" processor: looks a path up in the JSON held in a field
// and stores what it finds, as a JSON array of texts, in a new field.
//
//   processors:
//     - json_extract:
//         field: message         # required: the field holding the JSON
//         json_path: user.tags   # required: the path (see path.h)
//         new_field: tags        # required: the field that gets the result
//         keep_source: false     # keep `field` in the record
//
// The found value is flattened into texts: arrays, nested ones included,
// give their elements in order; a string gives its text, true and false
// give "true" and "false", null gives "", an object its JSON text, an
// integer its digits and any other number its shortest plain decimal form
// (1.50 gives 1.5, 1e3 gives 1000). For {"a":[1,[2,"x"],{"b":1}]} and the
// path a the new field is ["1","2","x","{\"b\":1}"]. It is appended to the
// record whether or not the record holds the key already.
//
// A record without `field` passes unchanged. A path that finds nothing
// fails the record with procutil::ErrJsonPathNotExist, one that finds only
// empty arrays with procutil::ErrFlattenedEmpty; `field` is removed first
// unless keep_source.
//
// Run may be called on several tasks at once for one instance: the list of
// texts is a per-thread scratch buffer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "basis/config/config.h"
#include "basis/logp/count_logger.h"
#include "brisa/describe.h"
#include "kit/errors.h"
#include "pipeline/processors/json_extract/path.h"
#include "pipeline/processors/processor.h"

namespace json_extract {

inline constexpr std::string_view kName = "json_extract";

inline const kit::Error& ErrJsonPathEmpty = kit::Sentinel("json_path is empty");

struct Config {
  std::string Field;
  std::string JsonPath;
  std::string NewField;
  std::optional<bool> KeepSource;

  // "field is empty", "new_field is empty", "json_path is empty", in this
  // order.
  kit::Error Validate() const;
};
BRISA_DESCRIBE_BEGIN(Config, "json_extract.Config")
  BRISA_FIELD(Field, R"(config:"field")")
  BRISA_FIELD(JsonPath, R"(config:"json_path")")
  BRISA_FIELD(NewField, R"(config:"new_field")")
  BRISA_FIELD(KeepSource, R"(config:"keep_source")")
BRISA_DESCRIBE_END()

class JsonExtract final : public processors::Processor {
 public:
  JsonExtract(Config config, const logp::AlarmLogger& log);

  processors::RunResult Run(message::Event* event) override;
  // "json_extract=[field=<field>, json_path=<path>, new_field=<new field>,
  // keep_source=<true|false>]".
  std::string String() const override;
  void HideRecordText() override { hide_record_text_ = true; }

 private:
  const Config config_;
  const bool keep_source_;
  const Path path_;
  const logp::CountLogger log_;
  // Set before the chain runs; reports then carry no record text.
  bool hide_record_text_ = false;
};

// Registers the factory in `registry` (processors::RegisterUnpacked).
void Register(processors::Registry& registry);

}  // namespace json_extract
