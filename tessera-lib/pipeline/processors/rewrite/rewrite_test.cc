/*
 * Checks the two rewriting processors the way a configuration reaches them: settings text is built
 * into a processor, an event made from an ordered list of key and value pairs goes through Run,
 * and the contents, the returned error and the captured alarms and log lines are compared. The
 * fixture's log_ gathers entries across builds and runs, so the tests that compare them case by
 * case clear it first. The later tests cover rejected configurations, the text form and one
 * instance shared by several threads.
 */
#include "pipeline/processors/rewrite/rewrite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pipeline/conditions/testing_test_util.h"
#include "pipeline/processors/testing_fixture_test_util.h"
#include "pipeline/processors/util/errors.h"

namespace rewrite {
namespace {

using conditions::testing::Contents;
using conditions::testing::MakeEvent;
using conditions::testing::Record;
using processors::testing::Alarm;

const std::string kMd5Of1 = "c4ca4238a0b923820dcc509a6f75849b";
const std::string kMd5Of22 = "b6d767d2f8ed5d21a44b0e5886680cb9";
const std::string kMd5OfA1b22 = "b76612aa4f1a2b3bd1f4d4f3e6e4b177";

// Register adds two processors, so Build and Load of this fixture take the processor's name along
// with the settings.
class RewriteTest : public processors::testing::ProcessorTest<Register> {};

// Records are ordered and may repeat a key, so comparing in with want also checks that contents
// keep their places and that duplicates are rewritten one by one.
struct RunCase {
  std::string_view name;
  std::string settings;
  Record in, want;
};

// The literal cases pin a single left-to-right pass: in "aaa" the pattern aa matches at 0 and the
// search goes on at 2, giving "ba", and with x replaced by xx the inserted text is not searched
// again, so "xax" becomes "xxaxx" and the run ends. An unset replacement deletes the matches,
// which can leave a content with an empty value but does not remove it.
TEST_F(RewriteTest, RewritesEveryContentOfTheField) {
  const std::vector<RunCase> cases = {
      {kReplaceName,
       "[{field: a, type: string, pattern: ab}]",
       {{"a", "xabyab"}, {"b", "ab"}, {"a", "ab"}},
       {{"a", "xy"}, {"b", "ab"}, {"a", ""}}},
      // occurrences do not overlap
      {kReplaceName, "[{field: a, type: string, pattern: aa, replacement: b}]", {{"a", "aaa"}}, {{"a", "ba"}}},
      {kReplaceName, "[{field: a, type: string, pattern: x, replacement: xx}]", {{"a", "xax"}}, {{"a", "xxaxx"}}},
      // the replacement is literal
      {kReplaceName,
       R"([{field: a, type: regex, pattern: '(\d+)', replacement: '<$1>'}])",
       {{"a", "a1b22"}},
       {{"a", "a<$1>b<$1>"}}},
      {kReplaceName,
       "{fields: [{field: a, type: regex, pattern: 'b+', replacement: B}]}",
       {{"a", "abbcb"}},
       {{"a", "aBcB"}}},
      // the last entry of a field takes effect
      {kReplaceName,
       "[{field: a, type: string, pattern: x, replacement: 1}, {field: a, type: string, pattern: x, replacement: 2}]",
       {{"a", "x"}},
       {{"a", "2"}}},
      {kReplaceName, "[{field: a, type: string, pattern: x}]", {{"b", "x"}}, {{"b", "x"}}},
      {kDesensitizeName,
       "{fields: [{field: a, type: md5, extract_type: full}]}",
       {{"a", "1"}, {"a", "22"}},
       {{"a", kMd5Of1}, {"a", kMd5Of22}}},
      {kDesensitizeName,
       R"({fields: [{field: a, type: md5, extract_type: regex, pattern: '\d+'}]})",
       {{"a", "a1b22"}},
       {{"a", "a" + kMd5Of1 + "b" + kMd5Of22}}},
      // the pattern of extract_type full is not used
      {kDesensitizeName,
       "[{field: a, type: md5, extract_type: full, pattern: '('}]",
       {{"a", "a1b22"}},
       {{"a", kMd5OfA1b22}}},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.settings);
    auto p = Build(c.name, c.settings);
    ASSERT_NE(p, nullptr);
    message::Event ev = MakeEvent(c.in);
    processors::RunResult r = p->Run(&ev);
    // Run works in place and has to hand back the very event it was given, not a copy.
    EXPECT_EQ(r.Event, &ev);
    EXPECT_FALSE(r.Err) << r.Err.Message();
    EXPECT_EQ(Contents(ev), c.want);
    EXPECT_EQ(dynamic_cast<processors::Number*>(p.get()), nullptr);
  }
  // log_ is not cleared between the cases, so this one check covers all the runs above, including
  // the one whose field is missing and ignored by default.
  EXPECT_TRUE(log_.Alarms().empty());
}

// A configuration may hold the inline list and `fields` together (merged
// trees): "replace" applies the inline one, "desensitize" the other.
TEST_F(RewriteTest, ChoiceBetweenInlineAndKeyedEntries) {
  // Merging a list and then a map into one tree leaves both kinds of entries in it, which a single
  // settings text cannot express. Merge returns an error value, so false means success.
  auto both = [](std::string_view inline_entry, std::string_view keyed_entry) {
    std::shared_ptr<config::C> tree = config::C::New();
    EXPECT_FALSE(tree->Merge("[" + std::string(inline_entry) + "]"));
    EXPECT_FALSE(tree->Merge("{fields: [" + std::string(keyed_entry) + "]}"));
    return tree;
  };
  // The entries share field and pattern and differ in the replacement, so the resulting text tells
  // which list was applied.
  auto rtree = both("{field: a, type: string, pattern: x, replacement: inline}",
                    "{field: a, type: string, pattern: x, replacement: keyed}");
  // The tree is put together by hand, so it goes straight to the registry instead of through the
  // fixture's Build, which takes settings text.
  auto replace = agent_.processor_registry.Load(kReplaceName, *rtree, {.log = log_.Logger()});
  ASSERT_TRUE(replace.ok()) << replace.error().Message();
  message::Event ev = MakeEvent({{"a", "x"}});
  (*replace)->Run(&ev);
  EXPECT_EQ(Contents(ev), (Record{{"a", "inline"}}));

  // Here the two lists name different fields that hold the same value "1". Only b may turn into
  // the digest; a digest in a would mean that the inline list was applied.
  auto dtree = both("{field: a, type: md5, extract_type: full}", "{field: b, type: md5, extract_type: full}");
  auto desensitize = agent_.processor_registry.Load(kDesensitizeName, *dtree, {.log = log_.Logger()});
  ASSERT_TRUE(desensitize.ok()) << desensitize.error().Message();
  ev = MakeEvent({{"a", "1"}, {"b", "1"}});
  (*desensitize)->Run(&ev);
  EXPECT_EQ(Contents(ev), (Record{{"a", "1"}, {"b", kMd5Of1}}));
}

// Covers the failing half; a missing field that passes by default is the case with only b in
// RewritesEveryContentOfTheField.
TEST_F(RewriteTest, MissingFieldFailsOnlyWhenNotIgnored) {
  struct Case {
    std::string_view name;
    std::string settings;
    std::vector<Alarm> alarms;
  };
  // Both processors return the same error and write the same log line, but only "desensitize"
  // raises an alarm as well, hence the empty list for "replace".
  const std::vector<Case> cases = {
      {kReplaceName, "[{field: q, type: string, pattern: x, ignore_missing: false}]", {}},
      {kDesensitizeName,
       "[{field: q, type: md5, extract_type: full, ignore_missing: false}]",
       {{"PARSE_LOG_FAILED_ALARM", "desensitize failed, field q not found"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    log_.Clear();
    auto p = Build(c.name, c.settings);
    ASSERT_NE(p, nullptr);
    message::Event ev = MakeEvent({{"a", "x"}});
    processors::RunResult r = p->Run(&ev);
    EXPECT_EQ(r.Event, &ev);
    EXPECT_TRUE(kit::Is(r.Err, procutil::ErrCheckIgnoreMissingFail)) << r.Err.Message();
    EXPECT_EQ(log_.Alarms(), c.alarms);
    EXPECT_EQ(log_.Messages(), std::vector<std::string>{"check IgnoreMissing fail: field: q not found in content"});
  }
}

// An engine failure (here: a value that is not UTF-8) fails the record with
// the rewrites made before it still in place. The value was to be hidden:
// the alarm and the line name the field and the value's length, never the
// value.
TEST_F(RewriteTest, EngineFailureFailsTheRecord) {
  const std::string secret = "4111-1111-1111-1111";
  // The byte 0xff cannot occur in UTF-8, so the engine rejects the value although its digits would
  // match. It also makes the value 19 + 1 = 20 bytes long, the length expected in the messages
  // below.
  const std::string bad = secret + "\xff";
  struct Case {
    std::string_view name;
    std::string settings, alarm_prefix, line_prefix;
  };
  // Only the start of each message is compared, up to the engine's error; what follows that is
  // left open. The alarm and the log line are worded differently, so each has its own prefix.
  const std::vector<Case> cases = {
      {kReplaceName, R"([{field: a, type: regex, pattern: '\d', replacement: N}])",
       "replace log failed, field is: a, value length is: 20, pattern is: \\d, replacement is: N, error is: PCRE exec "
       "error",
       "ReplaceAllString fail, field is: a, value length is: 20, pattern is: \\d, replacement is: N, error is: PCRE "
       "exec error"},
      {kDesensitizeName, R"([{field: a, type: md5, extract_type: regex, pattern: '\d'}])",
       "desensitize failed, field is a, value length is 20, pattern is \\d, error is PCRE exec error",
       "ReplaceAllStringFunc fail, field is: a, value length is: 20, pattern is: \\d, error is: PCRE exec error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    log_.Clear();
    auto p = Build(c.name, c.settings);
    ASSERT_NE(p, nullptr);
    // Two contents share the key: the first can be rewritten and the second fails, which shows
    // both what a failure keeps and where it stops.
    message::Event ev = MakeEvent({{"a", "1"}, {"a", bad}});
    processors::RunResult r = p->Run(&ev);
    EXPECT_EQ(r.Event, &ev);
    EXPECT_TRUE(kit::Is(r.Err, procutil::ErrReplaceAllFail)) << r.Err.Message();
    const Record got = Contents(ev);
    ASSERT_EQ(got.size(), 2u);
    // The new value depends on the processor, N or a digest, so the check is only that the first
    // content was rewritten and not rolled back.
    EXPECT_NE(got[0].second, "1");
    EXPECT_EQ(got[1].second, bad);
    ASSERT_EQ(log_.Alarms().size(), 1u);
    EXPECT_EQ(log_.Alarms()[0].code, "PARSE_LOG_FAILED_ALARM");
    EXPECT_TRUE(log_.Alarms()[0].message.starts_with(c.alarm_prefix)) << log_.Alarms()[0].message;
    // The search is for the 19 readable characters and not for the whole value, so a message that
    // dropped or escaped the last byte would still be caught.
    EXPECT_EQ(log_.Alarms()[0].message.find(secret), std::string::npos) << log_.Alarms()[0].message;
    ASSERT_EQ(log_.Messages().size(), 1u);
    EXPECT_TRUE(log_.Messages()[0].starts_with(c.line_prefix)) << log_.Messages()[0];
    EXPECT_EQ(log_.Messages()[0].find(secret), std::string::npos) << log_.Messages()[0];
  }
  // No alarm is made when the rule may take none; the line is still written.
  log_.Clear();
  // Changed only after the loop, because the cases above expect an alarm. The entry has no
  // replacement, which validation accepts, so the failure still comes from Run.
  log_.may_send = false;
  auto p = Build(kReplaceName, R"([{field: a, type: regex, pattern: '\d'}])");
  message::Event ev = MakeEvent({{"a", bad}});
  EXPECT_TRUE(kit::Is(p->Run(&ev).Err, procutil::ErrReplaceAllFail));
  EXPECT_TRUE(log_.Alarms().empty());
  EXPECT_EQ(log_.Messages().size(), 1u);
}

// Load is used instead of Build because the error itself is examined. Types are matched by exact
// case, so STRING and MD5 are unknown. The entry with extract_type part has no pattern either and
// still reports the extract_type, which fixes the order of the two checks.
TEST_F(RewriteTest, ConfigurationErrors) {
  struct Case {
    std::string_view name;
    std::string settings, want;
  };
  const std::vector<Case> cases = {
      {kReplaceName, "{}", "fields is empty"},
      {kReplaceName, "[{type: string, pattern: x}]", "field is empty"},
      {kReplaceName, "[{field: a, type: STRING, pattern: x}]", "unknown type: STRING"},
      {kReplaceName, "[{field: a, type: string}]", "pattern is empty"},
      {kReplaceName, "[{field: a, type: regex}]", "pattern is empty"},
      {kReplaceName, "[{field: a, type: regex, pattern: '('}]", "invalid pattern: (, error is: "},
      {kDesensitizeName, "{fields: []}", "fields is empty"},
      {kDesensitizeName, "[{type: md5, extract_type: full}]", "field is empty"},
      {kDesensitizeName, "[{field: a, type: MD5, extract_type: full}]", "unknown type: MD5"},
      {kDesensitizeName, "[{field: a, type: md5, extract_type: part}]", "unknown extract_type: part"},
      {kDesensitizeName, "[{field: a, type: md5, extract_type: regex}]", "pattern is empty"},
      {kDesensitizeName, "[{field: a, type: md5, extract_type: regex, pattern: '['}]",
       "invalid pattern: [, error is: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    auto p = Load(c.name, c.settings);
    ASSERT_FALSE(p.ok());
    const std::string prefix = "fail to unpack the " + std::string(c.name) + " configuration: ";
    // A prefix is enough: after "error is: " comes the regex engine's own text, which is not
    // pinned here.
    EXPECT_TRUE(p.error().Message().starts_with(prefix + c.want)) << p.error().Message();
  }
}

// Unset settings are printed with nothing after the equals sign instead of being left out, as
// replacement and pattern show. Entries given inline and under `fields` print in the same form.
TEST_F(RewriteTest, Text) {
  EXPECT_EQ(Build(kReplaceName,
                  "[{field: a, type: string, pattern: x, replacement: y}, "
                  "{field: b, type: regex, pattern: z}]")
                ->String(),
            "replace=[[field=a, type=string, pattern=x, replacement=y], [field=b, type=regex, pattern=z, "
            "replacement=]]");
  EXPECT_EQ(Build(kDesensitizeName, "{fields: [{field: a, type: md5, extract_type: full}]}")->String(),
            "desensitize=[[field=a, type=md5, extract_type=full, pattern=]]");
}

// One instance serves several tasks at once (the global chain).
TEST_F(RewriteTest, ConcurrentRuns) {
  auto p = Build(kDesensitizeName, R"([{field: a, type: md5, extract_type: regex, pattern: '\d+'}])");
  ASSERT_NE(p, nullptr);
  // Threads only count their successes and the test thread does the one comparison at the end; the
  // counter is atomic because all four increment it.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        // Each iteration has its own event, so the processor is the only object under test that
        // the threads share.
        message::Event ev = MakeEvent({{"a", "a1b22"}});
        if (!p->Run(&ev).Err && Contents(ev) == Record{{"a", "a" + kMd5Of1 + "b" + kMd5Of22}}) ++good;
      }
    });
  }
  // Joining comes first so that the count is final, 4 threads times 1000 runs, and so that p and
  // good outlive the lambdas that refer to them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 4000);
}

}  // namespace
}  // namespace rewrite
