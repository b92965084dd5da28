// Bad input never crashes the agent: mutated configuration answers, state
// rows, heartbeat answers and configuration files must each end in an error
// or a success, never in a crash, a hang or an escaping exception. The
// mutants are deterministic (fixed seeds); set TESSERA_MUTATIONS to run more
// of them, e.g. in the sanitizer build.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include "basis/config/config.h"
#include "basis/logp/config.h"
#include "brisa/api.h"
#include "brisa/io.h"
#include "brisa/value.h"
#include "common/config.h"
#include "common/data/heartbeat.h"
#include "common/data/rules.h"
#include "common/file/state.h"
#include "common/model/config.h"
#include "testsupport/decoders_agree.h"
#include "testsupport/robust_mutator.h"

namespace common {
namespace {

// The configuration answer as the rule fetcher reads it.
struct RuleAnswer {
  std::vector<model::Config> Inputs;
  std::map<std::string, int64_t> ConfVersion;
  bool ConfigUpdate = false;
};
// The describe block ties each member to its JSON key, which lets the struct be the target of
// Unmarshal and of the typed stream decoder further down.
BRISA_DESCRIBE_BEGIN(RuleAnswer, "common.testRuleAnswer")
  BRISA_FIELD(Inputs, R"(json:"Inputs")")
  BRISA_FIELD(ConfVersion, R"(json:"ConfVersion")")
  BRISA_FIELD(ConfigUpdate, R"(json:"ConfigUpdate")")
BRISA_DESCRIBE_END()

const char kAnswer[] = R"json({
  "ConfigUpdate": true,
  "ConfVersion": {"acct-1": 17},
  "Inputs": [
    {"ConfigId": "r1", "ConfigName": "app", "TopicId": "t-old", "Version": 3,
     "Paths": ["/var/log/app/*.log"], "LogType": "delimiter_log", "InputType": 0,
     "ExtractRule": {"Delimiter": ",", "Quote": "\"", "Keys": ["a", "b"],
                     "TimeKey": "a", "TimeFormat": "%s", "LogRegex": "(\\d+) (.*)",
                     "FilterKeyRegex": [{"Key": "b", "Regex": "x.*"}]},
     "ExcludePaths": [{"Type": "File", "Value": "/var/log/app/skip.log"}],
     "UserDefineRule": "{\"TailFiles\":true,\"TailSizeKb\":8,\"MultiCollectsType\":\"TopicIDRuleID\",\"Advanced\":{\"CloseInactive\":12,\"MoreConfig\":\"{\\\"CloseReadTimeout\\\":20}\"},\"Plugin\":{\"processors\":[{\"add_fields\":{\"fields\":{\"k\":\"v\"}}}]}}",
     "Fields": {"topic": "t-new", "tenant_name": "acct-1"},
     "CreateTimestamp": "2024-05-01T10:00:00Z", "ModifyTimestamp": "2024-05-02T10:00:00+02:00"},
    {"ConfigId": "m1", "ConfigType": 1,
     "Fields": {"topic": "tm", "tenant_name": "acct-1"},
     "MetricScrapeConfig": "{\"input\":\"metric.host\",\"processors\":[{\"drop\":{}}]}"}
  ]
})json";

// The raw literals join into one JSON text. The seed check relies on the AgentOps object being
// there: it asserts a non-null pointer after decoding.
const char kHeartbeat[] = R"({"NeedUpdate":true,"AgentLatestVersion":"1.2.3","EnableServiceLogging":true,)"
                          R"("TesseraStatusTopicId":"s-1","TesseraBusinessTopicId":"b-1",)"
                          R"("AgentOps":{"Version":5,"RestartTask":{},"ModifyConfigTask":{"Config":"a: 1\n"},)"
                          R"("ChangeVersionTask":{"AgentVersion":"1.2.4"}}})";

// The seed check expects this row to decode to an Offset of 4096, so the number here and the
// assertion have to change together.
const char kState[] = R"({"id":"native::64768-1234","FileStateOS":{"inode":1234,"device":64768},)"
                      R"("check_sum":"0a1b2c","len":1024,"source":"/var/log/app/a.log","offset":4096,)"
                      R"("package_seq":7,"log_file_version_time_ms":1714557600000,)"
                      R"("timestamp":"2024-05-01T10:00:00.123456789+08:00","ttl":-1,)"
                      R"("identifier_name":"native","multi_collects_id":""})";

// Fragments for the mutator to work with: half escapes, lone surrogates, unclosed brackets, cut
// UTF-8 sequences and numbers just past a limit, such as 18446744073709551616, one more than the
// largest uint64. The NUL is built with std::string(1, '\0') because a string made from the
// literal "\0" would come out empty.
std::vector<std::string> JsonTokens() {
  return {"\"",
          "\\",
          "\\u",
          "\\ud800",
          "\\udc00\\ud800",
          "\\u00",
          "[",
          "]",
          "{",
          "}",
          ",",
          ":",
          std::string(1, '\0'),
          "null",
          "true",
          "-",
          "0",
          "-0",
          "1e999",
          "-1e-999",
          "99999999999999999999999999",
          "-9223372036854775809",
          "18446744073709551616",
          "1.7976931348623157e309",
          "0.",
          ".5",
          "01",
          "\xff",
          "\xc3",
          "\xe2\x82",
          "\xed\xa0\x80",
          "[[[[[[[[[[[[[[[[",
          "{\"a\":{\"a\":{\"a\":",
          "\"\":",
          "/*",
          "\t\r\n ",
          "nul",
          "tru"};
}

// The byte ranges of the scalar values (strings, numbers, literals) of a
// JSON text, keys included: the places where ValueSwap puts other values.
std::vector<std::pair<size_t, size_t>> ScalarSpans(std::string_view s) {
  // Spans are half-open and in text order. For {"a":1} the scan steps over the brace, records the
  // key with its quotes as (1, 4), steps over the colon and records the number as (5, 6).
  std::vector<std::pair<size_t, size_t>> spans;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"') {
      // A backslash moves j by two, so an escaped quote does not end the string. This matters for
      // the UserDefineRule seed, whose value is JSON inside a JSON string.
      size_t j = i + 1;
      while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      // In an unterminated string j stops at s.size(), or one past it after a trailing backslash.
      // The minimum keeps the span inside the text, and i = j + 1 then ends the outer loop.
      spans.emplace_back(i, std::min(j + 1, s.size()));
      i = j + 1;
    } else if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      // The byte at i is none of the delimiters, so j moves at least once and the outer loop makes
      // progress. The run ends at a comma, bracket, brace, colon or blank and is not checked for
      // being a proper number or literal.
      size_t j = i;
      while (j < s.size() && std::string_view(",]}: \n\t").find(s[j]) == std::string_view::npos) ++j;
      spans.emplace_back(i, j);
      i = j;
    } else {
      ++i;
    }
  }
  return spans;
}

// Valid JSON with wrong types and edge values: what a server that changed
// its answer, or a hand-edited state row, looks like. Replaces one to three
// scalars of `seed` chosen by `index`.
std::string ValueSwap(const std::string& seed, uint64_t index) {
  // Each entry is a complete JSON text, so in the place of a value it leaves the structure around
  // it intact. Keys are spans as well, so a swap may also rename a key or put something other than
  // a string there.
  static const std::vector<std::string> values = {R"("")",
                                                  R"("x")",
                                                  "0",
                                                  "-1",
                                                  "1.5",
                                                  "1e308",
                                                  "-1e308",
                                                  "9223372036854775807",
                                                  "9223372036854775808",
                                                  "-9223372036854775808",
                                                  "18446744073709551615",
                                                  "true",
                                                  "null",
                                                  "[]",
                                                  "{}",
                                                  R"([1,"a"])",
                                                  R"({"a":1})",
                                                  R"("\u0000")",
                                                  R"("\ud800")",
                                                  R"("9999-12-31T23:59:59Z")",
                                                  R"("0000-01-01T00:00:00Z")",
                                                  R"("10000-01-01T00:00:00Z")",
                                                  R"("2024-02-30T25:61:61Z")",
                                                  R"("2024-05-01T10:00:00+99:99")",
                                                  R"("-1")",
                                                  R"("1e999")",
                                                  R"("*")",
                                                  R"("[")",
                                                  R"("(")",
                                                  R"("\\")",
                                                  R"("{")",
                                                  R"("{\"TailSizeKb\":-1}")",
                                                  R"("{\"TailSizeKb\":1e30}")",
                                                  R"("{\"Advanced\":{\"MoreConfig\":\"{\\\"a\\\":\"}}")",
                                                  R"("%")",
                                                  R"("%Y%")",
                                                  R"("/../../etc/passwd")",
                                                  "\"" + std::string(5000, 'a') + "\""};
  // The generator is seeded from the index alone, so the same seed text and index give the same
  // mutant in every run. The multiplication wraps around, which is well defined for unsigned
  // numbers.
  std::mt19937_64 rng(index * 0xD1B54A32D192ED03ull + 17);
  std::string s = seed;
  int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits; ++e) {
    // The spans are computed anew for each edit, because a replacement of another length shifts
    // all offsets behind it. A later edit can therefore also hit a scalar that an earlier one put
    // in.
    auto spans = ScalarSpans(s);
    // Swapping the last scalar for [] or {} leaves no span, and the modulo below would then divide
    // by zero.
    if (spans.empty()) break;
    // The two draws stand in separate statements, which fixes their order. Within one call the
    // compiler could evaluate them either way, and the mutants would differ between builds.
    auto [from, to] = spans[rng() % spans.size()];
    s.replace(from, to - from, values[rng() % values.size()]);
  }
  return s;
}

// Hands out its text in small pieces, so the stream decoder's buffer ends
// inside values and has to resume them.
class ChunkReader : public brisa::Reader {
 public:
  // Only a view of the text is kept, so the string must outlive the reader. The chunk must be at
  // least 1: with 0 a read of a non-empty text would give no bytes and no error, again and again.
  ChunkReader(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}
  kit::Error Read(char* buf, size_t n, size_t* got) override {
    size_t k = std::min({n, chunk_, data_.size()});
    std::copy_n(data_.data(), k, buf);
    data_.remove_prefix(k);
    *got = k;
    // The end of the data is reported together with the last bytes, not by a further call. With
    // "abcde" and a chunk of 2 the reads give 2 and 2 bytes, then 1 byte along with ErrEOF, so a
    // decoder has to use the bytes before it acts on the error.
    return data_.empty() ? brisa::ErrEOF : kit::Error();
  }

 private:
  std::string_view data_;
  size_t chunk_;
};

// Decodes `in` as a stream of values; every value consumes at least one
// byte, so more values than bytes means the decoder stalls.
template <class T>
void DecodeStream(brisa::Reader* r, size_t limit, const std::string& in) {
  // One decoder serves the whole stream, so bytes it has read ahead stay available for the next
  // value.
  auto dec = brisa::CompatConfig.NewDecoder(r);
  size_t values = 0;
  while (dec.More()) {
    // A fresh target for each value, so that nothing decoded earlier is left in it.
    T v;
    // An error simply ends the stream, since broken text is the expected input here. Only a
    // decoder that keeps succeeding without getting anywhere is a failure.
    if (kit::Error err = dec.Decode(brisa::api::Target::Of(&v))) break;
    // Turns an endless loop into a failed test. Callers pass in.size() + 1: the text "1 2" has 3
    // bytes and a limit of 4, while it holds just two values. The assertion returns from this
    // function only; the calling test goes on.
    ASSERT_LE(++values, limit) << "stream decoder stalls on: " << in;
  }
}

// Each mutant goes through all the decoders, whichever seed it came from, so a broken state row is
// also read as a heartbeat answer. Being refused is a good outcome. A text that is accepted has to
// pass further checks: the syntax check agrees, the follow-up step returns, and what was decoded
// survives encoding.
TEST(RobustJsonTest, MutatedAnswersStatesAndHeartbeatsFailCleanly) {
  // The seeds decode as they stand.
  {
    RuleAnswer a;
    // A kit::Error converts to true when it holds an error, so ASSERT_FALSE here means that
    // decoding succeeded.
    ASSERT_FALSE(brisa::CompatConfig.Unmarshal(kAnswer, &a));
    ASSERT_EQ(a.Inputs.size(), 2u);
    file::State s;
    kit::Error err = file::DecodeStateJSON(kState, &s);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(s.Offset, 4096);
    data::HeartbeatResponse h;
    ASSERT_FALSE(brisa::CompatConfig.Unmarshal(kHeartbeat, &h));
    ASSERT_NE(h.AgentOps, nullptr);
  }

  const std::vector<std::string> seeds = {kAnswer, kState, kHeartbeat};
  // The constant fixes the mutator's random sequence, so that a failing index can be run again.
  robust::Mutator m(0x7e55e7a, JsonTokens());
  const int n = robust::Iterations(2000);
  int decoded = 0;
  for (uint64_t i = robust::Start(), end = i + static_cast<uint64_t>(n); i < end; ++i) {
    // Two kinds of damage are mixed by index: a remainder of 2 after division by 3 takes
    // ValueSwap, which puts in whole values, and the other indexes take the token mutator, which
    // works below the level of values.
    const std::string in = i % 3 == 2 ? ValueSwap(seeds[static_cast<size_t>(i) % seeds.size()], i) : m.Mutant(seeds, i);
    // Adds the index to the message of any assertion that fails in this round, also those inside
    // DecodeStream, so the mutant can be made again.
    SCOPED_TRACE(::testing::Message() << "mutant " << i);

    RuleAnswer a;
    if (brisa::CompatConfig.Unmarshal(in, &a).ok()) {
      ++decoded;
      EXPECT_TRUE(brisa::CompatConfig.Valid(in)) << in;
      // A rule that decodes is pre-handled next; bad fields inside it must
      // end there as errors too.
      for (auto& rule : a.Inputs) {
        // Metric rules have a pre-handling of their own. Both results are dropped on purpose: the
        // step may refuse the rule, and all that is asked of it is to return.
        if (rule.ConfigType == model::kConfigTypeMetric) {
          (void)rule.PreHandleForMetric();
        } else {
          (void)rule.PreHandle(common::BuiltInDefaults());
        }
      }
    }

    file::State s;
    if (file::DecodeStateJSON(in, &s).ok()) {
      EXPECT_TRUE(brisa::CompatConfig.Valid(in)) << in;
      // What was read can be stored again.
      auto again = file::EncodeStateJSON(s);
      // The encoder may refuse a state that was decoded, and then there is nothing to compare.
      // Once it has produced a row, though, that row must decode without error.
      if (again.ok()) {
        file::State t;
        kit::Error err = file::DecodeStateJSON(*again, &t);
        EXPECT_FALSE(err) << err.Message() << "\n" << *again;
        EXPECT_EQ(t.Offset, s.Offset);
        EXPECT_EQ(t.Id, s.Id);
        auto third = file::EncodeStateJSON(t);
        ASSERT_TRUE(third.ok());
        // The second encoding is compared with the first and not with the mutant, whose spacing
        // and key order need not survive decoding.
        EXPECT_EQ(*third, *again);
      }
    }

    data::HeartbeatResponse h;
    // The accessor runs on whatever the mutant left. If a swap turned the key "AgentOps" into "x",
    // for example, the text holds no such object any more.
    if (brisa::CompatConfig.Unmarshal(in, &h).ok()) {
      EXPECT_TRUE(brisa::CompatConfig.Valid(in)) << in;
      (void)h.GetVersionAndAgentOpsType();
    }

    // A brisa::Value takes JSON of any shape, so this part also exercises mutants that the typed
    // records above refuse for a wrong type.
    brisa::Value v;
    kit::Error value_err = brisa::CompatConfig.Unmarshal(in, &v);
    // The decoder accepts nothing the syntax check rejects. (The converse
    // does not hold: a number beyond a double's range is valid syntax that
    // no value can hold.)
    if (!value_err) {
      EXPECT_TRUE(brisa::CompatConfig.Valid(in)) << in;
    }
    if (!value_err) {
      // Here a refusal fails the test, unlike with the state row above: any value that could be
      // decoded must also encode. The assertion stops the test because *out is read next.
      auto out = brisa::CompatConfig.Marshal(v);
      ASSERT_TRUE(out.ok()) << in;
      brisa::Value w;
      kit::Error err = brisa::CompatConfig.Unmarshal(*out, &w);
      EXPECT_FALSE(err) << err.Message() << "\n" << *out;
      // The encoded form is a fixed point: nothing is lost or altered on the
      // second trip.
      auto out2 = brisa::CompatConfig.Marshal(w);
      ASSERT_TRUE(out2.ok());
      EXPECT_EQ(*out2, *out) << in;
    }

    // The same text is streamed from one piece and then in small ones. Each pass needs its own
    // reader, since a pass uses its reader up.
    brisa::BytesReader whole(in);
    DecodeStream<brisa::Value>(&whole, in.size() + 1, in);
    // Pieces are 1 to 7 bytes long, and 1 to 13 for the typed pass: index 9 gives 3 and 10.
    // Neither 7 nor 13 shares a factor with the 3 that selects the kind of mutant, so over enough
    // indexes each piece size meets both kinds.
    ChunkReader pieces(in, 1 + static_cast<size_t>(i % 7));
    DecodeStream<brisa::Value>(&pieces, in.size() + 1, in);
    ChunkReader typed(in, 1 + static_cast<size_t>(i % 13));
    DecodeStream<RuleAnswer>(&typed, in.size() + 1, in);
  }
  // Mutants are not all rejected at the first byte.
  EXPECT_GT(decoded, 0);
  // Puts the count into the test report, where a change of the mutator that makes nearly all texts
  // undecodable would show although the check above still passes.
  RecordProperty("decoded", decoded);
}

// The machine-code decoder and the document-tree decoder agree on the
// agent's records: the same value and error text (with its position), for
// the seeds, for valid texts with other values, and for broken texts.
TEST(RobustJsonTest, BothDecodersAgreeOnTheAgentsRecords) {
  // The seeds and the mutator are made inside the lambda, so a call carries nothing over from an
  // earlier one and goes through the same texts in the same order.
  decoders_agree::ExpectBothDecodersAgree([] {
    const std::vector<std::string> seeds = {kAnswer, kState, kHeartbeat};
    robust::Mutator m(0x5eed0d1f, JsonTokens());
    const int n = robust::Iterations(2000);
    decoders_agree::Outcomes out;
    for (uint64_t i = robust::Start(), end = i + static_cast<uint64_t>(n); i < end; ++i) {
      // Indexes 0 to 2 are the untouched seeds. After that even indexes swap values and odd ones
      // use the token mutator: 4 swaps in kState, 6 in kAnswer and 8 in kHeartbeat. A start of 3
      // or more leaves the plain seeds out.
      const std::string in = i < seeds.size() ? seeds[i]
                             : i % 2 == 0     ? ValueSwap(seeds[static_cast<size_t>(i) % seeds.size()], i)
                                              : m.Mutant(seeds, i);
      // Each text is tried as all four record types, so most of these decodes meet a record of
      // another kind and compare how the mismatch is reported.
      out.Add<RuleAnswer>("configuration answer", in);
      out.Add<data::Rule>("rules", in);
      out.Add<file::State>("state", in);
      out.Add<data::HeartbeatResponse>("heartbeat answer", in);
    }
    return out;
  });
}

// YamlValueSwap finds its places by the text ": " and "- ", so a new entry is only swapped if its
// value stands on the same line as its key or dash. The logging section must stay, because the
// test asserts that it is unpacked.
const char kYaml[] =
    "nuvex:\n"
    "  endpoint: https://quill.example.com\n"
    "  region: cn-north-1\n"
    "log_max_bytes: 512KiB\n"
    "max_procs: 2\n"
    "limited_mem_ratio: 0.8\n"
    "shutdown_timeout: 1m30s\n"
    "qcm_meta:\n"
    "  qcm_meta_key: [hostname, region_id]\n"
    "checkpointer:\n"
    "  path: /var/lib/tessera/registry\n"
    "  limit_threshold: 1000\n"
    "  clean_inactive: 24h\n"
    "autodiscover:\n"
    "  drop:\n"
    "    __pod_name__: true\n"
    "  metadata:\n"
    "    labels:\n"
    "      app: web\n"
    "processors:\n"
    "  - add_fields:\n"
    "      fields: {env: prod}\n"
    "  - drop_fields:\n"
    "      fields: [a, b]\n"
    "logging:\n"
    "  level: debug\n"
    "  to_stdout: false\n"
    "  selectors: [\"*\"]\n"
    "  files:\n"
    "    keepfiles: 3\n"
    "    rotateeverybytes: 10485760\n"
    "    permissions: 0600\n";

// A configuration file whose scalar values (the text after "key: ", and list
// items) are replaced by edge values and wrong types: overflowing sizes and
// durations, negative counts, collections where scalars belong.
std::string YamlValueSwap(const std::string& seed, uint64_t index) {
  // Several entries sit right at a limit. 2562048h is 9223372800000000000 nanoseconds, just above
  // the largest int64, and 16EiB is 2^64 bytes, one more than the largest uint64, while 1EiB still
  // fits. No entry contains a line feed, so a swap leaves the number of lines unchanged.
  static const std::vector<std::string> values = {"-1",
                                                  "0",
                                                  "1e999",
                                                  "-1e999",
                                                  ".nan",
                                                  ".inf",
                                                  "-.inf",
                                                  "99999999999999999999",
                                                  "9223372036854775808",
                                                  "-9223372036854775809",
                                                  "18446744073709551616",
                                                  "\"\"",
                                                  "~",
                                                  "[]",
                                                  "{}",
                                                  "[1, 2]",
                                                  "{a: 1}",
                                                  "abc",
                                                  "0x7fffffffffffffff",
                                                  "-5s",
                                                  "1h",
                                                  "2562048h",
                                                  "9999999999h",
                                                  "-9223372036854775808ns",
                                                  "1.5e300s",
                                                  "1EiB",
                                                  "16EiB",
                                                  "99999999PB",
                                                  "-1KiB",
                                                  "1.5GiB",
                                                  "0.0",
                                                  "true",
                                                  "yes",
                                                  "\"${UNSET_VARIABLE_X}\"",
                                                  "${a:${b:${c}}}",
                                                  "\"\\u0000\"",
                                                  "!!binary AAAA",
                                                  "0600",
                                                  "0999",
                                                  "077777777777",
                                                  "\"*\"",
                                                  "\"[\"",
                                                  "debug",
                                                  "critical"};
  std::mt19937_64 rng(index * 0x94D049BB133111EBull + 5);
  std::vector<size_t> starts;  // offsets of values
  // Both marks are two bytes long, so p + 2 is where the value begins. A key directly followed by
  // a line feed, such as "nuvex:", does not match and its block stays in place.
  for (size_t p = seed.find(": "); p != std::string::npos; p = seed.find(": ", p + 1)) starts.push_back(p + 2);
  for (size_t p = seed.find("- "); p != std::string::npos; p = seed.find("- ", p + 1)) starts.push_back(p + 2);
  std::string s = seed;
  int edits = 1 + static_cast<int>(rng() % 3);
  std::vector<size_t> picked;
  // All places are drawn from offsets of the untouched seed before anything is replaced. The test
  // for an empty list also keeps the modulo from dividing by zero.
  for (int e = 0; e < edits && !starts.empty(); ++e) picked.push_back(starts[rng() % starts.size()]);
  std::sort(picked.begin(), picked.end(), std::greater<>());  // back to front keeps offsets valid
  // unique removes only neighbours that are equal, so it relies on the sort before it. A place
  // drawn twice is edited once, which means a mutant can have fewer changes than edits says.
  picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
  for (size_t from : picked) {
    // The value is taken to run to the end of its line. In "fields: {env: prod}" there are two
    // places: the first replaces the whole map, the second replaces "prod}" together with the
    // closing brace and leaves the map open.
    size_t to = s.find('\n', from);
    if (to == std::string::npos) to = s.size();
    if (to == from) continue;  // a key that opens a block
    s.replace(from, to - from, values[rng() % values.size()]);
  }
  return s;
}

// A mutant passes up to three stages, and each may refuse it: parsing into a tree, unpacking the
// tree into a Config, and unpacking the logging section into a logp::Config. Later stages see only
// what the earlier ones accepted.
TEST(RobustYamlTest, MutatedConfigurationFilesFailCleanly) {
  {
    auto tree = config::NewConfigFrom(std::string(kYaml));
    ASSERT_TRUE(tree.ok()) << tree.error().Message();
    Config cfg = NewDefaultConfig();
    kit::Error err = UnpackConfig(**tree, &cfg);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_NE(cfg.Logging, nullptr);
  }

  const std::vector<std::string> seeds = {kYaml};
  // Besides broken scalars these tokens aim at what YAML adds to JSON: anchors and aliases, merge
  // keys, tags, block scalars, document marks and indentation, and also at ${...} references, some
  // of them unclosed.
  robust::Mutator m(0xc0f16, {":",
                              ": ",
                              "- ",
                              "\n",
                              "\n  ",
                              "  ",
                              "\t",
                              "{",
                              "}",
                              "[",
                              "]",
                              "\"",
                              "'",
                              "&a ",
                              "*a",
                              "*b",
                              "!!str ",
                              "!!binary ",
                              "!!map ",
                              "<<: *a\n",
                              "? ",
                              "99999999999999999999",
                              "-1",
                              "-9223372036854775809",
                              "1e999",
                              ".nan",
                              "${X}",
                              "${",
                              "${a.b:c}",
                              std::string(1, '\0'),
                              "|",
                              ">-\n",
                              "#",
                              "%YAML 1.2\n",
                              "---\n",
                              "...\n",
                              "~",
                              "0x",
                              "0o7",
                              "1h",
                              "-5s",
                              "10GiB",
                              "9999999999PB",
                              "\xff",
                              "\xc3",
                              "\\",
                              "\\u"});
  const int n = robust::Iterations(2000);
  int parsed = 0, unpacked = 0;
  for (uint64_t i = robust::Start(), end = i + static_cast<uint64_t>(n); i < end; ++i) {
    const std::string in = i % 2 == 1 ? YamlValueSwap(kYaml, i) : m.Mutant(seeds, i);
    SCOPED_TRACE(::testing::Message() << "mutant " << i);
    auto tree = config::NewConfigFrom(in);
    if (!tree.ok()) continue;
    // A successful parse must come with a tree. The assertion ends the test here, before **tree
    // would dereference a null pointer.
    ASSERT_NE(*tree, nullptr);
    ++parsed;
    // Each mutant starts from new defaults, so that values unpacked from an earlier one cannot
    // hide a partial write.
    Config cfg = NewDefaultConfig();
    // Copied before the unpacking, which gets cfg to write to; a failed unpacking is measured
    // against this copy.
    const auto before = cfg.LogMaxBytes;
    if (kit::Error err = UnpackConfig(**tree, &cfg)) {
      // All or nothing: the record keeps its defaults.
      EXPECT_EQ(cfg.LogMaxBytes, before);
      // Null is the state of a Config without a logging section, so a pointer set here would come
      // from the refused file.
      EXPECT_EQ(cfg.Logging, nullptr);
      continue;
    }
    ++unpacked;
    // The pointer is null when the mutant lost its logging section. The result of Unpack is
    // dropped, since a section with a bad value may be refused at this stage.
    if (cfg.Logging) {
      logp::Config log = logp::DefaultConfig();
      (void)cfg.Logging->Unpack(log);
    }
  }
  // Only the parsed count has a lower bound; the unpacked count is just recorded for the report.
  EXPECT_GT(parsed, 0);
  RecordProperty("parsed", parsed);
  RecordProperty("unpacked", unpacked);
}

}  // namespace
}  // namespace common
