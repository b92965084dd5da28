// Records shared by the JSON benchmarks: the part of a collection rule and
// of a file read state that both the encoder and the decoder benchmark
// build the same way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "brisa/describe.h"

namespace bench {

struct ExtractRule {
  std::string Delimiter;
  std::string BeginRegex;
  std::string LogRegex;
  std::vector<std::string> Keys;
  std::string TimeKey;
  std::string TimeFormat;
  bool EnableNanosecond = false;
  bool UnMatchUpLoadSwitch = false;
  std::string UnMatchLogKey;
};
BRISA_DESCRIBE_BEGIN(ExtractRule, "model.ExtractRule")
  BRISA_FIELD(Delimiter, R"(json:"Delimiter,omitempty")")
  BRISA_FIELD(BeginRegex, R"(json:"BeginRegex,omitempty")")
  BRISA_FIELD(LogRegex, R"(json:"LogRegex,omitempty")")
  BRISA_FIELD(Keys, R"(json:"Keys,omitempty")")
  BRISA_FIELD(TimeKey, R"(json:"TimeKey,omitempty")")
  BRISA_FIELD(TimeFormat, R"(json:"TimeFormat,omitempty")")
  BRISA_FIELD(EnableNanosecond, R"(json:"EnableNanosecond,omitempty")")
  BRISA_FIELD(UnMatchUpLoadSwitch, R"(json:"UnMatchUpLoadSwitch,omitempty")")
  BRISA_FIELD(UnMatchLogKey, R"(json:"UnMatchLogKey,omitempty")")
BRISA_DESCRIBE_END()

// The identity of a file in a stored read state.
struct StateOS {
  uint64_t IdxHi = 0;
  uint64_t IdxLo = 0;
  uint64_t Vol = 0;
};
BRISA_DESCRIBE_BEGIN(StateOS, "file.StateOS")
  BRISA_FIELD(IdxHi, R"(json:"idxhi")")
  BRISA_FIELD(IdxLo, R"(json:"idxlo")")
  BRISA_FIELD(Vol, R"(json:"vol")")
BRISA_DESCRIBE_END()

}  // namespace bench
