// Encoding throughput of the brisa JSON encoder on the agent's kind of
// documents, against nlohmann::json and RapidJSON on the same data:
//   - a list of 60,000 file read states (the checkpoint dump);
//   - a configuration answer of 1,000 collection rules.
// Each library writes the same members. brisa runs its default back end,
// the generated encoders (BRISA_ENCODER_USE_VM=1 measures the interpreter;
// brisa_encode_backends_bench compares the two in one run).
//
// Like is compared with like; the benchmark name says which pairing it
// belongs to:
//   .../Plain/...   brisa PlainConfig (no UTF-8 check, no HTML escaping,
//                   map keys unsorted) against RapidJSON's default writer;
//   .../Compat/...  brisa CompatConfig (every string's UTF-8 checked, HTML
//                   escaped, map keys sorted) against RapidJSON's validating
//                   writer (kWriteValidateEncodingFlag) and nlohmann::json
//                   (dump refuses invalid UTF-8; its objects keep keys
//                   sorted). Neither peer escapes HTML, which brisa pays for.
//
// Units: SetBytesProcessed counts the bytes produced; Google Benchmark
// prints the rate in binary units (Mi/s = MiB/s = 2^20 bytes per second).
// Times are per iteration, i.e. per whole document.
#include <benchmark/benchmark.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench/brisa_encode_records.h"
#include "brisa/api.h"
#include "brisa/describe.h"

namespace bench {

// ---- nlohmann::json ----

void to_json(nlohmann::json& j, const State& s) {
  // Each two-element list that starts with a string is taken as a key and value, so the outer list
  // and the one under FileStateOS both become objects. nlohmann::json keeps keys sorted, so dump()
  // writes "FileStateOS" first and not "id"; the order here has no effect on the output.
  j = nlohmann::json{
      {"id", s.Id},
      {"FileStateOS", {{"idxhi", s.FileStateOS.IdxHi}, {"idxlo", s.FileStateOS.IdxLo}, {"vol", s.FileStateOS.Vol}}},
      {"check_sum", s.CheckSum},
      {"len", s.Len},
      {"source", s.Source},
      {"offset", s.Offset},
      {"package_seq", s.PackageSeq},
      {"log_file_version_time_ms", s.LogFileVersionTimeMs},
      {"timestamp", s.Timestamp},
      {"ttl", s.TTL},
      {"identifier_name", s.StateIdentifier},
      {"multi_collects_id", s.MultiCollectsId}};
}

// Only strings and int64 values are carried over; a value of another kind becomes null. The Acker
// loop in the RapidJSON Write for Rule makes the same three-way choice, and the two must agree for
// the documents to match.
nlohmann::json ToJson(const brisa::Value& v) {
  switch (v.type()) {
    case brisa::Value::Type::kString:
      return *v.if_string();
    case brisa::Value::Type::kInt64:
      return *v.if_int64();
    default:
      return nullptr;
  }
}

// nlohmann::json finds this overload by argument-dependent lookup when it converts the rules of an
// Answer. The tests for leaving out empty, zero and false members are repeated in the RapidJSON
// Write for Rule; a member added or a condition changed in one place has to be changed in the
// other, or the libraries no longer encode the same data.
void to_json(nlohmann::json& j, const Rule& r) {
  j = nlohmann::json::object();
  if (!r.HandledPaths.empty()) j["HandledPaths"] = r.HandledPaths;
  if (r.HandledIgnoreOlder != 0) j["HandledIgnoreOlder"] = r.HandledIgnoreOlder;
  if (r.HandledTailFiles) j["HandledTailFiles"] = true;
  // Starts as an object because a default-made json is null: with no entries in r.Acker the member
  // would otherwise come out as null instead of {}.
  nlohmann::json acker = nlohmann::json::object();
  for (const auto& [k, v] : r.Acker) acker[k] = ToJson(v);
  j["Acker"] = std::move(acker);
  if (!r.ConfigID.empty()) j["ConfigId"] = r.ConfigID;
  if (!r.ConfigName.empty()) j["ConfigName"] = r.ConfigName;
  if (!r.AccountID.empty()) j["AccountId"] = r.AccountID;
  if (!r.Region.empty()) j["Region"] = r.Region;
  if (!r.TopicID.empty()) j["TopicId"] = r.TopicID;
  if (r.Version != 0) j["Version"] = r.Version;
  if (!r.Paths.empty()) j["Paths"] = r.Paths;
  if (!r.LogType.empty()) j["LogType"] = r.LogType;
  // An object from the start for the same reason as acker: a rule with no extraction settings
  // still gets "ExtractRule":{}.
  nlohmann::json ex = nlohmann::json::object();
  const ExtractRule& e = r.Extract;
  if (!e.Delimiter.empty()) ex["Delimiter"] = e.Delimiter;
  if (!e.BeginRegex.empty()) ex["BeginRegex"] = e.BeginRegex;
  if (!e.LogRegex.empty()) ex["LogRegex"] = e.LogRegex;
  if (!e.Keys.empty()) ex["Keys"] = e.Keys;
  if (!e.TimeKey.empty()) ex["TimeKey"] = e.TimeKey;
  if (!e.TimeFormat.empty()) ex["TimeFormat"] = e.TimeFormat;
  if (e.EnableNanosecond) ex["EnableNanosecond"] = true;
  if (e.UnMatchUpLoadSwitch) ex["UnMatchUpLoadSwitch"] = true;
  if (!e.UnMatchLogKey.empty()) ex["UnMatchLogKey"] = e.UnMatchLogKey;
  j["ExtractRule"] = std::move(ex);
  if (!r.Fields.empty()) j["Fields"] = r.Fields;
  if (r.InputType != 0) j["InputType"] = r.InputType;
  // Both time stamps and InputName are written unconditionally, even when zero or empty. For
  // example, 1690000000000000000 ns becomes "2023-07-22T04:26:40Z", with no fraction because the
  // nanoseconds are zero.
  j["CreateTimestamp"] = FormatTime(r.CreateTimestamp.unix_ns);
  j["ModifyTimestamp"] = FormatTime(r.ModifyTimestamp.unix_ns);
  j["InputName"] = r.InputName;
}

// Assigning a.Rules makes an array by running the Rule overload above on each element.
void to_json(nlohmann::json& j, const Answer& a) {
  j = nlohmann::json{{"code", a.Code}, {"message", a.Message}, {"request_id", a.RequestId}, {"rules", a.Rules}};
}

// ---- RapidJSON ----

// The writer, without (kWriteDefaultFlags) or with (kWriteValidateEncodingFlag)
// the UTF-8 check of every string.
template <unsigned kFlags>
using RWriter =
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator, kFlags>;

// Passing the length spares the writer a search for the terminator and keeps a NUL inside the
// string as data.
template <class W>
void Str(W& w, const std::string& s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

// The writer streams straight into its buffer, so members appear in the order of these calls.
// After StartObject keys and values must alternate, and each Start needs its End, since the writer
// derives commas and colons from its nesting level and the count of values so far.
template <class W>
void Write(W& w, const State& s) {
  w.StartObject();
  w.Key("id");
  Str(w, s.Id);
  w.Key("FileStateOS");
  w.StartObject();
  w.Key("idxhi");
  w.Uint64(s.FileStateOS.IdxHi);
  w.Key("idxlo");
  w.Uint64(s.FileStateOS.IdxLo);
  w.Key("vol");
  w.Uint64(s.FileStateOS.Vol);
  w.EndObject();
  w.Key("check_sum");
  Str(w, s.CheckSum);
  w.Key("len");
  w.Int64(s.Len);
  w.Key("source");
  Str(w, s.Source);
  w.Key("offset");
  w.Int64(s.Offset);
  w.Key("package_seq");
  w.Int64(s.PackageSeq);
  w.Key("log_file_version_time_ms");
  w.Int64(s.LogFileVersionTimeMs);
  w.Key("timestamp");
  Str(w, s.Timestamp);
  w.Key("ttl");
  w.Int64(s.TTL);
  w.Key("identifier_name");
  Str(w, s.StateIdentifier);
  w.Key("multi_collects_id");
  Str(w, s.MultiCollectsId);
  w.EndObject();
}

// An empty list drops the key as well, matching the !empty() tests in to_json; the check therefore
// has to come before Key.
template <class W>
void WriteList(W& w, const char* key, const std::vector<std::string>& l) {
  if (l.empty()) return;
  w.Key(key);
  w.StartArray();
  for (const std::string& s : l) Str(w, s);
  w.EndArray();
}

// For members left out when empty. Strings that must appear even when empty, such as InputName, go
// through Key and Str directly.
template <class W>
void WriteStr(W& w, const char* key, const std::string& s) {
  if (s.empty()) return;
  w.Key(key);
  Str(w, s);
}

template <class W>
void Write(W& w, const Rule& r) {
  w.StartObject();
  WriteList(w, "HandledPaths", r.HandledPaths);
  if (r.HandledIgnoreOlder != 0) {
    w.Key("HandledIgnoreOlder");
    w.Int64(r.HandledIgnoreOlder);
  }
  if (r.HandledTailFiles) {
    w.Key("HandledTailFiles");
    w.Bool(true);
  }
  w.Key("Acker");
  w.StartObject();
  for (const auto& [k, v] : r.Acker) {
    // In an object the writer takes every other string as a key, so Str serves here for the name
    // as well as for the value.
    Str(w, k);
    if (v.is_string()) {
      Str(w, *v.if_string());
    } else if (v.is_int64()) {
      w.Int64(*v.if_int64());
    } else {
      w.Null();
    }
  }
  w.EndObject();
  WriteStr(w, "ConfigId", r.ConfigID);
  WriteStr(w, "ConfigName", r.ConfigName);
  WriteStr(w, "AccountId", r.AccountID);
  WriteStr(w, "Region", r.Region);
  WriteStr(w, "TopicId", r.TopicID);
  if (r.Version != 0) {
    w.Key("Version");
    w.Int64(r.Version);
  }
  WriteList(w, "Paths", r.Paths);
  WriteStr(w, "LogType", r.LogType);
  // Opened unconditionally, like Acker, so that it is {} when nothing inside is set; Fields below
  // is left out altogether when empty.
  w.Key("ExtractRule");
  w.StartObject();
  const ExtractRule& e = r.Extract;
  WriteStr(w, "Delimiter", e.Delimiter);
  WriteStr(w, "BeginRegex", e.BeginRegex);
  WriteStr(w, "LogRegex", e.LogRegex);
  WriteList(w, "Keys", e.Keys);
  WriteStr(w, "TimeKey", e.TimeKey);
  WriteStr(w, "TimeFormat", e.TimeFormat);
  if (e.EnableNanosecond) {
    w.Key("EnableNanosecond");
    w.Bool(true);
  }
  if (e.UnMatchUpLoadSwitch) {
    w.Key("UnMatchUpLoadSwitch");
    w.Bool(true);
  }
  WriteStr(w, "UnMatchLogKey", e.UnMatchLogKey);
  w.EndObject();
  if (!r.Fields.empty()) {
    w.Key("Fields");
    w.StartObject();
    for (const auto& [k, v] : r.Fields) {
      Str(w, k);
      Str(w, v);
    }
    w.EndObject();
  }
  if (r.InputType != 0) {
    w.Key("InputType");
    w.Int64(r.InputType);
  }
  w.Key("CreateTimestamp");
  Str(w, FormatTime(r.CreateTimestamp.unix_ns));
  w.Key("ModifyTimestamp");
  Str(w, FormatTime(r.ModifyTimestamp.unix_ns));
  w.Key("InputName");
  Str(w, r.InputName);
  w.EndObject();
}

template <class W>
void Write(W& w, const Answer& a) {
  w.StartObject();
  w.Key("code");
  w.Int64(a.Code);
  w.Key("message");
  Str(w, a.Message);
  w.Key("request_id");
  Str(w, a.RequestId);
  w.Key("rules");
  w.StartArray();
  for (const Rule& r : a.Rules) Write(w, r);
  w.EndArray();
  w.EndObject();
}

// ---- Benchmarks ----

// The data come through a function (made on first use, after registration)
// and the configuration by address: benchmarks are registered before main.
template <class T>
void RunBrisa(benchmark::State& st, const T& (*of)(), const brisa::API* api) {
  // Called before the loop, so making the records is not timed. The first benchmark to ask for a
  // document builds it, and later ones get the same static object.
  const T& v = of();
  size_t bytes = 0;
  for (auto _ : st) {
    auto r = api->Marshal(v);
    // A failed encoding ends the run with the error message, before a byte count is set.
    if (!r) {
      st.SkipWithError(r.error().Message().c_str());
      return;
    }
    // Summed over all iterations, because SetBytesProcessed wants the total for the run: three
    // iterations of a 10-byte document must report 30.
    bytes += r->size();
    benchmark::DoNotOptimize(r->data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes));
}

template <class T>
void RunNlohmann(benchmark::State& st, const T& (*of)()) {
  const T& v = of();
  size_t bytes = 0;
  for (auto _ : st) {
    // The timed work is both steps: building the whole tree through the to_json overloads, then
    // printing it. Freeing the tree at the end of the iteration counts too.
    nlohmann::json j = v;
    std::string out = j.dump();
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes));
}

template <unsigned kFlags, class T>
void RunRapidJSON(benchmark::State& st, const T& (*of)()) {
  const T& v = of();
  size_t bytes = 0;
  for (auto _ : st) {
    // A new buffer and writer each time, so growing the buffer from empty is part of the
    // measurement, and no output of the last iteration remains.
    rapidjson::StringBuffer sb;
    RWriter<kFlags> w(sb);
    // The list of states has no Write overload of its own, so its array is opened here. The choice
    // must be made with if constexpr: the branch not taken is never instantiated, and Write(w, v)
    // would not compile for a vector.
    if constexpr (std::is_same_v<T, std::vector<State>>) {
      w.StartArray();
      for (const State& s : v) Write(w, s);
      w.EndArray();
    } else {
      Write(w, v);
    }
    // The copy is inside the timed loop and ends in an owned std::string, as dump() does for
    // nlohmann::json.
    std::string out(sb.GetString(), sb.GetSize());
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes));
}

constexpr unsigned kRapidPlain = rapidjson::kWriteDefaultFlags;
constexpr unsigned kRapidValidating = rapidjson::kWriteValidateEncodingFlag;

// Names read document/pairing/library, and --benchmark_filter matches against them: Rules/Compat
// selects the three validating runs on the rules. The arguments after the function are handed to
// it behind the benchmark::State.
void Register() {
  using benchmark::RegisterBenchmark;
  auto ms = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond); };
  const brisa::API* plain = &brisa::PlainConfig;
  const brisa::API* compat = &brisa::CompatConfig;
  // No call is made: the name decays to a function pointer. Writing States() here would build all
  // the records during static initialization, even for runs that filter them out.
  const auto states = States;
  const auto rules = Rules;

  ms(RegisterBenchmark("FileStates/Plain/Brisa", RunBrisa<std::vector<State>>, states, plain));
  ms(RegisterBenchmark("FileStates/Plain/RapidJSON", RunRapidJSON<kRapidPlain, std::vector<State>>, states));
  ms(RegisterBenchmark("FileStates/Compat/Brisa", RunBrisa<std::vector<State>>, states, compat));
  ms(RegisterBenchmark("FileStates/Compat/RapidJSONValidating", RunRapidJSON<kRapidValidating, std::vector<State>>,
                       states));
  ms(RegisterBenchmark("FileStates/Compat/Nlohmann", RunNlohmann<std::vector<State>>, states));
  ms(RegisterBenchmark("Rules/Plain/Brisa", RunBrisa<Answer>, rules, plain));
  ms(RegisterBenchmark("Rules/Plain/RapidJSON", RunRapidJSON<kRapidPlain, Answer>, rules));
  ms(RegisterBenchmark("Rules/Compat/Brisa", RunBrisa<Answer>, rules, compat));
  ms(RegisterBenchmark("Rules/Compat/RapidJSONValidating", RunRapidJSON<kRapidValidating, Answer>, rules));
  ms(RegisterBenchmark("Rules/Compat/Nlohmann", RunNlohmann<Answer>, rules));
}

// The comma expression calls Register for its effect and then yields true, which makes the
// registration part of this file's static initialization. The variable itself is never read.
[[maybe_unused]] const bool kRegistered = (Register(), true);

}  // namespace bench

// Defines main, hence its place outside the namespace; it parses the command-line flags and runs
// the benchmarks registered by then.
BENCHMARK_MAIN();
