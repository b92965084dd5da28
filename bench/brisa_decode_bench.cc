// Decoding throughput of the brisa JSON decoder on the agent's kind of
// documents, against RapidJSON and simdjson on the same text:
//   - a configuration answer of 1,000 collection rules (one document);
//   - 100,000 container log lines (one small document per line), decoded
//     line by line as the container input does, and as one stream;
//   - an old-registry snapshot: one array of 60,000 file read states with
//     their "_key", as the one-time import reads it;
//   - 60,000 stored file read states, one JSON value per line, read as one
//     stream of values.
// Every library fills the same C++ records (strings copied out, maps and
// lists built), so each run pays for the same result.
//
// Like is compared with like; the benchmark name says which pairing it
// belongs to:
//   .../Plain/...   brisa PlainConfig (no UTF-8 check, strings copied)
//                   against RapidJSON's default parse (kParseDefaultFlags,
//                   no UTF-8 check), in its normal and in-place form;
//   .../Compat/...  brisa CompatConfig (every string's UTF-8 checked and
//                   corrected) against RapidJSON's validating parse
//                   (kParseValidateEncodingFlag) and simdjson (which always
//                   validates UTF-8).
// Every document has a RapidJSON event (SAX) peer (...Events) beside its
// tree peer; streams of values: brisa's stream decoder against simdjson's
// document stream (iterate_many) and RapidJSON's event parser.
// The peers validate what the decoders do: a value of a type its member
// cannot take fails the document, every value is read, and a document must
// end where its value does. simdjson runs the kernel its header compiles
// to (the portable one, the bench having no -march flags; a haswell build
// of the peers measured the same within the noise of a loaded machine).
//
// brisa runs its default back end, the machine-code decoder (BRISA_USE_OPTDEC=1
// measures the document-tree decoder instead). Before the benchmarks, each
// record type's first-use cost is printed: the first decoding of the type,
// which compiles, assembles and loads its decoder, on the smallest text.
//
// Units: SetBytesProcessed counts input bytes; Google Benchmark prints the
// rate in binary units (Mi/s = MiB/s = 2^20 bytes per second, Gi/s = 2^30).
// Times are per iteration, i.e. per whole input.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <simdjson.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <type_traits>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_rules.h"
#include "bench/brisa_decode_texts.h"
#include "brisa/api.h"
#include "brisa/describe.h"

namespace bench {

// ---- Records ----

// One entry of an old-registry snapshot: the entry key beside the state's
// members.
struct SnapshotEntry {
  std::string Key;
  State Row;
};
BRISA_DESCRIBE_BEGIN(SnapshotEntry, "checkpointer.snapshotEntry")
  BRISA_FIELD(Key, R"(json:"_key")")
  BRISA_EMBED(Row, "")
BRISA_DESCRIBE_END()

// A record of 60 fields of the agent's field kinds (the size of the
// largest configuration records), for its first-use cost alone.
struct Wide {
  int64_t F00{};
  std::string F01{};
  bool F02{};
  double F03{};
  std::vector<std::string> F04{};
  std::map<std::string, std::string> F05{};
  int64_t F06{};
  std::string F07{};
  bool F08{};
  double F09{};
  std::vector<std::string> F10{};
  std::map<std::string, std::string> F11{};
  int64_t F12{};
  std::string F13{};
  bool F14{};
  double F15{};
  std::vector<std::string> F16{};
  std::map<std::string, std::string> F17{};
  int64_t F18{};
  std::string F19{};
  bool F20{};
  double F21{};
  std::vector<std::string> F22{};
  std::map<std::string, std::string> F23{};
  int64_t F24{};
  std::string F25{};
  bool F26{};
  double F27{};
  std::vector<std::string> F28{};
  std::map<std::string, std::string> F29{};
  int64_t F30{};
  std::string F31{};
  bool F32{};
  double F33{};
  std::vector<std::string> F34{};
  std::map<std::string, std::string> F35{};
  int64_t F36{};
  std::string F37{};
  bool F38{};
  double F39{};
  std::vector<std::string> F40{};
  std::map<std::string, std::string> F41{};
  int64_t F42{};
  std::string F43{};
  bool F44{};
  double F45{};
  std::vector<std::string> F46{};
  std::map<std::string, std::string> F47{};
  int64_t F48{};
  std::string F49{};
  bool F50{};
  double F51{};
  std::vector<std::string> F52{};
  std::map<std::string, std::string> F53{};
  int64_t F54{};
  std::string F55{};
  bool F56{};
  double F57{};
  std::vector<std::string> F58{};
  std::map<std::string, std::string> F59{};
};
BRISA_DESCRIBE_BEGIN(Wide, "bench.Wide")
  BRISA_FIELD(F00, R"(json:"f00")")
  BRISA_FIELD(F01, R"(json:"f01")")
  BRISA_FIELD(F02, R"(json:"f02")")
  BRISA_FIELD(F03, R"(json:"f03")")
  BRISA_FIELD(F04, R"(json:"f04")")
  BRISA_FIELD(F05, R"(json:"f05")")
  BRISA_FIELD(F06, R"(json:"f06")")
  BRISA_FIELD(F07, R"(json:"f07")")
  BRISA_FIELD(F08, R"(json:"f08")")
  BRISA_FIELD(F09, R"(json:"f09")")
  BRISA_FIELD(F10, R"(json:"f10")")
  BRISA_FIELD(F11, R"(json:"f11")")
  BRISA_FIELD(F12, R"(json:"f12")")
  BRISA_FIELD(F13, R"(json:"f13")")
  BRISA_FIELD(F14, R"(json:"f14")")
  BRISA_FIELD(F15, R"(json:"f15")")
  BRISA_FIELD(F16, R"(json:"f16")")
  BRISA_FIELD(F17, R"(json:"f17")")
  BRISA_FIELD(F18, R"(json:"f18")")
  BRISA_FIELD(F19, R"(json:"f19")")
  BRISA_FIELD(F20, R"(json:"f20")")
  BRISA_FIELD(F21, R"(json:"f21")")
  BRISA_FIELD(F22, R"(json:"f22")")
  BRISA_FIELD(F23, R"(json:"f23")")
  BRISA_FIELD(F24, R"(json:"f24")")
  BRISA_FIELD(F25, R"(json:"f25")")
  BRISA_FIELD(F26, R"(json:"f26")")
  BRISA_FIELD(F27, R"(json:"f27")")
  BRISA_FIELD(F28, R"(json:"f28")")
  BRISA_FIELD(F29, R"(json:"f29")")
  BRISA_FIELD(F30, R"(json:"f30")")
  BRISA_FIELD(F31, R"(json:"f31")")
  BRISA_FIELD(F32, R"(json:"f32")")
  BRISA_FIELD(F33, R"(json:"f33")")
  BRISA_FIELD(F34, R"(json:"f34")")
  BRISA_FIELD(F35, R"(json:"f35")")
  BRISA_FIELD(F36, R"(json:"f36")")
  BRISA_FIELD(F37, R"(json:"f37")")
  BRISA_FIELD(F38, R"(json:"f38")")
  BRISA_FIELD(F39, R"(json:"f39")")
  BRISA_FIELD(F40, R"(json:"f40")")
  BRISA_FIELD(F41, R"(json:"f41")")
  BRISA_FIELD(F42, R"(json:"f42")")
  BRISA_FIELD(F43, R"(json:"f43")")
  BRISA_FIELD(F44, R"(json:"f44")")
  BRISA_FIELD(F45, R"(json:"f45")")
  BRISA_FIELD(F46, R"(json:"f46")")
  BRISA_FIELD(F47, R"(json:"f47")")
  BRISA_FIELD(F48, R"(json:"f48")")
  BRISA_FIELD(F49, R"(json:"f49")")
  BRISA_FIELD(F50, R"(json:"f50")")
  BRISA_FIELD(F51, R"(json:"f51")")
  BRISA_FIELD(F52, R"(json:"f52")")
  BRISA_FIELD(F53, R"(json:"f53")")
  BRISA_FIELD(F54, R"(json:"f54")")
  BRISA_FIELD(F55, R"(json:"f55")")
  BRISA_FIELD(F56, R"(json:"f56")")
  BRISA_FIELD(F57, R"(json:"f57")")
  BRISA_FIELD(F58, R"(json:"f58")")
  BRISA_FIELD(F59, R"(json:"f59")")
BRISA_DESCRIBE_END()

constexpr size_t kStates = 60000;

// ---- Data ----

State MakeState(size_t i) {
  State s;
  s.FileStateOS = {i >> 7, i * 2654435761u % 4294967296u, 2049};
  s.Id = std::to_string(s.FileStateOS.IdxHi) + "-" + std::to_string(s.FileStateOS.IdxLo) + "-" +
         std::to_string(s.FileStateOS.Vol);
  s.CheckSum = "9f86d081884c7d659a2feaa0c55ad015";
  s.Len = 1024;
  s.Source = "/var/log/app/service-" + std::to_string(i % 97) + "/app-" + std::to_string(i) + ".log";
  s.Offset = static_cast<int64_t>(i) * 7919;
  s.PackageSeq = static_cast<int64_t>(i % 1000);
  s.LogFileVersionTimeMs = 1700000000000 + static_cast<int64_t>(i);
  s.Timestamp = "2024-05-06T10:15:" + std::to_string(10 + i % 50) + ".123456789+08:00";
  s.TTL = i % 3 == 0 ? -1 : 86400000000000;
  s.StateIdentifier = "native";
  return s;
}

// One JSON array of kStates entries, as the old registry writes its
// snapshot.
const std::string& SnapshotText() {
  static const std::string text = [] {
    std::vector<SnapshotEntry> v(kStates);
    for (size_t i = 0; i < v.size(); ++i) {
      v[i].Row = MakeState(i);
      v[i].Key = "oldagent::logs::native::" + v[i].Row.Id;
    }
    return Encoded(brisa::CompatConfig, v);
  }();
  return text;
}

// kStates stored states, one per line.
const std::string& RowsText() {
  static const std::string text = [] {
    std::string out;
    for (size_t i = 0; i < kStates; ++i) {
      out += Encoded(brisa::CompatConfig, MakeState(i));
      out += '\n';
    }
    return out;
  }();
  return text;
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

template <unsigned kFlags>
bool RapidAnswer(std::string_view text, Answer* a) {
  rapidjson::Document d;
  d.Parse<kFlags>(text.data(), text.size());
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

template <class Doc>
bool FillLine(const Doc& d, LogLine* l) {
  if (d.HasParseError() || !d.IsObject()) return false;
  for (auto m = d.MemberBegin(); m != d.MemberEnd(); ++m) {
    if (Key(m, "log")) l->Log = RStr(m->value);
    else if (Key(m, "stream")) l->Stream = RStr(m->value);
    else if (Key(m, "time")) l->Time = RStr(m->value);
  }
  return true;
}

// A document per line whose memory comes from fixed buffers and is given
// back after every line (RapidJSON's recommended set-up for many small
// documents): nothing accumulates across lines.
class RapidLineDoc {
 public:
  template <unsigned kFlags>
  bool Parse(std::string_view text, LogLine* l) {
    bool ok;
    {
      Doc d(&values_, sizeof stack_buf_, &stack_);
      d.Parse<kFlags>(text.data(), text.size());
      ok = FillLine(d, l);
    }
    values_.Clear();
    stack_.Clear();
    return ok;
  }
  // text: the line, ended by a NUL byte; its strings are unescaped in place.
  template <unsigned kFlags>
  bool ParseInsitu(char* text, LogLine* l) {
    bool ok;
    {
      Doc d(&values_, sizeof stack_buf_, &stack_);
      d.ParseInsitu<kFlags>(text);
      ok = FillLine(d, l);
    }
    values_.Clear();
    stack_.Clear();
    return ok;
  }

 private:
  using Pool = rapidjson::MemoryPoolAllocator<>;
  using Doc = rapidjson::GenericDocument<rapidjson::UTF8<>, Pool, Pool>;

  char value_buf_[16384];
  char stack_buf_[4096];
  Pool values_{value_buf_, sizeof value_buf_};
  Pool stack_{stack_buf_, sizeof stack_buf_};
};

// Fills the benchmarks' records from RapidJSON's events, as the tree peers
// fill them from the document: strings copied out, lists and maps built,
// the rules' Acker values as dynamic values. A value of a type its member
// cannot take ends the parse (the document fails, as it does for the
// decoders); members the records lack are passed over. The root is one
// answer, log line or list of snapshot entries; for stored states, every
// top-level value is the next state of the list.
class RecordHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RecordHandler> {
 public:
  explicit RecordHandler(Answer* a) : root_{kAnswerObject, a} {}
  explicit RecordHandler(LogLine* l) : root_{kLineObject, l} {}
  explicit RecordHandler(std::vector<SnapshotEntry>* entries) : root_{kEntryList, entries} {}
  explicit RecordHandler(std::vector<State>* rows) : depth_(1) { frames_[0] = {kStateItems, rows}; }

  bool StartObject() {
    if (skip_ > 0) return ++skip_ > 0;
    const Dest d = Next();
    switch (d.kind) {
      case kAnswerObject:
        return Push(kAnswer, d.p);
      case kRuleObject:
        return Push(kRule, d.p);
      case kExtractObject:
        return Push(kExtract, d.p);
      case kLineObject:
        return Push(kLine, d.p);
      case kStateObject:
        return Push(kState, d.p);
      case kStateOSObject:
        return Push(kStateOS, d.p);
      case kEntryObject:
        return Push(kEntry, d.p);
      case kStringMap:
        return Push(kStrings, d.p);
      case kValueMap:
        return Push(kValues, d.p);
      case kValue:
        return Push(kValueObject, &static_cast<brisa::Value*>(d.p)->MakeObject());
      case kUnknown:
        skip_ = 1;
        return true;
      default:
        return false;
    }
  }
  bool StartArray() {
    if (skip_ > 0) return ++skip_ > 0;
    const Dest d = Next();
    switch (d.kind) {
      case kRuleList:
        return Push(kRules, d.p);
      case kEntryList:
        return Push(kEntryItems, d.p);
      case kStringList:
        static_cast<std::vector<std::string>*>(d.p)->clear();
        return Push(kStringItems, d.p);
      case kValue:
        return Push(kValueItems, &static_cast<brisa::Value*>(d.p)->MakeArray());
      case kUnknown:
        skip_ = 1;
        return true;
      default:
        return false;
    }
  }
  bool EndObject(rapidjson::SizeType) { return End(); }
  bool EndArray(rapidjson::SizeType) { return End(); }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (skip_ > 0) return true;
    const std::string_view k(s, n);
    const Frame& f = frames_[depth_ - 1];
    next_ = {kUnknown, nullptr};
    switch (f.where) {
      case kAnswer: {
        auto* a = static_cast<Answer*>(f.p);
        if (k == "code") next_ = {kInt, &a->Code};
        else if (k == "message") next_ = {kString, &a->Message};
        else if (k == "request_id") next_ = {kString, &a->RequestId};
        else if (k == "rules") next_ = {kRuleList, &a->Rules};
        break;
      }
      case kRule: {
        auto* r = static_cast<Rule*>(f.p);
        if (k == "HandledPaths") next_ = {kStringList, &r->HandledPaths};
        else if (k == "HandledIgnoreOlder") next_ = {kInt, &r->HandledIgnoreOlder};
        else if (k == "HandledTailFiles") next_ = {kBool, &r->HandledTailFiles};
        else if (k == "Acker") next_ = {kValueMap, &r->Acker};
        else if (k == "ConfigId") next_ = {kString, &r->ConfigID};
        else if (k == "ConfigName") next_ = {kString, &r->ConfigName};
        else if (k == "AccountId") next_ = {kString, &r->AccountID};
        else if (k == "Region") next_ = {kString, &r->Region};
        else if (k == "TopicId") next_ = {kString, &r->TopicID};
        else if (k == "Version") next_ = {kInt, &r->Version};
        else if (k == "Paths") next_ = {kStringList, &r->Paths};
        else if (k == "LogType") next_ = {kString, &r->LogType};
        else if (k == "ExtractRule") next_ = {kExtractObject, &r->Extract};
        else if (k == "Fields") next_ = {kStringMap, &r->Fields};
        else if (k == "InputType") next_ = {kInt, &r->InputType};
        else if (k == "CreateTimestamp") next_ = {kString, &r->CreateTimestamp};
        else if (k == "ModifyTimestamp") next_ = {kString, &r->ModifyTimestamp};
        else if (k == "InputName") next_ = {kString, &r->InputName};
        break;
      }
      case kExtract: {
        auto* e = static_cast<ExtractRule*>(f.p);
        if (k == "Delimiter") next_ = {kString, &e->Delimiter};
        else if (k == "BeginRegex") next_ = {kString, &e->BeginRegex};
        else if (k == "LogRegex") next_ = {kString, &e->LogRegex};
        else if (k == "Keys") next_ = {kStringList, &e->Keys};
        else if (k == "TimeKey") next_ = {kString, &e->TimeKey};
        else if (k == "TimeFormat") next_ = {kString, &e->TimeFormat};
        else if (k == "EnableNanosecond") next_ = {kBool, &e->EnableNanosecond};
        else if (k == "UnMatchUpLoadSwitch") next_ = {kBool, &e->UnMatchUpLoadSwitch};
        else if (k == "UnMatchLogKey") next_ = {kString, &e->UnMatchLogKey};
        break;
      }
      case kLine: {
        auto* l = static_cast<LogLine*>(f.p);
        if (k == "log") next_ = {kString, &l->Log};
        else if (k == "stream") next_ = {kString, &l->Stream};
        else if (k == "time") next_ = {kString, &l->Time};
        break;
      }
      case kState:
        next_ = StateMember(static_cast<State*>(f.p), k);
        break;
      case kEntry: {
        auto* e = static_cast<SnapshotEntry*>(f.p);
        next_ = k == "_key" ? Dest{kString, &e->Key} : StateMember(&e->Row, k);
        break;
      }
      case kStateOS: {
        auto* o = static_cast<StateOS*>(f.p);
        if (k == "idxhi") next_ = {kUint, &o->IdxHi};
        else if (k == "idxlo") next_ = {kUint, &o->IdxLo};
        else if (k == "vol") next_ = {kUint, &o->Vol};
        break;
      }
      case kStrings:
        next_ = {kString, &(*static_cast<std::map<std::string, std::string>*>(f.p))[std::string(k)]};
        break;
      case kValues:
        next_ = {kValue, &(*static_cast<std::map<std::string, brisa::Value>*>(f.p))[std::string(k)]};
        break;
      case kValueObject:
        next_ = {kValue, &(*static_cast<brisa::Value::Object*>(f.p))[std::string(k)]};
        break;
      default:
        return false;
    }
    return true;
  }

  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (skip_ > 0) return true;
    const Dest d = Next();
    if (d.kind == kString) static_cast<std::string*>(d.p)->assign(s, n);
    else if (d.kind == kValue) *static_cast<brisa::Value*>(d.p) = brisa::Value(std::string(s, n));
    else return d.kind == kUnknown;
    return true;
  }
  bool Int(int v) { return Int64(v); }
  bool Uint(unsigned v) { return Int64(v); }
  bool Int64(int64_t v) {
    if (skip_ > 0) return true;
    const Dest d = Next();
    if (d.kind == kInt) *static_cast<int64_t*>(d.p) = v;
    else if (d.kind == kUint && v >= 0) *static_cast<uint64_t*>(d.p) = static_cast<uint64_t>(v);
    else if (d.kind == kValue) *static_cast<brisa::Value*>(d.p) = brisa::Value(v);
    else return d.kind == kUnknown;
    return true;
  }
  bool Uint64(uint64_t v) {
    if (v <= static_cast<uint64_t>(INT64_MAX)) return Int64(static_cast<int64_t>(v));
    if (skip_ > 0) return true;
    const Dest d = Next();
    if (d.kind == kUint) *static_cast<uint64_t*>(d.p) = v;
    else if (d.kind == kValue) *static_cast<brisa::Value*>(d.p) = brisa::Value(static_cast<double>(v));
    else return d.kind == kUnknown;
    return true;
  }
  bool Double(double v) {
    if (skip_ > 0) return true;
    const Dest d = Next();
    if (d.kind == kValue) *static_cast<brisa::Value*>(d.p) = brisa::Value(v);
    else return d.kind == kUnknown;
    return true;
  }
  bool Bool(bool v) {
    if (skip_ > 0) return true;
    const Dest d = Next();
    if (d.kind == kBool) *static_cast<bool*>(d.p) = v;
    else if (d.kind == kValue) *static_cast<brisa::Value*>(d.p) = brisa::Value(v);
    else return d.kind == kUnknown;
    return true;
  }
  // A null leaves a member as it is (a list item or a dynamic value is
  // made null).
  bool Null() {
    if (skip_ > 0) return true;
    const Dest d = Next();
    if (d.kind == kValue) *static_cast<brisa::Value*>(d.p) = brisa::Value();
    return true;
  }

 private:
  // What the next value fills.
  enum Kind {
    kUnknown,  // a member the records lack: passed over
    kInt,
    kUint,
    kBool,
    kString,
    kValue,
    kStringList,
    kStringMap,
    kValueMap,
    kRuleList,
    kAnswerObject,
    kRuleObject,
    kExtractObject,
    kLineObject,
    kStateObject,
    kStateOSObject,
    kEntryObject,
    kEntryList,
  };
  struct Dest {
    Kind kind;
    void* p;
  };
  // The open container a value is in.
  enum Where {
    kAnswer,
    kRule,
    kExtract,
    kLine,
    kState,
    kStateOS,
    kEntry,
    kStrings,
    kValues,
    kValueObject,
    kRules,
    kStringItems,
    kValueItems,
    kStateItems,
    kEntryItems,
  };
  struct Frame {
    Where where;
    void* p;
  };

  // The destination of the value that comes now: the root, a list's next
  // item, or the member its key named.
  Dest Next() {
    if (depth_ == 0) {
      if (done_) return {kUnknown, nullptr};
      done_ = true;
      return root_;
    }
    const Frame& f = frames_[depth_ - 1];
    switch (f.where) {
      case kRules:
        return {kRuleObject, &static_cast<std::vector<Rule>*>(f.p)->emplace_back()};
      case kStringItems:
        return {kString, &static_cast<std::vector<std::string>*>(f.p)->emplace_back()};
      case kValueItems:
        return {kValue, &static_cast<brisa::Value::Array*>(f.p)->emplace_back()};
      case kStateItems:
        return {kStateObject, &static_cast<std::vector<State>*>(f.p)->emplace_back()};
      case kEntryItems:
        return {kEntryObject, &static_cast<std::vector<SnapshotEntry>*>(f.p)->emplace_back()};
      default:
        return next_;
    }
  }
  static Dest StateMember(State* r, std::string_view k) {
    if (k == "id") return {kString, &r->Id};
    if (k == "FileStateOS") return {kStateOSObject, &r->FileStateOS};
    if (k == "check_sum") return {kString, &r->CheckSum};
    if (k == "len") return {kInt, &r->Len};
    if (k == "source") return {kString, &r->Source};
    if (k == "offset") return {kInt, &r->Offset};
    if (k == "package_seq") return {kInt, &r->PackageSeq};
    if (k == "log_file_version_time_ms") return {kInt, &r->LogFileVersionTimeMs};
    if (k == "timestamp") return {kString, &r->Timestamp};
    if (k == "ttl") return {kInt, &r->TTL};
    if (k == "identifier_name") return {kString, &r->StateIdentifier};
    if (k == "multi_collects_id") return {kString, &r->MultiCollectsId};
    return {kUnknown, nullptr};
  }
  bool Push(Where w, void* p) {
    if (depth_ == kMaxDepth) return false;
    frames_[depth_++] = {w, p};
    return true;
  }
  bool End() {
    if (skip_ > 0) {
      --skip_;
    } else {
      --depth_;
    }
    return true;
  }

  static constexpr int kMaxDepth = 64;
  Dest root_;
  Dest next_{kUnknown, nullptr};
  bool done_ = false;
  int skip_ = 0;  // open containers of a passed-over value
  int depth_ = 0;
  Frame frames_[kMaxDepth];
};

// text through the event parser into *r, as one document (nothing may
// follow it): the same stream the tree's Parse(text, length) reads.
template <unsigned kFlags, class Rec>
bool RapidRecordEvents(rapidjson::Reader& reader, std::string_view text, Rec* r) {
  RecordHandler h(r);
  rapidjson::MemoryStream ms(text.data(), text.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> is(ms);
  reader.Parse<kFlags>(is, h);
  return !reader.HasParseError();
}

// Every value of text (NUL-terminated) through the event parser.
template <unsigned kFlags, class Rec>
bool RapidEvents(const std::string& text, std::vector<Rec>* out) {
  RecordHandler h(out);
  rapidjson::Reader reader;
  rapidjson::StringStream ss(text.c_str());
  for (;;) {
    while (ss.Peek() == ' ' || ss.Peek() == '\n' || ss.Peek() == '\r' || ss.Peek() == '\t') ss.Take();
    if (ss.Peek() == '\0') return true;
    reader.Parse<kFlags | rapidjson::kParseStopWhenDoneFlag>(ss, h);
    if (reader.HasParseError()) return false;
  }
}

// ---- simdjson (on-demand) ----

namespace od = simdjson::ondemand;

// Values are read by the throwing accessors: a value that is not what its
// member takes (or is malformed) fails the document, as it does for the
// decoders. The entry points below catch the failure.
std::string SStr(od::value v) { return std::string(std::string_view(v.get_string())); }

std::vector<std::string> SStrings(od::value v) {
  std::vector<std::string> out;
  for (auto e : od::array(v.get_array())) out.emplace_back(std::string_view(e.get_string()));
  return out;
}

brisa::Value SDynamic(od::value v) {
  od::json_type t;
  if (v.type().get(t)) return {};
  switch (t) {
    case od::json_type::string:
      return brisa::Value(SStr(v));
    case od::json_type::boolean:
      return brisa::Value(bool(v.get_bool()));
    case od::json_type::null:
      return brisa::Value();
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

// Whether nothing follows the document's value (this simdjson has no
// document::at_end: past the last token, the location is out of bounds).
bool AtEnd(od::document& d) { return d.current_location().error() == simdjson::OUT_OF_BOUNDS; }

// Each document is read whole and must end where its value does, as a
// decoder's document must.
bool SimdAnswer(od::parser& p, const simdjson::padded_string& text, Answer* a) try {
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
  return a->Rules.size() == 1000 && AtEnd(d);
} catch (const simdjson::simdjson_error&) {
  return false;
}

bool SimdLine(od::parser& p, simdjson::padded_string_view text, LogLine* l) try {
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
  return AtEnd(d);
} catch (const simdjson::simdjson_error&) {
  return false;
}

bool SFillState(std::string_view k, od::value v, State* r) {
  if (k == "id") r->Id = SStr(v);
  else if (k == "FileStateOS") {
    for (auto f : v.get_object()) {
      std::string_view ok = f.unescaped_key();
      uint64_t n = 0;
      if (f.value().get_uint64().get(n)) return false;
      if (ok == "idxhi") r->FileStateOS.IdxHi = n;
      else if (ok == "idxlo") r->FileStateOS.IdxLo = n;
      else if (ok == "vol") r->FileStateOS.Vol = n;
    }
  } else if (k == "check_sum") r->CheckSum = SStr(v);
  else if (k == "len") r->Len = int64_t(v.get_int64());
  else if (k == "source") r->Source = SStr(v);
  else if (k == "offset") r->Offset = int64_t(v.get_int64());
  else if (k == "package_seq") r->PackageSeq = int64_t(v.get_int64());
  else if (k == "log_file_version_time_ms") r->LogFileVersionTimeMs = int64_t(v.get_int64());
  else if (k == "timestamp") r->Timestamp = SStr(v);
  else if (k == "ttl") r->TTL = int64_t(v.get_int64());
  else if (k == "identifier_name") r->StateIdentifier = SStr(v);
  else if (k == "multi_collects_id") r->MultiCollectsId = SStr(v);
  return true;
}

bool SFillRow(od::object o, State* r) {
  for (auto f : o) {
    if (!SFillState(f.unescaped_key(), f.value(), r)) return false;
  }
  return true;
}

bool SFillEntry(od::object o, SnapshotEntry* e) {
  for (auto f : o) {
    std::string_view k = f.unescaped_key();
    if (k == "_key") e->Key = SStr(f.value());
    else if (!SFillState(k, f.value(), &e->Row)) return false;
  }
  return true;
}

// Every document of text through simdjson's document stream; batch is the
// window it parses at once, which must hold the largest document.
bool SimdRows(od::parser& p, const simdjson::padded_string& text, std::vector<State>* out) try {
  od::document_stream stream;
  if (p.iterate_many(text, simdjson::dom::DEFAULT_BATCH_SIZE).get(stream)) return false;
  for (auto doc : stream) {
    od::object o;
    if (doc.get_object().get(o)) return false;
    out->emplace_back();
    if (!SFillRow(o, &out->back())) return false;
  }
  return stream.truncated_bytes() == 0;
} catch (const simdjson::simdjson_error&) {
  return false;
}

bool SimdSnapshot(od::parser& p, const simdjson::padded_string& text, std::vector<SnapshotEntry>* out) try {
  od::document_stream stream;
  if (p.iterate_many(text, text.size() + 1).get(stream)) return false;
  for (auto doc : stream) {
    od::array a;
    if (doc.get_array().get(a)) return false;
    for (auto e : a) {
      od::object o;
      if (e.get_object().get(o)) return false;
      out->emplace_back();
      if (!SFillEntry(o, &out->back())) return false;
    }
  }
  return out->size() == kStates;
} catch (const simdjson::simdjson_error&) {
  return false;
}

// ---- Benchmarks ----

constexpr unsigned kRapidPlain = rapidjson::kParseDefaultFlags;
constexpr unsigned kRapidValidating = rapidjson::kParseValidateEncodingFlag;

void Done(benchmark::State& st, size_t bytes_per_iteration) {
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes_per_iteration));
}

// Rules: one document of 1,000 rules.

void RulesBrisa(benchmark::State& st, const brisa::API* api) {
  const std::string& text = RulesText();
  for (auto _ : st) {
    Answer a;
    if (kit::Error e = api->Unmarshal(text, &a)) {
      st.SkipWithError(e.Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(a.Rules.data());
  }
  Done(st, text.size());
}

template <unsigned kFlags>
void RulesRapid(benchmark::State& st) {
  const std::string& text = RulesText();
  for (auto _ : st) {
    Answer a;
    if (!RapidAnswer<kFlags>(text, &a)) {
      st.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(a.Rules.data());
  }
  Done(st, text.size());
}

// Whether a peer's records are the ones brisa decodes from text (compared
// by their JSON text), checked once before a peer's loop.
template <class Rec>
bool SameAsBrisa(std::string_view text, const Rec& got) {
  Rec want;
  return !brisa::PlainConfig.Unmarshal(text, &want) &&
         Encoded(brisa::PlainConfig, got) == Encoded(brisa::PlainConfig, want);
}

// The same for a list of states: a snapshot is one document; stored
// states are the encodings of their records, one per line.
template <class Rec>
bool SameStates(std::string_view text, const std::vector<Rec>& got) {
  if constexpr (std::is_same_v<Rec, SnapshotEntry>) {
    return SameAsBrisa(text, got);
  } else {
    std::string lines;
    for (const State& r : got) lines += Encoded(brisa::CompatConfig, r) + '\n';
    return lines == text;
  }
}

template <unsigned kFlags>
void RulesRapidEvents(benchmark::State& st) {
  const std::string& text = RulesText();
  rapidjson::Reader reader;
  if (Answer a; !RapidRecordEvents<kFlags>(reader, text, &a) || !SameAsBrisa(text, a)) {
    st.SkipWithError("records differ from brisa's");
    return;
  }
  for (auto _ : st) {
    Answer a;
    if (!RapidRecordEvents<kFlags>(reader, text, &a) || a.Rules.size() != 1000) {
      st.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(a.Rules.data());
  }
  Done(st, text.size());
}

void RulesSimdjson(benchmark::State& st) {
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

// Lines: 100,000 small documents, one per line.

void LinesBrisa(benchmark::State& st, const brisa::API* api) {
  const std::vector<std::string_view> lines = Lines();
  for (auto _ : st) {
    LogLine l;
    for (std::string_view line : lines) {
      if (kit::Error e = api->Unmarshal(line, &l)) {
        st.SkipWithError(e.Message().c_str());
        return;
      }
    }
    benchmark::DoNotOptimize(l.Log.data());
  }
  Done(st, LinesText().size());
}

void LinesBrisaStream(benchmark::State& st, const brisa::API* api) {
  const std::string& text = LinesText();
  for (auto _ : st) {
    brisa::BytesReader r(text);
    auto d = api->NewDecoder(&r);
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

template <unsigned kFlags>
void LinesRapid(benchmark::State& st) {
  const std::vector<std::string_view> lines = Lines();
  auto doc = std::make_unique<RapidLineDoc>();
  for (auto _ : st) {
    LogLine l;
    for (std::string_view line : lines) {
      if (!doc->Parse<kFlags>(line, &l)) {
        st.SkipWithError("parse failed");
        return;
      }
    }
    benchmark::DoNotOptimize(l.Log.data());
  }
  Done(st, LinesText().size());
}

template <unsigned kFlags>
void LinesRapidEvents(benchmark::State& st) {
  const std::vector<std::string_view> lines = Lines();
  rapidjson::Reader reader;
  for (std::string_view line : {lines.front(), lines.back()}) {
    if (LogLine l; !RapidRecordEvents<kFlags>(reader, line, &l) || !SameAsBrisa(line, l)) {
      st.SkipWithError("records differ from brisa's");
      return;
    }
  }
  for (auto _ : st) {
    LogLine l;
    for (std::string_view line : lines) {
      if (!RapidRecordEvents<kFlags>(reader, line, &l)) {
        st.SkipWithError("parse failed");
        return;
      }
    }
    benchmark::DoNotOptimize(l.Log.data());
  }
  Done(st, LinesText().size());
}

// In place: each iteration parses a fresh copy of the text (made with the
// clock stopped), every line ended by a NUL byte instead of its line feed.
template <unsigned kFlags>
void LinesRapidInsitu(benchmark::State& st) {
  const std::string& text = LinesText();
  const std::vector<std::string_view> lines = Lines();
  std::string work;
  auto doc = std::make_unique<RapidLineDoc>();
  for (auto _ : st) {
    st.PauseTiming();
    work = text;
    for (std::string_view line : lines) work[static_cast<size_t>(line.data() - text.data()) + line.size()] = '\0';
    st.ResumeTiming();
    LogLine l;
    for (std::string_view line : lines) {
      if (!doc->ParseInsitu<kFlags>(work.data() + (line.data() - text.data()), &l)) {
        st.SkipWithError("parse failed");
        return;
      }
    }
    benchmark::DoNotOptimize(l.Log.data());
  }
  Done(st, text.size());
}

void LinesSimdjson(benchmark::State& st) {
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

// File read states: the old-registry snapshot (one array of kStates
// entries) and kStates stored states one per line, each read as a stream
// of values into a list of records.

using TextFn = const std::string& (*)();

template <class Rec>
void StatesBrisaStream(benchmark::State& st, TextFn text_of, const brisa::API* api) {
  const std::string& text = text_of();
  for (auto _ : st) {
    brisa::BytesReader r(text);
    auto d = api->NewDecoder(&r);
    std::vector<Rec> out;
    if constexpr (std::is_same_v<Rec, SnapshotEntry>) {
      if (kit::Error e = d.DecodeInto(&out)) {
        st.SkipWithError(e.Message().c_str());
        return;
      }
    } else {
      while (d.More()) {
        if (kit::Error e = d.DecodeInto(&out.emplace_back())) {
          st.SkipWithError(e.Message().c_str());
          return;
        }
      }
    }
    if (out.size() != kStates) {
      st.SkipWithError("lost states");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  Done(st, text.size());
}

template <unsigned kFlags, class Rec>
void StatesRapidEvents(benchmark::State& st, TextFn text_of) {
  const std::string& text = text_of();
  if (std::vector<Rec> out; !RapidEvents<kFlags>(text, &out) || !SameStates(text, out)) {
    st.SkipWithError("records differ from brisa's");
    return;
  }
  for (auto _ : st) {
    std::vector<Rec> out;
    if (!RapidEvents<kFlags>(text, &out) || out.size() != kStates) {
      st.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  Done(st, text.size());
}

template <class Rec>
void StatesSimdjson(benchmark::State& st, TextFn text_of) {
  const std::string& text = text_of();
  simdjson::padded_string padded(text);
  od::parser p;
  for (auto _ : st) {
    std::vector<Rec> out;
    bool ok;
    if constexpr (std::is_same_v<Rec, SnapshotEntry>) {
      ok = SimdSnapshot(p, padded, &out);
    } else {
      ok = SimdRows(p, padded, &out);
    }
    if (!ok || out.size() != kStates) {
      st.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  Done(st, text.size());
}

void Register() {
  using benchmark::RegisterBenchmark;
  auto ms = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond); };
  // Addresses only: registration runs before main, and the texts are made
  // on first use.
  const brisa::API* plain = &brisa::PlainConfig;
  const brisa::API* compat = &brisa::CompatConfig;

  ms(RegisterBenchmark("Rules/Plain/Brisa", RulesBrisa, plain));
  ms(RegisterBenchmark("Rules/Plain/RapidJSON", RulesRapid<kRapidPlain>));
  ms(RegisterBenchmark("Rules/Plain/RapidJSONEvents", RulesRapidEvents<kRapidPlain>));
  ms(RegisterBenchmark("Rules/Compat/Brisa", RulesBrisa, compat));
  ms(RegisterBenchmark("Rules/Compat/RapidJSONValidating", RulesRapid<kRapidValidating>));
  ms(RegisterBenchmark("Rules/Compat/RapidJSONValidatingEvents", RulesRapidEvents<kRapidValidating>));
  ms(RegisterBenchmark("Rules/Compat/Simdjson", RulesSimdjson));

  ms(RegisterBenchmark("Lines/Plain/Brisa", LinesBrisa, plain));
  ms(RegisterBenchmark("Lines/Plain/BrisaStream", LinesBrisaStream, plain));
  ms(RegisterBenchmark("Lines/Plain/RapidJSON", LinesRapid<kRapidPlain>));
  ms(RegisterBenchmark("Lines/Plain/RapidJSONInsitu", LinesRapidInsitu<kRapidPlain>));
  ms(RegisterBenchmark("Lines/Plain/RapidJSONEvents", LinesRapidEvents<kRapidPlain>));
  ms(RegisterBenchmark("Lines/Compat/Brisa", LinesBrisa, compat));
  ms(RegisterBenchmark("Lines/Compat/BrisaStream", LinesBrisaStream, compat));
  ms(RegisterBenchmark("Lines/Compat/RapidJSONValidating", LinesRapid<kRapidValidating>));
  ms(RegisterBenchmark("Lines/Compat/RapidJSONValidatingInsitu", LinesRapidInsitu<kRapidValidating>));
  ms(RegisterBenchmark("Lines/Compat/RapidJSONValidatingEvents", LinesRapidEvents<kRapidValidating>));
  ms(RegisterBenchmark("Lines/Compat/Simdjson", LinesSimdjson));

  const TextFn snapshot = SnapshotText;
  const TextFn rows = RowsText;
  ms(RegisterBenchmark("Snapshot/Plain/BrisaStream", StatesBrisaStream<SnapshotEntry>, snapshot, plain));
  ms(RegisterBenchmark("Snapshot/Plain/RapidJSONEvents", StatesRapidEvents<kRapidPlain, SnapshotEntry>, snapshot));
  ms(RegisterBenchmark("Snapshot/Compat/BrisaStream", StatesBrisaStream<SnapshotEntry>, snapshot, compat));
  ms(RegisterBenchmark("Snapshot/Compat/RapidJSONValidatingEvents", StatesRapidEvents<kRapidValidating, SnapshotEntry>,
                       snapshot));
  ms(RegisterBenchmark("Snapshot/Compat/SimdjsonDocumentStream", StatesSimdjson<SnapshotEntry>, snapshot));
  ms(RegisterBenchmark("StateRows/Plain/BrisaStream", StatesBrisaStream<State>, rows, plain));
  ms(RegisterBenchmark("StateRows/Plain/RapidJSONEvents", StatesRapidEvents<kRapidPlain, State>, rows));
  ms(RegisterBenchmark("StateRows/Compat/BrisaStream", StatesBrisaStream<State>, rows, compat));
  ms(RegisterBenchmark("StateRows/Compat/RapidJSONValidatingEvents", StatesRapidEvents<kRapidValidating, State>, rows));
  ms(RegisterBenchmark("StateRows/Compat/SimdjsonDocumentStream", StatesSimdjson<State>, rows));
}

[[maybe_unused]] const bool kRegistered = (Register(), true);

// The first decoding of a type pays for its decoder (compiled, assembled
// and loaded by the machine-code back end, built by the document-tree
// one): each benchmark's record type once, on the smallest text, before
// anything else has decoded it. Microseconds, one run.
template <class T>
void FirstUse(const char* name, std::string_view text) {
  T v;
  const auto start = std::chrono::steady_clock::now();
  kit::Error err = brisa::PlainConfig.Unmarshal(text, &v);
  const auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  std::printf("first use of %-28s %9.1f us%s\n", name, us, err ? " (failed)" : "");
}

void PrintFirstUses() {
  FirstUse<Answer>("quillapi.ConfigAnswer", "{}");
  FirstUse<LogLine>("docker.LogLine", "{}");
  FirstUse<std::vector<SnapshotEntry>>("[]checkpointer.snapshotEntry", "[]");
  FirstUse<State>("file.State", "{}");
  FirstUse<Wide>("bench.Wide (60 fields)", "{}");
  std::fflush(stdout);
}

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::PrintFirstUses();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
