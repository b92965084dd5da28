/*
 * Tests the processor through its configuration: a processor is built from a settings text, run on
 * an event made from key and value pairs, and the record left in that event is compared as an
 * ordered list. The failure tests also compare the returned error with its sentinel and read the
 * alarms and log lines gathered in log_, which outlives the single processor and so has to be
 * cleared between cases. The last test shares one instance among four threads, since results are
 * collected in per-thread storage that must not leak from one run into another.
 */
#include "pipeline/processors/json_extract/json_extract.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pipeline/conditions/testing_test_util.h"
#include "pipeline/processors/condition_processor.h"
#include "pipeline/processors/testing_fixture_test_util.h"
#include "pipeline/processors/util/errors.h"

namespace json_extract {
namespace {

using conditions::testing::Contents;
using conditions::testing::MakeEvent;
using conditions::testing::Record;

using processors::testing::Alarm;

class JsonExtractTest : public processors::testing::OneProcessorTest<Register, &kName> {};

TEST_F(JsonExtractTest, FoundValuesAreFlattenedIntoAJsonArray) {
  // Flattening unwraps 4096 levels and keeps what is left as one text. Of the 5000 opening
  // brackets 5000 - 4096 = 904 remain, so the expected text is 904 brackets, the 1 and 904 closing
  // brackets.
  const std::string deep = std::string(5000, '[') + "1" + std::string(5000, ']');
  const std::string beyond = std::string(5000 - 4096, '[') + "1" + std::string(5000 - 4096, ']');
  struct Case {
    std::string value, path, want;
  };
  // Lookup and flattening work one after the other. For items.#.sku the lookup first gives
  // ["x","y"], as the element without sku adds nothing, and flattening then lists the two strings.
  // For items.# the lookup gives the number 3, which becomes the single text "3". Empty arrays add
  // no text, so [[],[1],[[]]] comes down to "1".
  const std::vector<Case> cases = {
      {R"({"a":[1,[2,"x"],{"b":1}]})", "a", R"(["1","2","x","{\"b\":1}"])"},
      {R"({"a":null})", "a", R"([""])"},
      {R"({"a":[true,false,null]})", "a", R"(["true","false",""])"},
      {R"({"a":"one"})", "a", R"(["one"])"},
      // integers as written, other numbers in their shortest plain form;
      // one beyond the double range stays as written
      {R"({"n":[1.50,1e3,-0.0,12,-7,007,2.5e-7,1E+2,1e400]})", "n",
       R"(["1.5","1000","-0","12","-7","007","0.00000025","100","1e400"])"},
      // strings unescaped, then written with HTML-sensitive characters
      // escaped and bad UTF-8 replaced
      {R"({"s":"<a&b>\u00e9\"q\/"})", "s",
       R"(["\u003ca\u0026b\u003e)"
       "\xc3\xa9"
       R"(\"q/"])"},
      {"{\"s\":\"a\xff"
       "b\"}",
       "s", R"(["a\ufffdb"])"},
      {R"({"s":"x\qy"})", "s", R"(["x\\qy"])"},
      // objects keep their spelling
      {R"({"o": { "k" : [1, 2] } })", "o", R"(["{ \"k\" : [1, 2] }"])"},
      {R"({"a":[[],[1],[[]]]})", "a", R"(["1"])"},
      {R"({"items":[{"sku":"x"},{"no":1},{"sku":"y"}]})", "items.#.sku", R"(["x","y"])"},
      {R"({"items":[1,2,3]})", "items.#", R"(["3"])"},
      // arrays nested beyond the codec's limit are kept as their text
      {"{\"d\":" + deep + "}", "d", "[\"" + beyond + "\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + " " + c.path);
    auto p = Build("{field: m, json_path: '" + c.path + "', new_field: out}");
    ASSERT_NE(p, nullptr);
    // The second key shows both effects on the record: m is gone because keep_source is off by
    // default, and out stands behind after because it is appended.
    message::Event ev = MakeEvent({{"m", c.value}, {"after", "1"}});
    processors::RunResult r = p->Run(&ev);
    EXPECT_EQ(r.Event, &ev);
    EXPECT_FALSE(r.Err) << r.Err.Message();
    EXPECT_EQ(Contents(ev), (Record{{"after", "1"}, {"out", c.want}}));
  }
  // log_ is not cleared inside the loop, so this covers the cases together: a successful run
  // raises no alarm.
  EXPECT_TRUE(log_.Alarms().empty());
}

TEST_F(JsonExtractTest, FailuresNameTheirCause) {
  struct Case {
    std::string value, path;
    const kit::Error* want;
    std::string alarm, line;
  };
  // An empty array is found by the path, so it fails later than a missing path does, with a
  // different error and with reports that do not quote the value.
  const std::vector<Case> cases = {
      {R"({"a":1})", "b", &procutil::ErrJsonPathNotExist, R"(jsonExtract failed, json_path b not exist in log {"a":1})",
       R"(json_path: b not exist in value: {"a":1})"},
      {"plain text", "a", &procutil::ErrJsonPathNotExist, "jsonExtract failed, json_path a not exist in log plain text",
       "json_path: a not exist in value: plain text"},
      // an array that breaks off inside: nothing half-read is written
      {R"({"a":[1,2 3]})", "a", &procutil::ErrJsonPathNotExist,
       R"(jsonExtract failed, json_path a not exist in log {"a":[1,2 3]})",
       R"(json_path: a not exist in value: {"a":[1,2 3]})"},
      {R"({"a":[]})", "a", &procutil::ErrFlattenedEmpty, "jsonExtract failed, json_path a flattened is empty",
       "flattened is empty"},
      {R"({"a":[[],[[]]]})", "a", &procutil::ErrFlattenedEmpty, "jsonExtract failed, json_path a flattened is empty",
       "flattened is empty"},
  };
  // Both settings run through the same failures, because the source field is removed on failure
  // too unless keep_source is set.
  for (bool keep : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.value + " " + c.path + (keep ? " keep" : ""));
      // Without this the alarms and lines of the previous case would still be there and the exact
      // comparisons below would fail.
      log_.Clear();
      auto p = Build("{field: m, json_path: " + c.path + ", new_field: out, keep_source: " + (keep ? "true" : "false") +
                     "}");
      message::Event ev = MakeEvent({{"before", "1"}, {"m", c.value}});
      processors::RunResult r = p->Run(&ev);
      EXPECT_EQ(r.Event, &ev);
      EXPECT_TRUE(kit::Is(r.Err, *c.want)) << r.Err.Message();
      EXPECT_EQ(Contents(ev), keep ? Record({{"before", "1"}, {"m", c.value}}) : Record({{"before", "1"}}));
      // The whole lists are compared, so a second alarm or a second log line for one failed record
      // would also fail the test.
      EXPECT_EQ(log_.Alarms(), (std::vector<Alarm>{{"PARSE_LOG_FAILED_ALARM", c.alarm}}));
      EXPECT_EQ(log_.Messages(), std::vector<std::string>{c.line});
    }
  }
  // Alarms wait for the rate check.
  log_.may_send = false;
  // The loop above leaves the reports of its last case behind, which would hide whether this run
  // raised an alarm.
  log_.Clear();
  auto p = Build("{field: m, json_path: b, new_field: out}");
  message::Event ev = MakeEvent({{"m", "{}"}});
  // Holding back the alarm changes only the reporting; the caller still gets the error.
  EXPECT_TRUE(kit::Is(p->Run(&ev).Err, procutil::ErrJsonPathNotExist));
  EXPECT_TRUE(log_.Alarms().empty());
}

TEST_F(JsonExtractTest, RecordHandling) {
  struct Case {
    std::string settings;
    Record in, want;
  };
  const std::vector<Case> cases = {
      // without the field: unchanged, and no duplicate-key check
      {"", {{"x", "1"}, {"x", "2"}}, {{"x", "1"}, {"x", "2"}}},
      {"", {{"x", "1"}, {"m", R"({"a":2})"}, {"y", "3"}}, {{"x", "1"}, {"y", "3"}, {"out", R"(["2"])"}}},
      {"keep_source: true", {{"m", R"({"a":2})"}, {"y", "3"}}, {{"m", R"({"a":2})"}, {"y", "3"}, {"out", R"(["2"])"}}},
      // the first content of the field is the source
      {"", {{"m", R"({"a":1})"}, {"m", R"({"a":2})"}}, {{"m", R"({"a":2})"}, {"out", R"(["1"])"}}},
      // an existing content of new_field stays; the key is then there twice
      {"", {{"out", "old"}, {"m", R"({"a":2})"}}, {{"out", "old"}, {"out", R"(["2"])"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // A case's settings go behind a comma only when there are any, which keeps the flow mapping
    // well formed.
    auto p = Build("{field: m, json_path: a, new_field: out" + (c.settings.empty() ? "" : ", " + c.settings) + "}");
    message::Event ev = MakeEvent(c.in);
    processors::RunResult r = p->Run(&ev);
    EXPECT_FALSE(r.Err) << r.Err.Message();
    EXPECT_EQ(Contents(ev), c.want);
  }
}

TEST_F(JsonExtractTest, Settings) {
  EXPECT_EQ(Build("{field: m, json_path: a.b, new_field: out}")->String(),
            "json_extract=[field=m, json_path=a.b, new_field=out, keep_source=false]");
  EXPECT_EQ(Build("{field: m, json_path: a, new_field: out, keep_source: true}")->String(),
            "json_extract=[field=m, json_path=a, new_field=out, keep_source=true]");
  // The processor does not offer the Number interface, so a caller that asks for it by
  // dynamic_cast gets null.
  EXPECT_EQ(dynamic_cast<processors::Number*>(Build("{field: m, json_path: a, new_field: o}").get()), nullptr);
  // With a when clause the factory hands back a wrapper that checks the condition, not the bare
  // processor.
  auto guarded = Build("{field: m, json_path: a, new_field: o, when: {equals: {t: j}}}");
  EXPECT_NE(dynamic_cast<processors::ConditionProcessor*>(guarded.get()), nullptr);

  // Validation stops at the first missing setting, in the order field, new_field, json_path. So {}
  // names only field, and {field: m} names new_field although json_path is missing as well.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"{}", "field is empty"},
      {"{json_path: a, new_field: o}", "field is empty"},
      {"{field: m, json_path: a}", "new_field is empty"},
      {"{field: m}", "new_field is empty"},
      {"{field: m, new_field: o}", "json_path is empty"},
      {"{field: m, new_field: o, json_path: ''}", "json_path is empty"},
  };
  for (const auto& [settings, want] : errors) {
    auto p = Load(settings);
    ASSERT_FALSE(p.ok()) << settings;
    EXPECT_EQ(p.error().Message(), "fail to unpack the json_extract configuration: " + want);
  }
  // The added prefix must not cut the link to the sentinel: kit::Is still finds ErrJsonPathEmpty
  // inside the wrapped error.
  EXPECT_TRUE(kit::Is(Load("{field: m, new_field: o}").error(), ErrJsonPathEmpty));
}

TEST_F(JsonExtractTest, ConcurrentRunsOnOneInstance) {
  auto p = Build("{field: m, json_path: 'a.#.v', new_field: out}");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // With i below 2000 the ids of two threads never meet: thread 0 uses 0 to 1999, thread 1
        // uses 10000 to 11999. A text that strayed in from another thread would therefore show up
        // as a wrong record.
        const std::string id = std::to_string(t * 10000 + i);
        // For id 10005 the value is {"a":[{"v":"10005"},{"v":[10005]}]}, so the result needs both
        // a string and a nested array flattened: ["10005","10005"].
        std::string value = R"({"a":[{"v":")" + id + R"("},{"v":[)" + id + "]}]}";
        // Runs 0, 7, 14 and so on fail, so successes follow failures on the same thread and would
        // reveal texts left over in the scratch list.
        const bool broken = i % 7 == 0;
        if (broken) value = "{}";
        message::Event ev = MakeEvent({{"m", value}});
        processors::RunResult r = p->Run(&ev);
        const Record want = broken ? Record{} : Record{{"out", R"([")" + id + R"(",")" + id + R"("])"}};
        // A broken record ends up empty, as its only field is removed and no new one is added. The
        // threads just count mismatches, and the verdict is given once at the end.
        if (Contents(ev) != want || bool(r.Err) != broken) ++wrong;
      }
    });
  }
  // The threads refer to p and wrong by reference, so they must have ended before the count is
  // read and before those locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace json_extract
