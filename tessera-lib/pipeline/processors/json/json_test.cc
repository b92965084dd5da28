/*
 * Builds the processor from YAML settings, runs it on small records and compares the resulting
 * fields, error, alarms and log lines. Run changes the event in place, so the loops here make a
 * new event for each run. The capacity setting and the log trigger value are read when the
 * processor is constructed and must be set before Build; the hint behind Num carries over from run
 * to run on one instance.
 */
#include "pipeline/processors/json/json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pipeline/conditions/testing_test_util.h"
#include "pipeline/processors/condition_processor.h"
#include "pipeline/processors/testing_fixture_test_util.h"
#include "pipeline/processors/util/errors.h"

namespace jsonproc {
namespace {

using conditions::testing::Contents;
using conditions::testing::MakeEvent;
using conditions::testing::Record;

using processors::testing::Alarm;

class JsonTest : public processors::testing::OneProcessorTest<Register, &kName> {};

TEST_F(JsonTest, MembersBecomeFieldsInDocumentOrder) {
  // Each case gives extra settings, the text of field m and the fields expected. Unescaping must
  // come before trimming: cutting the last quote off the raw text say \"hi\" would leave a lone
  // backslash, and the escapes could no longer be undone.
  const std::vector<processors::testing::ParseCase> cases = {
      {"",
       R"({"a":"x","b":2,"c":{"d":true},"e":null,"f":[1,2]})",
       {{"a", "x"}, {"b", "2"}, {"c", R"({"d":true})"}, {"e", "null"}, {"f", "[1,2]"}}},
      // unescaped, then the default trim strips the quote at the end
      {"", R"({"a":"say \"hi\""})", {{"a", "say \"hi"}}},
      {"", R"({"a":"tab\there\u00e9\/"})", {{"a", "tab\there\xc3\xa9/"}}},
      // an escape that cannot be undone keeps the value as written
      {"", R"({"a":"x\qy","b":"\ud800z"})", {{"a", R"(x\qy)"}, {"b", R"(\ud800z)"}}},
      // nested values keep their own spelling and blanks
      {"", R"( { "a" : { "b" : [1, 2.50] } , "n": -1.0e3 } )", {{"a", R"({ "b" : [1, 2.50] })"}, {"n", "-1.0e3"}}},
      // default trims: quotes around names and values; what trims to "" is skipped
      {"", R"({"\"k\"":"\"v\"","\"\"":1,"":2,"e":"","q":"\"\"","z":0})", {{"k", "v"}, {"z", "0"}}},
      {"allow_empty_values: true", R"({"":2,"e":"","q":"\"\""})", {{"e", ""}, {"q", ""}}},
      {"trim_values: {mode: none}", R"({"a":"\"q\"","b":" x "})", {{"a", "\"q\""}, {"b", " x "}}},
      {"trim_keys: {mode: all, chars: ' _'}", R"({" _k_ ":1,"__":2})", {{"k", "1"}}},
      // a trim setting given in part keeps the default for the rest
      {"trim_values: {mode: left}", R"({"a":"\"x\""})", {{"a", "x\""}}},
      {"", "{}", {}},
      // lenient at the end: a ',' before '}' and text after it
      {"", R"({"a":1,})", {{"a", "1"}}},
      {"", R"({"a":1} and more)", {{"a", "1"}}},
  };
  ExpectParsed("field: m", cases);
}

TEST_F(JsonTest, AnythingButAnObjectFailsAndAddsNothing) {
  // The last three values open with a valid member, so they cover the erase in Expand that cuts
  // the list back to its size before parsing. That size is taken after m has left the record,
  // hence only "before" remains.
  const std::vector<std::string> values = {
      "", "   ", "[1,2]", "plain text", "\"s\"", R"({"a":1,"b":})", R"({"a":1)", R"({"a":1 "b":2})"};
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    // The counts below expect exactly one alarm and one message for each value.
    log_.Clear();
    auto p = Build("{field: m}");
    message::Event ev = MakeEvent({{"before", "1"}, {"m", value}});
    processors::RunResult r = p->Run(&ev);
    EXPECT_EQ(r.Event, &ev);
    EXPECT_TRUE(kit::Is(r.Err, procutil::ErrObjectEachFail)) << r.Err.Message();
    EXPECT_EQ(r.Err.Message(), "object_each fail");
    // The field is gone, and members met before the fault were not added.
    EXPECT_EQ(Contents(ev), (Record{{"before", "1"}}));
    ASSERT_EQ(log_.Alarms().size(), 1u);
    EXPECT_EQ(log_.Alarms()[0].code, "PARSE_LOG_FAILED_ALARM");
    EXPECT_TRUE(log_.Alarms()[0].message.starts_with("json parsed failed\xef\xbc\x8clog is: " + value +
                                                     ", error is: \"Syntax error"))
        << log_.Alarms()[0].message;
    ASSERT_EQ(log_.Messages().size(), 1u);
    EXPECT_TRUE(log_.Messages()[0].starts_with("ObjectEach fail, value is: " + value + ", error is: \"Syntax error"))
        << log_.Messages()[0];
  }
}

TEST_F(JsonTest, FailuresAreSampledAndAlarmsRateChecked) {
  // The constructor reads this global once, so 3 must be in place before Build, and setting 50000
  // right after it does not change p.
  logp::ProcessorTriggerValue = 3;
  auto p = Build("{field: m}");
  logp::ProcessorTriggerValue = 50000;
  // Makes the alarm check in Run refuse. Errorf is not behind that check, so messages still come,
  // limited by the trigger value alone: with 3, runs 1 and 4 of the five are logged, x0 and x3.
  log_.may_send = false;
  for (int i = 0; i < 5; ++i) {
    message::Event ev = MakeEvent({{"m", "x" + std::to_string(i)}});
    EXPECT_TRUE(kit::Is(p->Run(&ev).Err, procutil::ErrObjectEachFail));
  }
  EXPECT_TRUE(log_.Alarms().empty());
  ASSERT_EQ(log_.Messages().size(), 2u);  // the 1st and the 4th
  EXPECT_TRUE(log_.Messages()[1].starts_with("ObjectEach fail, value is: x3, ")) << log_.Messages()[1];
}

TEST_F(JsonTest, DuplicateKeysAcrossTheWholeRecord) {
  // Each case gives settings, the record, the fields expected and the error text, empty for
  // success. With overwriting allowed the last duplicate stays in its place and the earlier one
  // goes: a=1, b=2, a=3 becomes b=2, a=3.
  const std::vector<processors::testing::OverwriteCase> cases = {
      {"", {{"k", "0"}, {"m", R"({"k":1})"}}, {{"k", "0"}, {"k", "1"}}, "duplicate key found: k"},
      {"allow_overwrite_keys: true", {{"k", "0"}, {"m", R"({"k":1})"}}, {{"k", "1"}}, ""},
      {"skip_overwrite_keys_validate: true", {{"k", "0"}, {"m", R"({"k":1})"}}, {{"k", "0"}, {"k", "1"}}, ""},
      {"", {{"m", R"({"k":1,"k":2})"}}, {{"k", "1"}, {"k", "2"}}, "duplicate key found: k"},
      // without the field the record is still checked
      {"", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, {{"a", "1"}, {"b", "2"}, {"a", "3"}}, "duplicate key found: a"},
      {"allow_overwrite_keys: true", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, {{"b", "2"}, {"a", "3"}}, ""},
  };
  log_.may_send = false;  // the duplicate-key alarm does not ask
  ExpectOverwriteChecks("field: m", cases);
}

TEST_F(JsonTest, NumFollowsTheLastObject) {
  agent_.settings.Input.Log.JSONInitialFieldCapacity = 20;
  auto p = Build("{field: m}");
  auto* num = dynamic_cast<processors::Number*>(p.get());
  ASSERT_NE(num, nullptr);
  EXPECT_EQ(num->Num(), 20);
  auto object = [](int members) {
    std::string s = "{";
    for (int i = 0; i < members; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return s + "}";
  };
  // The order matters, as one instance runs all steps. HintFor computes (n + 4) / 5 * 5 in whole
  // numbers: 7 gives 11 / 5 = 2, so 10; 11 gives 15; 0 gives 0. "not json" keeps the 5 of the step
  // before, because Expand returns its error before storing a hint.
  const std::vector<std::pair<std::string, int>> steps = {
      {object(7), 10},
      {object(10), 10},
      {object(11), 15},
      {object(1), 5},
      {"not json", 5},
      {object(0), 0},
      // members skipped as empty do not count
      {R"({"a":"","b":1})", 5},
  };
  for (const auto& [value, want] : steps) {
    message::Event ev = MakeEvent({{"m", value}});
    p->Run(&ev);
    EXPECT_EQ(num->Num(), want) << value;
  }
  // InitialHint clamps to 0 first; a plain cast of -3 to uint32_t would give a huge hint.
  agent_.settings.Input.Log.JSONInitialFieldCapacity = -3;
  EXPECT_EQ(dynamic_cast<processors::Number*>(Build("{field: m}").get())->Num(), 0);
}

TEST_F(JsonTest, Settings) {
  EXPECT_EQ(Build("{field: message}")->String(), "json=[field=[message]]");
  auto guarded = Build("{field: m, when: {equals: {t: j}}}");
  EXPECT_NE(dynamic_cast<processors::ConditionProcessor*>(guarded.get()), nullptr);

  // The loader puts its own prefix before the message, yet kit::Is must still find ErrFieldEmpty
  // inside.
  for (const char* s : {"{}", "{field: ''}", "{field: '', trim_keys: {mode: all}}"}) {
    kit::Error err = Load(s).error();
    EXPECT_EQ(err.Message(), "fail to unpack the json configuration: field is empty") << s;
    EXPECT_TRUE(kit::Is(err, procutil::ErrFieldEmpty)) << s;
  }
  // Field is set here, so Validate gets as far as the trim settings. A mode given as '' is
  // refused, not replaced by the default.
  for (const char* s : {"{field: m, trim_values: {mode: ''}}", "{field: m, trim_keys: {mode: both}}"}) {
    const std::string msg = Load(s).error().Message();
    EXPECT_TRUE(msg.starts_with("fail to unpack the json configuration: ")) << msg;
    EXPECT_NE(msg.find("unknown mode: "), std::string::npos) << msg;
  }
}

// The global chain runs one instance on every harvester task.
TEST_F(JsonTest, ConcurrentRunsOnOneInstance) {
  auto p = Build("{field: m}");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        std::string value = R"({"id":")" + id + R"(","n":)" + std::to_string(i);
        if (i % 3 == 0) value += R"(,"extra":"\u0041)" + id + "\"";
        value += "}";
        if (i % 5 == 0) value[0] = '[';  // not an object
        message::Event ev = MakeEvent({{"m", value}});
        processors::RunResult r = p->Run(&ev);
        Record want = {{"id", id}, {"n", std::to_string(i)}};
        if (i % 3 == 0) want.push_back({"extra", "A" + id});
        // Comes after the push above, so that i = 15, which has the extra member and is also
        // broken, expects an empty record.
        if (i % 5 == 0) want.clear();
        if (Contents(ev) != want || bool(r.Err) != (i % 5 == 0)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Good objects have 2 or 3 members and both round up to 5, so the result does not depend on
  // which thread stored last.
  EXPECT_EQ(dynamic_cast<processors::Number*>(p.get())->Num() % 5, 0);
}

}  // namespace
}  // namespace jsonproc
