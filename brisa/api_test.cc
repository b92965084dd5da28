/*
 * Checks the encoder side of the codec on records modelled on an agent's file state and rules: it
 * freezes configurations, marshals sample values and compares the text byte for byte. The
 * described structs give the codec its field names and options, and two sample builders fill them
 * with values that each bring out one encoding rule. One test hands the output to python3 and jq
 * through a temporary file and a shell, so that readers other than the codec confirm it. Expected
 * texts depend on the order of the field descriptions and on the sample values, so a change to
 * either means changing several tests.
 */
#include "brisa/api.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brisa/internal/rt/describe.h"

namespace api_test {

// A time point written as RFC 3339 text by its own JSON form.
struct Time {
  int64_t unix_ns = 0;
  kit::Result<std::string> MarshalJSON() const {
    int64_t s = unix_ns / 1000000000, ns = unix_ns % 1000000000;
    std::time_t t = static_cast<std::time_t>(s);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = "\"" + std::string(buf, n);
    if (ns != 0) {
      // Adding 1000000000 and cutting the first digit keeps the leading zeros: 5000000 ns becomes
      // 1005000000, then 005000000, and the loop trims it to 005. The loop ends because ns is not
      // 0 here, so some digit other than 0 remains.
      std::string frac = std::to_string(1000000000 + ns).substr(1);
      while (frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    return out + "Z\"";
  }
};
// No fields are described, since the type's own MarshalJSON supplies its whole text.
BRISA_DESCRIBE_BEGIN(Time, "time.Time")
BRISA_DESCRIBE_END()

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
  std::string ReadPath;
  int64_t Offset = 0;
  Time Timestamp;
  kit::Duration TTL{0};
  bool Finished = false;
};
// An empty annotation writes the field under its own name (FileStateOS), and "-" leaves it out of
// the JSON, as with ReadPath and Finished. Members appear in the order listed here.
BRISA_DESCRIBE_BEGIN(State, "file.State")
  BRISA_FIELD(Id, R"(json:"id")")
  BRISA_FIELD(FileStateOS, "")
  BRISA_FIELD(CheckSum, R"(json:"check_sum")")
  BRISA_FIELD(Len, R"(json:"len")")
  BRISA_FIELD(Source, R"(json:"source")")
  BRISA_FIELD(ReadPath, R"(json:"-")")
  BRISA_FIELD(Offset, R"(json:"offset")")
  BRISA_FIELD(Timestamp, R"(json:"timestamp")")
  BRISA_FIELD(TTL, R"(json:"ttl")")
  BRISA_FIELD(Finished, R"(json:"-")")
BRISA_DESCRIBE_END()

struct Processor {
  std::string Type;
  brisa::Value Config;
};
BRISA_DESCRIBE_BEGIN(Processor, "model.Processor")
  BRISA_FIELD(Type, R"(json:"type")")
  BRISA_FIELD(Config, R"(json:"config,omitempty")")
BRISA_DESCRIBE_END()

struct Rule {
  std::string RuleId;
  std::vector<std::string> Paths;
  std::map<std::string, std::string> Labels;
  std::optional<int64_t> MaxDepth;
  std::vector<Processor> Processors;
  // The pointer lets a rule hold another rule while the type is still incomplete; it also makes
  // Rule movable but not copyable.
  std::unique_ptr<Rule> Fallback;
  std::vector<uint8_t> Secret;
  double Ratio = 0;
};
BRISA_DESCRIBE_BEGIN(Rule, "model.Rule")
  BRISA_FIELD(RuleId, R"(json:"rule_id")")
  BRISA_FIELD(Paths, R"(json:"paths")")
  BRISA_FIELD(Labels, R"(json:"labels")")
  BRISA_FIELD(MaxDepth, R"(json:"max_depth,omitempty")")
  BRISA_FIELD(Processors, R"(json:"processors")")
  BRISA_FIELD(Fallback, R"(json:"fallback")")
  BRISA_FIELD(Secret, R"(json:"secret,omitempty")")
  BRISA_FIELD(Ratio, R"(json:"ratio")")
BRISA_DESCRIBE_END()

}  // namespace api_test

namespace brisa {
namespace {

using namespace api_test;

State SampleState() {
  State s;
  s.Id = "1-2-3";
  s.FileStateOS = {1, 2, 3};
  s.CheckSum = "abc";
  s.Len = 1024;
  s.Source = R"(C:\logs\<app>.log)";
  s.ReadPath = "ignored";
  s.Offset = 42;
  s.Timestamp.unix_ns = 1700000000123456700;
  // Written as a count of nanoseconds: one hour becomes 3600000000000.
  s.TTL = std::chrono::hours(1);
  return s;
}

Rule SampleRule() {
  Rule r;
  r.RuleId = "r-1";
  r.Paths = {"/var/log/*.log", "/opt/\"quoted\"/x"};
  r.Labels = {{"zone", "b"}, {"app", "web & api"}, {"Env", "prod"}};
  // An engaged optional holding 0 is not empty, so omitempty still writes "max_depth":0; the
  // fallback rule, whose optional is disengaged, has no such member.
  r.MaxDepth = 0;
  Processor p;
  p.Type = "json";
  p.Config["keep"] = true;
  p.Config["fields"] = Value::Array{"a", 1, 2.5};
  r.Processors.push_back(std::move(p));
  // A null Config is dropped by omitempty, leaving {"type":"drop"}.
  r.Processors.push_back(Processor{"drop", {}});
  // Left almost at its defaults to show the absent forms: the unallocated lists and the null
  // pointer are written null, the empty map {}.
  r.Fallback = std::make_unique<Rule>();
  r.Fallback->RuleId = "r-0";
  // Four bytes make eight base64 characters, two of them padding: 3q2+7w==.
  r.Secret = {0xde, 0xad, 0xbe, 0xef};
  r.Ratio = 0.25;
  return r;
}

TEST(APITest, FrozenBits) {
  EXPECT_EQ(CompatConfig.EncoderOptions(), 0x27u);
  EXPECT_EQ(CompatConfig.DecoderOptions(), 0x30u);
  EXPECT_EQ(SpeedConfig.EncoderOptions(), 0x48u);
  EXPECT_EQ(PlainConfig.EncoderOptions(), 0u);
  // Freezing again starts from the carried Config, so the bits must come out the same.
  EXPECT_EQ(CompatConfig.Froze().EncoderOptions(), 0x27u);
  Config c;
  c.NoNullSliceOrMap = true;
  c.NoEncoderNewline = true;
  c.EncodeNullForInfOrNan = true;
  c.UseNumber = true;
  c.DisallowUnknownFields = true;
  // Three encoder options give three bits (0x100, 0x80 and 0x10), and the two decoder options give
  // 0x8 and 0x2; neither set leaks into the other.
  EXPECT_EQ(c.Froze().EncoderOptions(), 0x190u);
  EXPECT_EQ(c.Froze().DecoderOptions(), 0xAu);
}

TEST(APITest, MarshalFileState) {
  auto r = CompatConfig.Marshal(SampleState());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, R"({"id":"1-2-3","FileStateOS":{"idxhi":1,"idxlo":2,"vol":3},"check_sum":"abc",)"
                R"("len":1024,"source":"C:\\logs\\\u003capp\u003e.log","offset":42,)"
                R"("timestamp":"2023-11-14T22:13:20.1234567Z","ttl":3600000000000})");
}

TEST(APITest, MarshalRule) {
  auto r = CompatConfig.Marshal(SampleRule());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Keys sort by byte value, so "Env" precedes "app".
  EXPECT_EQ(*r, R"({"rule_id":"r-1","paths":["/var/log/*.log","/opt/\"quoted\"/x"],)"
                R"("labels":{"Env":"prod","app":"web \u0026 api","zone":"b"},"max_depth":0,)"
                R"("processors":[{"type":"json","config":{"fields":["a",1,2.5],"keep":true}},)"
                R"({"type":"drop"}],"fallback":{"rule_id":"r-0","paths":null,"labels":{},)"
                R"("processors":null,"fallback":null,"ratio":0},"secret":"3q2+7w==","ratio":0.25})");
}

TEST(APITest, MarshalIndentWithTab) {
  Rule r;
  r.RuleId = "x";
  auto out = CompatConfig.MarshalIndent(r, "", "\t");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            "{\n\t\"rule_id\": \"x\",\n\t\"paths\": null,\n\t\"labels\": {},\n"
            "\t\"processors\": null,\n\t\"fallback\": null,\n\t\"ratio\": 0\n}");
}

TEST(APITest, NaNIsRefused) {
  Rule r;
  r.Ratio = std::nan("");
  auto out = CompatConfig.Marshal(r);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "json: unsupported value: NaN or ±Infinite");
  Config c;
  c.EncodeNullForInfOrNan = true;
  out = c.Froze().Marshal(r);
  ASSERT_TRUE(out.ok());
  EXPECT_NE(out->find(R"("ratio":null)"), std::string::npos);
}

TEST(APITest, StreamEncoderEndsEachValueWithANewline) {
  std::string out;
  StringWriter w(&out);
  auto enc = CompatConfig.NewEncoder(&w);
  // EncodeValue returns an error that tests false when empty, so ASSERT_FALSE means success.
  ASSERT_FALSE(enc.EncodeValue(SampleState()));
  ASSERT_FALSE(enc.EncodeValue(std::map<std::string, int32_t>{{"b", 1}, {"a", 2}}));
  ASSERT_EQ(out.back(), '\n');
  // Newlines inside strings are escaped in JSON, so the first raw newline ends the first value and
  // the rest is the second value alone.
  EXPECT_EQ(out.substr(out.find('\n') + 1), "{\"a\":2,\"b\":1}\n");
}

TEST(APITest, Valid) {
  EXPECT_TRUE(CompatConfig.Valid(R"( {"a":[1,2,{}]} )"));
  EXPECT_FALSE(CompatConfig.Valid(R"({"a":})"));
}

// Runs `cmd` with `input` on its standard input; the exit status and what it
// printed.
std::pair<int, std::string> Filter(const std::string& cmd, const std::string& input) {
  auto dir = std::filesystem::temp_directory_path();
  // The process id keeps test processes running at once from sharing a file; calls within one
  // process reuse the name, which is removed after each run.
  auto in = dir / ("brisa_api_test_" + std::to_string(::getpid()) + ".json");
  {
    // The inner scope closes the stream, and so flushes it, before the command reads the file.
    std::ofstream f(in, std::ios::binary);
    f << input;
  }
  // Error output is merged in, so a failing tool's message shows up in the assertion text.
  std::string full = cmd + " < '" + in.string() + "' 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  std::string out;
  if (p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  }
  // This is the wait status from pclose, not the plain exit code, so callers compare it only with
  // 0; -1 means the command never started.
  int status = p ? ::pclose(p) : -1;
  std::filesystem::remove(in);
  return {status, out};
}

bool Have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// What the standard readers make of our output, printed canonically (sorted
// keys, no spaces), must be the values we put in.
TEST(APITest, OutputParsesBackToTheSameValues) {
  if (!Have("python3") || !Have("jq")) GTEST_SKIP() << "python3 or jq missing";
  auto rule = CompatConfig.Marshal(SampleRule());
  // Indented here and compact above, so both layouts are read back.
  auto state = CompatConfig.MarshalIndent(SampleState(), "", "\t");
  ASSERT_TRUE(rule.ok());
  ASSERT_TRUE(state.ok());

  const std::string want_rule =
      R"({"fallback":{"fallback":null,"labels":{},"paths":null,"processors":null,"ratio":0,)"
      R"("rule_id":"r-0"},"labels":{"Env":"prod","app":"web & api","zone":"b"},"max_depth":0,)"
      R"("paths":["/var/log/*.log","/opt/\"quoted\"/x"],"processors":[{"config":{"fields":)"
      R"(["a",1,2.5],"keep":true},"type":"json"},{"type":"drop"}],"ratio":0.25,"rule_id":"r-1",)"
      R"("secret":"3q2+7w=="})";
  const std::string want_state = R"({"FileStateOS":{"idxhi":1,"idxlo":2,"vol":3},"check_sum":"abc","id":"1-2-3",)"
                                 R"("len":1024,"offset":42,"source":"C:\\logs\\<app>.log",)"
                                 R"("timestamp":"2023-11-14T22:13:20.1234567Z","ttl":3600000000000})";

  // The script sits in single quotes for the shell, so its own strings must use double quotes.
  // Both print and jq end their output with a newline, hence the "\n" added to the expected texts.
  const std::string py =
      "python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin), sort_keys=True, "
      "separators=(\",\",\":\"), ensure_ascii=False))'";
  auto [st1, out1] = Filter(py, *rule);
  EXPECT_EQ(st1, 0) << out1;
  EXPECT_EQ(out1, want_rule + "\n");
  auto [st2, out2] = Filter(py, *state);
  EXPECT_EQ(st2, 0) << out2;
  EXPECT_EQ(out2, want_state + "\n");

  auto [st3, out3] = Filter("jq -c -S .", *rule);
  EXPECT_EQ(st3, 0) << out3;
  EXPECT_EQ(out3, want_rule + "\n");
  auto [st4, out4] = Filter("jq -c -S .", *state);
  EXPECT_EQ(st4, 0) << out4;
  EXPECT_EQ(out4, want_state + "\n");
}

}  // namespace
}  // namespace brisa
