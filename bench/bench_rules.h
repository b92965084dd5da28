// Records shared by the JSON benchmarks: the part of a collection rule and
// of a file read state that both the encoder and the decoder benchmark
// build the same way, and the filling of a rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "brisa/describe.h"
#include "brisa/value.h"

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

// A collection rule of a configuration answer, and the answer, as both
// benchmarks build them; they differ only in how the time stamps are held
// (Stamp, a described type). A benchmark names its own as Rule and Answer
// and describes them with BENCH_DESCRIBE_ANSWER(Rule, Answer), at namespace
// scope in namespace bench.
template <class Stamp>
struct RuleOf {
  std::vector<std::string> HandledPaths;
  int64_t HandledIgnoreOlder = 0;
  bool HandledTailFiles = false;
  std::map<std::string, brisa::Value> Acker;
  std::string ConfigID;
  std::string ConfigName;
  std::string AccountID;
  std::string Region;
  std::string TopicID;
  int64_t Version = 0;
  std::vector<std::string> Paths;
  std::string LogType;
  ExtractRule Extract;
  std::map<std::string, std::string> Fields;
  int64_t InputType = 0;
  Stamp CreateTimestamp;
  Stamp ModifyTimestamp;
  std::string InputName;
};

template <class Stamp>
struct AnswerOf {
  int64_t Code = 0;
  std::string Message;
  std::string RequestId;
  std::vector<RuleOf<Stamp>> Rules;
};

// clang-format off
#define BENCH_DESCRIBE_ANSWER(Rule, Answer) \
  BRISA_DESCRIBE_BEGIN(Rule, "model.Config") \
    BRISA_FIELD(HandledPaths, R"(json:"HandledPaths,omitempty")") \
    BRISA_FIELD(HandledIgnoreOlder, R"(json:"HandledIgnoreOlder,omitempty")") \
    BRISA_FIELD(HandledTailFiles, R"(json:"HandledTailFiles,omitempty")") \
    BRISA_FIELD(Acker, R"(json:"Acker")") \
    BRISA_FIELD(ConfigID, R"(json:"ConfigId,omitempty")") \
    BRISA_FIELD(ConfigName, R"(json:"ConfigName,omitempty")") \
    BRISA_FIELD(AccountID, R"(json:"AccountId,omitempty")") \
    BRISA_FIELD(Region, R"(json:"Region,omitempty")") \
    BRISA_FIELD(TopicID, R"(json:"TopicId,omitempty")") \
    BRISA_FIELD(Version, R"(json:"Version,omitempty")") \
    BRISA_FIELD(Paths, R"(json:"Paths,omitempty")") \
    BRISA_FIELD(LogType, R"(json:"LogType,omitempty")") \
    BRISA_FIELD(Extract, R"(json:"ExtractRule")") \
    BRISA_FIELD(Fields, R"(json:"Fields,omitempty")") \
    BRISA_FIELD(InputType, R"(json:"InputType,omitempty")") \
    BRISA_FIELD(CreateTimestamp, R"(json:"CreateTimestamp")") \
    BRISA_FIELD(ModifyTimestamp, R"(json:"ModifyTimestamp")") \
    BRISA_FIELD(InputName, R"(json:"InputName")") \
  BRISA_DESCRIBE_END() \
  BRISA_DESCRIBE_BEGIN(Answer, "quillapi.ConfigAnswer") \
    BRISA_FIELD(Code, R"(json:"code")") \
    BRISA_FIELD(Message, R"(json:"message")") \
    BRISA_FIELD(RequestId, R"(json:"request_id")") \
    BRISA_FIELD(Rules, R"(json:"rules")") \
  BRISA_DESCRIBE_END()
// clang-format on

// Fills the members of collection rule i of a configuration answer the same
// way in both benchmarks: Rule is the benchmark's own RuleOf (the caller
// sets the time stamps); paths are the collected paths of the rule.
template <class Rule>
void FillRule(Rule& r, size_t i, std::vector<std::string> paths) {
  r.ConfigID = "cfg-" + std::to_string(100000 + i);
  r.ConfigName = "nginx access log " + std::to_string(i);
  r.AccountID = "2100" + std::to_string(i % 13);
  r.Region = "cn-north-1";
  r.TopicID = "4f8e2c1a-" + std::to_string(i);
  r.Version = static_cast<int64_t>(i % 7 + 1);
  r.Paths = std::move(paths);
  r.HandledPaths = r.Paths;
  r.HandledIgnoreOlder = 86400000000000;
  r.LogType = "fullregex_log";
  r.Extract.LogRegex = R"((\S+) - - \[([^\]]+)\] "(\S+) (\S+)[^"]*" (\d+) (\d+))";
  r.Extract.Keys = {"ip", "time", "method", "url", "status", "size"};
  r.Extract.TimeKey = "time";
  r.Extract.TimeFormat = "%d/%b/%Y:%H:%M:%S";
  r.Fields = {{"topic", r.TopicID}, {"tenant_name", r.AccountID}, {"env", "prod"}};
  r.Acker["type"] = "quill";
  r.Acker["max_pending"] = int64_t{4096};
  r.InputType = 0;
  r.InputName = "log";
}

}  // namespace bench
