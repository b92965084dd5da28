#include "pipeline/processors/delimiter/delimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/config.h"
#include "pipeline/conditions/testing_test_util.h"
#include "pipeline/processors/condition_processor.h"
#include "pipeline/processors/testing_fixture_test_util.h"
#include "pipeline/processors/util/errors.h"

namespace delimiter {
namespace {

using conditions::testing::Contents;
using conditions::testing::MakeEvent;
using conditions::testing::Record;

using processors::testing::Alarm;

class DelimiterTest : public processors::testing::OneProcessorTest<Register, &kName> {};

TEST_F(DelimiterTest, PartsBecomeColumns) {
  const std::vector<processors::testing::ParseCase> cases = {
      {"delimiter: ',', keys: [a, b, c]", "1,2,3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      // keys beyond the parts add nothing; parts beyond the keys are dropped
      {"delimiter: ',', keys: [a, b, c]", "1,2", {{"a", "1"}, {"b", "2"}}},
      {"delimiter: ',', keys: [a]", "1,2,3", {{"a", "1"}}},
      // an empty value trims to "": dropped unless allowed
      {"delimiter: ',', keys: [k1, k2, k3]", "x,y,", {{"k1", "x"}, {"k2", "y"}}},
      {"delimiter: ',', keys: [k1, k2, k3], allow_empty_values: true", "x,y,", {{"k1", "x"}, {"k2", "y"}, {"k3", ""}}},
      {"delimiter: ',', keys: [a]", "", {}},
      {"delimiter: ',', keys: [a], allow_empty_values: true", "", {{"a", ""}}},
      // an empty key skips its column
      {"delimiter: ',', keys: [k1, '']", "1,2", {{"k1", "1"}}},
      {"delimiter: ',', keys: ['', k2]", "1,2", {{"k2", "2"}}},
      // a separator of several characters
      {"delimiter: '||', keys: [a, b]", "x|y||z", {{"a", "x|y"}, {"b", "z"}}},
      // the default trim strips double quotes; other quotes stay
      {"delimiter: ',', quote: '\"', keys: [a, b, c]", R"(1,"x,y",3)", {{"a", "1"}, {"b", "x,y"}, {"c", "3"}}},
      {"delimiter: ',', quote: \"'\", keys: [a, b, c]", "1,'x,y',3", {{"a", "1"}, {"b", "'x,y'"}, {"c", "3"}}},
      {"delimiter: ',', quote: \"'\", keys: [a, b, c], trim_values: {mode: all, chars: \"'\"}",
       "1,'x,y',3",
       {{"a", "1"}, {"b", "x,y"}, {"c", "3"}}},
      // without quote setting the quotes do not protect
      {"delimiter: ',', keys: [a, b, c]", R"(1,"x,y",3)", {{"a", "1"}, {"b", "x"}, {"c", "y"}}},
      {"delimiter: ',', keys: [a, b], trim_values: {mode: none}", R"("1", 2 )", {{"a", R"("1")"}, {"b", " 2 "}}},
      // short parts of a line held on the heap, before its end and at it,
      // keys short and long
      {"delimiter: ',', quote: '\"', keys: [a, b, c, a_key_longer_than_the_room]",
       R"(x,"yz",a-part-long-enough-for-the-heap,w)",
       {{"a", "x"}, {"b", "yz"}, {"c", "a-part-long-enough-for-the-heap"}, {"a_key_longer_than_the_room", "w"}}},
      // escaped and unclosed quotes
      {"delimiter: ',', quote: \"'\", keys: [a, b, c]", R"(1,\'x,y)", {{"a", "1"}, {"b", R"(\'x)"}, {"c", "y"}}},
      {"delimiter: ',', quote: \"'\", keys: [a, b, c]", "1,'x,y", {{"a", "1"}, {"b", "'x,y"}}},
  };
  ExpectParsed("field: m", cases);
}

TEST_F(DelimiterTest, ExtraParts) {
  struct Case {
    std::string settings;  // beside field: m, delimiter: ',', keys: [k1, k2]
    std::string value;
    Record want;
  };
  const std::vector<Case> cases = {
      {"preserve_others: true", "1,2,3,4", {{"k1", "1"}, {"k2", "2"}, {"_split_preserve_", "3,4"}}},
      // joined as they stood, quotes and empty parts included; then trimmed
      // at its ends only
      {"preserve_others: true, quote: '\"'",
       R"(1,2,"a,b",,x)",
       {{"k1", "1"}, {"k2", "2"}, {"_split_preserve_", R"(a,b",,x)"}}},
      {"preserve_others: true", "1,2,\"3\"", {{"k1", "1"}, {"k2", "2"}, {"_split_preserve_", "3"}}},
      {"preserve_others: true", "1,2", {{"k1", "1"}, {"k2", "2"}}},
      {"preserve_others: true, expand_others: true",
       "1,2,3,4",
       {{"k1", "1"}, {"k2", "2"}, {"__column2__", "3"}, {"__column3__", "4"}}},
      {"preserve_others: true, expand_others: true, expand_key_prefix: col_",
       "1,2,3,4",
       {{"k1", "1"}, {"k2", "2"}, {"col_2", "3"}, {"col_3", "4"}}},
      // an empty extra part is skipped like any column
      {"preserve_others: true, expand_others: true", "1,2,,4", {{"k1", "1"}, {"k2", "2"}, {"__column3__", "4"}}},
      {"expand_others: true", "1,2,3,4", {{"k1", "1"}, {"k2", "2"}}},
      {"preserve_others: false", "1,2,3,4", {{"k1", "1"}, {"k2", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings + " " + c.value);
    auto p = Build("{field: m, delimiter: ',', keys: [k1, k2], " + c.settings + "}");
    ASSERT_NE(p, nullptr);
    message::Event ev = MakeEvent({{"m", c.value}});
    EXPECT_FALSE(p->Run(&ev).Err);
    EXPECT_EQ(Contents(ev), c.want);
  }
}

// Unset preserve_others and expand_others follow the agent's settings at the
// time the processor is built; set ones do not.
TEST_F(DelimiterTest, ExtraPartsFollowAgentSettings) {
  agent_.settings.Input.Log.GlobalPreserveOthers = true;
  agent_.settings.Input.Log.GlobalExpandOthers = true;
  auto global = Build("{field: m, delimiter: ',', keys: [a]}");
  auto own = Build("{field: m, delimiter: ',', keys: [a], preserve_others: true, expand_others: false}");
  auto off = Build("{field: m, delimiter: ',', keys: [a], preserve_others: false}");
  agent_.settings = common::Config{};

  message::Event ev = MakeEvent({{"m", "1,2,3"}});
  EXPECT_FALSE(global->Run(&ev).Err);
  EXPECT_EQ(Contents(ev), (Record{{"a", "1"}, {"__column1__", "2"}, {"__column2__", "3"}}));
  ev = MakeEvent({{"m", "1,2,3"}});
  EXPECT_FALSE(own->Run(&ev).Err);
  EXPECT_EQ(Contents(ev), (Record{{"a", "1"}, {"_split_preserve_", "2,3"}}));
  ev = MakeEvent({{"m", "1,2,3"}});
  EXPECT_FALSE(off->Run(&ev).Err);
  EXPECT_EQ(Contents(ev), (Record{{"a", "1"}}));
  EXPECT_EQ(global->String(),
            "delimiter=[field=[m],delimiter=[,],quote=[],keys=[[a]],preserve_others=[true],expand_others=[true],"
            "expand_key_prefix=[]]");
}

TEST_F(DelimiterTest, DuplicateKeysAcrossTheWholeRecord) {
  const std::vector<processors::testing::OverwriteCase> cases = {
      {"keys: [k, k]", {{"m", "1,2"}}, {{"k", "1"}, {"k", "2"}}, "duplicate key found: k"},
      {"keys: [k, k], allow_overwrite_keys: true", {{"m", "1,2"}}, {{"k", "2"}}, ""},
      {"keys: [k, k], skip_overwrite_keys_validate: true", {{"m", "1,2"}}, {{"k", "1"}, {"k", "2"}}, ""},
      // one part: only one k, no failure
      {"keys: [k, k]", {{"m", "1"}}, {{"k", "1"}}, ""},
      {"keys: [k]", {{"k", "0"}, {"m", "1"}}, {{"k", "0"}, {"k", "1"}}, "duplicate key found: k"},
      // the kept rest of the line has a key of its own
      {"keys: [_split_preserve_], preserve_others: true",
       {{"m", "1,2"}},
       {{"_split_preserve_", "1"}, {"_split_preserve_", "2"}},
       "duplicate key found: _split_preserve_"},
      // without the field the record is still checked
      {"keys: [x]",
       {{"a", "1"}, {"b", "2"}, {"a", "3"}},
       {{"a", "1"}, {"b", "2"}, {"a", "3"}},
       "duplicate key found: a"},
      {"keys: [x], allow_overwrite_keys: true", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, {{"b", "2"}, {"a", "3"}}, ""},
  };
  ExpectOverwriteChecks("field: m, delimiter: ','", cases);
  // The alarm asks the rate check first; the line is written regardless.
  log_.Clear();
  log_.may_send = false;
  auto p = Build("{field: m, delimiter: ',', keys: [k, k]}");
  message::Event ev = MakeEvent({{"m", "1,2"}});
  EXPECT_EQ(p->Run(&ev).Err.Message(), "duplicate key found: k");
  EXPECT_TRUE(log_.Alarms().empty());
  EXPECT_EQ(log_.Messages().back(), "check AllowOverwriteKeys fail: duplicate key found: k");
}

TEST_F(DelimiterTest, Settings) {
  auto p = Build(
      "{field: message, delimiter: '|', quote: '\"', keys: [a, b, c], expand_key_prefix: x_, preserve_others: true}");
  EXPECT_EQ(p->String(),
            "delimiter=[field=[message],delimiter=[|],quote=[\"],keys=[[a b c]],preserve_others=[true],"
            "expand_others=[false],expand_key_prefix=[x_]]");
  EXPECT_EQ(dynamic_cast<processors::Number*>(p.get())->Num(), 3);
  auto guarded = Build("{field: m, delimiter: ',', keys: [a], when: {equals: {t: j}}}");
  EXPECT_NE(dynamic_cast<processors::ConditionProcessor*>(guarded.get()), nullptr);

  struct Bad {
    std::string settings;
    std::string want;  // after "fail to unpack the delimiter configuration: "
    const kit::Error* sentinel;
  };
  const std::vector<Bad> bad = {
      {"{}", "field is empty", &procutil::ErrFieldEmpty},
      {"{delimiter: ',', keys: [a]}", "field is empty", &procutil::ErrFieldEmpty},
      {"{field: m, keys: [a]}", "delimiter is empty", &procutil::ErrDelimiterEmpty},
      {"{field: m, delimiter: ''}", "delimiter is empty", &procutil::ErrDelimiterEmpty},
      {"{field: m, delimiter: '\",', quote: '\"', keys: [a]}", "delimiter: \", contains quote: \"", nullptr},
      // a quote longer than the separator is not inside it
      {"{field: m, delimiter: ',', quote: ',,'}", "keys is empty", &procutil::ErrKeysEmpty},
      {"{field: m, delimiter: ','}", "keys is empty", &procutil::ErrKeysEmpty},
      {"{field: m, delimiter: ',', keys: []}", "keys is empty", &procutil::ErrKeysEmpty},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.settings);
    kit::Error err = Load(b.settings).error();
    EXPECT_EQ(err.Message(), "fail to unpack the delimiter configuration: " + b.want);
    if (b.sentinel != nullptr) {
      EXPECT_TRUE(kit::Is(err, *b.sentinel));
    }
  }
  const std::string msg = Load("{field: m, delimiter: ',', keys: [a], trim_values: {mode: ''}}").error().Message();
  EXPECT_TRUE(msg.starts_with("fail to unpack the delimiter configuration: ")) << msg;
  EXPECT_NE(msg.find("unknown mode: "), std::string::npos) << msg;
}

// The global chain runs one instance on every harvester task.
TEST_F(DelimiterTest, ConcurrentRunsOnOneInstance) {
  auto p = Build("{field: m, delimiter: ',', quote: '\"', keys: [id, n, text], preserve_others: true}");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        std::string value = id + "," + std::to_string(i) + ",\"a," + id + "\"";
        Record want = {{"id", id}, {"n", std::to_string(i)}, {"text", "a," + id}};
        if (i % 3 == 0) {
          value += ",x," + id;
          want.push_back({"_split_preserve_", "x," + id});
        }
        message::Event ev = MakeEvent({{"m", value}});
        processors::RunResult r = p->Run(&ev);
        if (Contents(ev) != want || r.Err) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace delimiter
