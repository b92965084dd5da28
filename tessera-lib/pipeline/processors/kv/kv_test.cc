/*
 * Runs the processor on small records and compares the resulting fields, errors, alarms and log
 * messages. Processors are built from configuration text through the registered factory, so
 * unpacking and validation are exercised along with parsing. The table tests hand their cases to
 * shared fixture helpers or loop over them, clearing the captured log where one test checks
 * several reports. The last test shares one instance between threads to show that their working
 * lists stay apart.
 */
#include "pipeline/processors/kv/kv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/config.h"
#include "pipeline/conditions/testing_test_util.h"
#include "pipeline/processors/condition_processor.h"
#include "pipeline/processors/testing_fixture_test_util.h"
#include "pipeline/processors/util/errors.h"

namespace kv {
namespace {

using conditions::testing::Contents;
using conditions::testing::MakeEvent;
using conditions::testing::Record;

using processors::testing::Alarm;

// Takes the register function and the processor's name as template arguments; the Build, Load and
// log_ used below are inherited.
class KvTest : public processors::testing::OneProcessorTest<Register, &kName> {};

// Each case lists extra settings, the text of the field m and the fields wanted from it. Where
// single quotes are the quote, they protect the blank and the = inside 'a b=c' but stay in the
// value, because the default trim removes only double quotes.
TEST_F(KvTest, EntriesBecomeFields) {
  const std::vector<processors::testing::ParseCase> cases = {
      {"", "a=1 b=2", {{"a", "1"}, {"b", "2"}}},
      {"", "a=1", {{"a", "1"}}},
      {"split_pattern: '\\s+'", "a=1  b=2\tc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"split_pattern: ';\\s*', kv_split_pattern: ':'", "a:1; b:2;c:3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      // the second = is protected by quotes, which the default trim strips
      {"quote: '\"'", R"(expr="x=1" b=2)", {{"expr", "x=1"}, {"b", "2"}}},
      {"quote: '\"'", R"("k 1"="v 1" b=2)", {{"k 1", "v 1"}, {"b", "2"}}},
      {"quote: \"'\"", "msg='a b=c' n=1", {{"msg", "'a b=c'"}, {"n", "1"}}},
      // an empty key skips the entry; an empty value unless allowed
      {"", "=1 b=2", {{"b", "2"}}},
      {"", "a= b=2", {{"b", "2"}}},
      {"", R"(a="" b=2)", {{"b", "2"}}},
      {"allow_empty_values: true", "a= b=2", {{"a", ""}, {"b", "2"}}},
      {"", R"(""=1 b=2)", {{"b", "2"}}},
      {"trim_keys: {mode: all, chars: '[]'}, trim_values: {mode: none}", R"([a]="1")", {{"a", R"("1")"}}},
      // literal separators: what would be pattern syntax is taken as written
      {"split_pattern: '|', kv_split_pattern: '.', not_use_regex: true", "a.1|b.2", {{"a", "1"}, {"b", "2"}}},
      {"split_pattern: ', ', not_use_regex: true, quote: '\"'", R"(a="x, y", b=2)", {{"a", "x, y"}, {"b", "2"}}},
      {"split_pattern: '\\.', kv_split_pattern: ':'", "a:1.b:2", {{"a", "1"}, {"b", "2"}}},
  };
  ExpectParsed("field: m", cases);
}

// An entry that is not exactly one key and one value fails the record; the
// source field is gone and the entries before it stay added.
TEST_F(KvTest, EntryWithoutOneSeparatorFails) {
  struct Case {
    std::string settings;
    std::string value;
    Record want;
    std::string entry, pair;  // of the failing entry
  };
  // Two blanks in "a=1  b=2" cut the text into a=1, an empty entry and b=2. The empty one fails,
  // so a is kept and b is never added. A trailing blank leaves an empty last entry in the same
  // way.
  const std::vector<Case> cases = {
      {"", "a=1  b=2", {{"a", "1"}}, "", "[]"},
      {"", "a=1 ", {{"a", "1"}}, "", "[]"},
      {"", "", {}, "", "[]"},
      {"", "expr=x=1", {}, "expr=x=1", "[expr x 1]"},
      {"", "a=1 b c=3", {{"a", "1"}}, "b", "[b]"},
      {"not_use_regex: true", "a=1  b=2", {{"a", "1"}}, "", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings + " " + c.value);
    log_.Clear();
    // The comma is added only when there are settings to follow it.
    auto p = Build("{field: m" + (c.settings.empty() ? "" : ", " + c.settings) + "}");
    message::Event ev = MakeEvent({{"before", "1"}, {"m", c.value}});
    processors::RunResult r = p->Run(&ev);
    // The event is handed back even when parsing fails, so the caller still holds the record.
    EXPECT_EQ(r.Event, &ev);
    EXPECT_TRUE(kit::Is(r.Err, procutil::ErrNoMatchingValue)) << r.Err.Message();
    EXPECT_EQ(r.Err.Message(), "no matching value");
    // Parsed fields are appended, so "before" stays first, and m is absent because it was taken
    // out before parsing.
    Record want = {{"before", "1"}};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(Contents(ev), want);
    // The alarm and the log message share this detail except that the alarm says "log is" where
    // the message says "value is". The two spaces after "split_pattern is:" are the label's own
    // space and the default separator, a blank.
    const std::string detail = "value is: " + c.value + ", entry is: " + c.entry +
                               ", split_pattern is:  , kv_split_pattern is: =, quote is: , kv_pair is: " + c.pair;
    EXPECT_EQ(log_.Alarms(), (std::vector<Alarm>{{"PARSE_LOG_FAILED_ALARM",
                                                  "kv parsed failed, kv_pair does not only contain key and value, log "
                                                  "is: " +
                                                      c.value + ", entry is: " + c.entry +
                                                      ", split_pattern is:  , kv_split_pattern is: =, quote is: , "
                                                      "kv_pair is: " +
                                                      c.pair}}));
    EXPECT_EQ(log_.Messages(),
              (std::vector<std::string>{"Split fail: kv_pair does not only contain key and value, " + detail}));
  }
}

// Errors of the pattern engine are parse failures too.
TEST_F(KvTest, PatternEngineErrorsFail) {
  // The engine refuses text that is not UTF-8 at the first split.
  auto p = Build("{field: m}");
  // The bad byte sits in the second entry, yet the split into entries scans the whole value and
  // fails. So not even a=1 is added, and the record ends up empty.
  message::Event ev = MakeEvent({{"m", "a=1 b=\xff"}});
  processors::RunResult r = p->Run(&ev);
  EXPECT_TRUE(kit::Is(r.Err, procutil::ErrSplitFail)) << r.Err.Message();
  EXPECT_EQ(r.Err.Message(), "split fail");
  EXPECT_EQ(Contents(ev), Record{});
  EXPECT_EQ(log_.Alarms(),
            (std::vector<Alarm>{{"PARSE_LOG_FAILED_ALARM",
                                 "kv parsed failed, log is: a=1 b=\xff, split_pattern is:  , quote is: , error is: "
                                 "PCRE exec error: -10"}}));
  EXPECT_EQ(log_.Messages(), (std::vector<std::string>{"Split fail, value is: a=1 b=\xff, split_pattern is:  , quote "
                                                       "is: , error is: PCRE exec error: -10"}));

  // A pair separator that backtracks without end fails at its entry, after
  // the entries before it were added.
  log_.Clear();
  // The entry "xa" splits at its final a into x and an empty value. Allowing empty values keeps
  // that field, which is what proves that the first entry was added before the second one failed.
  p = Build("{field: m, kv_split_pattern: '(a+)+$', allow_empty_values: true}");
  // The $ cannot match before the "!", so the pattern keeps trying other ways to divide the 64
  // letters until the engine gives up with an error.
  const std::string entry = std::string(64, 'a') + "!";
  ev = MakeEvent({{"m", "xa " + entry}});
  r = p->Run(&ev);
  EXPECT_TRUE(kit::Is(r.Err, procutil::ErrSplitFail)) << r.Err.Message();
  EXPECT_EQ(Contents(ev), (Record{{"x", ""}}));
  ASSERT_EQ(log_.Alarms().size(), 1u);
  // Only the start is compared, up to the minus sign, which leaves the engine's exact error number
  // open.
  EXPECT_TRUE(log_.Alarms()[0].message.starts_with("kv parsed failed, entry is: " + entry +
                                                   ", kv_split_pattern is: (a+)+$, quote is: , error is: PCRE exec "
                                                   "error: -"))
      << log_.Alarms()[0].message;
  ASSERT_EQ(log_.Messages().size(), 1u);
  EXPECT_TRUE(log_.Messages()[0].starts_with("Split fail, value is: xa " + entry + ", entry is: " + entry +
                                             ", split_pattern is:  , kv_split_pattern is: (a+)+$, quote is: , error "
                                             "is: PCRE exec error: -"))
      << log_.Messages()[0];
}

TEST_F(KvTest, FailuresAreSampledAndAlarmsRateChecked) {
  // The processor reads the trigger value when it is built, so 3 applies to this instance only.
  // The value is raised again at once so that processors built later do not sample at 3.
  logp::ProcessorTriggerValue = 3;
  auto p = Build("{field: m}");
  logp::ProcessorTriggerValue = 50000;
  // With sending refused, alarms must be absent while log messages still come through.
  log_.may_send = false;
  for (int i = 0; i < 5; ++i) {
    message::Event ev = MakeEvent({{"m", "x" + std::to_string(i)}});
    EXPECT_TRUE(kit::Is(p->Run(&ev).Err, procutil::ErrNoMatchingValue));
  }
  EXPECT_TRUE(log_.Alarms().empty());
  // Five failures at a trigger of 3 log the runs i=0 and i=3, which is why the second message
  // names x3.
  ASSERT_EQ(log_.Messages().size(), 2u);  // the 1st and the 4th
  EXPECT_TRUE(
      log_.Messages()[1].ends_with("value is: x3, entry is: x3, split_pattern is:  , kv_split_pattern is: =, "
                                   "quote is: , kv_pair is: [x3]"))
      << log_.Messages()[1];
}

// Each case gives the settings, the record before the run, the record wanted after it and the
// error text, empty for success. When overwriting is allowed, the last field of a key survives at
// its own place: a=1, b=2, a=3 becomes b=2, a=3. When the check fails, both duplicates stay in the
// record.
TEST_F(KvTest, DuplicateKeysAcrossTheWholeRecord) {
  const std::vector<processors::testing::OverwriteCase> cases = {
      {"", {{"m", "a=1 a=2"}}, {{"a", "1"}, {"a", "2"}}, "duplicate key found: a"},
      {"allow_overwrite_keys: true", {{"m", "a=1 a=2"}}, {{"a", "2"}}, ""},
      {"skip_overwrite_keys_validate: true", {{"m", "a=1 a=2"}}, {{"a", "1"}, {"a", "2"}}, ""},
      {"", {{"a", "0"}, {"m", "a=1"}}, {{"a", "0"}, {"a", "1"}}, "duplicate key found: a"},
      // without the field the record is still checked
      {"", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, {{"a", "1"}, {"b", "2"}, {"a", "3"}}, "duplicate key found: a"},
      {"allow_overwrite_keys: true", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, {{"b", "2"}, {"a", "3"}}, ""},
  };
  ExpectOverwriteChecks("field: m", cases);
}

TEST_F(KvTest, Settings) {
  auto p = Build("{field: message, quote: '\"'}");
  EXPECT_EQ(p->String(), "kv=[field=[message],split_pattern=[ ],kv_split_pattern=[=],quote=[\"]]");
  // Number is a separate base of the processor, so it is reached from the returned pointer by a
  // dynamic cast.
  EXPECT_EQ(dynamic_cast<processors::Number*>(p.get())->Num(), 16);
  // A "when" clause makes the factory return a ConditionProcessor around the parser.
  auto guarded = Build("{field: m, when: {equals: {t: j}}}");
  EXPECT_NE(dynamic_cast<processors::ConditionProcessor*>(guarded.get()), nullptr);

  struct Bad {
    std::string settings;
    std::string want;  // after "fail to unpack the kv configuration: "
  };
  // The case with '(' and an empty kv_split_pattern has two mistakes and fixes their order: the
  // invalid entry separator is reported before the empty pair separator.
  const std::vector<Bad> bad = {
      {"{}", "field is empty"},
      {"{field: m, split_pattern: ''}", "split_pattern is empty"},
      {"{field: m, kv_split_pattern: ''}", "kv_split_pattern is empty"},
      {"{field: m, split_pattern: '(', kv_split_pattern: ''}", "invalid split_pattern: (, error is: "},
      // both are patterns also when used as literal texts
      {"{field: m, split_pattern: '(', not_use_regex: true}", "invalid split_pattern: (, error is: "},
      {"{field: m, kv_split_pattern: '[', not_use_regex: true}", "invalid kv_split_pattern: [, error is: "},
      {"{field: m, split_pattern: ' \"', quote: '\"'}", "split_pattern:  \" contains quote: \""},
      {"{field: m, kv_split_pattern: '=\"', quote: '\"'}", "kv_split_pattern: =\" contains quote: \""},
      {"{field: m, trim_keys: {mode: ''}}", "unknown mode: "},
      {"{field: m, trim_values: {mode: both}}", "unknown mode: both"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.settings);
    auto got = Load(b.settings);
    // Has to be an ASSERT, since reading error() makes sense only when loading failed.
    ASSERT_FALSE(got.ok());
    const std::string msg = got.error().Message();
    EXPECT_TRUE(msg.starts_with("fail to unpack the kv configuration: ")) << msg;
    // Searches for a part of the message because the pattern errors end with text from the engine
    // that the cases leave open.
    EXPECT_NE(msg.find(b.want), std::string::npos) << msg;
  }
  // The error values stay recognisable through kit::Is even though loading puts its own prefix
  // before the message.
  EXPECT_TRUE(kit::Is(Load("{}").error(), procutil::ErrFieldEmpty));
  EXPECT_TRUE(kit::Is(Load("{field: m, split_pattern: ''}").error(), procutil::ErrSplitPatternEmpty));
  EXPECT_TRUE(kit::Is(Load("{field: m, kv_split_pattern: ''}").error(), procutil::ErrKvSplitPatternEmpty));
}

// The global chain runs one instance on every harvester task.
TEST_F(KvTest, ConcurrentRunsOnOneInstance) {
  auto p = Build("{field: m, quote: '\"'}");
  // Threads only count mismatches, and the single check comes after they have ended. The counter
  // is atomic because all four may raise it at once.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The id is unique to a thread and a round, so text that leaked in from another thread's
        // lists would show up as a wrong field.
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        // The quoted msg holds both a blank and a =, so each run depends on its own quote spans as
        // well as on its entry and pair lists.
        std::string value = "id=" + id + " msg=\"a b=" + id + "\" n=" + std::to_string(i);
        Record want = {{"id", id}, {"msg", "a b=" + id}, {"n", std::to_string(i)}};
        // a failing last entry keeps the fields before it
        if (i % 5 == 0) value += " broken";
        message::Event ev = MakeEvent({{"m", value}});
        processors::RunResult r = p->Run(&ev);
        if (Contents(ev) != want || bool(r.Err) != (i % 5 == 0)) ++wrong;
      }
    });
  }
  // Joining comes before the count is read and before p and wrong, which the threads use by
  // reference, go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kv
