// Every record the agent writes as JSON reads back to the same value: the
// value is encoded with the agent's configuration, decoded into a fresh
// record, and the decoded record must encode to the very same text (the
// encoding writes every stored field, so equal texts mean equal stored
// fields). Spot checks of the decoded fields guard against both sides
// dropping the same field. The stream decoder must give the same records
// back from a file of several of them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brisa/api.h"
#include "common/config.h"
#include "common/data/heartbeat.h"
#include "common/data/rules.h"
#include "common/file/state.h"
#include "common/model/config.h"
#include "common/model/container.h"

namespace {

// A failed encoding is reported but does not stop the test, and the empty text is returned in its
// place. Two failures would then compare as equal texts, so it is the check on r here, not the
// later comparison, that reveals them.
template <class T>
std::string Encode(const T& v) {
  auto r = brisa::CompatConfig.Marshal(v);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : std::string();
}

// Encodes v, decodes it back and returns the decoded record; the decoded
// record encodes to the same text (checked here).
template <class T>
T RoundTrip(const T& v) {
  const std::string text = Encode(v);
  T back;
  kit::Error e = brisa::CompatConfig.Unmarshal(text, &back);
  EXPECT_FALSE(e) << e.Message() << "\n" << text;
  // The texts are compared rather than the records, so T needs no equality operator. A field that
  // is never written cannot show up as a difference here, which is why the tests also check some
  // decoded fields one by one.
  EXPECT_EQ(Encode(back), text);

  // Indented text reads back the same.
  auto indented = brisa::CompatConfig.MarshalIndent(v, "", "\t");
  EXPECT_TRUE(indented.ok());
  T back2;
  e = brisa::CompatConfig.Unmarshal(*indented, &back2);
  EXPECT_FALSE(e) << e.Message();
  // The record read from the indented text is encoded compactly again, so the added line breaks
  // and tabs play no part in the comparison.
  EXPECT_EQ(Encode(back2), text);

  // Three in a row through the stream decoder, as a file of values.
  const std::string file = text + "\n" + *indented + "\n" + text + "\n";
  brisa::BytesReader r(file);
  auto d = brisa::CompatConfig.NewDecoder(&r);
  int n = 0;
  while (d.More()) {
    // A fresh record for each value, so that nothing decoded earlier can fill in for a field the
    // decoder missed this time.
    T one;
    e = d.DecodeInto(&one);
    EXPECT_FALSE(e) << e.Message();
    // Stops at the first failure, since a decoder that cannot get past a bad value could otherwise
    // keep this loop running.
    if (e) break;
    EXPECT_EQ(Encode(one), text);
    n++;
  }
  // The checks inside the loop prove nothing if it ends early or is not entered at all, so the
  // number of decoded values is checked as well.
  EXPECT_EQ(n, 3);
  // Running out of input after the last value has to be reported as the end of the file and not as
  // a syntax or read error.
  EXPECT_TRUE(kit::Is(d.Err(), brisa::ErrEOF)) << d.Err().Message();
  return back;
}

// Builds times in UTC, so that the encoded text does not depend on the time zone of the machine
// running the test.
typeconv::Time At(int64_t sec, int64_t nsec) { return typeconv::Time::Unix(sec, nsec, typeconv::Zone::UTC()); }

TEST(RoundTrip, FileState) {
  file::State s;
  s.Id = "1234-5678-2049";
  s.FileStateOS = file::StateOS{1234, 5678, 2049};
  s.CheckSum = "9f86d081884c7d659a2feaa0c55ad015";
  s.Len = 1024;
  // Angle brackets, quotes and two-byte UTF-8 letters in one path, to take the string through
  // escaping and back.
  s.Source = "/var/log/app/<svc> \"quoted\" \xc3\xa9t\xc3\xa9.log";
  // This offset is larger than 32 bits can hold, so a narrowing anywhere on the way would change
  // it.
  s.Offset = 987654321012;
  s.PackageSeq = 77;
  s.LogFileVersionTimeMs = 1700000000123;
  s.Timestamp = At(1700000000, 123456789);
  // A negative duration, so the sign has to survive too.
  s.TTL = std::chrono::hours(-1);
  s.StateIdentifier = "inode_only";
  s.MultiCollectsId = "ri::cfg-1";
  // Set only to show that it gets lost: the comparison of texts cannot notice a field missing from
  // both of them, so the check for an empty ReadPath below does it.
  s.ReadPath = "/not/stored";
  file::State back = RoundTrip(s);
  EXPECT_EQ(back.Id, s.Id);
  EXPECT_EQ(back.FileStateOS, s.FileStateOS);
  EXPECT_EQ(back.Source, s.Source);
  EXPECT_EQ(back.Offset, s.Offset);
  EXPECT_EQ(back.TTL, s.TTL);
  // Times are compared with Equal, by the instant they denote, here down to the nanosecond.
  EXPECT_TRUE(back.Timestamp.Equal(s.Timestamp));
  EXPECT_EQ(back.ReadPath, "");  // not stored

  // A list of states, as the checkpoint dump writes them.
  std::vector<file::State> many(3, s);
  many[1].Offset = 0;
  many[2].Source = "";
  std::vector<file::State> list_back = RoundTrip(many);
  // ASSERT ends the test on a wrong size, because the next line would otherwise index past the end
  // of the list.
  ASSERT_EQ(list_back.size(), 3u);
  EXPECT_EQ(list_back[1].Offset, 0);
}

// Builds a rule with text, numbers, durations, lists, maps and nested records filled in. Most
// values differ from an empty record's, so a value lost in decoding changes the second text in
// RoundTrip. A field added to the rule should get a value here too, or its loss may go unnoticed.
model::Config FullRule() {
  model::Config c;
  c.HandledPaths = {"/var/log/a/*.log", "/var/log/b.log"};
  c.HandledExcludePaths = {"/var/log/a/skip.log"};
  c.HandledIgnoreOlder = std::chrono::hours(48);
  c.HandledTailFiles = true;
  c.HandledTailSize = 1 << 20;
  // The closer settings sit behind a pointer, so the object has to exist before its fields are
  // set.
  c.HandledCloserConfig = std::make_shared<model::CloserConfig>();
  c.HandledCloserConfig->CloseInactive = std::chrono::seconds(30);
  c.HandledCloserConfig->CloseEOF = true;
  c.HandledMultiCollectsType = "rule_id";
  c.HandledMultiCollectsId = "ri::cfg-1";
  c.HandledNoLineTerminatorEOFMaxTime = std::chrono::seconds(60);
  c.HandledReadDelaySkipBytes = 4096;
  c.UnMatchedContentTreatment = "single_line";
  c.HandledEnableLogFileVersion = true;
  c.HandledLogFileVersionKey = "__version__";
  // An untyped tree with text, numbers, a nested object and a list that ends in a default Value.
  // CollectionRule compares the whole map, so the nested parts are covered too.
  c.Acker = std::map<std::string, brisa::Value>{
      {"type", brisa::Value("quill")},
      {"max_pending", brisa::Value(4096.0)},
      {"nested", brisa::Value(brisa::Value::Object{
                     {"on", brisa::Value(true)},
                     {"list", brisa::Value(brisa::Value::Array{brisa::Value(1.5), brisa::Value()})}})}};
  c.ConfigID = "cfg-1";
  c.ConfigName = "nginx <access> & \"error\" log";
  c.AccountID = "2100";
  c.Region = "cn-north-1";
  c.TopicID = "4f8e2c1a-0000";
  c.Version = 7;
  c.Paths = {"/var/log/a/*.log", "/var/log/b.log"};
  c.LogType = "fullregex_log";
  // A pattern full of backslashes, brackets and quotes, which has to come back unchanged after
  // JSON escaping.
  c.ExtractRule.LogRegex = R"re((\S+) - - \[([^\]]+)\] "(\S+)")re";
  c.ExtractRule.Keys = {"ip", "time", "method"};
  c.ExtractRule.TimeKey = "time";
  c.ExtractRule.TimeFormat = "%d/%b/%Y:%H:%M:%S";
  c.ExtractRule.FilterKeyRegex = {{"status", "5\\d\\d"}, {"method", "GET|POST"}};
  c.ExtractRule.UnMatchUpLoadSwitch = true;
  c.ExtractRule.UnMatchLogKey = "LogParseFailed";
  c.ExcludePaths = {{"File", "/var/log/a/x.log"}, {"Path", "/var/log/tmp"}};
  // JSON held as text: CollectionRule compares it as a string, so key order and spacing inside it
  // must be kept as well.
  c.UserDefineRuleJson = R"({"EnableRawLog":true,"Fields":{"k":"v"}})";
  c.Fields = {{"env", "prod"}, {"team", "\xe5\x9b\xa2\xe9\x98\x9f"}};
  c.InputType = 1;
  c.ContainerRule.Stream = "stdout";
  c.ContainerRule.ContainerNameRegex = "web-.*";
  c.ContainerRule.IncludeContainerLabelRegex = {{"app", "web"}};
  c.ContainerRule.EnvTag = {{"POD_IP", "pod_ip"}};
  c.ContainerRule.KubernetesRule.NamespaceNameRegex = "prod-.*";
  // One entry is true and one false. The false one must keep its key, as the maps are compared
  // whole.
  c.ContainerRule.KubernetesRule.DropFixMeta = {{"pod_uid", true}, {"ns", false}};
  c.CreateTimestamp = At(1690000000, 0);
  // 500000000 ns is half a second, so this time has a fractional part while the creation time has
  // none.
  c.ModifyTimestamp = At(1700000000, 500000000);
  c.IsStsCred = true;
  c.ConfigType = 1;
  c.TopicType = "log";
  c.PrometheusScrapeYaml = "scrape_configs:\n  - job_name: x\n";
  c.MetricScrapeConfigStr = R"({"interval":"15s"})";
  c.InputName = "log";
  c.LogDetailConfigStr = R"({"a":1})";
  return c;
}

TEST(RoundTrip, CollectionRule) {
  model::Config c = FullRule();
  model::Config back = RoundTrip(c);
  EXPECT_EQ(back.HandledIgnoreOlder, c.HandledIgnoreOlder);
  // The pointer is asserted before it is dereferenced, so settings lost in decoding fail the test
  // instead of crashing it.
  ASSERT_TRUE(back.HandledCloserConfig);
  EXPECT_EQ(back.HandledCloserConfig->CloseInactive, std::chrono::seconds(30));
  ASSERT_TRUE(back.Acker.has_value());
  EXPECT_EQ(*back.Acker, *c.Acker);
  EXPECT_EQ(back.ConfigName, c.ConfigName);
  EXPECT_EQ(back.ExtractRule.FilterKeyRegex.size(), 2u);
  // The filters are a list, so their order counts: the status pattern was put in first and must
  // come back first.
  EXPECT_EQ(back.ExtractRule.FilterKeyRegex[0].Regex, "5\\d\\d");
  EXPECT_EQ(back.Fields, c.Fields);
  EXPECT_EQ(back.ContainerRule.KubernetesRule.DropFixMeta, c.ContainerRule.KubernetesRule.DropFixMeta);
  EXPECT_TRUE(back.ModifyTimestamp.Equal(c.ModifyTimestamp));
  EXPECT_EQ(back.UserDefineRuleJson, c.UserDefineRuleJson);

  // Absent acknowledger settings stay absent (written null).
  model::Config bare;
  bare.InputName = "log";
  model::Config bare_back = RoundTrip(bare);
  EXPECT_FALSE(bare_back.Acker.has_value());

  // A tenant's rules with their versions.
  data::Rule rules;
  // A filled rule followed by a nearly empty one, so the second must not inherit anything from the
  // first.
  rules.Rules = {c, bare};
  // The versions stand apart from the rules: cfg-2 has a version but no rule in the list, and its
  // -1 checks a negative number.
  rules.Versions = {{"cfg-1", 7}, {"cfg-2", -1}};
  data::Rule rules_back = RoundTrip(rules);
  ASSERT_EQ(rules_back.Rules.size(), 2u);
  EXPECT_EQ(rules_back.Versions, rules.Versions);
}

TEST(RoundTrip, Container) {
  model::Container c;
  c.Container.Id = "0123456789abcdef";
  c.Container.Name = "/web-1";
  c.Container.Image = "registry.local/web:1.2";
  c.Container.Labels = {{"app", "web"}, {"io.k8s/pod", "web-1"}};
  // The variable with an empty value must stay in the map, which is not the same as having no such
  // variable.
  c.Container.Envs = {{"PATH", "/usr/bin:/bin"}, {"EMPTY", ""}};
  c.Container.StdoutPath = "/var/lib/containers/0123/0123-json.log";
  c.Container.RootFSDir = "/var/lib/containers/0123/merged";
  c.Container.Mounts = {{"/data/host", "/data"}, {"/logs", "/var/log/app"}};
  c.Kubernetes.Namespace.Name = "prod";
  c.Kubernetes.Workload = {"Deployment", "web"};
  c.Kubernetes.Pod.UID = "uid-1";
  c.Kubernetes.Pod.Name = "web-1";
  c.Kubernetes.Pod.Labels = {{"app", "web"}};
  // A line break, a tab and quotes inside a map value, all of which JSON has to escape.
  c.Kubernetes.Pod.Annotations = {{"note", "line1\nline2\t\"q\""}};
  c.Kubernetes.Pod.IP = "10.0.0.7";
  c.Kubernetes.ClusterID = "cluster-1";
  // Copies the pod as filled in so far, so it has to come after the pod's own fields are set.
  c.Kubernetes.PodOriginMeta = c.Kubernetes.Pod;
  c.Kubernetes.IsRewriteMeta = true;
  c.QXI = true;
  c.ID = "0123456789abcdef";
  c.Action = "add";
  model::Container back = RoundTrip(c);
  EXPECT_EQ(back.Container.Envs, c.Container.Envs);
  ASSERT_EQ(back.Container.Mounts.size(), 2u);
  // The second member of each mount pair is the path inside the container.
  EXPECT_EQ(back.Container.Mounts[1].ContainerPath, "/var/log/app");
  EXPECT_EQ(back.Kubernetes.Pod.Annotations, c.Kubernetes.Pod.Annotations);
  EXPECT_TRUE(back.Kubernetes.IsRewriteMeta);
  EXPECT_TRUE(back.QXI);
}

TEST(RoundTrip, HeartbeatAnswersAndOperationResults) {
  data::HeartbeatResponse r;
  r.NeedUpdate = true;
  r.AgentLatestVersion = "2.4.7";
  r.EnableServiceLogging = true;
  r.TesseraStatusTopicId = "status-topic";
  r.TesseraBusinessTopicId = "business-topic";
  r.AgentOps = std::make_shared<data::AgentOps>();
  r.AgentOps->Version = 12;
  // Nothing is set inside this task, so its mere presence is the message. It must come back as a
  // non-null pointer and not be dropped as empty.
  r.AgentOps->RestartTask = std::make_shared<data::RestartInfo>();
  r.AgentOps->ModifyConfigTask = std::make_shared<data::ModifyConfigInfo>();
  r.AgentOps->ModifyConfigTask->Config = "log:\n  level: debug\n";
  r.AgentOps->ChangeVersionTask = std::make_shared<data::ChangeVersionInfo>();
  r.AgentOps->ChangeVersionTask->AgentVersion = "2.5.0";
  data::HeartbeatResponse back = RoundTrip(r);
  ASSERT_TRUE(back.AgentOps);
  EXPECT_EQ(back.AgentOps->Version, 12);
  EXPECT_TRUE(back.AgentOps->RestartTask);
  ASSERT_TRUE(back.AgentOps->ModifyConfigTask);
  EXPECT_EQ(back.AgentOps->ModifyConfigTask->Config, "log:\n  level: debug\n");
  // The same value is computed from both records, which also covers the operations it is derived
  // from.
  EXPECT_EQ(back.GetVersionAndAgentOpsType(), r.GetVersionAndAgentOpsType());

  // An answer without anything set is an empty object and back.
  data::HeartbeatResponse empty_back = RoundTrip(data::HeartbeatResponse{});
  EXPECT_FALSE(empty_back.AgentOps);
  // The exact text shows that unset fields are left out, not written as null, false or empty
  // strings.
  EXPECT_EQ(Encode(empty_back), "{}");

  data::HeartbeatResult all;
  all.HeartbeatResponses["tenant-a"] = std::make_shared<data::HeartbeatResponse>(r);
  // An answer with nothing set still counts as an entry, so the decoded map must hold two tenants.
  all.HeartbeatResponses["tenant-b"] = std::make_shared<data::HeartbeatResponse>();
  data::HeartbeatResult all_back = RoundTrip(all);
  ASSERT_EQ(all_back.HeartbeatResponses.size(), 2u);
  ASSERT_TRUE(all_back.GetHeartbeatResponse("tenant-a"));
  EXPECT_EQ(all_back.GetHeartbeatResponse("tenant-a")->TesseraBusinessTopicId, "business-topic");

  // One result carries an error text and the other none. The optionals are compared directly, so
  // an absent error that came back as an empty string would fail.
  for (const data::AgentOpsResult& res :
       {data::AgentOpsResult{3, data::kAgentOpsStatusFail, std::string("exit status 1\n")},
        data::AgentOpsResult{4, data::kAgentOpsStatusSuccess, std::nullopt}}) {
    data::AgentOpsResult res_back = RoundTrip(res);
    EXPECT_EQ(res_back.Version, res.Version);
    EXPECT_EQ(res_back.Status, res.Status);
    EXPECT_EQ(res_back.Error, res.Error);
  }
}

// The agent configuration holds unparsed configuration sub-trees
// (processors, logging, discovery providers), which have no JSON form; every
// other section is a plain record and reads back as written.
TEST(RoundTrip, AgentConfigurationSections) {
  // Starts from the defaults so that the sections hold realistic values, then changes some of them
  // to differ from the defaults.
  common::Config c = common::NewDefaultConfig();
  c.Nuvex.QKC = true;
  c.Input.Allowlist = {"/var/log/*.log"};
  c.Input.Blocklist = {"/var/log/secret/*"};
  c.LogMaxBytes = cfgtype::ByteSize{1 << 20};
  c.LimitedMemRatio = 0.75;
  // The returned record is dropped here and in most calls below, because the checks inside
  // RoundTrip are the test.
  RoundTrip(c.Nuvex);
  RoundTrip(c.QcmMeta);
  RoundTrip(c.GetRule);
  RoundTrip(c.Heartbeat);
  RoundTrip(c.ServiceLogging);
  RoundTrip(c.Pipeline);
  common::Input in = RoundTrip(c.Input);
  EXPECT_EQ(in.Allowlist, c.Input.Allowlist);
  EXPECT_EQ(in.Blocklist, c.Input.Blocklist);
  RoundTrip(c.Output);
  RoundTrip(c.EventLoop);
  common::Checkpointer cp = RoundTrip(c.Checkpointer);
  (void)cp;
  RoundTrip(c.Monitor);
  RoundTrip(c.Http);
  RoundTrip(c.Advance);
  RoundTrip(c.Debug);
  RoundTrip(c.Daemon);
  RoundTrip(c.Metric);
  RoundTrip(c.RateLimiter);
}

}  // namespace
