/*
 * Runs the range-cutting processor on small records and compares the whole ordered contents, which
 * shows the new field's value and also where it lands and whether the source is gone. Most
 * settings come from one helper, so a case states just the separator, the bounds and extra
 * options. Failures are checked in three places: the returned error, the alarm and the log line.
 * The last test covers the text form, the wrapping by a condition and the rejected configurations.
 */
#include "pipeline/processors/split_select/split_select.h"

#include <gtest/gtest.h>

#include "pipeline/conditions/testing_test_util.h"
#include "pipeline/processors/condition_processor.h"
#include "pipeline/processors/testing_fixture_test_util.h"
#include "pipeline/processors/util/errors.h"

namespace split_select {
namespace {

using conditions::testing::Contents;
using conditions::testing::MakeEvent;
using conditions::testing::Record;

using processors::testing::Alarm;

class SplitSelectTest : public processors::testing::OneProcessorTest<Register, &kName> {
 protected:
  // Settings with field m and new_field n.
  static std::string Settings(const std::string& separator, int start, int end, const std::string& more = "") {
    // Doubled braces are literal ones for fmt. The quotes around the separator keep characters
    // such as | and the blank in ", " from being read as YAML syntax. `more` lands after the index
    // map, inside the outer map, so it can add any top-level setting.
    return fmt::format("{{field: m, new_field: n, separator: '{}', index: {{start_index: {}, end_index: {}}}{}}}",
                       separator, start, end, more.empty() ? "" : ", " + more);
  }
};

TEST_F(SplitSelectTest, KeepsARangeOfParts) {
  struct Case {
    std::string separator;
    int start, end;
    std::string value;
    std::string want;
  };
  // A value without the separator, even an empty one, is a single part, so 0 is a valid start for
  // it. "||x|" has the parts "", "", "x" and "": 1 to 2 joins to "|x" and 3 to -1 is the empty
  // last part. "aaa" cut at aa matches at 0 only, which leaves "" and "a".
  const std::vector<Case> cases = {
      {"|", 1, -1, "a|b|c", "b|c"},
      {"|", 1, 1, "a|b|c", "b"},
      {"|", 1, 7, "a|b|c", "b|c"},
      {"|", 0, 0, "a|b|c", "a"},
      {"|", 2, 2, "a|b|c", "c"},
      {"|", 0, -1, "a|b|c", "a|b|c"},
      {"|", 0, 0, "abc", "abc"},
      {"|", 0, -1, "", ""},
      // empty parts count
      {"|", 1, 2, "||x|", "|x"},
      {"|", 3, -1, "||x|", ""},
      // a separator of several bytes; occurrences are taken left to right
      {"::", 1, 1, "a::b::c", "b"},
      {"aa", 1, -1, "aaa", "a"},
      {"\xe2\x86\x92", 1, -1, "x\xe2\x86\x92y\xe2\x86\x92z", "y\xe2\x86\x92z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}..{} {}", c.separator, c.start, c.end, c.value));
    auto p = Build(Settings(c.separator, c.start, c.end));
    ASSERT_NE(p, nullptr);
    // The neighbours on both sides show that m is taken out without disturbing the others and that
    // n goes to the end, not into m's old place.
    message::Event ev = MakeEvent({{"before", "1"}, {"m", c.value}, {"after", "2"}});
    processors::RunResult r = p->Run(&ev);
    EXPECT_EQ(r.Event, &ev);
    EXPECT_FALSE(r.Err) << r.Err.Message();
    EXPECT_EQ(Contents(ev), (Record{{"before", "1"}, {"after", "2"}, {"n", c.want}}));
  }
  EXPECT_TRUE(log_.Alarms().empty());
}

TEST_F(SplitSelectTest, SourceAndNewField) {
  // keep_source leaves the field where it is
  auto keep = Build(Settings("|", 1, -1, "keep_source: true"));
  message::Event ev = MakeEvent({{"m", "a|b"}, {"x", "1"}});
  EXPECT_FALSE(keep->Run(&ev).Err);
  EXPECT_EQ(Contents(ev), (Record{{"m", "a|b"}, {"x", "1"}, {"n", "b"}}));

  // new_field equal to field replaces the value, at the end of the record
  auto same = Build("{field: m, new_field: m, separator: '|', index: {start_index: 1, end_index: -1}}");
  ev = MakeEvent({{"m", "a|b"}, {"x", "1"}});
  EXPECT_FALSE(same->Run(&ev).Err);
  EXPECT_EQ(Contents(ev), (Record{{"x", "1"}, {"m", "b"}}));

  // an existing key is neither replaced nor checked
  auto p = Build(Settings("|", 0, 0));
  // The result is appended beside the old n, so the record ends up with the key twice.
  ev = MakeEvent({{"n", "old"}, {"m", "a|b"}});
  EXPECT_FALSE(p->Run(&ev).Err);
  EXPECT_EQ(Contents(ev), (Record{{"n", "old"}, {"n", "a"}}));

  // without the field nothing changes
  ev = MakeEvent({{"n", "1"}, {"n", "2"}});
  processors::RunResult r = p->Run(&ev);
  EXPECT_EQ(r.Event, &ev);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(Contents(ev), (Record{{"n", "1"}, {"n", "2"}}));
}

// The bound is the number of parts, not the length of the value: "a|b|c" has parts 0 to 2, so a
// start of 3 is the first that fails.
TEST_F(SplitSelectTest, StartBeyondThePartsFails) {
  struct Case {
    std::string settings;
    std::string value;
    Record want;
    std::string detail;  // "<start_index> out of bounds: <parts>"
  };
  // In the first two cases m is missing afterwards although the run failed, because the source is
  // taken before the range is checked; with keep_source it stays. In no case is n added.
  const std::vector<Case> cases = {
      {Settings("|", 3, -1), "a|b|c", {{"x", "1"}}, "3 out of bounds: 3"},
      {Settings("|", 1, -1), "", {{"x", "1"}}, "1 out of bounds: 1"},
      {Settings("|", 1, -1, "keep_source: true"), "abc", {{"m", "abc"}, {"x", "1"}}, "1 out of bounds: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings + " " + c.value);
    log_.Clear();
    auto p = Build(c.settings);
    message::Event ev = MakeEvent({{"m", c.value}, {"x", "1"}});
    processors::RunResult r = p->Run(&ev);
    EXPECT_EQ(r.Event, &ev);
    EXPECT_TRUE(kit::Is(r.Err, procutil::ErrStartIndexOutOfBounds)) << r.Err.Message();
    // The returned error carries no numbers; the start and the part count appear only in the alarm
    // and the log line.
    EXPECT_EQ(r.Err.Message(), "start index out of bounds");
    EXPECT_EQ(Contents(ev), c.want);
    EXPECT_EQ(log_.Alarms(),
              (std::vector<Alarm>{{"PARSE_LOG_FAILED_ALARM", "splitSelect log failed, start_index: " + c.detail}}));
    EXPECT_EQ(log_.Messages(), std::vector<std::string>{"start_index: " + c.detail});
  }
  // no alarm when the rate check refuses; the line is still written
  log_.Clear();
  // Set after the loop, whose cases each expect an alarm.
  log_.may_send = false;
  auto p = Build(Settings("|", 5, -1));
  message::Event ev = MakeEvent({{"m", "a"}});
  EXPECT_TRUE(kit::Is(p->Run(&ev).Err, procutil::ErrStartIndexOutOfBounds));
  EXPECT_TRUE(log_.Alarms().empty());
  EXPECT_EQ(log_.Messages().size(), 1u);
}

TEST_F(SplitSelectTest, Settings) {
  EXPECT_EQ(Build(Settings("|", 1, -1))->String(),
            "split_select=[field=[m],new_field=[n],separator=[|],index=[start_index=[1],end_index=[-1]],"
            "keep_source=[false]]");
  EXPECT_EQ(Build(Settings(", ", 0, 2, "keep_source: true"))->String(),
            "split_select=[field=[m],new_field=[n],separator=[, ],index=[start_index=[0],end_index=[2]],"
            "keep_source=[true]]");
  auto p = Build(Settings("|", 0, 0));
  EXPECT_EQ(dynamic_cast<processors::Number*>(p.get()), nullptr);
  // With a `when` setting the registry's result is the condition wrapper, not the bare processor.
  auto guarded = Build(Settings("|", 0, 0, "when: {equals: {t: j}}"));
  EXPECT_NE(dynamic_cast<processors::ConditionProcessor*>(guarded.get()), nullptr);

  struct Case {
    std::string settings;
    const kit::Error* want;
  };
  // "{}" breaks several rules at once and has to report the first one checked, the empty field.
  // The other cases break one rule each, and one bound without the other counts as unset.
  const std::vector<Case> cases = {
      {"{}", &procutil::ErrFieldEmpty},
      {"{new_field: n, separator: '|', index: {start_index: 0, end_index: 0}}", &procutil::ErrFieldEmpty},
      {"{field: m, separator: '|', index: {start_index: 0, end_index: 0}}", &procutil::ErrNewFieldEmpty},
      {"{field: m, new_field: n, index: {start_index: 0, end_index: 0}}", &ErrSeparatorEmpty},
      {"{field: m, new_field: n, separator: '|'}", &ErrIndexUnset},
      {"{field: m, new_field: n, separator: '|', index: {start_index: 0}}", &ErrIndexUnset},
      {"{field: m, new_field: n, separator: '|', index: {end_index: 0}}", &ErrIndexUnset},
      {Settings("|", -1, 0), &ErrStartIndexNegative},
      {Settings("|", 0, -2), &ErrEndIndexBelowLast},
      {Settings("|", 2, 1), &ErrEndIndexBelowStart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    kit::Error err = Load(c.settings).error();
    EXPECT_EQ(err.Message(), "fail to unpack the split_select configuration: " + c.want->Message());
    // The prefix is put around the original error, so it can still be recognised by identity and
    // not only by its text.
    EXPECT_TRUE(kit::Is(err, *c.want));
  }
}

}  // namespace
}  // namespace split_select
