/*
 * Exercises the condition language from YAML text to verdict: tests read a section, build a
 * condition from it and look at its verdict, text or error. FromYaml joins the two stages, while
 * ConfigFromYaml stops after reading, so that reading errors and flattened keys can be seen by
 * themselves. Probe stands in for real members where the number of evaluations matters. DebugLines
 * changes process-wide logging and calls Init, so the order of its steps counts.
 */
#include "pipeline/conditions/condition.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "basis/config/config.h"
#include "basis/logp/core.h"
#include "basis/logp/global.h"
#include "pipeline/conditions/extract.h"
#include "pipeline/conditions/testing_test_util.h"

namespace conditions {
namespace {

using testing::MakeEvent;
using testing::Record;

// Stops after reading, before a condition is built. Errors from here come from parsing the text or
// from unpacking the tree, and lack the "create condition fail" prefix, which NewCondition adds
// later.
kit::Result<Config> ConfigFromYaml(std::string_view yaml) {
  auto tree = config::NewConfigFrom(yaml);
  if (!tree) return tree.error();
  Config c;
  if (auto err = (*tree)->Unpack(c)) return err;
  return c;
}

kit::Result<ConditionPtr> FromYaml(std::string_view yaml) {
  auto c = ConfigFromYaml(yaml);
  if (!c) return c.error();
  // The config is a local that dies on return. That works because a built condition owns its parts
  // and does not point back into the config.
  return NewCondition(&*c);
}

struct CheckCase {
  std::string when;
  Record record;
  bool want;
};

// when sections over real records: every kind, and the record value forms
// each comparison accepts or refuses.
TEST(ConditionTest, ChecksRecords) {
  // Rows on a boundary show the rules best. For the float tolerance, 0.4999991 is 0.0000009 from
  // 0.5 and passes, while 0.5001 is 0.0001 away and fails. 18446744073709551615 is the largest
  // unsigned 64-bit number, so the text one higher does not fit and the test is false. In the
  // length rows the bytes c3 a9 encode one character: 1 + 2 + 1 makes 4 bytes, which is greater
  // than 3. The z after \xa9 is not a hex digit, so the escape ends there.
  const std::vector<CheckCase> cases = {
      // integer equality: an unsigned decimal text of the same number
      {"equals: {status: 200}", {{"status", "200"}}, true},
      {"equals: {status: 200}", {{"status", "0200"}}, true},
      {"equals: {status: 200}", {{"status", "200.0"}}, false},
      {"equals: {status: 200}", {{"status", "+200"}}, false},
      {"equals: {status: 200}", {{"status", " 200"}}, false},
      {"equals: {status: 200}", {{"code", "200"}}, false},
      {"equals: {status: 200}", {}, false},
      // configured text that reads as a number still compares as one
      {"equals: {status: '200'}", {{"status", "0200"}}, true},
      {"equals: {big: 18446744073709551615}", {{"big", "18446744073709551615"}}, true},
      {"equals: {big: 18446744073709551615}", {{"big", "18446744073709551616"}}, false},
      // a negative integer compares as a signed number
      {"equals: {delta: -1}", {{"delta", "-1"}}, true},
      {"equals: {delta: -1}", {{"delta", "-01"}}, true},
      {"equals: {delta: -1}", {{"delta", "18446744073709551615"}}, false},
      {"equals: {delta: -1}", {{"delta", "1"}}, false},
      {"equals: {delta: -9223372036854775808}", {{"delta", "-9223372036854775808"}}, true},
      {"equals: {delta: '-1'}", {{"delta", "-1"}}, true},  // quoted: a float comparison
      // float equality within 1e-6
      {"equals: {ratio: 0.5}", {{"ratio", "0.5000001"}}, true},
      {"equals: {ratio: 0.5}", {{"ratio", "0.4999991"}}, true},
      {"equals: {ratio: 0.5}", {{"ratio", "0.5001"}}, false},
      {"equals: {ratio: 0.5}", {{"ratio", "5e-1"}}, true},
      {"equals: {ratio: 0.5}", {{"ratio", "half"}}, false},
      {"equals: {ratio: 0.5}", {{"ratio", "nan"}}, false},
      {"equals: {ratio: '1.5'}", {{"ratio", "1.5"}}, true},
      // bool equality
      {"equals: {flag: true}", {{"flag", "T"}}, true},
      {"equals: {flag: true}", {{"flag", "1"}}, true},
      {"equals: {flag: true}", {{"flag", "yes"}}, false},
      {"equals: {flag: true}", {{"flag", "false"}}, false},
      {"equals: {flag: false}", {{"flag", "FALSE"}}, true},
      {"equals: {flag: 'True'}", {{"flag", "t"}}, true},
      // text equality, byte for byte
      {"equals: {code: abc}", {{"code", "abc"}}, true},
      {"equals: {code: abc}", {{"code", "ABC"}}, false},
      {"equals: {code: abc}", {{"code", "abc "}}, false},
      // every field must hold; the first content with the key is the one seen
      {"equals: {a: x, b: 2}", {{"a", "x"}, {"b", "2"}}, true},
      {"equals: {a: x, b: 2}", {{"a", "x"}, {"b", "3"}}, false},
      {"equals: {a: x}", {{"a", "y"}, {"a", "x"}}, false},
      // a dotted name is one key; nested and dotted sections are the same
      {"equals: {response.code: 200}", {{"response.code", "200"}}, true},
      {"equals: {response: {code: 200}}", {{"response.code", "200"}}, true},
      {"equals: {response: {code: 200}}", {{"response", "200"}}, false},
      {"equals: {}", {}, true},
      // contains
      {"contains: {message: ''}", {{"message", "anything"}}, true},
      {"contains: {message: ''}", {{"message", ""}}, true},
      {"contains: {message: ''}", {{"other", "x"}}, false},
      {"contains: {message: err}", {{"message", "an error here"}}, true},
      {"contains: {message: err}", {{"message", "ERROR"}}, false},
      // regexp: a match anywhere, UTF-8 patterns
      {"regexp: {path: '^/api/v\\d+/'}", {{"path", "/api/v2/users"}}, true},
      {"regexp: {path: '^/api/v\\d+/'}", {{"path", "/web/api/v2/"}}, false},
      {"regexp: {path: 'v\\d'}", {{"path", "/api/v2/users"}}, true},
      {"regexp: {city: '^Z.rich$'}", {{"city", "Zürich"}}, true},
      // range: each present bound must hold
      {"range: {latency: {gte: 10, lt: 20}}", {{"latency", "10"}}, true},
      {"range: {latency: {gte: 10, lt: 20}}", {{"latency", "19.99"}}, true},
      {"range: {latency: {gte: 10, lt: 20}}", {{"latency", "20"}}, false},
      {"range: {latency: {gte: 10, lt: 20}}", {{"latency", "9.9"}}, false},
      {"range: {latency: {gte: 10, lt: 20}}", {{"latency", "fast"}}, false},
      {"range: {latency.gt: 10, latency.lte: 20}", {{"latency", "20"}}, true},
      {"range: {latency.gt: 10, latency.lte: 20}", {{"latency", "10"}}, false},
      {"range: {t: {gte: -5, lt: 0}}", {{"t", "-3.5"}}, true},
      {"range: {t: {gte: -5, lt: 0}}", {{"t", "0"}}, false},
      {"range: {gte: 3}", {{"gte", "4"}}, true},  // a bare operator names its field too
      // length: the byte length of the value
      {"length: {message: {gt: 3}}", {{"message", "a\xc3\xa9z"}}, true},  // 3 characters, 4 bytes
      {"length: {message: {gt: 3}}", {{"message", "abc"}}, false},
      {"length: {message: {eq: 3}}", {{"message", "abc"}}, true},
      {"length: {message: {eq: 3}}", {{"message", "abcd"}}, false},
      {"length: {message: {gte: 2, lte: 4}}", {{"message", "abcd"}}, true},
      {"length: {message: {gte: 2, lte: 4}}", {{"message", "abcde"}}, false},
      {"length: {message: {lt: 1}}", {{"message", ""}}, true},
      // numeric text, truncated: lt 2.9 reads as lt 2
      {"length: {message: {lt: '2.9'}}", {{"message", "a"}}, true},
      {"length: {message: {lt: '2.9'}}", {{"message", "ab"}}, false},
      // has_fields
      {"has_fields: [a, b]", {{"a", ""}, {"b", "1"}}, true},
      {"has_fields: [a, b]", {{"a", ""}}, false},
      {"has_fields: []", {}, true},
      // combinators
      {"or: [{equals: {a: 1}}, {equals: {b: 2}}]", {{"a", "1"}}, true},
      {"or: [{equals: {a: 1}}, {equals: {b: 2}}]", {{"b", "2"}}, true},
      {"or: [{equals: {a: 1}}, {equals: {b: 2}}]", {{"a", "2"}, {"b", "1"}}, false},
      {"and: [{equals: {a: 1}}, {contains: {m: x}}]", {{"a", "1"}, {"m", "xyz"}}, true},
      {"and: [{equals: {a: 1}}, {contains: {m: x}}]", {{"a", "1"}, {"m", "abc"}}, false},
      {"not: {has_fields: [x]}", {{"y", "1"}}, true},
      {"not: {has_fields: [x]}", {{"x", "1"}}, false},
      {"not: {not: {equals: {a: 1}}}", {{"a", "1"}}, true},
      {"and: [{or: [{equals: {a: 1}}, {equals: {a: 2}}]}, {not: {regexp: {m: '^debug'}}}]",
       {{"a", "2"}, {"m", "info: ok"}},
       true},
      {"and: [{or: [{equals: {a: 1}}, {equals: {a: 2}}]}, {not: {regexp: {m: '^debug'}}}]",
       {{"a", "2"}, {"m", "debug: x"}},
       false},
      // the first kind given decides; the others are ignored
      {"{equals: {a: 1}, contains: {a: zzz}}", {{"a", "1"}}, true},
      {"{has_fields: [a], or: [{equals: {b: 1}}]}", {{"a", "x"}}, true},
  };
  for (const auto& c : cases) {
    auto cond = FromYaml(c.when);
    ASSERT_TRUE(cond.ok()) << c.when << ": " << cond.error().Message();
    message::Event ev = MakeEvent(c.record);
    std::string rec;
    for (const auto& [k, v] : c.record) rec += k + "=" + v + " ";
    EXPECT_EQ((*cond)->Check(ev), c.want) << c.when << " on {" << rec << "}";
  }
}

// A default-constructed event behaves like a record that lacks the field. The last check shows
// that missing differs from empty: empty text is found in any value that is present, but here the
// field is absent, so contains is false and not turns it into true.
TEST(ConditionTest, EventWithoutRecordMatchesNoField) {
  message::Event empty;
  EXPECT_FALSE((*FromYaml("equals: {a: 1}"))->Check(empty));
  EXPECT_FALSE((*FromYaml("has_fields: [a]"))->Check(empty));
  EXPECT_TRUE((*FromYaml("not: {contains: {a: ''}}"))->Check(empty));
}

// A member that counts its evaluations and answers a fixed value.
class Probe final : public Condition {
 public:
  Probe(bool answer, int* calls) : answer_(answer), calls_(calls) {}
  bool Check(const message::Event&) const override {
    // Check is const, yet the counter may change because it lies outside the object. The caller
    // owns it and must keep it in place for as long as the probe is used.
    ++*calls_;
    return answer_;
  }
  std::string String() const override { return answer_ ? "T" : "F"; }

 private:
  bool answer_;
  int* calls_;
};

TEST(ConditionTest, CombinatorsStopAtTheDecidingMember) {
  message::Event ev = MakeEvent({});
  struct Case {
    bool any;
    std::vector<bool> answers;
    bool want;
    std::vector<int> calls;
  };
  // Each row gives the kind, the members' answers, the verdict and the calls per member. In the
  // first row an or gets false, true, true: the second member decides, so the calls are 1, 1, 0.
  // In the fourth an and gets true, false, true, and again the third member stays at 0.
  const std::vector<Case> cases = {
      {true, {false, true, true}, true, {1, 1, 0}}, {true, {false, false}, false, {1, 1}},
      {true, {true, false}, true, {1, 0}},          {false, {true, false, true}, false, {1, 1, 0}},
      {false, {true, true}, true, {1, 1}},          {false, {false, true}, false, {1, 0}},
  };
  for (const auto& c : cases) {
    // Sized in full before the probes take addresses of its elements; growing it later could move
    // them and leave the probes with dangling pointers.
    std::vector<int> calls(c.answers.size());
    std::vector<ConditionPtr> members;
    for (size_t i = 0; i < c.answers.size(); ++i) members.push_back(std::make_unique<Probe>(c.answers[i], &calls[i]));
    auto cond = c.any ? NewOrCondition(std::move(members)) : NewAndCondition(std::move(members));
    ASSERT_TRUE(cond.ok());
    EXPECT_EQ((*cond)->Check(ev), c.want);
    EXPECT_EQ(calls, c.calls) << (*cond)->String();
  }
}

// Calls the combinator builders directly, because Build passes over an empty or or and list and
// reports an invalid config instead, so a section cannot produce the texts for empty lists. As
// NewCondition is not involved, the messages have no prefix.
TEST(ConditionTest, CombinatorsRefuseNoMembers) {
  EXPECT_EQ(NewOrCondition({}).error().Message(), "empty or conditions are not allowed");
  EXPECT_EQ(NewAndCondition({}).error().Message(), "empty and conditions are not allowed");
  EXPECT_EQ(NewNotCondition(nullptr).error().Message(), "empty not conditions are not allowed");
}

TEST(ConditionTest, BuildErrors) {
  EXPECT_EQ(NewCondition(nullptr).error().Message(), "condition config is nil");
  // The number of prefixes equals the depth of the failing section. In the long row they come from
  // the or at the top, the not inside it, the and inside that and the range at the bottom, four in
  // all. An empty or list leaves its section with no kind, so it fails like {}. The operator eq is
  // refused for range though length accepts it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "create condition fail: condition config is invalid"},
      {"or: []", "create condition fail: condition config is invalid"},
      {"and: []", "create condition fail: condition config is invalid"},
      {"not: {}", "create condition fail: create condition fail: condition config is invalid"},
      {"not: {or: []}", "create condition fail: create condition fail: condition config is invalid"},
      {"or: [{equals: {a: 1}}, {not: {and: [{range: {x: {between: 1}}}]}}]",
       "create condition fail: create condition fail: create condition fail: create condition fail: "
       "unexpected range operator between"},
      {"range: {x.between: 1}", "create condition fail: unexpected range operator between"},
      {"range: {x.eq: 1}", "create condition fail: unexpected range operator eq"},
      {"range: {x.gte: abc}",
       "create condition fail: condition attempted to set 'x.gte' -> 'abc' and encountered unexpected type "
       "'string', only ints, floats are allowed"},
      {"range: {x.gte: true}",
       "create condition fail: condition attempted to set 'x.gte' -> 'true' and encountered unexpected type "
       "'bool', only ints, floats are allowed"},
      {"length: {x.between: 1}", "create condition fail: unexpected length operator between"},
      {"length: {x.gt: -1}",
       "create condition fail: condition attempted to set 'x.gt' -> '-1' and encountered a length out of range, "
       "only lengths from 0 to 2^64-1 are allowed"},
      {"length: {x.gt: .inf}",
       "create condition fail: condition attempted to set 'x.gt' -> 'inf' and encountered a length out of range, "
       "only lengths from 0 to 2^64-1 are allowed"},
      {"regexp: {m: '('}",
       "create condition fail: condition attempted to set 'm' -> '(' and encountered uncompilable value '('"},
      {"regexp: {m: 1}",
       "create condition fail: condition attempted to set 'm' -> '1' and encountered unexpected type 'int', "
       "only strings are allowed"},
      {"contains: {m: 1.5}",
       "create condition fail: condition attempted to set 'm' -> '1.5' and encountered unexpected type "
       "'float', only strings are allowed"},
      {"equals: {m: null}",
       "create condition fail: condition attempted to set 'm' -> 'null' and encountered unexpected type "
       "'null', only strings, ints, floats and booleans are allowed"},
  };
  for (const auto& [yaml, want] : cases) {
    auto cond = FromYaml(yaml);
    ASSERT_FALSE(cond.ok()) << yaml;
    EXPECT_EQ(cond.error().Message(), want) << yaml;
  }
}

TEST(ConditionTest, WrappedCauseStaysReachable) {
  auto cond = FromYaml("not: {regexp: {m: '('}}");
  ASSERT_FALSE(cond.ok());
  // Adding a prefix wraps the cause instead of flattening it to text. The first Unwrap leaves the
  // not level, the second the regexp level, and what remains is the error about the pattern
  // itself, which has no cause below it.
  kit::Error inner = cond.error().Unwrap().Unwrap();
  EXPECT_EQ(inner.Message(), "condition attempted to set 'm' -> '(' and encountered uncompilable value '('");
  EXPECT_FALSE(inner.Unwrap());
}

// Fields::Unpack refuses a number, a list and plain text before NewCondition is reached, hence
// ConfigFromYaml and no build prefix.
TEST(ConditionTest, FieldSectionMustBeAMap) {
  for (const char* yaml : {"equals: 5", "contains: [a, b]", "range: x"}) {
    auto c = ConfigFromYaml(yaml);
    ASSERT_FALSE(c.ok()) << yaml;
    EXPECT_EQ(c.error().Message().rfind("wrong type, expect ", 0), 0u) << c.error().Message();
  }
}

TEST(ConditionTest, FieldMapsFlatten) {
  // Flattening walks a first: b gives a.b=1, the list c gives a.c.0=x, and the map at index 1
  // gives a.c.1.d=true. The top-level a.b then replaces 1 with 7.
  auto c = ConfigFromYaml("equals: {a: {b: 1, c: [x, {d: true}]}, e: 2.5, a.b: 7}");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::vector<std::string> keys;
  for (const auto& [k, v] : c->Equals->fields) keys.push_back(k + "=" + ValueText(v));
  // "a.b" is met twice; the later path wins (here the dotted key, whose
  // entry comes after the map "a" in key order).
  EXPECT_EQ(keys, (std::vector<std::string>{"a.b=7", "a.c.0=x", "a.c.1.d=true", "e=2.5"}));
}

TEST(ConditionTest, TextForms) {
  // The forms are compared byte for byte, spaces included. A space follows each bound and another
  // parts the fields, which is why two stand between b and latency. Bounds print in a set order:
  // gte comes before gt, though gt sorts first by name. Field maps print sorted by key, while
  // has_fields keeps its list order. The quoted '07' prints as 7 since it is held as a number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"equals: {b: x, a: 200, c: 0.5, d: true, e: -3, f: '07'}", "equals: map[a:200 b:x c:0.5 d:true e:-3 f:7]"},
      {"contains: {m: err, a: ''}", "contains: map[a: m:err]"},
      {"regexp: {m: '^a.*$'}", "regexp: map[m:^a.*$]"},
      {"range: {latency: {gte: 10, lt: 20.5}, b.gt: -1}", "range: map[b:>-1  latency:>=10 <20.5 ]"},
      {"range: {x: {lte: 1, gt: 0}}", "range: map[x:>0 <=1 ]"},
      {"length: {m: {gte: 1, gt: 2, lte: 9, lt: 10}}", "length: map[m:>=1 >2 <=9 <10 ]"},
      {"length: {m: {eq: 3}}", "length: map[m:]"},
      {"has_fields: [b, a]", "has_fields: [b a]"},
      {"has_fields: []", "has_fields: []"},
      {"or: [{equals: {a: 1}}, {equals: {b: 2}}]", "equals: map[a:1] or equals: map[b:2]"},
      {"and: [{has_fields: [x]}, {or: [{equals: {a: 1}}, {equals: {b: 2}}]}]",
       "has_fields: [x] and equals: map[a:1] or equals: map[b:2]"},
      {"not: {has_fields: [x]}", "not has_fields: [x]"},
  };
  for (const auto& [yaml, want] : cases) {
    auto cond = FromYaml(yaml);
    ASSERT_TRUE(cond.ok()) << yaml << ": " << cond.error().Message();
    EXPECT_EQ((*cond)->String(), want) << yaml;
  }
}

// Values that do not parse are logged at debug level through the package
// logger, once it is made.
TEST(ConditionTest, DebugLines) {
  // Built before Init, yet its lines reach the sink later: the logger is looked up when a value
  // fails to parse, not kept from build time. Equals stands first in the and, so range is tested
  // only when all three equals fields hold, as in the last row.
  auto cond = FromYaml("and: [{equals: {s: 200, f: 0.5, b: true}}, {range: {r: {gte: 1}}}]");
  ASSERT_TRUE(cond.ok());
  auto sink = std::make_shared<logp::MemorySink>();
  logp::Config cfg = logp::DefaultConfig();
  cfg.Level = logp::DebugLevel;
  cfg.Selectors = {"conditions"};
  cfg.ToStdout = true;
  kit::Error err =
      logp::ConfigureWithOutputs(cfg, {logp::NewOutputCore(sink, logp::RecordLevel::kDebug)}, osenv::Default());
  ASSERT_FALSE(err) << err.Message();
  struct Case {
    Record record;
    std::string line;
  };
  const std::vector<Case> cases = {
      // the fields of one section are tested in name order: b, f, s
      {{{"b", "yes"}, {"f", "0.5"}, {"s", "200"}}, "expected bool but got type string in equals condition"},
      {{{"b", "1"}, {"f", "x"}, {"s", "200"}}, "expected float but got type string in equals condition"},
      {{{"b", "1"}, {"f", "0.5"}, {"s", "2OO"}}, "expected int but got type string in equals condition"},
      {{{"b", "1"}, {"f", "0.5"}, {"s", "200"}, {"r", "many"}},
       "expected float but got type string in range condition"},
  };
  // Init publishes its logger for the rest of the process, so this check has to run before the
  // first call to it. The value yes does not parse as a bool, so a line is written, but to the
  // discarding logger, and the sink stays empty.
  message::Event first = MakeEvent(cases[0].record);
  EXPECT_FALSE((*cond)->Check(first));  // before Init: discarded
  EXPECT_TRUE(sink->Lines().empty());
  Init();
  for (const auto& c : cases) {
    // The sink keeps earlier lines, so each row is judged by growth. In the second row b holds and
    // f does not parse, which adds exactly one line.
    size_t before = sink->Lines().size();
    message::Event ev = MakeEvent(c.record);
    EXPECT_FALSE((*cond)->Check(ev));
    auto lines = sink->Lines();
    ASSERT_EQ(lines.size(), before + 1) << c.line;
    EXPECT_NE(lines.back().find(c.line), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("conditions"), std::string::npos) << lines.back();
  }
  // Puts the default logging back so that later tests do not write to this sink.
  ASSERT_FALSE(logp::Configure(logp::DefaultConfig(), osenv::Default()));
}

// One condition checked by several tasks at once, each on its own record.
TEST(ConditionTest, ConcurrentChecks) {
  auto cond = FromYaml("and: [{regexp: {m: '^req-\\d+$'}}, {range: {n: {gte: 0, lt: 1000}}}]");
  ASSERT_TRUE(cond.ok());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied, as the loop changes it while threads run; cond and wrong are shared by
    // reference and must outlive the threads.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // 7 and 2000 share no factor, so over 2000 rounds n takes each value from 0 to 1999 once:
        // half the checks of a thread expect true and half false. With t = 0, i = 100 gives 700,
        // which holds, and i = 150 gives 1050, which does not.
        int n = (i * 7 + t) % 2000;
        message::Event ev = MakeEvent({{"m", "req-" + std::to_string(i)}, {"n", std::to_string(n)}});
        if ((*cond)->Check(ev) != (n < 1000)) wrong.fetch_add(1);
      }
    });
  }
  // Joining comes before the count is read and before the shared locals go away; destroying a
  // thread that is still joinable would end the process.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace conditions
