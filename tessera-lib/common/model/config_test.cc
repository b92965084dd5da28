/*
 * Pins the behaviour of two plain records, Config and Container: predicates derived from their
 * fields, copies of path lists, the exact JSON text, which fields count for the hash, and what
 * survives a recycle. Each test builds its own records and sets their fields directly, so no state
 * is shared and order does not matter. JSON is compared as one whole string, so key order, omitted
 * fields and escaping are all fixed here, and a change to any of them shows up as a failure.
 */
#include "common/model/config.h"

#include <gtest/gtest.h>

#include "common/model/container.h"

namespace model {
namespace {

// Both conditions must hold: input type 3 and the exact lower-case log type. {0, "sys_log"} fails
// on the first, {3, "SYS_LOG"} on the second.
TEST(ConfigTest, SyslogAndJournalNeedTheExtraInput) {
  struct Case {
    int64_t input_type;
    std::string log_type;
    bool syslog, journal;
  } cases[] = {
      {3, "sys_log", true, false},      {3, "journal_log", false, true}, {0, "sys_log", false, false},
      {1, "journal_log", false, false}, {3, "SYS_LOG", false, false},    {3, "json_log", false, false},
  };
  for (const Case& c : cases) {
    Config r;
    r.InputType = c.input_type;
    r.LogType = c.log_type;
    EXPECT_EQ(r.IsSyslog(), c.syslog) << c.input_type << " " << c.log_type;
    EXPECT_EQ(r.IsJournalLog(), c.journal) << c.input_type << " " << c.log_type;
  }
}

TEST(ConfigTest, LogTopicTypeIgnoresCase) {
  for (const char* t : {"log", "LOG", "Log", "lOg"}) {
    Config r;
    r.TopicType = t;
    EXPECT_TRUE(r.IsLogTopicType()) << t;
  }
  // "logs" and "lo" rule out a prefix comparison in either direction, and an unset topic type does
  // not count as a log topic.
  for (const char* t : {"metric", "", "logs", "lo"}) {
    Config r;
    r.TopicType = t;
    EXPECT_FALSE(r.IsLogTopicType()) << t;
  }
}

// The clones must be real copies: changing an element, appending and clearing all happen on the
// clone, and the rule's own lists are then expected unchanged.
TEST(ConfigTest, ClonePathsIsIndependent) {
  Config r;
  EXPECT_TRUE(r.ClonePaths().empty());
  EXPECT_TRUE(r.CloneExcludePaths().empty());
  r.HandledPaths = {"/var/log/a.log"};
  r.HandledExcludePaths = {"/var/log/x.log"};
  auto paths = r.ClonePaths();
  paths[0] = "changed";
  paths.push_back("more");
  auto excl = r.CloneExcludePaths();
  excl.clear();
  EXPECT_EQ(r.HandledPaths, std::vector<std::string>{"/var/log/a.log"});
  EXPECT_EQ(r.HandledExcludePaths, std::vector<std::string>{"/var/log/x.log"});
}

// Shows which keys are written even when nothing is set: a null Acker, the nested rules as empty
// objects, both timestamps as year 1, and an empty InputName.
TEST(ConfigTest, JsonStringOfEmptyRule) {
  Config r;
  EXPECT_EQ(r.JsonString(), R"({"Acker":null,"ExtractRule":{},"ContainerRule":{"KubernetesRule":{}},)"
                            R"("CreateTimestamp":"0001-01-01T00:00:00Z",)"
                            R"("ModifyTimestamp":"0001-01-01T00:00:00Z","InputName":""})");
}

// MetricScrapeConfig and HandledFields are filled in on purpose although neither appears in the
// expected text, which proves that they stay internal.
TEST(ConfigTest, JsonStringWritesWireKeysAndSkipsInternalFields) {
  Config r;
  r.Acker = std::map<std::string, brisa::Value>{{"type", brisa::Value(std::string("quill"))}};
  r.ConfigID = "rule-1";
  r.AccountID = "acc";
  r.TopicID = "topic<1>";
  r.Paths = {"/var/log/*.log"};
  r.LogType = kLogTypeJson;
  // Given as b, a but expected as a, b: the output is ordered by key, which keeps the text stable.
  r.Fields = {{"b", "2"}, {"a", "1"}};
  r.HandledReadDelaySkipBytes = 1024;
  // Written as a count of nanoseconds, so 2 seconds become 2000000000.
  r.HandledIgnoreOlder = std::chrono::seconds(2);
  // The raw text goes out under the key "UserDefineRule" as a quoted JSON string, not as a nested
  // object.
  r.UserDefineRuleJson = R"({"TailFiles":true})";
  r.UserDefineRule.TailFiles = true;  // decoded form: never written
  r.MetricScrapeConfig["x"] = brisa::Value(int64_t{1});
  r.HandledFields.push_back({"k", "v"});
  r.InputName = "log";
  r.ExtractRule.Keys = {"a", "b"};
  r.ExtractRule.FilterKeyRegex = {{"a", "^x$"}};
  // 1700000000 s is 2023-11-14T22:13:20Z; the extra 500000000 ns appear as ".5", without trailing
  // zeros.
  r.CreateTimestamp = typeconv::Time::Unix(1700000000, 500000000, typeconv::Zone::UTC());

  std::string j = r.JsonString();
  EXPECT_EQ(j, R"({"HandledIgnoreOlder":2000000000,"ReadDelaySkipBytes":1024,)"
               R"("Acker":{"type":"quill"},"ConfigId":"rule-1","AccountId":"acc",)"
               R"("TopicId":"topic\u003c1\u003e","Paths":["/var/log/*.log"],"LogType":"json_log",)"
               R"("ExtractRule":{"Keys":["a","b"],"FilterKeyRegex":[{"Key":"a","Regex":"^x$"}]},)"
               R"("UserDefineRule":"{\"TailFiles\":true}","Fields":{"a":"1","b":"2"},)"
               R"("ContainerRule":{"KubernetesRule":{}},)"
               R"("CreateTimestamp":"2023-11-14T22:13:20.5Z",)"
               R"("ModifyTimestamp":"0001-01-01T00:00:00Z","InputName":"log"})");
}

// Reads only the field tags and computes no hash. A field counts unless its tag says hash "-", so
// a newly described field without that tag fails this test until the list is updated.
TEST(ConfigTest, HashTagMarksFieldsLeftOutOfTheHash) {
  const brisa::rt::TypeRecord* t = brisa::rt::TypeOf<Config>();
  std::vector<std::string> hashed;
  for (size_t i = 0; i < t->NumField(); ++i) {
    const auto& f = t->Field(i);
    if (brisa::rt::TagGet(f.Tag, "hash") != "-") hashed.emplace_back(f.Name);
  }
  // Names are the C++ members, not the JSON keys, and must come in the order in which the type
  // describes them.
  EXPECT_EQ(hashed, (std::vector<std::string>{"Acker",
                                              "ConfigID",
                                              "AccountID",
                                              "Region",
                                              "TopicID",
                                              "Paths",
                                              "LogType",
                                              "ExtractRule",
                                              "ExcludePaths",
                                              "UserDefineRule",
                                              "UserDefineRuleJson",
                                              "Fields",
                                              "InputType",
                                              "ContainerRule",
                                              "CreateTimestamp",
                                              "IsStsCred",
                                              "ConfigType",
                                              "TopicType",
                                              "PrometheusScrapeYaml",
                                              "MetricScrapeConfigStr",
                                              "InputName",
                                              "LogDetailConfigStr"}));
}

// Fields first get non-default values, since clearing a field that is already empty would prove
// nothing.
TEST(ContainerTest, RecycleKeepsClusterAndOriginalMetadata) {
  Container c;
  c.Container.Id = "abc";
  c.Container.Name = "web";
  c.Container.Labels = {{"app", "web"}};
  c.Container.Envs = {{"A", "1"}};
  c.Container.Mounts = {{"/h", "/c"}};
  c.Kubernetes.Namespace.Name = "ns";
  c.Kubernetes.Pod.Name = "pod";
  c.Kubernetes.Pod.Labels = {{"x", "y"}};
  c.Kubernetes.ClusterID = "cluster-1";
  c.Kubernetes.PodOriginMeta.Name = "orig";
  c.Kubernetes.IsRewriteMeta = true;
  c.QXI = true;
  c.ID = "abc";
  c.Action = "start";

  c.Recycle();
  EXPECT_TRUE(c.Container.Id.empty());
  EXPECT_TRUE(c.Container.Name.empty());
  EXPECT_TRUE(c.Container.Labels.empty());
  EXPECT_TRUE(c.Container.Envs.empty());
  EXPECT_TRUE(c.Container.Mounts.empty());
  EXPECT_TRUE(c.Kubernetes.Namespace.Name.empty());
  EXPECT_TRUE(c.Kubernetes.Pod.Name.empty());
  EXPECT_TRUE(c.Kubernetes.Pod.Labels.empty());
  EXPECT_FALSE(c.QXI);
  EXPECT_TRUE(c.ID.empty());
  EXPECT_TRUE(c.Action.empty());
  // These three outlive the recycle, so whoever reuses the record has to overwrite them if they no
  // longer apply.
  EXPECT_EQ(c.Kubernetes.ClusterID, "cluster-1");
  EXPECT_EQ(c.Kubernetes.PodOriginMeta.Name, "orig");
  EXPECT_TRUE(c.Kubernetes.IsRewriteMeta);
}

TEST(ContainerTest, JsonString) {
  Container c;
  c.ID = "abc";
  c.Container.Id = "abc";
  c.Container.Mounts = {{"/h", "/c"}};
  EXPECT_EQ(c.JsonString(), R"({"Container":{"ID":"abc","Mounts":[{"HostPath":"/h","ContainerPath":"/c"}]},)"
                            R"("Kubernetes":{"Namespace":{},"Workload":{},"Pod":{},"PodOriginMeta":{}},"ID":"abc"})");
  EXPECT_TRUE(MountSpec{}.IsEmpty());
  // One filled path is enough to make a mount non-empty.
  EXPECT_FALSE((MountSpec{"/h", ""}.IsEmpty()));
}

}  // namespace
}  // namespace model
