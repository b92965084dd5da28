// Decoding throughput of the brisa JSON decoder on the agent's kind of
// documents, against RapidJSON and simdjson on the same text:
//   - a configuration answer of 1,000 collection rules (one document);
//   - 100,000 container log lines (one small document per line), decoded
//     line by line as the container input does, and as one stream.
// Every library fills the same C++ records (strings copied out, maps and
// lists built), so each run pays for the same result. MB/s counts input
// bytes.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <simdjson.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "brisa/api.h"
#include "brisa/internal/rt/describe.h"
#include "bench_rules.h"

namespace bench {

// ---- Records ----

// Time stamps stay text here: what is measured is the JSON work, not the
// parsing of dates.
struct Rule {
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
  std::string CreateTimestamp;
  std::string ModifyTimestamp;
  std::string InputName;
};
BRISA_DESCRIBE_BEGIN(Rule, "model.Config")
  BRISA_FIELD(HandledPaths, R"(json:"HandledPaths,omitempty")")
  BRISA_FIELD(HandledIgnoreOlder, R"(json:"HandledIgnoreOlder,omitempty")")
  BRISA_FIELD(HandledTailFiles, R"(json:"HandledTailFiles,omitempty")")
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
  BRISA_FIELD(ModifyTimestamp, R"(json:"ModifyTimestamp")")
  BRISA_FIELD(InputName, R"(json:"InputName")")
BRISA_DESCRIBE_END()

struct Answer {
  int64_t Code = 0;
  std::string Message;
  std::string RequestId;
  std::vector<Rule> Rules;
};
BRISA_DESCRIBE_BEGIN(Answer, "quillapi.ConfigAnswer")
  BRISA_FIELD(Code, R"(json:"code")")
  BRISA_FIELD(Message, R"(json:"message")")
  BRISA_FIELD(RequestId, R"(json:"request_id")")
  BRISA_FIELD(Rules, R"(json:"rules")")
BRISA_DESCRIBE_END()

// One line of a container runtime's JSON log file.
struct LogLine {
  std::string Log;
  std::string Stream;
  std::string Time;
};
BRISA_DESCRIBE_BEGIN(LogLine, "docker.LogLine")
  BRISA_FIELD(Log, R"(json:"log")")
  BRISA_FIELD(Stream, R"(json:"stream")")
  BRISA_FIELD(Time, R"(json:"time")")
BRISA_DESCRIBE_END()

// ---- Data ----

const std::string& RulesText() {
  static const std::string text = [] {
    Answer a;
    a.Message = "success";
    a.RequestId = "5f0c8a7e-1b2c-4d3e-9f40-a1b2c3d4e5f6";
    a.Rules.resize(1000);
    for (size_t i = 0; i < a.Rules.size(); ++i) {
      Rule& r = a.Rules[i];
      r.ConfigID = "cfg-" + std::to_string(100000 + i);
      r.ConfigName = "nginx access log " + std::to_string(i);
      r.AccountID = "2100" + std::to_string(i % 13);
      r.Region = "cn-north-1";
      r.TopicID = "4f8e2c1a-" + std::to_string(i);
      r.Version = static_cast<int64_t>(i % 7 + 1);
      r.Paths = {"/var/log/nginx/access*.log", "/var/log/nginx/error.log"};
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
      r.ModifyTimestamp = "2023-11-14T22:13:20.5Z";
      r.InputName = "log";
    }
    auto r = brisa::PlainConfig.Marshal(a);
    return r.ok() ? *r : std::string();
  }();
  return text;
}

// The lines, each ending in a line feed, one after another.
const std::string& LinesText() {
  static const std::string text = [] {
    std::string out;
    const char* paths[] = {"/api/v1/orders", "/api/v1/users/42", "/healthz", "/static/app.js"};
    for (int i = 0; i < 100000; ++i) {
      LogLine l;
      l.Log = "2024-01-15T08:30:" + std::to_string(10 + i % 50) + ".123Z INFO [worker-" +
              std::to_string(i % 16) + "] request handled method=GET path=" + paths[i % 4] +
              " status=200 bytes=" + std::to_string(512 + i % 4096) + " \"ua\":\"curl/8.1\"\n";
      l.Stream = i % 5 == 0 ? "stderr" : "stdout";
      l.Time = "2024-01-15T08:30:" + std::to_string(10 + i % 50) + ".123456789Z";
      auto r = brisa::PlainConfig.Marshal(l);
      out += *r;
      out += '\n';
    }
    return out;
  }();
  return text;
}

std::vector<std::string_view> Lines() {
  std::vector<std::string_view> v;
  std::string_view t = LinesText();
  while (!t.empty()) {
    size_t nl = t.find('\n');
    v.push_back(t.substr(0, nl));
    t.remove_prefix(nl + 1);
  }
  return v;
}

// ---- RapidJSON ----

using RValue = rapidjson::Value;

std::string RStr(const RValue& v) {
  return v.IsString() ? std::string(v.GetString(), v.GetStringLength()) : std::string();
}

std::vector<std::string> RStrings(const RValue& v) {
  std::vector<std::string> out;
  if (!v.IsArray()) return out;
  out.reserve(v.Size());
  for (const auto& e : v.GetArray()) out.push_back(RStr(e));
  return out;
}

brisa::Value RDynamic(const RValue& v) {
  if (v.IsString()) return brisa::Value(RStr(v));
  if (v.IsInt64()) return brisa::Value(v.GetInt64());
  if (v.IsNumber()) return brisa::Value(v.GetDouble());
  if (v.IsBool()) return brisa::Value(v.GetBool());
  if (v.IsArray()) {
    brisa::Value::Array a;
    for (const auto& e : v.GetArray()) a.push_back(RDynamic(e));
    return brisa::Value(std::move(a));
  }
  if (v.IsObject()) {
    brisa::Value::Object o;
    for (const auto& m : v.GetObject()) o[RStr(m.name)] = RDynamic(m.value);
    return brisa::Value(std::move(o));
  }
  return brisa::Value();
}

bool Key(const RValue::ConstMemberIterator& m, std::string_view k) {
  return std::string_view(m->name.GetString(), m->name.GetStringLength()) == k;
}

void Fill(const RValue& o, ExtractRule* e) {
  for (auto m = o.MemberBegin(); m != o.MemberEnd(); ++m) {
    if (Key(m, "Delimiter")) e->Delimiter = RStr(m->value);
    else if (Key(m, "BeginRegex")) e->BeginRegex = RStr(m->value);
    else if (Key(m, "LogRegex")) e->LogRegex = RStr(m->value);
    else if (Key(m, "Keys")) e->Keys = RStrings(m->value);
    else if (Key(m, "TimeKey")) e->TimeKey = RStr(m->value);
    else if (Key(m, "TimeFormat")) e->TimeFormat = RStr(m->value);
    else if (Key(m, "EnableNanosecond")) e->EnableNanosecond = m->value.IsTrue();
    else if (Key(m, "UnMatchUpLoadSwitch")) e->UnMatchUpLoadSwitch = m->value.IsTrue();
    else if (Key(m, "UnMatchLogKey")) e->UnMatchLogKey = RStr(m->value);
  }
}

void Fill(const RValue& o, Rule* r) {
  for (auto m = o.MemberBegin(); m != o.MemberEnd(); ++m) {
    const RValue& v = m->value;
    if (Key(m, "HandledPaths")) r->HandledPaths = RStrings(v);
    else if (Key(m, "HandledIgnoreOlder")) r->HandledIgnoreOlder = v.GetInt64();
    else if (Key(m, "HandledTailFiles")) r->HandledTailFiles = v.IsTrue();
    else if (Key(m, "Acker")) {
      if (v.IsObject())
        for (const auto& a : v.GetObject()) r->Acker[RStr(a.name)] = RDynamic(a.value);
    } else if (Key(m, "ConfigId")) r->ConfigID = RStr(v);
    else if (Key(m, "ConfigName")) r->ConfigName = RStr(v);
    else if (Key(m, "AccountId")) r->AccountID = RStr(v);
    else if (Key(m, "Region")) r->Region = RStr(v);
    else if (Key(m, "TopicId")) r->TopicID = RStr(v);
    else if (Key(m, "Version")) r->Version = v.GetInt64();
    else if (Key(m, "Paths")) r->Paths = RStrings(v);
    else if (Key(m, "LogType")) r->LogType = RStr(v);
    else if (Key(m, "ExtractRule")) Fill(v, &r->Extract);
    else if (Key(m, "Fields")) {
      if (v.IsObject())
        for (const auto& f : v.GetObject()) r->Fields[RStr(f.name)] = RStr(f.value);
    } else if (Key(m, "InputType")) r->InputType = v.GetInt64();
    else if (Key(m, "CreateTimestamp")) r->CreateTimestamp = RStr(v);
    else if (Key(m, "ModifyTimestamp")) r->ModifyTimestamp = RStr(v);
    else if (Key(m, "InputName")) r->InputName = RStr(v);
  }
}

bool RapidAnswer(std::string_view text, Answer* a) {
  rapidjson::Document d;
  d.Parse(text.data(), text.size());
  if (d.HasParseError() || !d.IsObject()) return false;
  for (auto m = d.MemberBegin(); m != d.MemberEnd(); ++m) {
    if (Key(m, "code")) a->Code = m->value.GetInt64();
    else if (Key(m, "message")) a->Message = RStr(m->value);
    else if (Key(m, "request_id")) a->RequestId = RStr(m->value);
    else if (Key(m, "rules") && m->value.IsArray()) {
      a->Rules.resize(m->value.Size());
      size_t i = 0;
      for (const auto& r : m->value.GetArray()) Fill(r, &a->Rules[i++]);
    }
  }
  return true;
}

bool RapidLine(rapidjson::Document& d, std::string_view text, LogLine* l) {
  d.Parse(text.data(), text.size());
  if (d.HasParseError() || !d.IsObject()) return false;
  for (auto m = d.MemberBegin(); m != d.MemberEnd(); ++m) {
    if (Key(m, "log")) l->Log = RStr(m->value);
    else if (Key(m, "stream")) l->Stream = RStr(m->value);
    else if (Key(m, "time")) l->Time = RStr(m->value);
  }
  return true;
}

// ---- simdjson (on-demand) ----

namespace od = simdjson::ondemand;

std::string SStr(od::value v) {
  std::string_view s;
  if (v.get_string().get(s)) return {};
  return std::string(s);
}

std::vector<std::string> SStrings(od::value v) {
  std::vector<std::string> out;
  od::array a;
  if (v.get_array().get(a)) return out;
  for (auto e : a) {
    std::string_view s;
    if (!e.get_string().get(s)) out.emplace_back(s);
  }
  return out;
}

brisa::Value SDynamic(od::value v) {
  od::json_type t;
  if (v.type().get(t)) return {};
  switch (t) {
    case od::json_type::string: return brisa::Value(SStr(v));
    case od::json_type::boolean: return brisa::Value(bool(v.get_bool()));
    case od::json_type::null: return brisa::Value();
    case od::json_type::number: {
      int64_t i;
      if (!v.get_int64().get(i)) return brisa::Value(i);
      return brisa::Value(double(v.get_double()));
    }
    case od::json_type::array: {
      brisa::Value::Array a;
      for (auto e : v.get_array()) a.push_back(SDynamic(e.value()));
      return brisa::Value(std::move(a));
    }
    case od::json_type::object: {
      brisa::Value::Object o;
      for (auto f : v.get_object()) {
        std::string_view k = f.unescaped_key();
        o[std::string(k)] = SDynamic(f.value());
      }
      return brisa::Value(std::move(o));
    }
  }
  return {};
}

void SFill(od::object o, ExtractRule* e) {
  for (auto f : o) {
    std::string_view k = f.unescaped_key();
    od::value v = f.value();
    if (k == "Delimiter") e->Delimiter = SStr(v);
    else if (k == "BeginRegex") e->BeginRegex = SStr(v);
    else if (k == "LogRegex") e->LogRegex = SStr(v);
    else if (k == "Keys") e->Keys = SStrings(v);
    else if (k == "TimeKey") e->TimeKey = SStr(v);
    else if (k == "TimeFormat") e->TimeFormat = SStr(v);
    else if (k == "EnableNanosecond") e->EnableNanosecond = bool(v.get_bool());
    else if (k == "UnMatchUpLoadSwitch") e->UnMatchUpLoadSwitch = bool(v.get_bool());
    else if (k == "UnMatchLogKey") e->UnMatchLogKey = SStr(v);
  }
}

void SFill(od::object o, Rule* r) {
  for (auto f : o) {
    std::string_view k = f.unescaped_key();
    od::value v = f.value();
    if (k == "HandledPaths") r->HandledPaths = SStrings(v);
    else if (k == "HandledIgnoreOlder") r->HandledIgnoreOlder = int64_t(v.get_int64());
    else if (k == "HandledTailFiles") r->HandledTailFiles = bool(v.get_bool());
    else if (k == "Acker") {
      for (auto a : v.get_object()) {
        std::string_view ak = a.unescaped_key();
        r->Acker[std::string(ak)] = SDynamic(a.value());
      }
    } else if (k == "ConfigId") r->ConfigID = SStr(v);
    else if (k == "ConfigName") r->ConfigName = SStr(v);
    else if (k == "AccountId") r->AccountID = SStr(v);
    else if (k == "Region") r->Region = SStr(v);
    else if (k == "TopicId") r->TopicID = SStr(v);
    else if (k == "Version") r->Version = int64_t(v.get_int64());
    else if (k == "Paths") r->Paths = SStrings(v);
    else if (k == "LogType") r->LogType = SStr(v);
    else if (k == "ExtractRule") SFill(v.get_object(), &r->Extract);
    else if (k == "Fields") {
      for (auto a : v.get_object()) {
        std::string_view ak = a.unescaped_key();
        r->Fields[std::string(ak)] = SStr(a.value());
      }
    } else if (k == "InputType") r->InputType = int64_t(v.get_int64());
    else if (k == "CreateTimestamp") r->CreateTimestamp = SStr(v);
    else if (k == "ModifyTimestamp") r->ModifyTimestamp = SStr(v);
    else if (k == "InputName") r->InputName = SStr(v);
  }
}

bool SimdAnswer(od::parser& p, const simdjson::padded_string& text, Answer* a) {
  od::document d;
  if (p.iterate(text).get(d)) return false;
  od::object o;
  if (d.get_object().get(o)) return false;
  for (auto f : o) {
    std::string_view k = f.unescaped_key();
    od::value v = f.value();
    if (k == "code") a->Code = int64_t(v.get_int64());
    else if (k == "message") a->Message = SStr(v);
    else if (k == "request_id") a->RequestId = SStr(v);
    else if (k == "rules") {
      for (auto r : v.get_array()) {
        a->Rules.emplace_back();
        SFill(r.get_object(), &a->Rules.back());
      }
    }
  }
  return a->Rules.size() == 1000;
}

bool SimdLine(od::parser& p, simdjson::padded_string_view text, LogLine* l) {
  od::document d;
  if (p.iterate(text).get(d)) return false;
  od::object o;
  if (d.get_object().get(o)) return false;
  for (auto f : o) {
    std::string_view k = f.unescaped_key();
    if (k == "log") l->Log = SStr(f.value());
    else if (k == "stream") l->Stream = SStr(f.value());
    else if (k == "time") l->Time = SStr(f.value());
  }
  return true;
}

// ---- Benchmarks ----

void Done(benchmark::State& st, size_t bytes_per_iteration) {
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes_per_iteration));
}

void RulesBrisa(benchmark::State& st, const brisa::API& api) {
  const std::string& text = RulesText();
  for (auto _ : st) {
    Answer a;
    if (kit::Error e = api.Unmarshal(text, &a)) {
      st.SkipWithError(e.Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(a.Rules.data());
  }
  Done(st, text.size());
}
void BM_Rules_BrisaCompat(benchmark::State& st) { RulesBrisa(st, brisa::CompatConfig); }
void BM_Rules_BrisaPlain(benchmark::State& st) { RulesBrisa(st, brisa::PlainConfig); }

void BM_Rules_RapidJSON(benchmark::State& st) {
  const std::string& text = RulesText();
  for (auto _ : st) {
    Answer a;
    if (!RapidAnswer(text, &a)) {
      st.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(a.Rules.data());
  }
  Done(st, text.size());
}

void BM_Rules_Simdjson(benchmark::State& st) {
  const std::string& text = RulesText();
  // simdjson needs padding after the text; the copy is made once, outside
  // the measured loop.
  simdjson::padded_string padded(text);
  od::parser p;
  for (auto _ : st) {
    Answer a;
    if (!SimdAnswer(p, padded, &a)) {
      st.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(a.Rules.data());
  }
  Done(st, text.size());
}

void LinesBrisa(benchmark::State& st, const brisa::API& api) {
  const std::vector<std::string_view> lines = Lines();
  for (auto _ : st) {
    LogLine l;
    for (std::string_view line : lines) {
      if (kit::Error e = api.Unmarshal(line, &l)) {
        st.SkipWithError(e.Message().c_str());
        return;
      }
    }
    benchmark::DoNotOptimize(l.Log.data());
  }
  Done(st, LinesText().size());
}
void BM_Lines_BrisaCompat(benchmark::State& st) { LinesBrisa(st, brisa::CompatConfig); }
void BM_Lines_BrisaPlain(benchmark::State& st) { LinesBrisa(st, brisa::PlainConfig); }

void BM_Lines_BrisaStream(benchmark::State& st) {
  const std::string& text = LinesText();
  for (auto _ : st) {
    brisa::BytesReader r(text);
    auto d = brisa::CompatConfig.NewDecoder(&r);
    LogLine l;
    size_t n = 0;
    while (d.More()) {
      if (kit::Error e = d.DecodeInto(&l)) {
        st.SkipWithError(e.Message().c_str());
        return;
      }
      n++;
    }
    if (n != 100000) {
      st.SkipWithError("lost lines");
      return;
    }
    benchmark::DoNotOptimize(l.Log.data());
  }
  Done(st, text.size());
}

void BM_Lines_RapidJSON(benchmark::State& st) {
  const std::vector<std::string_view> lines = Lines();
  rapidjson::Document d;
  for (auto _ : st) {
    LogLine l;
    for (std::string_view line : lines) {
      if (!RapidLine(d, line, &l)) {
        st.SkipWithError("parse failed");
        return;
      }
    }
    benchmark::DoNotOptimize(l.Log.data());
  }
  Done(st, LinesText().size());
}

void BM_Lines_Simdjson(benchmark::State& st) {
  // The whole file padded once; each line is parsed in place, the bytes
  // after it serving as its padding.
  const std::string& text = LinesText();
  simdjson::padded_string padded(text);
  const std::vector<std::string_view> lines = Lines();
  od::parser p;
  for (auto _ : st) {
    LogLine l;
    for (std::string_view line : lines) {
      const char* at = padded.data() + (line.data() - text.data());
      const auto used = static_cast<size_t>(at - padded.data());
      const size_t room = padded.size() + simdjson::SIMDJSON_PADDING - used;
      if (!SimdLine(p, simdjson::padded_string_view(at, line.size(), room), &l)) {
        st.SkipWithError("parse failed");
        return;
      }
    }
    benchmark::DoNotOptimize(l.Log.data());
  }
  Done(st, text.size());
}

BENCHMARK(BM_Rules_BrisaCompat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rules_BrisaPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rules_RapidJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rules_Simdjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lines_BrisaCompat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lines_BrisaPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lines_BrisaStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lines_RapidJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lines_Simdjson)->Unit(benchmark::kMillisecond);

}  // namespace bench

BENCHMARK_MAIN();
