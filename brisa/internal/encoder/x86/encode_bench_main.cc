// The generated encoders against the interpreter on the encoder benchmark's
// cases: a list of 60,000 file read states and a configuration answer of
// 1,000 collection rules, each under the Compat options (sorted keys, HTML
// escaping, UTF-8 check) and the Plain ones (none). Both back ends run the
// same programs' bytes through the same entry (encoder::EncodeInto with the
// back end bound), so only the back end differs. Target: the generated
// encoders faster than the interpreter on every case.
//
// Units: SetBytesProcessed counts the bytes produced (Mi/s = MiB/s); times
// are per whole document.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "brisa/internal/encoder/encoder.h"
#include "brisa/internal/encoder/options.h"
#include "brisa/internal/encoder/vars/pools.h"
#include "brisa/internal/rt/describe.h"
#include "brisa/value.h"

namespace encode_bench {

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

struct ExtractRule {
  std::string LogRegex;
  std::vector<std::string> Keys;
  std::string TimeKey;
  std::string TimeFormat;
  bool EnableNanosecond = false;
};
BRISA_DESCRIBE_BEGIN(ExtractRule, "model.ExtractRule")
  BRISA_FIELD(LogRegex, R"(json:"LogRegex,omitempty")")
  BRISA_FIELD(Keys, R"(json:"Keys,omitempty")")
  BRISA_FIELD(TimeKey, R"(json:"TimeKey,omitempty")")
  BRISA_FIELD(TimeFormat, R"(json:"TimeFormat,omitempty")")
  BRISA_FIELD(EnableNanosecond, R"(json:"EnableNanosecond,omitempty")")
BRISA_DESCRIBE_END()

struct Rule {
  std::vector<std::string> HandledPaths;
  int64_t HandledIgnoreOlder = 0;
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
  std::string CreateTimestamp;
  std::string InputName;
};
BRISA_DESCRIBE_BEGIN(Rule, "model.Config")
  BRISA_FIELD(HandledPaths, R"(json:"HandledPaths,omitempty")")
  BRISA_FIELD(HandledIgnoreOlder, R"(json:"HandledIgnoreOlder,omitempty")")
  BRISA_FIELD(Acker, R"(json:"Acker")")
  BRISA_FIELD(ConfigID, R"(json:"ConfigId,omitempty")")
  BRISA_FIELD(ConfigName, R"(json:"ConfigName,omitempty")")
  BRISA_FIELD(AccountID, R"(json:"AccountId,omitempty")")
  BRISA_FIELD(Region, R"(json:"Region,omitempty")")
  BRISA_FIELD(TopicID, R"(json:"TopicId,omitempty")")
  BRISA_FIELD(Version, R"(json:"Version,omitempty")")
  BRISA_FIELD(Paths, R"(json:"Paths,omitempty")")
  BRISA_FIELD(LogType, R"(json:"LogType,omitempty")")
  BRISA_FIELD(Extract, R"(json:"ExtractRule")")
  BRISA_FIELD(Fields, R"(json:"Fields,omitempty")")
  BRISA_FIELD(InputType, R"(json:"InputType,omitempty")")
  BRISA_FIELD(CreateTimestamp, R"(json:"CreateTimestamp")")
  BRISA_FIELD(InputName, R"(json:"InputName")")
BRISA_DESCRIBE_END()

struct Answer {
  int64_t Code = 0;
  std::string Message;
  std::vector<Rule> Rules;
};
BRISA_DESCRIBE_BEGIN(Answer, "quillapi.ConfigAnswer")
  BRISA_FIELD(Code, R"(json:"code")")
  BRISA_FIELD(Message, R"(json:"message")")
  BRISA_FIELD(Rules, R"(json:"rules")")
BRISA_DESCRIBE_END()

const std::vector<State>& States() {
  static const std::vector<State> states = [] {
    std::vector<State> v(60000);
    for (size_t i = 0; i < v.size(); ++i) {
      State& s = v[i];
      s.FileStateOS = {i >> 7, i * 2654435761u % 4294967296u, 3735928559u};
      s.Id = std::to_string(s.FileStateOS.IdxHi) + "-" + std::to_string(s.FileStateOS.IdxLo);
      s.CheckSum = "9f86d081884c7d659a2feaa0c55ad015";
      s.Len = 1024;
      s.Source = "C:\\ProgramData\\app\\logs\\service-" + std::to_string(i % 97) + "\\app.log";
      s.Offset = static_cast<int64_t>(i) * 7919;
      s.PackageSeq = static_cast<int64_t>(i % 1000);
      s.LogFileVersionTimeMs = 1700000000000 + static_cast<int64_t>(i);
      s.Timestamp = "2023-11-14T22:13:20.123456789Z";
      s.TTL = -1;
      s.StateIdentifier = "native";
    }
    return v;
  }();
  return states;
}

const Answer& Rules() {
  static const Answer answer = [] {
    Answer a;
    a.Message = "success";
    a.Rules.resize(1000);
    for (size_t i = 0; i < a.Rules.size(); ++i) {
      Rule& r = a.Rules[i];
      r.ConfigID = "cfg-" + std::to_string(100000 + i);
      r.ConfigName = "nginx access log " + std::to_string(i);
      r.AccountID = "2100" + std::to_string(i % 13);
      r.Region = "cn-north-1";
      r.TopicID = "4f8e2c1a-" + std::to_string(i);
      r.Version = static_cast<int64_t>(i % 7 + 1);
      r.Paths = {"C:\\nginx\\logs\\access*.log", "C:\\nginx\\logs\\error.log"};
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
      r.CreateTimestamp = "2023-07-22T04:26:40Z";
      r.InputName = "log";
    }
    return a;
  }();
  return answer;
}

using brisa::encoder::Options;

template <class T>
void Run(benchmark::State& state, const T& v, Options opts, bool jit) {
  if (jit ? !brisa::encoder::ForceUseJit() : (brisa::encoder::ForceUseVM(), false)) {
    state.SkipWithError("the generated encoders cannot run here");
    return;
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    brisa::types::Bytes buf = brisa::vars::NewBytes();
    kit::Error err = brisa::encoder::EncodeInto(&buf, brisa::rt::AnyValue::Of(v), opts);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    bytes += buf.len;
    benchmark::DoNotOptimize(buf.data);
    brisa::vars::FreeBytes(std::move(buf));
  }
  state.SetBytesProcessed(bytes);
}

constexpr Options kCompat = brisa::encoder::CompatOptions;
constexpr Options kPlain = 0;

void BM_States_Compat_Jit(benchmark::State& s) { Run(s, States(), kCompat, true); }
void BM_States_Compat_Vm(benchmark::State& s) { Run(s, States(), kCompat, false); }
void BM_States_Plain_Jit(benchmark::State& s) { Run(s, States(), kPlain, true); }
void BM_States_Plain_Vm(benchmark::State& s) { Run(s, States(), kPlain, false); }
void BM_Rules_Compat_Jit(benchmark::State& s) { Run(s, Rules(), kCompat, true); }
void BM_Rules_Compat_Vm(benchmark::State& s) { Run(s, Rules(), kCompat, false); }
void BM_Rules_Plain_Jit(benchmark::State& s) { Run(s, Rules(), kPlain, true); }
void BM_Rules_Plain_Vm(benchmark::State& s) { Run(s, Rules(), kPlain, false); }
BENCHMARK(BM_States_Compat_Jit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_States_Compat_Vm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_States_Plain_Jit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_States_Plain_Vm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rules_Compat_Jit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rules_Compat_Vm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rules_Plain_Jit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rules_Plain_Vm)->Unit(benchmark::kMillisecond);

}  // namespace encode_bench

BENCHMARK_MAIN();
