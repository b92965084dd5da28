#include "common/model/pipeline_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "basis/symlink/fs.h"
#include "common/config.h"
#include "common/data/pipeline_configs.h"

namespace model {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class PipelineConfigTest : public ::testing::Test {
 protected:
  // The agent's record the paths are matched with: the defaults until a
  // test changes its lists.
  common::Config agent_;
  // The host's file system, where links are resolved.
  const basissymlink::EnvFS host_{osenv::Default()};

  static std::shared_ptr<PipelineConfig> Make(std::vector<std::string> targets,
                                              std::vector<std::string> excludes = {}) {
    Config rule;
    rule.ConfigID = "rule-1";
    rule.AccountID = "acct";
    rule.TopicID = "topic";
    rule.Region = "eu-1";
    auto pc = std::make_shared<PipelineConfig>(rule);
    pc->TargetPaths = std::move(targets);
    pc->TargetExcludePaths = std::move(excludes);
    return pc;
  }
};

TEST_F(PipelineConfigTest, MatchTriesListsExcludesThenTargetsInOrder) {
  auto pc = Make({"/logs/*.log", "/logs/app.log", "/srv/*/out.txt"}, {"/logs/skip-*.log"});
  EXPECT_EQ(pc->Match("/logs/app.log", agent_, host_), std::optional<int>(0));  // the first target that matches
  EXPECT_EQ(pc->Match("/srv/web/out.txt", agent_, host_), std::optional<int>(2));
  EXPECT_EQ(pc->Match("/logs/skip-1.log", agent_, host_), std::nullopt);  // target and exclude
  EXPECT_EQ(pc->Match("/logs/sub/app.log", agent_, host_), std::nullopt);
  EXPECT_EQ(pc->Match("/other/app.log", agent_, host_), std::nullopt);

  // The agent's allow list: a path outside it is not collected even when a
  // target matches.
  agent_.Input.Allowlist = {"/srv/*/*"};
  EXPECT_EQ(pc->Match("/logs/app.log", "/logs/app.log", agent_.Input), std::nullopt);
  EXPECT_EQ(pc->Match("/srv/web/out.txt", "/srv/web/out.txt", agent_.Input), std::optional<int>(2));

  // The agent's block list wins over targets and the allow list.
  agent_.Input.Allowlist.clear();
  agent_.Input.Blocklist = {"/logs/a*"};
  EXPECT_EQ(pc->Match("/logs/app.log", "/logs/app.log", agent_.Input), std::nullopt);
  EXPECT_EQ(pc->Match("/logs/other.log", "/logs/other.log", agent_.Input), std::optional<int>(0));

  // A malformed pattern matches nothing and stops nothing.
  agent_.Input.Blocklist.clear();
  auto bad = Make({"/logs/[x", "/logs/*"}, {"/logs/[y"});
  EXPECT_EQ(bad->Match("/logs/[x", agent_, host_), std::optional<int>(1));
}

// The lists also look at where a link leads: a link inside a collected
// directory must not ship a file the lists keep out.
TEST_F(PipelineConfigTest, ListsApplyToTheLinkTarget) {
  char tmpl[] = "/tmp/pipecfg-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  namespace fs = std::filesystem;
  const fs::path root = fs::canonical(tmpl);
  fs::create_directories(root / "collect");
  fs::create_directories(root / "secret");
  std::ofstream(root / "secret" / "key.log") << "password\n";
  std::ofstream(root / "collect" / "plain.log") << "line\n";
  fs::create_symlink(root / "secret" / "key.log", root / "collect" / "link.log");
  fs::create_symlink(root / "collect" / "plain.log", root / "collect" / "inner.log");

  const std::string collect = (root / "collect").string();
  auto pc = Make({collect + "/*.log"});
  const std::string plain = collect + "/plain.log";
  const std::string link = collect + "/link.log";
  const std::string inner = collect + "/inner.log";

  // Without lists every file of the directory is collected, links included.
  EXPECT_EQ(pc->Match(link, agent_, host_), std::optional<int>(0));

  agent_.Input.Blocklist = {(root / "secret").string() + "/*"};
  EXPECT_EQ(pc->Match(plain, agent_, host_), std::optional<int>(0));
  EXPECT_EQ(pc->Match(inner, agent_, host_), std::optional<int>(0));
  EXPECT_EQ(pc->Match(link, agent_, host_), std::nullopt);
  // The caller's own resolution is checked the same way.
  EXPECT_EQ(pc->Match(link, (root / "secret" / "key.log").string(), agent_.Input), std::nullopt);

  agent_.Input.Blocklist.clear();
  agent_.Input.Allowlist = {collect + "/*"};
  EXPECT_EQ(pc->Match(plain, agent_, host_), std::optional<int>(0));
  EXPECT_EQ(pc->Match(inner, agent_, host_), std::optional<int>(0));
  EXPECT_EQ(pc->Match(link, agent_, host_), std::nullopt);
  // A path that cannot be resolved cannot be checked, so it is not taken.
  EXPECT_EQ(pc->Match(collect + "/gone.log", agent_, host_), std::nullopt);

  fs::remove_all(root);
}

TEST_F(PipelineConfigTest, NewerByCreationTimeThenInputID) {
  auto t1 = typeconv::Time::Unix(1'700'000'000, 0);
  auto t2 = typeconv::Time::Unix(1'700'000'001, 0);
  auto a = Make({});
  auto b = Make({});
  a->ContainerID = "a";
  b->ContainerID = "b";
  a->CreateTimestamp = b->CreateTimestamp = t1;
  EXPECT_TRUE(b->Newer(*a));
  EXPECT_FALSE(a->Newer(*b));
  EXPECT_FALSE(a->Newer(*a));
  EXPECT_EQ(b->InputID(), "rule-1#b");

  auto later = Make({});
  later->ContainerID = "a";
  later->CreateTimestamp = t2;
  EXPECT_TRUE(later->Newer(*b));
  EXPECT_FALSE(b->Newer(*later));
}

TEST_F(PipelineConfigTest, TargetDirs) {
  using filepath::Flavor;
  struct Case {
    Flavor flavor;
    const char* target;
    std::vector<std::string> dirs;
  } cases[] = {
      {Flavor::kWindows, "C:\\logs\\*\\app.log", {"C:\\logs"}},
      {Flavor::kWindows, "C:\\logs\\app.log", {"C:\\logs"}},
      {Flavor::kWindows, "C:\\*.log", {"C:\\"}},
      {Flavor::kWindows, "logs\\app.log", {}},
      {Flavor::kWindows, "\\logs\\app.log", {}},  // rooted without a drive is not absolute
      {Flavor::kPosix, "/var/log/*/app.log", {"/var/log"}},
      {Flavor::kPosix, "/var/log/app.log", {"/var/log"}},
      {Flavor::kPosix, "/var/log/app-?.log", {"/var/log"}},
      {Flavor::kPosix, "/app.log", {"/"}},
      {Flavor::kPosix, "logs/app.log", {}},
      {Flavor::kPosix, "/tessera_host/*.log", {}},
      {Flavor::kPosix, "/tessera_host/var/*.log", {"/tessera_host/var"}},
  };
  for (const Case& c : cases) {
    auto pc = Make({c.target});
    pc->HandleTargetDirs(c.flavor);
    EXPECT_EQ(pc->TargetDirs, c.dirs) << c.target;
  }
  // Earlier entries stay; duplicates are kept.
  auto pc = Make({"/a/*.log", "/a/b.log"});
  pc->TargetDirs = {"/x"};
  pc->HandleTargetDirs();
  EXPECT_EQ(pc->TargetDirs, (std::vector<std::string>{"/x", "/a", "/a"}));
}

TEST_F(PipelineConfigTest, IdentityTextsAndMetadata) {
  auto pc = Make({});
  EXPECT_EQ(pc->ID(), "acct#topic#rule-1#");  // a host configuration
  EXPECT_EQ(pc->InputID(), "rule-1#");
  EXPECT_EQ(pc->GenConfigName(), "acct#eu-1#rule-1");
  EXPECT_EQ(pc->GenTopicName(), "acct#eu-1#topic");

  // Concurrent first uses fill each cache once, with one answer for all.
  auto shared = Make({});
  shared->ContainerID = "c1";
  std::vector<std::thread> readers;
  std::vector<const std::string*> seen(8);
  for (int i = 0; i < 8; ++i) readers.emplace_back([&, i] { seen[i] = &shared->ID(); });
  for (auto& t : readers) t.join();
  for (const std::string* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(*seen[0], "acct#topic#rule-1#c1");

  pc->ContainerMetadata = {{"pod", "web-1"}, {"ns", "prod"}};
  pc->HandleContainerMetadata();
  ASSERT_EQ(pc->PbContainerMetadata.size(), 2u);
  EXPECT_EQ(pc->PbContainerMetadata[0]->Key, "ns");
  EXPECT_EQ(pc->PbContainerMetadata[1]->Value, "web-1");
  pc->ContainerMetadata.clear();
  pc->HandleContainerMetadata();
  EXPECT_TRUE(pc->PbContainerMetadata.empty());
  EXPECT_TRUE(pc->Done);  // a fresh channel per configuration
  // Closed by whichever stop comes first; a second close does nothing.
  pc->CloseDone();
  pc->CloseDone();
  bool closed = false;
  EXPECT_FALSE(pc->Done.TryRecv(&closed).has_value());
  EXPECT_TRUE(closed);
}

TEST_F(PipelineConfigTest, JsonStringPromotesTheRuleAndIsCached) {
  auto pc = Make({"/logs/*.log"});
  pc->ContainerID = "c1";
  pc->Hash = 42;
  pc->PrometheusScrapeYaml = "x: 1";
  pc->Config::PrometheusScrapeYaml = "y: 2";
  const std::string& json = pc->JsonString();
  EXPECT_THAT(json, StartsWith("{"));
  EXPECT_THAT(json, HasSubstr(R"("Acker":null,"ConfigId":"rule-1")"));
  EXPECT_THAT(json, HasSubstr(R"("PrometheusYaml":"y: 2")"));
  EXPECT_THAT(json, HasSubstr(R"("InputName":"","Hash":42,"TargetPaths":["/logs/*.log"],)"
                              R"("ContainerID":"c1","PrometheusScrapeYaml":"x: 1","PrometheusScrapeDetail":null})"));
  EXPECT_EQ(json.find("\"Config\""), std::string::npos);
  pc->ContainerID = "changed";
  EXPECT_EQ(&pc->JsonString(), &json);
  EXPECT_THAT(pc->JsonString(), HasSubstr(R"("ContainerID":"c1")"));

  data::PipelineConfigs reg;
  EXPECT_EQ(reg.JsonString(), "");
  auto other = Make({});
  data::PipelineConfigMap m;
  m[""][1] = other;
  m["c1"][2] = pc;
  reg.Store(m);
  EXPECT_EQ(reg.JsonString(), other->JsonString() + "\n" + pc->JsonString() + "\n");
}

TEST_F(PipelineConfigTest, RuleContextAlarmsGoToTheAccount) {
  auto status = std::make_shared<metric::AccountStatus>("acct");
  auto ctx = std::make_shared<RuleContext>(RuleContext{"rule-1", "topic", status});
  ASSERT_TRUE(ctx->IsValidToSendAlarm());
  ctx->AddAlarm("READ_FAILED", "read {} failed", "/a.log");
  auto log = BindAlarmLogger(logp::Logger(), ctx);
  ASSERT_TRUE(log.IsValidToSendAlarm());
  log.AddAlarm("PARSE_FAILED", "bad line");
  auto buf = status->Alarm().Snapshot();
  ASSERT_EQ(buf.size(), 2u);
  const metric::AlarmMessage& read = buf.at("READ_FAILED").at("rule-1");
  EXPECT_EQ(read.AlarmContent, "read /a.log failed");
  EXPECT_EQ(read.TopicId, "topic");
  EXPECT_EQ(buf.at("PARSE_FAILED").at("rule-1").AlarmContent, "bad line");

  // A context without a status record drops alarms and allows none.
  RuleContext orphan{"r", "t", nullptr};
  EXPECT_FALSE(orphan.IsValidToSendAlarm());
  orphan.AddAlarm("X", "y");
  EXPECT_FALSE(BindAlarmLogger(logp::Logger(), nullptr).IsValidToSendAlarm());

  // Each agent-level context has a record of its own, of no account.
  std::shared_ptr<RuleContext> agent = NewAgentRuleContext();
  ASSERT_TRUE(agent && agent->StatusMetrics);
  EXPECT_EQ(agent->RuleID, "");
  EXPECT_EQ(agent->TopicID, "");
  EXPECT_EQ(agent->StatusMetrics->AccountID, "");
  EXPECT_NE(NewAgentRuleContext()->StatusMetrics, agent->StatusMetrics);
  agent->AddAlarm("GET_CONFIG_FAILED", "no rules");
  EXPECT_EQ(agent->StatusMetrics->Alarm().Snapshot().count("GET_CONFIG_FAILED"), 1u);
}

// The labels every file metrics record of a configuration shares: made
// once (one record for all readers), from the configuration's texts, with
// an alarm callback that reaches the rule's account while the rule context
// lives, never keeps it alive, and is absent without one.
TEST_F(PipelineConfigTest, FileLabelsAreSharedByTheConfigurationsFiles) {
  struct Case {
    int64_t input_type;
    bool context;
    std::string input_type_text;
  };
  const std::vector<Case> cases = {
      {kInputTypeHost, true, "File"},
      {kInputTypeContainer, true, "Stdout"},
      {kInputTypeContainerPathInfo, false, "File"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input_type);
    auto pc = Make({});
    pc->InputType = c.input_type;
    pc->ServiceName = "svc";
    auto status = std::make_shared<metric::AccountStatus>("acct");
    if (c.context) pc->RuleContext = std::make_shared<RuleContext>(RuleContext{"rule-1", "topic", status});
    std::vector<std::thread> readers;
    std::vector<const metric::FileLabels*> seen(8);
    for (int i = 0; i < 8; ++i) readers.emplace_back([&, i] { seen[i] = pc->FileLabels().get(); });
    for (auto& t : readers) t.join();
    for (const metric::FileLabels* l : seen) EXPECT_EQ(l, seen[0]);
    std::shared_ptr<const metric::FileLabels> labels = pc->FileLabels();
    ASSERT_EQ(labels.get(), seen[0]);
    EXPECT_EQ(labels->TopicId, "topic");
    EXPECT_EQ(labels->AccountId, "acct");
    EXPECT_EQ(labels->ServiceName, "svc");
    EXPECT_EQ(labels->InputType, c.input_type_text);
    if (!c.context) {
      EXPECT_FALSE(labels->AddAlarm);
      continue;
    }
    ASSERT_TRUE(labels->AddAlarm);
    labels->AddAlarm("READ_LOG_DELAY_ALARM", "behind");
    EXPECT_EQ(status->Alarm().Snapshot().at("READ_LOG_DELAY_ALARM").at("rule-1").AlarmContent, "behind");
    std::weak_ptr<RuleContext> ctx = pc->RuleContext;
    pc->RuleContext.reset();
    EXPECT_TRUE(ctx.expired());
    labels->AddAlarm("READ_FAILED", "after");
    EXPECT_EQ(status->Alarm().Snapshot().count("READ_FAILED"), 0u);
  }
}

}  // namespace
}  // namespace model
