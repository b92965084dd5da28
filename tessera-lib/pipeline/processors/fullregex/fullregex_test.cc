#include "pipeline/processors/fullregex/fullregex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pipeline/conditions/testing_test_util.h"
#include "pipeline/processors/condition_processor.h"
#include "pipeline/processors/testing_fixture_test_util.h"
#include "pipeline/processors/util/errors.h"

namespace fullregex {
namespace {

using conditions::testing::Contents;
using conditions::testing::MakeEvent;
using conditions::testing::Record;

using processors::testing::Alarm;

class FullRegexTest : public processors::testing::OneProcessorTest<Register, &kName> {};

TEST_F(FullRegexTest, GroupsBecomeFields) {
  const std::vector<processors::testing::ParseCase> cases = {
      {R"(pattern: '(\d+)-(\w+)', keys: [a, b])", "12-ab", {{"a", "12"}, {"b", "ab"}}},
      // a nested group is a group of its own
      {R"(pattern: '((\d+)-(\w+))', keys: [w, a, b])", "12-ab", {{"w", "12-ab"}, {"a", "12"}, {"b", "ab"}}},
      {R"(pattern: '(\d+)(x)?', keys: [a, b])", "12x", {{"a", "12"}, {"b", "x"}}},
      // a group that took no part before one that did gives ""
      {R"(pattern: '(x)?(\d+)', keys: [a, b])", "12", {{"b", "12"}}},
      {R"(pattern: '(x)?(\d+)', keys: [a, b], allow_empty_values: true)", "12", {{"a", ""}, {"b", "12"}}},
      // an empty key skips its group
      {R"(pattern: '(\d+)-(\w+)', keys: [a, ''])", "12-ab", {{"a", "12"}}},
      // a top-level alternation is anchored as a whole
      {R"(pattern: '(p)q|(r)s', keys: [x, y])", "rs", {{"y", "r"}}},
      // the end anchor matches before a final line feed, which is in no group
      {R"(pattern: '(\d+) (.*)', keys: [a, b])", "12 rest\n", {{"a", "12"}, {"b", "rest"}}},
      // default trim: double quotes at both ends; what trims to "" is skipped
      {R"(pattern: '(\S+) (\S+)', keys: [a, b])", "\"x\" \"\"", {{"a", "x"}}},
      {R"(pattern: '(\S+) (\S+)', keys: [a, b], trim_values: {mode: none})",
       "\"x\" \"\"",
       {{"a", "\"x\""}, {"b", "\"\""}}},
      {R"(pattern: '(\S+)', keys: [a], trim_values: {mode: all, chars: '[]'})", "[x]", {{"a", "x"}}},
      // values longer than a string's inline room: the matched value's
      // memory takes the longest, after every other value has been copied
      // out of it, whether it comes first, last or after a shorter long one
      {R"(pattern: '(\S+) (\S+) (\S+)', keys: [a, b, c])",
       "short-but-long-enough longest-of-all-the-three-values a-middle-sized-value",
       {{"a", "short-but-long-enough"}, {"b", "longest-of-all-the-three-values"}, {"c", "a-middle-sized-value"}}},
      {R"(pattern: '(\S+) (\S+)', keys: [a, b])",
       "sixteen-bytes-ab the-second-value-is-the-longer-one",
       {{"a", "sixteen-bytes-ab"}, {"b", "the-second-value-is-the-longer-one"}}},
      // nested groups share bytes; the outer, longest one takes the memory
      {R"(pattern: '((\S+) (\S+))', keys: [w, a, b])",
       "first-long-part-x second-long-part-y",
       {{"w", "first-long-part-x second-long-part-y"}, {"a", "first-long-part-x"}, {"b", "second-long-part-y"}}},
      // the longest is trimmed first; an empty key's group is never kept
      {R"(pattern: '(\S+) (\S+)', keys: ['', b])",
       "the-skipped-group-is-the-longest-of-all \"quoted-and-long-value\"",
       {{"b", "quoted-and-long-value"}}},
      // short values with more of the line after them, one of the inline
      // room's full size, one empty, keys short and long
      {R"(pattern: '(\w+) (\w*) (\w+) (.*)', keys: [a, b, c, d], allow_empty_values: true)",
       "x  fifteen_bytes__ the rest of the line",
       {{"a", "x"}, {"b", ""}, {"c", "fifteen_bytes__"}, {"d", "the rest of the line"}}},
      // a short value at the very end of a line held outside the string
      {R"(pattern: '(\S+) (\S+)', keys: [a, b])",
       "a-first-value-long-enough-for-the-heap yz",
       {{"a", "a-first-value-long-enough-for-the-heap"}, {"b", "yz"}}},
      {R"(pattern: '(\w+) (\w+) (.*)', keys: [a, a_key_longer_than_the_room, c])",
       "x yz the rest of the line",
       {{"a", "x"}, {"a_key_longer_than_the_room", "yz"}, {"c", "the rest of the line"}}},
      // UTF-8 text and Unicode classes (\w is ASCII only)
      {R"(pattern: '(\p{L}+) (\S+)', keys: [a, b])",
       "h\xc3\xa9 \xe6\x97\xa5",
       {{"a", "h\xc3\xa9"}, {"b", "\xe6\x97\xa5"}}},
  };
  ExpectParsed("field: m", cases);
}

TEST_F(FullRegexTest, FailuresRemoveTheFieldAndAddNothing) {
  struct Case {
    std::string settings;
    std::string value;
    const kit::Error* want_err;
    std::string alarm, line;
  };
  const std::vector<Case> cases = {
      {R"(pattern: '(\d+)-(\w+)', keys: [a, b])", "12-ab!", &procutil::ErrNoMatchingValue,
       R"(no matching value, log is: 12-ab!, regex is: (\d+)-(\w+))",
       R"(FindAllCapturedSubstring fail: no match, value is: 12-ab!, pattern is: (\d+)-(\w+))"},
      {R"(pattern: '(p)q|(r)s', keys: [x, y])", "pqX", &procutil::ErrNoMatchingValue,
       R"(no matching value, log is: pqX, regex is: (p)q|(r)s)",
       R"(FindAllCapturedSubstring fail: no match, value is: pqX, pattern is: (p)q|(r)s)"},
      // more keys than groups
      {R"(pattern: '(\d+)-(\w+)', keys: [a, b, c])", "12-ab", &procutil::ErrKeysValuesMismatch,
       R"(regex parse failed, keys([a b c]) and values([12-ab 12 ab]) are not matched, value is: 12-ab, pattern is: (\d+)-(\w+))",
       R"(FindAllCapturedSubstring fail: keys([a b c]) and values([12-ab 12 ab]) are not matched, value is: 12-ab, pattern is: (\d+)-(\w+))"},
      // fewer keys than groups
      {R"(pattern: '(\d+)-(\w+)', keys: [a])", "12-ab", &procutil::ErrKeysValuesMismatch,
       R"(regex parse failed, keys([a]) and values([12-ab 12 ab]) are not matched, value is: 12-ab, pattern is: (\d+)-(\w+))",
       R"(FindAllCapturedSubstring fail: keys([a]) and values([12-ab 12 ab]) are not matched, value is: 12-ab, pattern is: (\d+)-(\w+))"},
      // the last group took no part
      {R"(pattern: '(\d+)(x)?', keys: [a, b])", "12", &procutil::ErrKeysValuesMismatch,
       R"(regex parse failed, keys([a b]) and values([12 12]) are not matched, value is: 12, pattern is: (\d+)(x)?)",
       R"(FindAllCapturedSubstring fail: keys([a b]) and values([12 12]) are not matched, value is: 12, pattern is: (\d+)(x)?)"},
      {R"(pattern: '(p)q|(r)s', keys: [x, y])", "pq", &procutil::ErrKeysValuesMismatch,
       R"(regex parse failed, keys([x y]) and values([pq p]) are not matched, value is: pq, pattern is: (p)q|(r)s)",
       R"(FindAllCapturedSubstring fail: keys([x y]) and values([pq p]) are not matched, value is: pq, pattern is: (p)q|(r)s)"},
      // the engine refuses text that is not UTF-8
      {R"(pattern: '(.*)', keys: [a])", "a\xff", &procutil::ErrFindAllCapturedSubstringFail,
       "log is: a\xff, regex is: (.*), error is: PCRE exec error: -10",
       "FindAllCapturedSubstring fail, value is: a\xff, pattern is: (.*), error is: PCRE exec error: -10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings + " " + c.value);
    log_.Clear();
    auto p = Build("{field: m, " + c.settings + "}");
    ASSERT_NE(p, nullptr);
    message::Event ev = MakeEvent({{"before", "1"}, {"m", c.value}, {"after", "2"}});
    processors::RunResult r = p->Run(&ev);
    EXPECT_EQ(r.Event, &ev);
    EXPECT_TRUE(kit::Is(r.Err, *c.want_err)) << r.Err.Message();
    EXPECT_EQ(Contents(ev), (Record{{"before", "1"}, {"after", "2"}}));
    EXPECT_EQ(log_.Alarms(), (std::vector<Alarm>{{"PARSE_LOG_FAILED_ALARM", c.alarm}}));
    EXPECT_EQ(log_.Messages(), std::vector<std::string>{c.line});
  }
  // A failure leaves nothing behind for the next record on the thread.
  auto p = Build(R"({field: m, pattern: '(\d+)', keys: [a]})");
  message::Event ev = MakeEvent({{"m", "7"}});
  EXPECT_FALSE(p->Run(&ev).Err);
  EXPECT_EQ(Contents(ev), (Record{{"a", "7"}}));
}

TEST_F(FullRegexTest, FailuresAreSampledAndAlarmsRateChecked) {
  logp::ProcessorTriggerValue = 3;
  auto p = Build(R"({field: m, pattern: '(\d+)', keys: [a]})");
  logp::ProcessorTriggerValue = 50000;
  log_.may_send = false;
  for (int i = 0; i < 5; ++i) {
    message::Event ev = MakeEvent({{"m", "x" + std::to_string(i)}});
    EXPECT_TRUE(kit::Is(p->Run(&ev).Err, procutil::ErrNoMatchingValue));
  }
  EXPECT_TRUE(log_.Alarms().empty());
  ASSERT_EQ(log_.Messages().size(), 2u);  // the 1st and the 4th
  EXPECT_EQ(log_.Messages()[1], R"(FindAllCapturedSubstring fail: no match, value is: x3, pattern is: (\d+))");
}

TEST_F(FullRegexTest, DuplicateKeysAcrossTheWholeRecord) {
  const std::string base = R"(field: m, pattern: '(\w+) (\w+)', keys: [k, n])";
  const std::vector<processors::testing::OverwriteCase> cases = {
      {"", {{"k", "0"}, {"m", "1 2"}}, {{"k", "0"}, {"k", "1"}, {"n", "2"}}, "duplicate key found: k"},
      {"allow_overwrite_keys: true", {{"k", "0"}, {"m", "1 2"}}, {{"k", "1"}, {"n", "2"}}, ""},
      {"skip_overwrite_keys_validate: true", {{"k", "0"}, {"m", "1 2"}}, {{"k", "0"}, {"k", "1"}, {"n", "2"}}, ""},
      // without the field the record is still checked
      {"", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, {{"a", "1"}, {"b", "2"}, {"a", "3"}}, "duplicate key found: a"},
      {"allow_overwrite_keys: true", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, {{"b", "2"}, {"a", "3"}}, ""},
  };
  ExpectOverwriteChecks(base, cases);
  // A key named twice repeats itself in a record that held only the field.
  const std::vector<processors::testing::OverwriteCase> repeated = {
      {"", {{"m", "1 2 3"}}, {{"k", "1"}, {"k", "3"}}, "duplicate key found: k"},
      {"allow_overwrite_keys: true", {{"m", "1 2 3"}}, {{"k", "3"}}, ""},
  };
  ExpectOverwriteChecks(R"(field: m, pattern: '(\w+) (\w+) (\w+)', keys: [k, '', k])", repeated);
}

TEST_F(FullRegexTest, Settings) {
  auto p = Build(R"({field: message, pattern: '(\d+)-(\w+)', keys: [a, '', c]})");
  EXPECT_EQ(p->String(), R"(fullregex=[field=[message],pattern=[(\d+)-(\w+)],keys=[[a  c]]])");
  EXPECT_EQ(dynamic_cast<processors::Number*>(p.get())->Num(), 3);
  auto guarded = Build(R"({field: m, pattern: '(\d+)', keys: [a], when: {equals: {t: j}}})");
  EXPECT_NE(dynamic_cast<processors::ConditionProcessor*>(guarded.get()), nullptr);

  struct Case {
    std::string settings;
    std::string want;  // after "fail to unpack the fullregex configuration: "
    const kit::Error* sentinel;
  };
  const std::vector<Case> cases = {
      {"{}", "field is empty", &procutil::ErrFieldEmpty},
      {"{field: '', pattern: '(a)', keys: [a]}", "field is empty", &procutil::ErrFieldEmpty},
      {"{field: m, keys: [a]}", "pattern is empty", &procutil::ErrPatternEmpty},
      // the pattern is checked before the keys
      {"{field: m, pattern: '(a'}", "invalid pattern: (a, error is: ", nullptr},
      // a pattern that would close the wrapper early is refused too
      {"{field: m, pattern: 'a)|(b', keys: [a]}", "invalid pattern: a)|(b, error is: ", nullptr},
      {"{field: m, pattern: '(a)'}", "keys is empty", &procutil::ErrKeysEmpty},
      {"{field: m, pattern: '(a)', keys: []}", "keys is empty", &procutil::ErrKeysEmpty},
      {"{field: m, pattern: '(a)', keys: [a], trim_values: {mode: ''}}", "unknown mode: ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    kit::Error err = Load(c.settings).error();
    const std::string prefix = "fail to unpack the fullregex configuration: ";
    EXPECT_TRUE(err.Message().starts_with(prefix)) << err.Message();
    EXPECT_NE(err.Message().find(c.want, prefix.size()), std::string::npos) << err.Message();
    if (c.sentinel) {
      EXPECT_EQ(err.Message(), prefix + c.want);
      EXPECT_TRUE(kit::Is(err, *c.sentinel));
    }
  }
}

// One instance runs on several threads at once, as in the global chain;
// every record gets exactly its own groups.
TEST_F(FullRegexTest, ConcurrentRunsKeepTheirOwnGroups) {
  auto p = Build(R"({field: m, pattern: '(\d+)-(\w+)', keys: [a, b]})");
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string n = std::to_string(t * 1000 + i);
        message::Event ev = MakeEvent({{"m", n + "-w" + n}});
        processors::RunResult r = p->Run(&ev);
        if (r.Err || Contents(ev) != Record{{"a", n}, {"b", "w" + n}}) ++bad;
        message::Event miss = MakeEvent({{"m", "x"}});
        if (!kit::Is(p->Run(&miss).Err, procutil::ErrNoMatchingValue)) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace fullregex
