/*
 * Runs collection rules through pre-handling and checks the settings that come out. A test fills a
 * Config with raw values, calls PreHandle with the agent's record, or PreHandleForMetric for
 * metric rules, and then reads the results from the same object, since both calls write into the
 * rule. The raw values therefore have to be in place before the call. The returned kit::Error is
 * true on failure, so ASSERT_FALSE on a call means it succeeded. The last test gets its rules by
 * decoding a whole service answer through brisa and then sends them down the same two paths.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "common/config.h"
#include "common/model/config.h"
#include "brisa/api.h"
#include "regex/regex.h"

namespace model {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Every test starts and ends with the built-in agent defaults.
class PreHandleTest : public ::testing::Test {
 protected:
  // The agent's record the rules are pre-handled with: the defaults until
  // a test changes them.
  common::Config agent_;

  // Builds a small rule that pre-handles without error. Both entries in Fields are needed: without
  // "topic" or "tenant_name" the call fails. TopicID "t1" differs from the topic field "topic-a"
  // on purpose, so a check can tell whether a result was taken before or after the field replaced
  // the id.
  static Config Rule(std::string log_type = "minimalist_log") {
    Config r;
    r.ConfigID = "r9";
    r.ConfigName = "nginx";
    r.TopicID = "t1";
    r.LogType = std::move(log_type);
    r.Paths = {"/var/log/app/*.log"};
    r.Fields = {{"topic", "topic-a"}, {"tenant_name", "acct-1"}};
    return r;
  }

  // Reads one text setting by its dotted path. An idx of -1 reads the value itself, and 0 or more
  // picks an element of a list. A failed read is recorded as a non-fatal failure and yields an
  // empty string, so the test goes on but cannot pass.
  static std::string Str(const std::shared_ptr<config::C>& t, std::string_view key, int idx = -1) {
    auto r = t->String(key, idx);
    EXPECT_TRUE(r.ok()) << key << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() ? *r : std::string();
  }
  // Reads one boolean setting. False can mean either a stored false or a failed read, and the
  // EXPECT inside tells the two apart in the test output.
  static bool Flag(const std::shared_ptr<config::C>& t, std::string_view key) {
    auto r = t->Bool(key, -1);
    EXPECT_TRUE(r.ok()) << key;
    return r.ok() && *r;
  }
};

// The chains that harvesters build from one pre-handling share its
// ChainShare, copies of the rule included; pre-handling again (a changed
// rule) gives a share of its own.
TEST_F(PreHandleTest, EveryPreHandlingMakesTheChainsAShareOfItsOwn) {
  Config rule = Rule("json_log");
  ASSERT_FALSE(rule.PreHandle(agent_));
  ASSERT_NE(rule.HandledProcessorsShare, nullptr);
  // The copy holds on to the first share, which gives the second call's result something to be
  // compared with after the rule's own pointer is replaced.
  const Config copy = rule;
  EXPECT_EQ(copy.HandledProcessorsShare, rule.HandledProcessorsShare);
  ASSERT_FALSE(rule.PreHandle(agent_));
  EXPECT_NE(rule.HandledProcessorsShare, copy.HandledProcessorsShare);
}

// The log type decides the first tree in the processor list. Each tree has a single top-level
// name, the processor's, with its settings below it, which is why the paths read "json.field" or
// "delimiter.keys".
TEST_F(PreHandleTest, ParserConfigurationPerLogType) {
  Config json = Rule("json_log");
  ASSERT_FALSE(json.PreHandle(agent_));
  ASSERT_EQ(json.HandledConsoleProcessorsConfig.size(), 1u);
  auto t = json.HandledConsoleProcessorsConfig[0];
  EXPECT_EQ(t->GetFields(), std::vector<std::string>{"json"});
  EXPECT_EQ(Str(t, "json.field"), "__content__");
  EXPECT_TRUE(Flag(t, "json.allow_empty_values"));
  EXPECT_TRUE(Flag(t, "json.skip_overwrite_keys_validate"));
  EXPECT_EQ(Str(t, "json.trim_keys.mode"), "none");
  EXPECT_EQ(Str(t, "json.trim_values.mode"), "none");

  Config delim = Rule("delimiter_log");
  delim.ExtractRule.Delimiter = "|";
  delim.ExtractRule.Quote = "'";
  delim.ExtractRule.Keys = {"a", "b", "c"};
  ASSERT_FALSE(delim.PreHandle(agent_));
  ASSERT_EQ(delim.HandledConsoleProcessorsConfig.size(), 1u);
  t = delim.HandledConsoleProcessorsConfig[0];
  EXPECT_EQ(Str(t, "delimiter.field"), "__content__");
  EXPECT_EQ(Str(t, "delimiter.delimiter"), "|");
  EXPECT_EQ(Str(t, "delimiter.quote"), "'");
  // The settings under the name form one tree and not a list, so the count is 1. The drop rules in
  // the next test are a list and count one per filter key.
  EXPECT_EQ(*t->CountField("delimiter"), 1);
  EXPECT_EQ(Str(t, "delimiter.keys", 0), "a");
  EXPECT_EQ(Str(t, "delimiter.keys", 2), "c");
  EXPECT_EQ(Str(t, "delimiter.trim_values.mode"), "none");
  EXPECT_TRUE(Flag(t, "delimiter.allow_empty_values"));

  // With no BeginRegex the record is a single line, and the pattern is passed on unchanged.
  Config single = Rule("fullregex_log");
  single.ExtractRule.LogRegex = R"((\d+) (\w+))";
  single.ExtractRule.Keys = {"n", "w"};
  ASSERT_FALSE(single.PreHandle(agent_));
  t = single.HandledConsoleProcessorsConfig.at(0);
  EXPECT_EQ(Str(t, "fullregex.pattern"), R"((\d+) (\w+))");
  EXPECT_EQ(Str(t, "fullregex.keys", 1), "w");
  EXPECT_EQ(Str(t, "fullregex.field"), "__content__");

  // A BeginRegex marks records that span several lines. The pattern then gets "(?s)" in front so
  // that "." also matches line breaks; without it "(.*)" would stop at the end of a line.
  Config multi = Rule("fullregex_log");
  multi.ExtractRule.BeginRegex = R"(\d{4}-.*)";
  multi.ExtractRule.LogRegex = R"((\d+) (.*))";
  ASSERT_FALSE(multi.PreHandle(agent_));
  EXPECT_EQ(Str(multi.HandledConsoleProcessorsConfig.at(0), "fullregex.pattern"), R"((?s)(\d+) (.*))");

  // These two types need no parser, so their list stays empty. That differs from the unknown types
  // below, which do get a tree, though one without content.
  for (const char* plain : {"multiline_log", "minimalist_log"}) {
    Config r = Rule(plain);
    ASSERT_FALSE(r.PreHandle(agent_)) << plain;
    EXPECT_TRUE(r.HandledConsoleProcessorsConfig.empty()) << plain;
  }

  // A log type nothing parses gets an empty first tree, which no processor
  // chain accepts; the same holds for sys_log outside the extra input.
  for (const char* unknown : {"", "csv_log", "sys_log"}) {
    Config r = Rule(unknown);
    // The time settings add a second tree. This shows that the empty one keeps its place at index
    // 0 and is not skipped when more processors follow.
    r.ExtractRule.TimeKey = "time";
    r.ExtractRule.TimeFormat = "%Y";
    ASSERT_FALSE(r.PreHandle(agent_)) << unknown;
    ASSERT_EQ(r.HandledConsoleProcessorsConfig.size(), 2u) << unknown;
    EXPECT_TRUE(r.HandledConsoleProcessorsConfig[0]->GetFields().empty()) << unknown;
    EXPECT_EQ(r.HandledConsoleProcessorsConfig[1]->GetFields(), std::vector<std::string>{"strp_time"});
  }
}

// The order of the list matters because later steps work on fields that earlier ones produce: the
// parser first, then the rule's own plugins in their written order, then the filter, then the time
// parser. The count of 5 is one parser, two plugins, one drop_log and one strp_time.
TEST_F(PreHandleTest, ProcessorsRunParserPluginsDropRulesThenTimeParser) {
  Config r = Rule("json_log");
  r.UserDefineRuleJson =
      R"({"Plugin":{"processors":[{"add_fields":{"fields":{"env":"prod"}}},{"drop_fields":{"fields":["x"]}}]}})";
  // Two filter keys become two entries inside one drop_log processor, not two processors.
  r.ExtractRule.FilterKeyRegex = {{"level", "ERROR|WARN"}, {"path", "/api/.*"}};
  r.ExtractRule.TimeKey = "ts";
  r.ExtractRule.TimeFormat = "%Y-%m-%d %H:%M:%S";
  r.ExtractRule.TimeZone = "GMT+08:00";
  r.ExtractRule.EnableNanosecond = true;
  ASSERT_FALSE(r.PreHandle(agent_));
  const auto& p = r.HandledConsoleProcessorsConfig;
  ASSERT_EQ(p.size(), 5u);
  std::vector<std::string> names;
  for (const auto& t : p) {
    ASSERT_EQ(t->GetFields().size(), 1u);
    names.push_back(t->GetFields()[0]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"json", "add_fields", "drop_fields", "drop_log", "strp_time"}));
  EXPECT_EQ(Str(p[1], "add_fields.fields.env"), "prod");

  // Drop rules keep a record only when each named field matches whole.
  EXPECT_EQ(*p[3]->CountField("drop_log"), 2);
  EXPECT_EQ(Str(p[3], "drop_log.0.field"), "level");
  // The group inside the anchors is needed for alternatives. "^ERROR|WARN$" would tie each anchor
  // to one side and so accept "ERRORS" or "FOREWARN"; "^(ERROR|WARN)$" accepts just the two words.
  EXPECT_EQ(Str(p[3], "drop_log.0.keep_regex"), "^(ERROR|WARN)$");
  EXPECT_EQ(Str(p[3], "drop_log.1.keep_regex"), "^(/api/.*)$");

  EXPECT_EQ(Str(p[4], "strp_time.field"), "ts");
  EXPECT_EQ(Str(p[4], "strp_time.format"), "%Y-%m-%d %H:%M:%S");
  EXPECT_EQ(Str(p[4], "strp_time.time_zone"), "GMT+08:00");
  EXPECT_EQ(Str(p[4], "strp_time.extract_regex"), "");
  EXPECT_TRUE(Flag(p[4], "strp_time.enable_nanosecond"));

  // Without a format there is no time parser.
  Config no_format = Rule("minimalist_log");
  no_format.ExtractRule.TimeKey = "ts";
  ASSERT_FALSE(no_format.PreHandle(agent_));
  EXPECT_TRUE(no_format.HandledConsoleProcessorsConfig.empty());
}

// Rule texts reach the processors exactly as written: no "${...}" lookup
// (which would copy environment variables, secrets included, into records)
// and no "$$" folding (which would change patterns).
TEST_F(PreHandleTest, RuleTextsAreNotExpanded) {
  // The variable really exists while the rule is pre-handled, so an expansion would show up as
  // "s3cret" in the results instead of going unnoticed.
  ASSERT_EQ(setenv("TESSERA_PREHANDLE_SECRET", "s3cret", 1), 0);
  // The last argument 0 keeps a HOME that is already set; the value is supplied just for
  // environments that lack one.
  ASSERT_EQ(setenv("HOME", "/root", 0), 0);
  Config r = Rule("fullregex_log");
  r.ExtractRule.LogRegex = R"(^cost (\d+)$$ (.*)$)";
  r.ExtractRule.Keys = {"n", "${HOME}"};
  r.ExtractRule.FilterKeyRegex = {{"k", "a$$b"}};
  // Covers the forms an expander would touch: a plain reference, one with a fallback, a doubled
  // dollar, a stray "$}" and a reference inside a list.
  r.UserDefineRuleJson =
      R"({"Plugin":{"processors":[{"add_fields":{"fields":{"home":"${HOME}","secret":"${TESSERA_PREHANDLE_SECRET}",)"
      R"("deflt":"${missing:fallback}","money":"$$5 and $}","list":["${HOME}",1,true]}}}]}})";
  ASSERT_FALSE(r.PreHandle(agent_));
  const auto& p = r.HandledConsoleProcessorsConfig;
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(Str(p[0], "fullregex.pattern"), R"(^cost (\d+)$$ (.*)$)");
  EXPECT_EQ(Str(p[0], "fullregex.keys", 1), "${HOME}");
  EXPECT_EQ(Str(p[1], "add_fields.fields.home"), "${HOME}");
  EXPECT_EQ(Str(p[1], "add_fields.fields.secret"), "${TESSERA_PREHANDLE_SECRET}");
  EXPECT_EQ(Str(p[1], "add_fields.fields.deflt"), "${missing:fallback}");
  EXPECT_EQ(Str(p[1], "add_fields.fields.money"), "$$5 and $}");
  EXPECT_EQ(Str(p[1], "add_fields.fields.list", 0), "${HOME}");
  // The list keeps its element types: the number in the middle is still read as an integer and has
  // not been turned into text.
  EXPECT_EQ(*p[1]->Int("add_fields.fields.list", 1), 1);
  EXPECT_EQ(Str(p[2], "drop_log.0.keep_regex"), "^(a$$b)$");

  // Typed unpacking, as the processors read their settings, agrees.
  auto sub = p[1]->Child("add_fields", -1);
  ASSERT_TRUE(sub.ok());
  std::map<std::string, std::string> got;
  auto fields = (*sub)->Child("fields", -1);
  ASSERT_TRUE(fields.ok());
  for (const char* k : {"home", "secret", "money"}) got[k] = Str(*fields, k);
  EXPECT_EQ(got["home"], "${HOME}");
  EXPECT_EQ(got["secret"], "${TESSERA_PREHANDLE_SECRET}");
  // The environment belongs to the whole process, so the variable is removed to keep it from later
  // tests.
  unsetenv("TESSERA_PREHANDLE_SECRET");
}

// One way to break a rule, together with the error it has to produce.
struct FailureCase {
  // The field name expected in the message. It names the pre-handling step, so several cases can
  // share one label.
  const char* label;
  // Changes one thing in a rule that would otherwise pre-handle, so the failure can come from
  // nothing else.
  std::function<void(Config&)> spoil;
  const char* cause;  // the cause's text, or a part of it
};

// PreHandle wraps a failure as "pre handle field: <label> of config: {rule as JSON} fail:
// <cause>". The container and pod patterns are compiled even for these rules, which leave
// InputType at its default, so a bad one fails the rule there too.
TEST_F(PreHandleTest, EachFailureIsWrappedWithItsFieldAndTheRule) {
  const FailureCase cases[] = {
      {"paths", [](Config& r) { r.Paths = {"/a/**/b/**/c.log"}; }, "multiple **"},
      {"exclude_paths",
       [](Config& r) {
         // The limit of one "**" per path applies to excludes as well, also when the two stand
         // side by side.
         r.ExcludePaths = {{"File", "/a/**/**/x"}};
       },
       "multiple **"},
      {"user_define_rule", [](Config& r) { r.UserDefineRuleJson = "{not json"; }, ""},
      {"user_define_rule", [](Config& r) { r.UserDefineRuleJson = R"({"TailSizeKb":"64"})"; },
       "Mismatch type int64 with value string"},
      {"parse_path_rule", [](Config& r) { r.UserDefineRuleJson = R"({"ParsePathRule":{"Regex":"/(a"}})"; },
       "missing )"},
      {"multi_collects_id", [](Config& r) { r.UserDefineRuleJson = R"({"MultiCollectsType":"ruleid"})"; },
       "unknown multi_collects_type: ruleid"},
      {"advanced", [](Config& r) { r.UserDefineRuleJson = R"({"Advanced":{"MoreConfig":"{oops"}})"; }, ""},
      {"advanced", [](Config& r) { r.UserDefineRuleJson = R"({"Advanced":{"MoreConfig":""}})"; }, ""},
      {"fields", [](Config& r) { r.Fields.erase("topic"); }, "empty topic"},
      {"fields", [](Config& r) { r.Fields["tenant_name"] = ""; }, "empty tenant name"},
      {"container_name_regex", [](Config& r) { r.ContainerRule.ContainerNameRegex = "(x"; }, "missing )"},
      {"include_container_label_regex",
       [](Config& r) {
         // The first pattern compiles and the second does not: one bad entry is enough to fail the
         // whole map.
         r.ContainerRule.IncludeContainerLabelRegex = {{"app", "ok"}, {"b", "[z"}};
       },
       "missing terminating ]"},
      {"exclude_container_env_regex",
       [](Config& r) {
         r.ContainerRule.ExcludeContainerEnvRegex = {{"E", "*"}};
       },
       "nothing to repeat"},
      {"pod_name_regex", [](Config& r) { r.ContainerRule.KubernetesRule.PodNameRegex = "(?<"; }, ""},
      {"exclude_pod_annotation_regex",
       [](Config& r) {
         // The repeat's lower bound 2 is above its upper bound 1, which the regex compiler
         // rejects.
         r.ContainerRule.KubernetesRule.ExcludePodAnnotationRegex = {{"a", "x{2,1}"}};
       },
       ""},
  };
  for (const FailureCase& c : cases) {
    Config r = Rule("json_log");
    c.spoil(r);
    kit::Error err = r.PreHandle(agent_);
    ASSERT_TRUE(err) << c.label;
    const std::string msg = err.Message();
    // In fmt "{{" prints one brace, so the expected prefix ends with the opening brace of the
    // rule's JSON.
    EXPECT_THAT(msg, StartsWith(fmt::format("pre handle field: {} of config: {{", c.label))) << msg;
    EXPECT_THAT(msg, HasSubstr(R"("ConfigId":"r9")")) << msg;
    EXPECT_THAT(msg, HasSubstr("} fail: ")) << msg;
    // The search starts behind the JSON because the rule's own texts are printed there and could
    // contain the cause by chance.
    EXPECT_THAT(msg.substr(msg.find("} fail: ")), HasSubstr(c.cause)) << msg;
  }

  Config r = Rule();
  r.Fields.erase("topic");
  kit::Error err = r.PreHandle(agent_);
  // Wrapping keeps the identity of the cause, so callers can test for ErrEmptyTopic with kit::Is
  // and need not compare message texts.
  EXPECT_TRUE(kit::Is(err, ErrEmptyTopic));
  EXPECT_THAT(err.Message(), ::testing::EndsWith(" fail: empty topic"));

  // The metric road reports the bare cause.
  Config m = Rule();
  m.ConfigType = kConfigTypeMetric;
  m.Fields.erase("topic");
  EXPECT_EQ(m.PreHandleForMetric().Message(), "empty topic");
  // Puts the topic back so that the tenant name is the one field missing in the second call.
  m.Fields["topic"] = "t";
  m.Fields.erase("tenant_name");
  EXPECT_EQ(m.PreHandleForMetric().Message(), "empty tenant name");
}

// The layers work per field: a setting given by the agent replaces the rule's, one it leaves unset
// lets the rule's through, and the idle time has a default beneath both. The changes to agent_ add
// up in the course of the test, so the order of the blocks matters.
TEST_F(PreHandleTest, ClosingSettingsLayerRuleAgentThenDefault) {
  // No settings at all: the default idle time only.
  Config bare = Rule();
  ASSERT_FALSE(bare.PreHandle(agent_));
  ASSERT_TRUE(bare.HandledCloserConfig);
  EXPECT_EQ(bare.HandledCloserConfig->CloseInactive, 30s);
  EXPECT_EQ(bare.HandledCloserConfig->CloseTimeout, 0s);
  EXPECT_EQ(bare.HandledCloserConfig->CloseReadTimeout, 0s);
  EXPECT_FALSE(bare.HandledCloserConfig->CloseEOF);

  // The rule's own values, with the read time-out from its further settings.
  Config own = Rule();
  // MoreConfig is JSON text inside a JSON string and is decoded in a second pass, hence the
  // escaped quotes. CloseReadTimeout is given there, while the other closing settings stand
  // directly under Advanced.
  own.UserDefineRuleJson = R"({"Advanced":{"CloseInactive":10,"CloseEOF":false,"CloseRemoved":true,"CloseTimeout":600,)"
                           R"("MoreConfig":"{\"CloseReadTimeout\":20}"}})";
  ASSERT_FALSE(own.PreHandle(agent_));
  EXPECT_EQ(own.HandledCloserConfig->CloseInactive, 10s);
  EXPECT_EQ(own.HandledCloserConfig->CloseTimeout, 600s);
  EXPECT_EQ(own.HandledCloserConfig->CloseReadTimeout, 20s);
  EXPECT_TRUE(own.HandledCloserConfig->CloseRemoved);
  EXPECT_FALSE(own.HandledCloserConfig->CloseEOF);

  // Agent settings win over every rule's.
  agent_.Input.Log.CloseEOF = true;
  agent_.Input.Log.CloseInactive = 5;
  // A false set by the agent counts as a setting. It has to beat the rule's true, so "set to
  // false" and "not set" must stay distinct.
  agent_.Input.Log.CloseRemoved = false;
  Config layered = Rule();
  layered.UserDefineRuleJson = own.UserDefineRuleJson;
  ASSERT_FALSE(layered.PreHandle(agent_));
  EXPECT_TRUE(layered.HandledCloserConfig->CloseEOF);
  EXPECT_FALSE(layered.HandledCloserConfig->CloseRemoved);
  EXPECT_EQ(layered.HandledCloserConfig->CloseInactive, 5s);
  // The agent gave no CloseTimeout, so the rule's 600 seconds survive beside the three values the
  // agent replaced.
  EXPECT_EQ(layered.HandledCloserConfig->CloseTimeout, 600s);

  // An agent idle time of 0 falls back to the default.
  agent_.Input.Log.CloseInactive = 0;
  agent_.Input.Log.DefaultCloseInactive = 45s;
  Config zero = Rule();
  ASSERT_FALSE(zero.PreHandle(agent_));
  EXPECT_EQ(zero.HandledCloserConfig->CloseInactive, 45s);
}

// The id is a prefix for the type, "::", and the parts joined by "@". For TopicIDRuleID the rule's
// t1 and r9 give "tiri::t1@r9". It has to be built before TopicID is overwritten from Fields; the
// other order would give "tiri::topic-a@r9", and the id would no longer follow the delivered
// topic.
TEST_F(PreHandleTest, MultiCollectIdsUseTheDeliveredIds) {
  struct Case {
    const char* type;
    const char* id;
  } cases[] = {
      {"RuleID", "ri::r9"},
      {"TopicID", "ti::t1"},
      {"RuleName", "rn::nginx"},
      {"TopicIDRuleID", "tiri::t1@r9"},
      {"TopicIDRuleName", "tirn::t1@nginx"},
  };
  for (const Case& c : cases) {
    Config r = Rule();
    // The doubled braces are fmt escapes; for the first case the text becomes
    // {"MultiCollectsType":"RuleID"}.
    r.UserDefineRuleJson = fmt::format(R"({{"MultiCollectsType":"{}"}})", c.type);
    ASSERT_FALSE(r.PreHandle(agent_)) << c.type;
    EXPECT_EQ(r.HandledMultiCollectsType, c.type);
    EXPECT_EQ(r.HandledMultiCollectsId, c.id);
    EXPECT_EQ(r.TopicID, "topic-a");  // replaced after the id was taken
  }

  // The agent's setting wins over whatever the rule names.
  agent_.Checkpointer.StateMultiCollectsType = "RuleID";
  Config r = Rule();
  r.UserDefineRuleJson = R"({"MultiCollectsType":"TopicIDRuleName"})";
  ASSERT_FALSE(r.PreHandle(agent_));
  EXPECT_EQ(r.HandledMultiCollectsId, "ri::r9");

  agent_.Checkpointer.StateMultiCollectsType = "";
  Config none = Rule();
  ASSERT_FALSE(none.PreHandle(agent_));
  EXPECT_EQ(none.HandledMultiCollectsId, "");
  // Type names are compared with their exact case: "TopicID" is known, "TOPICID" is not. Called
  // directly, the helper returns the bare error that PreHandle otherwise wraps under
  // multi_collects_id.
  EXPECT_EQ(GenerateMultiCollectsId("t", "r", "n", "TOPICID").error().Message(),
            "unknown multi_collects_type: TOPICID");
}

TEST_F(PreHandleTest, PathsExcludesAndUserSettings) {
  Config r = Rule();
  r.Paths = {"/var/log/a/*.log", "/srv/x.log"};
  // Excludes of both types land in one list in their given order. In the first, "\[" turns into
  // the class "[[]" and "\]" into a plain "]", which needs no escape outside a class. The second
  // has no escapes and stays as it is.
  r.ExcludePaths = {{"File", R"(/var/log/a/app\[1\].log)"}, {"Path", "/var/log/a/skip*"}};
  r.UserDefineRuleJson =
      R"({"IgnoreOlder":2,"TailFiles":true,"TailSizeKb":64,"Fields":{"env":"prod"},)"
      R"("ParsePathRule":{"Regex":"/var/log/(\\w+)/.*","Keys":["app"]},)"
      R"("Advanced":{"NoLineTerminatorEOFMaxTime":7,"MoreConfig":)"
      R"("{\"IgnoreFileModifyTimeout\":4,\"EnableHarvestWaitStopOther\":true,\"UnMatchContentTreatment\":\"discard\",)"
      R"(\"ReadDelaySkipBytes\":1024,\"DropFixMeta\":[\"pod_ip\"],\"EnableLogFileVersion\":true,\"LogFileVersionKey\":\"ver\"}"}})";
  ASSERT_FALSE(r.PreHandle(agent_));
  EXPECT_EQ(r.HandledPaths, (std::vector<std::string>{"/var/log/a/*.log", "/srv/x.log"}));
  // An escaped bracket becomes a class holding the bracket itself.
  EXPECT_EQ(r.HandledExcludePaths, (std::vector<std::string>{"/var/log/a/app[[]1].log", "/var/log/a/skip*"}));
  // The raw numbers carry different units: IgnoreOlder counts hours, TailSizeKb is multiplied by
  // 1024 (64 gives 65536), NoLineTerminatorEOFMaxTime counts seconds and IgnoreFileModifyTimeout
  // minutes.
  EXPECT_EQ(r.HandledIgnoreOlder, 2h);
  EXPECT_TRUE(r.HandledTailFiles);
  EXPECT_EQ(r.HandledTailSize, 65536);
  EXPECT_EQ(r.HandledFields, (util::PairList{{"env", "prod"}}));
  ASSERT_TRUE(r.UserDefineRule.ParsePathRule && r.UserDefineRule.ParsePathRule->HandledRegex);
  EXPECT_TRUE(r.UserDefineRule.ParsePathRule->HandledRegex->MatchString("/var/log/nginx/x.log"));
  // The path pattern has to match from the start of the path. A plain search would find
  // "/var/log/nginx/" inside this one and accept it.
  EXPECT_FALSE(r.UserDefineRule.ParsePathRule->HandledRegex->MatchString("/tmp/var/log/nginx/x.log"));
  EXPECT_EQ(r.HandledNoLineTerminatorEOFMaxTime, 7s);
  EXPECT_EQ(r.HandledIgnoreFileModifyTimeout, 4min);
  EXPECT_TRUE(r.HandledEnableStopOtherInWait);
  EXPECT_EQ(r.UnMatchedContentTreatment, "discard");
  EXPECT_EQ(r.HandledReadDelaySkipBytes, 1024);
  EXPECT_TRUE(r.HandledEnableLogFileVersion);
  EXPECT_EQ(r.HandledLogFileVersionKey, "ver");
  // The list of names is turned into a map with true for each name, so that a name can be looked
  // up directly.
  EXPECT_EQ(r.ContainerRule.KubernetesRule.DropFixMeta, (std::map<std::string, bool>{{"pod_ip", true}}));
  // The final topic and account come from the "topic" and "tenant_name" entries of Fields; the
  // "t1" the rule started with is gone.
  EXPECT_EQ(r.TopicID, "topic-a");
  EXPECT_EQ(r.AccountID, "acct-1");

  // Without rule settings the agent's values apply; the offsets are the
  // agent's alone.
  agent_.Input.Log.EnableLogOffset = true;
  agent_.Input.Log.LogStartOffsetKey = "";
  agent_.Input.Log.LogFileVersionKey = "";
  Config d = Rule();
  ASSERT_FALSE(d.PreHandle(agent_));
  EXPECT_EQ(d.HandledIgnoreOlder, 720h);
  EXPECT_FALSE(d.HandledTailFiles);
  EXPECT_EQ(d.HandledTailSize, 0);
  EXPECT_EQ(d.HandledNoLineTerminatorEOFMaxTime, 5s);
  EXPECT_EQ(d.HandledIgnoreFileModifyTimeout, 3min);
  EXPECT_EQ(d.UnMatchedContentTreatment, "single_line");
  EXPECT_EQ(d.HandledLogFileVersionKey, "logfileversion");
  EXPECT_TRUE(d.HandledEnableLogOffset);
  EXPECT_EQ(d.HandledLogStartOffsetKey, "__file_offset_start__");
  EXPECT_EQ(d.HandledLogEndOffsetKey, "__file_offset_end__");

  // Sizes and ages far beyond any real setting stay at the largest value
  // instead of wrapping around to negative ones.
  Config huge = Rule();
  // Both numbers are the largest int64, so multiplying by 1024 or converting hours to a finer unit
  // would overflow without a cap.
  huge.UserDefineRuleJson = R"({"IgnoreOlder":9223372036854775807,"TailFiles":true,"TailSizeKb":9223372036854775807})";
  ASSERT_FALSE(huge.PreHandle(agent_));
  // The age is checked against a generous lower bound and not an exact cap; a value wrapped to a
  // negative one would fail this. The size below must sit exactly on the int64 maximum.
  EXPECT_GT(huge.HandledIgnoreOlder, 100000h);
  EXPECT_EQ(huge.HandledTailSize, std::numeric_limits<int64_t>::max());
}

// Patterns must match the complete text: "web-.*" takes "web-1" but not "my-web-1". Alternatives
// are grouped before anchoring, so "nginx|api" takes "api" but not "apis".
TEST_F(PreHandleTest, ContainerPatternsAreCompiledWhole) {
  Config r = Rule();
  r.InputType = kInputTypeContainer;
  r.ContainerRule.ContainerNameRegex = "web-.*";
  r.ContainerRule.IncludeContainerLabelRegex = {{"app", "nginx|api"}};
  r.ContainerRule.KubernetesRule.NamespaceNameRegex = "prod";
  ASSERT_FALSE(r.PreHandle(agent_));
  ASSERT_TRUE(r.ContainerRule.HandledContainerNameRegex);
  EXPECT_TRUE(r.ContainerRule.HandledContainerNameRegex->MatchString("web-1"));
  EXPECT_FALSE(r.ContainerRule.HandledContainerNameRegex->MatchString("my-web-1"));
  EXPECT_TRUE(r.ContainerRule.HandledIncludeContainerLabelRegex.at("app")->MatchString("api"));
  EXPECT_FALSE(r.ContainerRule.HandledIncludeContainerLabelRegex.at("app")->MatchString("apis"));
  // A pattern that was not given leaves a null pointer, or an empty map, and not a regex that
  // matches everything. Code using these fields has to check before matching.
  EXPECT_FALSE(r.ContainerRule.KubernetesRule.HandledPodNameRegex);
  EXPECT_TRUE(r.ContainerRule.KubernetesRule.HandledIncludePodLabelRegex.empty());
}

// Rules for the extra input take a shorter path: LogDetailConfigStr is decoded as JSON, its
// "input" becomes InputName, and an acker is filled in by log type, noop_acker for sys_log and
// journal_acker for journal_log.
TEST_F(PreHandleTest, ExtraInputRules) {
  Config sys = Rule("sys_log");
  sys.InputType = kInputTypeExtra;
  sys.LogDetailConfigStr = R"({"input":"syslog","port":514})";
  ASSERT_FALSE(sys.PreHandle(agent_));
  EXPECT_EQ(sys.InputName, "syslog");
  ASSERT_TRUE(sys.Acker);
  EXPECT_EQ(*sys.Acker, (std::map<std::string, brisa::Value>{{"type", "noop_acker"}}));
  // Numbers decoded from this JSON are held as doubles, so the port is compared with 514.0 and not
  // with an integer.
  EXPECT_EQ(sys.LogExtraJsonConfig.at("port"), brisa::Value(514.0));
  EXPECT_TRUE(sys.HandledPaths.empty());  // the short road resolves nothing
  EXPECT_EQ(sys.TopicID, "topic-a");

  Config journal = Rule("journal_log");
  journal.InputType = kInputTypeExtra;
  journal.LogDetailConfigStr = R"({"input":"journald"})";
  // An acker without a "type" is completed, not replaced: the default type is added and "batch"
  // keeps its value and its integer type.
  journal.Acker = std::map<std::string, brisa::Value>{{"batch", int64_t{5}}};
  ASSERT_FALSE(journal.PreHandle(agent_));
  EXPECT_EQ(journal.Acker->at("type"), brisa::Value("journal_acker"));
  EXPECT_EQ(journal.Acker->at("batch"), brisa::Value(int64_t{5}));

  Config own = Rule("sys_log");
  own.InputType = kInputTypeExtra;
  own.LogDetailConfigStr = R"({"input":"syslog"})";
  // A type the rule names itself stays and is not overwritten by the default for sys_log.
  own.Acker = std::map<std::string, brisa::Value>{{"type", "mine"}};
  ASSERT_FALSE(own.PreHandle(agent_));
  EXPECT_EQ(own.Acker->at("type"), brisa::Value("mine"));

  const std::pair<const char*, const char*> bad[] = {
      {"", "log detail config is required for extra log input"}, {"{", "unmarshal log detail config: "},
      {R"({"port":1})", "log detail input not found"},           {R"({"input":7})", "log detail input is invalid"},
      {R"({"input":""})", "log detail input is invalid"},
  };
  // Unlike the metric path, this one tells an absent "input" from one of the wrong type. For
  // broken JSON just the start of the cause is compared, as the rest is the decoder's own wording.
  for (const auto& [text, cause] : bad) {
    Config r = Rule("sys_log");
    r.InputType = kInputTypeExtra;
    r.LogDetailConfigStr = text;
    kit::Error err = r.PreHandle(agent_);
    ASSERT_TRUE(err) << text;
    EXPECT_THAT(err.Message(), StartsWith("pre handle field: log_detail_config of config: {"));
    EXPECT_THAT(err.Message(), HasSubstr(std::string(" fail: ") + cause));
  }
}

TEST_F(PreHandleTest, MetricRules) {
  Config prom = Rule();
  prom.ConfigType = kConfigTypeMetric;
  // A Prometheus scrape text takes precedence over MetricScrapeConfigStr: the input name is fixed
  // to "metric.prometheus", and neither the "x" nor the processors from the other setting are
  // used.
  prom.PrometheusScrapeYaml = "scrape_configs: []";
  prom.MetricScrapeConfigStr = R"({"input":"x","processors":[{"rename":{}}]})";
  ASSERT_FALSE(prom.PreHandleForMetric());
  EXPECT_EQ(prom.InputName, "metric.prometheus");
  EXPECT_TRUE(prom.MetricProcessorConfig.empty());
  EXPECT_FALSE(prom.MetricToLogOutputRule);

  Config host = Rule();
  host.ConfigType = kConfigTypeMetric;
  // A log topic makes the metric rule carry a second rule for log output. The type is compared
  // without regard to case, since "LOG" here and "log" below both lead to it while "metric" does
  // not.
  host.TopicType = "LOG";
  host.MetricScrapeConfigStr =
      R"({"input":"metric.host","processors":[{"add_labels":{"labels":{"home":"${HOME}"}}},{"drop":{}}]})";
  ASSERT_FALSE(host.PreHandleForMetric());
  EXPECT_EQ(host.InputName, "metric.host");
  ASSERT_EQ(host.MetricProcessorConfig.size(), 2u);
  // Metric processor settings are kept as written too, without environment lookup.
  EXPECT_EQ(Str(host.MetricProcessorConfig[0], "add_labels.labels.home"), "${HOME}");
  ASSERT_TRUE(host.MetricToLogOutputRule);
  EXPECT_EQ(host.MetricToLogOutputRule->InputType, kInputTypeExtra);
  EXPECT_EQ(host.MetricToLogOutputRule->InputName, "metric.host");
  EXPECT_EQ(host.MetricToLogOutputRule->Acker->at("type"), brisa::Value("noop_acker"));
  // The output rule does not hold another output rule, so the nesting ends after one level.
  EXPECT_FALSE(host.MetricToLogOutputRule->MetricToLogOutputRule);
  EXPECT_FALSE(host.Acker);  // the copy's acker is its own

  Config acked = Rule();
  acked.TopicType = "log";
  // An acker type already on the metric rule is carried into the output rule, and noop_acker is
  // not put in its place.
  acked.Acker = std::map<std::string, brisa::Value>{{"type", "quill"}};
  acked.MetricScrapeConfigStr = R"({"input":""})";
  ASSERT_FALSE(acked.PreHandleForMetric());
  EXPECT_EQ(acked.InputName, "");
  EXPECT_EQ(acked.MetricToLogOutputRule->Acker->at("type"), brisa::Value("quill"));

  Config metric_topic = Rule();
  metric_topic.TopicType = "metric";
  metric_topic.MetricScrapeConfigStr = R"({"input":"m"})";
  ASSERT_FALSE(metric_topic.PreHandleForMetric());
  EXPECT_FALSE(metric_topic.MetricToLogOutputRule);

  // A missing "input" and a non-text one give the same message here. "[1]" is valid JSON but not
  // an object, and processors must be a list of objects, so {"a":1} and [1] both fail.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"port":1})", "get metric input: metric input not found"},
      {R"({"input":5})", "get metric input: metric input not found"},
      {"[1]", "unmarshal metric scrape config: "},
      {R"({"input":"m","processors":{"a":1}})", "pre handle metric processors: unmarshal metric processors: "},
      {R"({"input":"m","processors":[1]})", "pre handle metric processors: unmarshal metric processors: "},
  };
  for (const auto& [text, want] : bad) {
    Config r = Rule();
    r.MetricScrapeConfigStr = text;
    kit::Error err = r.PreHandleForMetric();
    ASSERT_TRUE(err) << text;
    EXPECT_THAT(err.Message(), StartsWith(want)) << text;
  }
}

// CompileRegex returns a result around a pointer, so ok() and the pointer are checked separately.
// "ab" is refused by "a|b" because the whole text has to match one alternative; a search would
// have found "a".
TEST_F(PreHandleTest, CompileHelpers) {
  EXPECT_FALSE(*CompileRegex(""));
  auto re = CompileRegex("a|b");
  ASSERT_TRUE(re.ok());
  EXPECT_TRUE((*re)->MatchString("b"));
  EXPECT_FALSE((*re)->MatchString("ab"));
  EXPECT_FALSE(CompileRegex("(").ok());
  EXPECT_TRUE(CompileRegexMap({})->empty());
  EXPECT_FALSE(CompileRegexMap({{"a", "x"}, {"b", "("}}).ok());
}

}  // namespace

// The configuration answer as the log service sends it. Its rules carry
// "TopicType" as a number, which takes the place of the rule's text field.
struct AnswerRule {
  Config Rule;
  // One byte wide, so the decoder accepts 0 to 255.
  uint8_t TopicType = 0;
};
// Embedding with an empty name puts the rule's keys on the same level as TopicType. The outer
// field then receives the "TopicType" key, and the rule's field of that name is left untouched.
BRISA_DESCRIBE_BEGIN(AnswerRule, "model.testAnswerRule")
  BRISA_EMBED(Rule, "")
  BRISA_FIELD(TopicType, R"(json:"TopicType")")
BRISA_DESCRIBE_END()

struct Answer {
  std::vector<AnswerRule> Inputs;
  std::map<std::string, int64_t> ConfVersion;
  bool ConfigUpdate = false;
};
BRISA_DESCRIBE_BEGIN(Answer, "model.testAnswer")
  BRISA_FIELD(Inputs, R"(json:"Inputs")")
  BRISA_FIELD(ConfVersion, R"(json:"ConfVersion")")
  BRISA_FIELD(ConfigUpdate, R"(json:"ConfigUpdate")")
BRISA_DESCRIBE_END()

namespace {

// Covers the way from the service's text to a usable rule: decoding fills the raw fields, and
// pre-handling then derives the rest. UserDefineRule is JSON in a string and its MoreConfig is
// JSON in a string again, so quotes gain another layer of backslashes at each level. The "Unknown"
// key shows that keys without a matching field do not stop decoding.
TEST_F(PreHandleTest, ConfigurationAnswerDecodesIntoRulesThroughBrisa) {
  const std::string answer = R"({
    "ConfigUpdate": true,
    "ConfVersion": {"acct-1": 17},
    "Inputs": [
      {"ConfigId": "r1", "ConfigName": "app", "TopicId": "t-old", "Version": 3,
       "Paths": ["/var/log/app/*.log"], "LogType": "delimiter_log", "InputType": 0,
       "ExtractRule": {"Delimiter": ",", "Quote": "\"", "Keys": ["a", "b"],
                       "TimeKey": "a", "TimeFormat": "%s",
                       "FilterKeyRegex": [{"Key": "b", "Regex": "x.*"}]},
       "ExcludePaths": [{"Type": "File", "Value": "/var/log/app/skip.log"}],
       "UserDefineRule": "{\"TailFiles\":true,\"TailSizeKb\":8,\"MultiCollectsType\":\"TopicIDRuleID\",\"Advanced\":{\"CloseInactive\":12,\"MoreConfig\":\"{\\\"CloseReadTimeout\\\":20}\"},\"Plugin\":{\"processors\":[{\"add_fields\":{\"fields\":{\"k\":\"$${HOME}\"}}}]}}",
       "Fields": {"topic": "t-new", "tenant_name": "acct-1"},
       "CreateTimestamp": "2024-05-01T10:00:00Z", "ModifyTimestamp": "2024-05-02T10:00:00+02:00",
       "TopicType": 0, "Unknown": [1, 2]},
      {"ConfigId": "m1", "ConfigType": 1, "TopicType": 2,
       "Fields": {"topic": "tm", "tenant_name": "acct-1"},
       "MetricScrapeConfig": "{\"input\":\"metric.host\",\"processors\":[{\"drop\":{}}]}"}
    ]
  })";
  Answer a;
  kit::Error err = brisa::CompatConfig.Unmarshal(answer, &a);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(a.ConfigUpdate);
  EXPECT_EQ(a.ConfVersion.at("acct-1"), 17);
  ASSERT_EQ(a.Inputs.size(), 2u);

  // A reference, so pre-handling works on the decoded rule in place.
  Config& log = a.Inputs[0].Rule;
  EXPECT_EQ(a.Inputs[0].TopicType, 0);
  EXPECT_EQ(log.TopicType, "");  // not filled from the answer
  EXPECT_EQ(log.Version, 3);
  EXPECT_EQ(log.ExcludePaths.at(0).Value, "/var/log/app/skip.log");
  ASSERT_FALSE(log.PreHandle(agent_)) << log.JsonString();
  EXPECT_EQ(log.TopicID, "t-new");
  // Built from the delivered TopicId "t-old", although TopicID already reads "t-new" by now; the
  // id was made before the field took over.
  EXPECT_EQ(log.HandledMultiCollectsId, "tiri::t-old@r1");
  EXPECT_EQ(log.HandledPaths, std::vector<std::string>{"/var/log/app/*.log"});
  EXPECT_EQ(log.HandledTailSize, 8192);
  EXPECT_EQ(log.HandledCloserConfig->CloseInactive, 12s);
  EXPECT_EQ(log.HandledCloserConfig->CloseReadTimeout, 20s);
  std::vector<std::string> names;
  for (const auto& t : log.HandledConsoleProcessorsConfig) names.push_back(t->GetFields().at(0));
  EXPECT_EQ(names, (std::vector<std::string>{"delimiter", "add_fields", "drop_log", "strp_time"}));
  EXPECT_EQ(Str(log.HandledConsoleProcessorsConfig[0], "delimiter.quote"), "\"");
  // The doubled dollar passes through both the decoding and the pre-handling without being folded
  // to one.
  EXPECT_EQ(Str(log.HandledConsoleProcessorsConfig[1], "add_fields.fields.k"), "$${HOME}");
  // 2024-05-01T10:00:00Z as seconds since 1970: 1714521600 for the start of that day plus 36000
  // for ten hours.
  EXPECT_EQ(log.CreateTimestamp.UnixSeconds(), 1714557600);

  Config& metric = a.Inputs[1].Rule;
  EXPECT_EQ(a.Inputs[1].TopicType, 2);
  ASSERT_FALSE(metric.PreHandleForMetric());
  EXPECT_EQ(metric.InputName, "metric.host");
  EXPECT_EQ(metric.MetricProcessorConfig.size(), 1u);

  // A topic type beyond one byte makes the whole answer undecodable.
  Answer bad;
  // 256 must be refused and not wrapped to 0, which would pass for a valid topic type.
  EXPECT_TRUE(brisa::CompatConfig.Unmarshal(R"({"Inputs":[{"ConfigId":"x","TopicType":256}]})", &bad));
}

}  // namespace
}  // namespace model
