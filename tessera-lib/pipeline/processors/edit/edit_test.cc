/*
 * Tests the content-editing processors from their settings text to the changed record. Most tests
 * create an instance with Build, run it on an event made from a list of key and value pairs, and
 * compare the returned pointer and the remaining contents; rejected settings go through Load so
 * that the error can be read. The host and environment in agent_ feed add_kvs while it is being
 * built, and log_ collects what the processors write to their own logger. The last test runs a
 * chain of three instances on several threads.
 */
#include "pipeline/processors/edit/edit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "basis/logp/captured_log_test_util.h"
#include "common/host/host.h"
#include "pipeline/conditions/testing_test_util.h"
#include "pipeline/processors/condition_processor.h"
#include "pipeline/processors/testing_fixture_test_util.h"
#include "pipeline/processors/util/errors.h"
#include "testsupport/temp_dir.h"

namespace edit {
namespace {

using conditions::testing::Contents;
using conditions::testing::MakeEvent;
using conditions::testing::Record;

// Register is the function under test that adds the names to the fixture's registry, so Build and
// Load reach the factories the same way a configuration does.
class EditTest : public processors::testing::ProcessorTest<Register> {};

TEST_F(EditTest, AddFieldsResolvesHostEnvironmentAndScalars) {
  // Host and environment must be set before Build, because the values are resolved while the
  // processor is constructed and Run merely copies them.
  agent_.host.Hostname = "box-1";
  // The chain's environment: TESSERA_EDIT_HOME set, TESSERA_EDIT_UNSET not.
  agent_.env.Set("TESSERA_EDIT_HOME", "/home/q");
  // Both names must give the same result, including the String text, which starts with "add_kvs"
  // in either case.
  for (std::string_view name : {kAddFieldsName, kAddKvsName}) {
    SCOPED_TRACE(name);
    // Texts of a configuration tree are escaped for one reading ("$$" is a
    // dollar sign); a reference no key answers is this processor's own.
    auto p = Build(name,
                   "{fields: {a: 'metadata:host', b: '${TESSERA_EDIT_HOME}', c: 5, d: true, "
                   "e: '$${TESSERA_EDIT_UNSET}', f: '$${', g: '$x', h: '$${}'}}");
    ASSERT_NE(p, nullptr);
    // The record already has an "a", which shows that the processor appends a second one instead
    // of replacing the first.
    message::Event ev = MakeEvent({{"m", "1"}, {"a", "old"}});
    processors::RunResult r = p->Run(&ev);
    EXPECT_EQ(r.Event, &ev);
    EXPECT_FALSE(r.Err);
    // Appended in ascending key order; a key already present is not looked at.
    EXPECT_EQ(Contents(ev), (Record{{"m", "1"},
                                    {"a", "old"},
                                    {"a", "box-1"},
                                    {"b", "/home/q"},
                                    {"c", "5"},
                                    {"d", "true"},
                                    {"e", ""},
                                    {"f", "${"},
                                    {"g", "$x"},
                                    {"h", ""}}));
    // Counts the configured fields a to h, not the 10 contents the record now has.
    EXPECT_EQ(dynamic_cast<processors::Number*>(p.get())->Num(), 8);
    // The text shows the values before resolution but after the tree's own reading, so "$${"
    // appears as "${" and the reference in b is still a reference.
    EXPECT_EQ(p->String(),
              "add_kvs=[fields=map[a:metadata:host b:${TESSERA_EDIT_HOME} c:5 d:true e:${TESSERA_EDIT_UNSET} "
              "f:${ g:$x h:${}]]");
  }
}

TEST_F(EditTest, AddKvsInformationLines) {
  agent_.host.IP = "10.0.0.7";
  agent_.env.Set("TESSERA_EDIT_X", "v");
  processors::testing::RecordingLog info("processors");
  // Folds an error into the returned text, so an unexpected failure shows up in the comparison
  // instead of dereferencing a failed result.
  auto resolve = [&](const std::string& value) {
    kit::Result<std::string> r = ResolveAddKvsValue("k", value, &agent_.env, &agent_.host, info.Logger());
    return r ? *r : "error: " + r.error().Message();
  };
  // The order of these four calls matters: the expected lines below are compared in the same
  // order, one line per call.
  EXPECT_EQ(resolve("metadata:host_ip"), "10.0.0.7");
  EXPECT_EQ(resolve("${TESSERA_EDIT_X}"), "v");
  EXPECT_EQ(resolve("${TESSERA_EDIT_UNSET}"), "");
  EXPECT_EQ(resolve("plain"), "plain");
  // An environment value may be a secret: the line names the variable only.
  EXPECT_EQ(info.Messages(),
            (std::vector<std::string>{
                "key is: k, metadata is: host_ip, value is: 10.0.0.7", "key is: k, env_name is: TESSERA_EDIT_X",
                "key is: k, env_name is: TESSERA_EDIT_UNSET (not set)", "key is: k, value is: plain"}));

  // Without an environment a variable cannot be read; other values need none.
  EXPECT_EQ(ResolveAddKvsValue("k", "${TESSERA_EDIT_X}", nullptr, &agent_.host, info.Logger()).error().Message(),
            "no environment to read the variable TESSERA_EDIT_X of key k from");
  EXPECT_EQ(*ResolveAddKvsValue("k", "plain", nullptr, &agent_.host, info.Logger()), "plain");
}

// The processor built from its settings puts a secret held in the
// environment into the record, and into none of the lines it logs.
TEST_F(EditTest, AddKvsKeepsEnvironmentSecretsOutOfTheLog) {
  testsupport::TempDir dir("edit");
  logp::CapturedLog captured;
  // The route has to be in place before Build, since the information lines are written during
  // construction through the process-wide logger and not through log_. The check passes when Route
  // returns no error.
  ASSERT_FALSE(captured.Route(dir.path(), "edit.log"));
  const std::string secret = "s3cr3t-Token";
  agent_.env.Set("TESSERA_EDIT_TOKEN", secret);
  auto p = Build(kAddKvsName, "{fields: {token: '${TESSERA_EDIT_TOKEN}'}}");
  ASSERT_NE(p, nullptr);
  message::Event ev = MakeEvent({});
  EXPECT_EQ(p->Run(&ev).Event, &ev);
  EXPECT_EQ(Contents(ev), (Record{{"token", secret}}));
  // The single line stems from Build; running the processor adds none. The exact comparison also
  // fails if a further line appears, whatever it holds.
  const std::vector<std::string> lines = captured.Messages();
  EXPECT_EQ(lines, std::vector<std::string>{"INFO key is: token, env_name is: TESSERA_EDIT_TOKEN"});
  for (const std::string& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  // The processor's own logger is a separate sink, so it is checked for silence as well.
  EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(EditTest, AddKvsGivesEveryRecordItsOwnContents) {
  auto p = Build(kAddKvsName, "{fields: {a: '1'}}");
  auto empty = Build(kAddKvsName, "{}");
  ASSERT_NE(p, nullptr);
  ASSERT_NE(empty, nullptr);
  message::Event first = MakeEvent({});
  message::Event second = MakeEvent({});
  p->Run(&first);
  // Changes the first record between the two runs. If Run handed out shared contents instead of
  // copies, the second record would come out with "renamed" and "x".
  first.PbLogWrapper->PbLog()->Contents[0].Key = "renamed";
  first.PbLogWrapper->PbLog()->Contents[0].Value = "x";
  p->Run(&second);
  EXPECT_EQ(Contents(second), (Record{{"a", "1"}}));
  // An instance without fields passes the event through: the single content is the one that p
  // added before.
  EXPECT_EQ(empty->Run(&second).Event, &second);
  EXPECT_EQ(Contents(second), (Record{{"a", "1"}}));
  EXPECT_EQ(dynamic_cast<processors::Number*>(empty.get())->Num(), 0);
}

TEST_F(EditTest, DropAndKeepFields) {
  struct Case {
    std::string_view name;
    std::string settings;
    Record in;
    std::optional<Record> want;  // nullopt: dropped
  };
  // The cases cover repeated keys, order and letter case. Keeping [a, c] of a, b, a removes b and
  // leaves both a contents in their order, and the listed c need not be present. Keeping [A]
  // removes "a", as keys are compared exactly. A record that is empty from the start is dropped
  // too.
  const std::vector<Case> cases = {
      {kDropFieldsName, "{fields: [a]}", {{"a", "1"}, {"a", "2"}, {"b", "3"}}, Record{{"b", "3"}}},
      {kDropFieldsName, "{fields: [a]}", {{"a", "1"}}, std::nullopt},
      {kDropFieldsName, "{fields: [x, y]}", {{"b", "3"}, {"c", "4"}}, Record{{"b", "3"}, {"c", "4"}}},
      {kDropFieldsName, "{fields: [a]}", {}, std::nullopt},
      {kKeepFieldsName, "{fields: [a, c]}", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, Record{{"a", "1"}, {"a", "3"}}},
      {kKeepFieldsName, "{fields: [a, c]}", {{"b", "2"}}, std::nullopt},
      {kKeepFieldsName, "{fields: [A]}", {{"a", "1"}, {"A", "2"}}, Record{{"A", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.settings);
    auto p = Build(c.name, c.settings);
    ASSERT_NE(p, nullptr);
    message::Event ev = MakeEvent(c.in);
    processors::RunResult r = p->Run(&ev);
    EXPECT_FALSE(r.Err);
    // For a dropped record only the null event counts; what is left in the contents is not
    // compared.
    if (!c.want) {
      EXPECT_EQ(r.Event, nullptr);
    } else {
      EXPECT_EQ(r.Event, &ev);
      EXPECT_EQ(Contents(ev), *c.want);
    }
    // These filters add no contents and so do not offer the Number interface that add_kvs has.
    EXPECT_EQ(dynamic_cast<processors::Number*>(p.get()), nullptr);
  }
  EXPECT_EQ(Build(kDropFieldsName, "{fields: [a, b]}")->String(), "drop_fields=[fields=[a b]]");
  EXPECT_EQ(Build(kKeepFieldsName, "{fields: [a]}")->String(), "keep_fields=[fields=[a]]");
}

TEST_F(EditTest, ConfigurationErrors) {
  struct Case {
    std::string_view name;
    std::string settings, want;
  };
  // One bad entry is enough to reject the whole configuration: in the last case the first entry is
  // complete and the second lacks new_field.
  const std::vector<Case> cases = {
      {kDropFieldsName, "{}", "fail to unpack the drop_fields configuration: fields is empty"},
      {kKeepFieldsName, "{fields: []}", "fail to unpack the keep_fields configuration: fields is empty"},
      {kRenameName, "{}", "fail to unpack the rename configuration: fields is empty"},
      {kRenameName, "[{new_field: b}]", "fail to unpack the rename configuration: field is empty"},
      {kRenameName, "{fields: [{field: a}]}", "fail to unpack the rename configuration: new_field is empty"},
      {kRenameName, "[{field: a, new_field: b}, {field: c}]",
       "fail to unpack the rename configuration: new_field is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    auto p = Load(c.name, c.settings);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), c.want);
  }
  // A list stands where a map of fields is expected. The cause comes from the configuration
  // library, so only the prefix added by this package is compared.
  auto bad = Load(kAddKvsName, "{fields: [a]}");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("fail to unpack the add_kvs configuration: ")) << bad.error().Message();
}

TEST_F(EditTest, RenameChangesEveryContentOfTheField) {
  struct Case {
    std::string settings;
    Record in, want;
    bool fails = false;
  };
  // The failing cases still expect a full record, since a failed rename returns the event. In the
  // last one a has already become b when the missing q ends the run.
  const std::vector<Case> cases = {
      {"[{field: a, new_field: b}]", {{"a", "1"}, {"a", "2"}, {"c", "3"}}, {{"b", "1"}, {"b", "2"}, {"c", "3"}}},
      {"[{field: a, new_field: b}]", {{"c", "3"}}, {{"c", "3"}}},
      {"[{field: a, new_field: b, ignore_missing: false}]", {{"c", "3"}}, {{"c", "3"}}, true},
      // a rename onto an existing key keeps both contents
      {"[{field: a, new_field: c}]", {{"a", "1"}, {"c", "3"}}, {{"c", "1"}, {"c", "3"}}},
      {"{fields: [{field: c, new_field: d}]}", {{"c", "3"}}, {{"d", "3"}}},
      // the last entry of a field takes effect
      {"[{field: a, new_field: b}, {field: a, new_field: z}]", {{"a", "1"}}, {{"z", "1"}}},
      // entries applied before a failure stay applied
      {"[{field: a, new_field: b}, {field: q, new_field: r, ignore_missing: false}]", {{"a", "1"}}, {{"b", "1"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // log_ is shared by the cases, so it is cleared to let the alarm count below refer to one case
    // alone.
    log_.Clear();
    auto p = Build(kRenameName, c.settings);
    ASSERT_NE(p, nullptr);
    message::Event ev = MakeEvent(c.in);
    processors::RunResult r = p->Run(&ev);
    // The event comes back in the failing cases too; the error is reported beside it and does not
    // drop the record.
    EXPECT_EQ(r.Event, &ev);
    EXPECT_EQ(Contents(ev), c.want);
    if (c.fails) {
      EXPECT_TRUE(kit::Is(r.Err, procutil::ErrCheckIgnoreMissingFail)) << r.Err.Message();
      // Each case builds a fresh instance and runs it once, so this is the first failure its count
      // logger sees, and it must raise an alarm.
      ASSERT_EQ(log_.Alarms().size(), 1u);
      EXPECT_EQ(log_.Alarms()[0].code, "PARSE_LOG_FAILED_ALARM");
      EXPECT_TRUE(log_.Alarms()[0].message.starts_with("rename failed, field: ")) << log_.Alarms()[0].message;
      EXPECT_TRUE(log_.Messages().back().starts_with("check IgnoreMissing fail: field: "));
    } else {
      EXPECT_FALSE(r.Err) << r.Err.Message();
      EXPECT_TRUE(log_.Alarms().empty());
    }
  }
}

TEST_F(EditTest, RenameTextAndOverlappingChains) {
  // The new name of the first entry is the field of the second, so the result depends on which
  // entry is applied first.
  auto p = Build(kRenameName, "[{field: a, new_field: b}, {field: b, new_field: c}]");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->String(), "rename=[{field: [a], new_field: [b]}, {field: [b], new_field: [c]}]");
  message::Event ev = MakeEvent({{"a", "1"}});
  EXPECT_FALSE(p->Run(&ev).Err);
  const Record got = Contents(ev);
  // Applying a to b first lets the second entry turn b into c; the other order finds no b at first
  // and ends with b. Either outcome is accepted, so the order across different fields is not fixed
  // here.
  EXPECT_TRUE(got == (Record{{"b", "1"}}) || got == (Record{{"c", "1"}}));
  EXPECT_EQ(dynamic_cast<processors::Number*>(p.get()), nullptr);
}

// A configuration may hold the list itself and `fields` together (merged
// trees): the list itself is used.
TEST_F(EditTest, RenamePrefersTheListItself) {
  // One settings text is either a list or a map, so the tree that holds both is put together by
  // two merges and loaded through the registry directly.
  std::shared_ptr<config::C> tree = config::C::New();
  ASSERT_FALSE(tree->Merge("[{field: a, new_field: inline}]"));
  ASSERT_FALSE(tree->Merge("{fields: [{field: a, new_field: keyed}]}"));
  // A logger is enough as context, because the rename factory uses neither environment nor host.
  auto p = agent_.processor_registry.Load(kRenameName, *tree, {.log = log_.Logger()});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  message::Event ev = MakeEvent({{"a", "1"}});
  EXPECT_FALSE((*p)->Run(&ev).Err);
  EXPECT_EQ(Contents(ev), (Record{{"inline", "1"}}));
  // The keyed entry is missing from the text as well: it was passed over when the list was chosen,
  // not overridden later.
  EXPECT_EQ((*p)->String(), "rename=[{field: [a], new_field: [inline]}]");
}

TEST_F(EditTest, WhenWrapsTheProcessor) {
  // With a condition in the settings, Build returns the wrapper, and the filter itself sits inside
  // it.
  auto p = Build(kDropFieldsName, "{fields: [a], when: {equals: {t: x}}}");
  EXPECT_NE(dynamic_cast<processors::ConditionProcessor*>(p.get()), nullptr);
}

// One instance serves several tasks at once (the global chain).
TEST_F(EditTest, ConcurrentRuns) {
  auto add = Build(kAddKvsName, "{fields: {k: v}}");
  // With ignore_missing false, a record that lacks k makes rename return an error, so a lost
  // append is noticed.
  auto rename = Build(kRenameName, "[{field: k, new_field: r, ignore_missing: false}]");
  auto keep = Build(kKeepFieldsName, "{fields: [r]}");
  ASSERT_TRUE(add && rename && keep);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Each round has its own event; the threads share just the three processors and the atomic
        // counter. The contents go from x to x, k, then x, r, and finally r alone.
        message::Event ev = MakeEvent({{"x", "1"}});
        add->Run(&ev);
        if (rename->Run(&ev).Err) continue;
        if (keep->Run(&ev).Event == &ev && Contents(ev) == Record{{"r", "v"}}) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 2000 rounds make 8000, so a single failed or wrong round makes the test fail.
  EXPECT_EQ(good.load(), 8000);
}

}  // namespace
}  // namespace edit
