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

// A stored file read state: the keys, order and value types of
// file::State's JSON form. The time stamp is its RFC 3339 text, made
// outside the measured code: what is measured is the JSON work.
struct State {
  std::string Id;
  StateOS FileStateOS;
  std::string CheckSum;
  int64_t Len = 0;
  std::string Source;
  int64_t Offset = 0;
  int64_t PackageSeq = 0;
  int64_t LogFileVersionTimeMs = 0;
  std::string Timestamp;
  int64_t TTL = 0;
  std::string StateIdentifier;
  std::string MultiCollectsId;
};
BRISA_DESCRIBE_BEGIN(State, "file.State")
  BRISA_FIELD(Id, R"(json:"id")")
  BRISA_FIELD(FileStateOS, R"(json:"FileStateOS")")
  BRISA_FIELD(CheckSum, R"(json:"check_sum")")
  BRISA_FIELD(Len, R"(json:"len")")
  BRISA_FIELD(Source, R"(json:"source")")
  BRISA_FIELD(Offset, R"(json:"offset")")
  BRISA_FIELD(PackageSeq, R"(json:"package_seq")")
  BRISA_FIELD(LogFileVersionTimeMs, R"(json:"log_file_version_time_ms")")
  BRISA_FIELD(Timestamp, R"(json:"timestamp")")
  BRISA_FIELD(TTL, R"(json:"ttl")")
  BRISA_FIELD(StateIdentifier, R"(json:"identifier_name")")
  BRISA_FIELD(MultiCollectsId, R"(json:"multi_collects_id")")
BRISA_DESCRIBE_END()

}  // namespace bench
