// The "split_select" processor: cuts a field at a literal separator and
// keeps a range of the parts, joined again, in a new field.
//
//   processors:
//     - split_select:
//         field: path                  # required: the field to cut
//         new_field: dir               # required: the field that gets the result
//         separator: /                 # required: literal, no quotes
//         index: {start_index: 1, end_index: -1}   # required: parts kept, both included
//         keep_source: false           # keep `field` in the record
//
// n separators give n + 1 parts, empty ones included. end_index -1, or one
// beyond the last part, keeps up to the last part. With separator |, "a|b|c"
// gives b|c for 1..-1, b for 1..1, b|c for 1..7. The parts are consecutive,
// so the joined text is the stretch of the value from the first kept part to
// the end of the last one. The result is appended whether or not the record
// holds the key already; with new_field equal to field and no keep_source
// the field's value is replaced (the new content at the end).
//
// A record without `field` passes unchanged. A start_index not below the
// number of parts fails the record with procutil::ErrStartIndexOutOfBounds;
// `field` is removed first unless keep_source.
//
// Run keeps no state of its own and may be called on several tasks at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "basis/config/config.h"
#include "basis/logp/count_logger.h"
#include "brisa/describe.h"
#include "kit/errors.h"
#include "pipeline/processors/processor.h"

namespace split_select {

inline constexpr std::string_view kName = "split_select";

inline const kit::Error& ErrSeparatorEmpty = kit::Sentinel("separator is empty");
inline const kit::Error& ErrIndexUnset = kit::Sentinel("start_index and end_index must be set");
inline const kit::Error& ErrStartIndexNegative = kit::Sentinel("start_index must be >= 0");
inline const kit::Error& ErrEndIndexBelowLast = kit::Sentinel("end_index must be >= -1");
inline const kit::Error& ErrEndIndexBelowStart =
    kit::Sentinel("end_index must be greater than or equal to start_index, unless end_index is -1");

struct IndexRange {
  std::optional<int64_t> StartIndex;
  std::optional<int64_t> EndIndex;
};
BRISA_DESCRIBE_BEGIN(IndexRange, "split_select.IndexRange")
  BRISA_FIELD(StartIndex, R"(config:"start_index")")
  BRISA_FIELD(EndIndex, R"(config:"end_index")")
BRISA_DESCRIBE_END()

struct Config {
  std::string Field;
  std::string NewField;
  std::string Separator;
  IndexRange Index;
  std::optional<bool> KeepSource;

  // "field is empty", "new_field is empty", then the errors above in the
  // order they are declared.
  kit::Error Validate() const;
};
BRISA_DESCRIBE_BEGIN(Config, "split_select.Config")
  BRISA_FIELD(Field, R"(config:"field")")
  BRISA_FIELD(NewField, R"(config:"new_field")")
  BRISA_FIELD(Separator, R"(config:"separator")")
  BRISA_FIELD(Index, R"(config:"index")")
  BRISA_FIELD(KeepSource, R"(config:"keep_source")")
BRISA_DESCRIBE_END()

class SplitSelect final : public processors::Processor {
 public:
  SplitSelect(Config config, const logp::AlarmLogger& log);

  processors::RunResult Run(message::Event* event) override;
  // "split_select=[field=[<field>],new_field=[<new field>],separator=[<sep>],
  // index=[start_index=[<start>],end_index=[<end>]],keep_source=[<bool>]]".
  std::string String() const override;

 private:
  const Config config_;
  const bool keep_source_;
  const logp::CountLogger log_;
};

// Registers the factory in `registry` (processors::RegisterUnpacked).
void Register(processors::Registry& registry);

}  // namespace split_select
