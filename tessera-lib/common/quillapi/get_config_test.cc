/*
 * Runs whole rule-fetch rounds against a local log service and checks both the request sent and
 * the registry published. Helpers build the JSON answers, and each test then reads the registry
 * back through rules_. The later tests drive the round's bound with a fake clock, so a round must
 * be waiting on the clock before time is advanced. They cover tenants that fail, never answer or
 * answer late, and show that the other tenants' rules are unaffected.
 */
#include "common/quillapi/get_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "basis/metric/metric_list.h"
#include "brisa/api.h"
#include "common/config.h"
#include "common/data/rules.h"
#include "common/model/pipeline_config.h"
#include "common/quillapi/quillapi_test_fixture.h"
#include "common/tessera/tessera.h"
#include "kit/tasks.h"
#include "kit/timer.h"
#include "testsupport/wait.h"

namespace quillapi {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// A log rule of the answer (pre-handling passes).
std::string LogRule(const std::string& id, const std::string& topic) {
  return R"({"ConfigId":")" + id + R"(","LogType":"minimalist_log","Paths":["/var/log/)" + id +
         R"(/*.log"],"Fields":{"topic":")" + topic + R"(","tenant_name":"acc"}})";
}
// A metric rule of the answer with the item's numeric topic type.
std::string MetricRule(const std::string& id, int topic_type) {
  // TopicType is a bare number here, unlike the text field of the rule model. MetricScrapeConfig
  // is a JSON string that itself contains JSON, so the backslashes must reach the decoder.
  return R"({"ConfigId":")" + id + R"(","ConfigType":1,"TopicType":)" + std::to_string(topic_type) +
         R"(,"Fields":{"topic":"mt","tenant_name":"acc"},"MetricScrapeConfig":"{\"input\":\"metric.host\"}"})";
}
// `versions` is inserted as raw JSON and has to be an object: Answer(false, {}, "{}") gives
// {"ConfigUpdate":false,"Inputs":[],"ConfVersion":{}}.
std::string Answer(bool updated, const std::vector<std::string>& rules, const std::string& versions) {
  std::string inputs;
  for (const auto& r : rules) inputs += (inputs.empty() ? "" : ",") + r;
  return R"({"ConfigUpdate":)" + std::string(updated ? "true" : "false") + R"(,"Inputs":[)" + inputs +
         R"(],"ConfVersion":)" + versions + "}";
}

// An absent entry and an entry without rules both give an empty list, so a test that must tell
// them apart has to check the optional itself.
std::vector<std::string> Ids(const std::optional<data::Rule>& r) {
  std::vector<std::string> out;
  if (r) {
    for (const auto& c : r->Rules) out.push_back(c.ConfigID);
  }
  return out;
}

// A body that does not decode is recorded as a failure but does not end the test, so callers check
// the value's kind before using it.
brisa::Value Body(const standin::Arrival& a) {
  brisa::Value v;
  EXPECT_FALSE(brisa::CompatConfig.Unmarshal(a.body, &v)) << a.body;
  return v;
}

class GetConfigTest : public QuillapiTest {
 protected:
  void SetUp() override {
    // The base set-up runs first, and then the UUID is initialised, which the requests are
    // expected to carry in their x-tessera-uuid header.
    QuillapiTest::SetUp();
    ASSERT_FALSE(tessera::InitUUID("uuid-of-this-host", agent_id_));
  }
  // The rule registry each round publishes into.
  data::RulesRef rules_{std::make_shared<data::Rules>()};

  // The agent's record the fetched rules are pre-handled with.
  common::Config agent_;
};

TEST_F(GetConfigTest, FirstFetchSendsNoVersionsThenTheHeldOnesAndAnUnchangedAnswerKeepsTheRules) {
  // The rule "bad" has neither paths nor a topic and is there to fail pre-handling, although the
  // answer gives it version 4. The metric rules cover topic types 0, 2 and the unlisted 7.
  svc_.SetAnswer("/GetTesseraConfig", Answer(true,
                                             {LogRule("r1", "t1"), R"({"ConfigId":"bad","LogType":"minimalist_log"})",
                                              MetricRule("m0", 0), MetricRule("m2", 2), MetricRule("m7", 7)},
                                             R"({"r1":3,"bad":4,"m0":5,"m2":6,"m7":7})"));
  // The counter is shared with other tests in the process, so only its growth is compared.
  const int64_t prehandle_fail = metric::GetConfigPreHandleConfigFail.Load();
  auto r = GetConfig(*client_, rules_, {{"k", tenant_}}, agent_);
  EXPECT_TRUE(r.updated);
  EXPECT_FALSE(r.error) << r.error.Message();

  auto reqs = svc_.Requests("/GetTesseraConfig");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].auth, standin::Auth::kSigned);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("x-quill-bodyrawsize"), std::to_string(reqs[0].body.size()));
  EXPECT_EQ(reqs[0].Header("x-tessera-uuid"), "uuid-of-this-host");
  const brisa::Value first = Body(reqs[0]);
  ASSERT_TRUE(first.if_object());
  EXPECT_TRUE(first.if_object()->contains("ClientIp"));
  EXPECT_TRUE(first.if_object()->contains("ClientLabels"));
  EXPECT_FALSE(first.if_object()->contains("CfgVersion")) << reqs[0].body;

  // The rule that failed pre-handling is gone, with its version; the others stay.
  auto rules = rules_.Load();
  auto logs = rules->Get("k");
  EXPECT_THAT(Ids(logs), ElementsAre("r1"));
  EXPECT_THAT(logs->Versions, ElementsAre(Pair("r1", 3)));
  // The text topic type is filled for metric rules only, so a log rule keeps it empty.
  EXPECT_EQ(logs->Rules[0].TopicType, "");
  ASSERT_TRUE(logs->Rules[0].RuleContext);
  EXPECT_EQ(logs->Rules[0].RuleContext->RuleID, "r1");
  EXPECT_EQ(logs->Rules[0].RuleContext->StatusMetrics, tenant_->StatusMetric);
  EXPECT_FALSE(logs->Rules[0].IsStsCred);
  auto metrics = rules->GetMetricRule("k");
  EXPECT_THAT(Ids(metrics), ElementsAre("m0", "m2", "m7"));
  // The number 0 becomes "log"; 2 and 7 both become "metric".
  EXPECT_EQ(metrics->Rules[0].TopicType, "log");
  EXPECT_EQ(metrics->Rules[1].TopicType, "metric");
  EXPECT_EQ(metrics->Rules[2].TopicType, "metric");
  EXPECT_THAT(metrics->Versions, UnorderedElementsAre(Pair("m0", 5), Pair("m2", 6), Pair("m7", 7)));
  EXPECT_EQ(metric::GetConfigPreHandleConfigFail.Load(), prehandle_fail + 1);
  EXPECT_EQ(metric::TesseraRuleNum.Load(), 1);

  // Not updated, though the answer lists rules: everything stays as it was.
  svc_.SetAnswer("/GetTesseraConfig", Answer(false, {LogRule("other", "t9")}, R"({"other":1})"));
  r = GetConfig(*client_, rules_, {{"k", tenant_}}, agent_);
  EXPECT_FALSE(r.updated);
  EXPECT_FALSE(r.error);
  reqs = svc_.Requests("/GetTesseraConfig");
  ASSERT_EQ(reqs.size(), 2u);
  // The versions of both kinds travel in one ordered map, so m0, m2 and m7 come before r1 and the
  // text can be compared directly. "bad" is absent, because the rejected rule's version was not
  // stored.
  EXPECT_THAT(reqs[1].body, HasSubstr(R"("CfgVersion":{"m0":5,"m2":6,"m7":7,"r1":3})"));
  auto kept = rules_.Load();
  // `rules` still holds the first registry, so comparing the pointers proves that a round without
  // updates publishes a new object.
  EXPECT_NE(kept, rules) << "a new registry is published at every fetch";
  EXPECT_THAT(Ids(kept->Get("k")), ElementsAre("r1"));
  EXPECT_THAT(kept->Get("k")->Versions, ElementsAre(Pair("r1", 3)));
  EXPECT_THAT(Ids(kept->GetMetricRule("k")), ElementsAre("m0", "m2", "m7"));
}

TEST_F(GetConfigTest, ARuleHeldAsLogAndMetricRuleIsSentWithTheMetricVersion) {
  auto held = std::make_shared<data::Rules>();
  // ID x is held as version 1 by the log rules and 9 by the metric rules, while y is a log rule
  // only. The request must carry x once, with 9.
  held->Set("k", data::Rule{{}, {{"x", 1}, {"y", 2}}});
  held->SetMetricRule("k", data::Rule{{}, {{"x", 9}}});
  rules_.Store(held);
  svc_.SetAnswer("/GetTesseraConfig", Answer(false, {}, "{}"));
  GetConfig(*client_, rules_, {{"k", tenant_}}, agent_);
  auto reqs = svc_.Requests("/GetTesseraConfig");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].body, HasSubstr(R"("CfgVersion":{"x":9,"y":2})"));
}

TEST_F(GetConfigTest, AFailingTenantKeepsItsRulesWhileAnotherIsUpdatedAndALeftTenantIsDropped) {
  auto held = std::make_shared<data::Rules>();
  model::Config old;
  old.ConfigID = "old";
  // The log entry has version 1 and the metric entry version 2 for the same ID, and both entries
  // must outlast the failed request. The entry "z-gone" belongs to no tenant in the round.
  held->Set("a-failing", data::Rule{{old}, {{"old", 1}}});
  held->SetMetricRule("a-failing", data::Rule{{old}, {{"old", 2}}});
  held->Set("z-gone", data::Rule{{old}, {{"old", 1}}});
  rules_.Store(held);
  // The failing tenant's key is one the stand-in does not know.
  auto unknown = std::make_shared<FakeProvider>();
  // The service answers this key with an InvalidAccessKeyId error, so the tenant fails with a real
  // error answer and not with a timeout.
  unknown->value.AccessKeyID = "AKUNKNOWN";
  unknown->value.SecretAccessKey = "other";
  credentials::TenantConfig t;
  t.Region = kRegion;
  t.Endpoint = svc_.BaseURL();
  auto failing =
      std::make_shared<credentials::ProviderWrapper>(unknown, t, std::make_shared<metric::AccountStatus>("2002"));
  svc_.SetAnswer("/GetTesseraConfig", Answer(true, {LogRule("r1", "t1")}, R"({"r1":1})"));

  // One round covers both outcomes: an update for one tenant sets r.updated even though r.error
  // reports the other.
  auto r = GetConfig(*client_, rules_, {{"a-failing", failing}, {"b-good", tenant_}}, agent_);
  EXPECT_TRUE(r.updated);
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error.Message(), HasSubstr("get_config for tenant: a-failing fail:"));
  EXPECT_THAT(r.error.Message(), HasSubstr("InvalidAccessKeyId"));
  EXPECT_THAT(r.error.Message(), ::testing::Not(HasSubstr("b-good")));
  auto rules = rules_.Load();
  EXPECT_THAT(Ids(rules->Get("a-failing")), ElementsAre("old"));
  EXPECT_THAT(rules->Get("a-failing")->Versions, ElementsAre(Pair("old", 1)));
  EXPECT_THAT(Ids(rules->GetMetricRule("a-failing")), ElementsAre("old"));
  EXPECT_THAT(Ids(rules->Get("b-good")), ElementsAre("r1"));
  EXPECT_FALSE(rules->Get("z-gone"));
  // The failed tenant is counted as well, because the gauge holds the number of tenants handled.
  EXPECT_EQ(metric::TesseraRuleNum.Load(), 2);
  EXPECT_THAT(AllLogs(), HasSubstr("get_config for tenant: a-failing fail:"));
}

TEST_F(GetConfigTest, UndecodableAnswerIsCountedAndKeepsTheRules) {
  auto held = std::make_shared<data::Rules>();
  model::Config old;
  old.ConfigID = "old";
  held->Set("k", data::Rule{{old}, {{"old", 1}}});
  rules_.Store(held);
  // A long answer goes into the error (and so into the log) only up to
  // kMaxLoggedBody bytes, quoted: control bytes do not enter the log raw.
  const std::string head(kMaxLoggedBody, 'h');
  // The second body is 512 + 100000 = 100512 bytes long, and only its first 512 are quoted,
  // followed by the full length. The third is built with an explicit length of 10 because it
  // starts with a NUL byte, where a plain C string would end.
  struct Case {
    std::string answer;
    std::string quoted;
  } cases[] = {
      {"not json", "\"not json\""},
      {head + std::string(100000, 't'), "\"" + head + "\"...(100512 bytes)"},
      {std::string("\0\x1b[2Jbad\r\n", 10), "\"\\x00\\x1b[2Jbad\\r\\n\""},
  };
  for (const Case& c : cases) {
    svc_.SetAnswer("/GetTesseraConfig", c.answer);
    const int64_t before = metric::GetConfigUnmarshalResponseBodyFail.Load();
    auto r = GetConfig(*client_, rules_, {{"k", tenant_}}, agent_);
    EXPECT_FALSE(r.updated);
    ASSERT_TRUE(r.error);
    EXPECT_THAT(r.error.Message(), HasSubstr("unmarshal get_config response body: " + c.quoted + " fail:"));
    // The long body's tail consists of "t" only, so a run of three would show that bytes past the
    // limit had reached the message.
    EXPECT_THAT(r.error.Message(), Not(HasSubstr("ttt")));
    EXPECT_EQ(metric::GetConfigUnmarshalResponseBodyFail.Load(), before + 1);
    EXPECT_THAT(Ids(rules_.Load()->Get("k")), ElementsAre("old"));
  }
}

// A provider that reports itself as the assume-role kind.
class AssumeRoleNamed final : public credcommon::Provider {
 public:
  explicit AssumeRoleNamed(credcommon::Value v) : v_(std::move(v)) {}
  void Clean() override {}
  // GetTenantConfig compares this name with its own constant, so the text must match exactly for
  // the rules to be marked.
  std::string Name() const override { return "AssumeRoleProvider"; }
  kit::Result<credcommon::Value> Retrieve() override { return v_; }

 private:
  credcommon::Value v_;
};

TEST_F(GetConfigTest, AssumeRoleTenantsMarkEveryRuleAndTheLogOutputCopy) {
  credentials::TenantConfig t;
  t.Region = kRegion;
  t.Endpoint = svc_.BaseURL();
  // The fixture's credential value is reused, so the request is accepted as usual and only the
  // provider's name differs.
  auto sts = std::make_shared<credentials::ProviderWrapper>(std::make_shared<AssumeRoleNamed>(provider_->value), t,
                                                            std::make_shared<metric::AccountStatus>("1002"));
  // The metric rule has topic type 0 because the test needs a rule that carries a log-output copy.
  // The empty version map does not stop the rules from being accepted.
  svc_.SetAnswer("/GetTesseraConfig", Answer(true, {LogRule("r1", "t1"), MetricRule("m0", 0)}, "{}"));
  auto r = GetConfig(*client_, rules_, {{"k", sts}}, agent_);
  ASSERT_FALSE(r.error) << r.error.Message();
  auto rules = rules_.Load();
  EXPECT_TRUE(rules->Get("k")->Rules.at(0).IsStsCred);
  const std::optional<data::Rule> metrics = rules->GetMetricRule("k");
  ASSERT_TRUE(metrics);
  const model::Config& m = metrics->Rules.at(0);
  EXPECT_TRUE(m.IsStsCred);
  ASSERT_TRUE(m.MetricToLogOutputRule);
  EXPECT_TRUE(m.MetricToLogOutputRule->IsStsCred);
  // Pointers are compared here: the copy must share the rule's context object, not hold an equal
  // one.
  EXPECT_EQ(m.MetricToLogOutputRule->RuleContext, m.RuleContext);
}

// A tenant that never answers (a hung log service, or a hung credential
// service) costs its own rounds only. Each round publishes, once its bound
// has passed on the clock, the registry with the other tenant's new rules
// and the silent tenant's old ones; the silent tenant is not asked again
// while its first request is open; the stop ends that request and a round
// waiting for it.
TEST_F(GetConfigTest, ASilentTenantFailsItsRoundsAloneAndIsAskedOnceUntilTheStopEndsItsRequest) {
  for (Silence kind : {Silence::kService, Silence::kCredentials}) {
    SCOPED_TRACE(SilenceName(kind));
    auto held = std::make_shared<data::Rules>();
    model::Config old;
    old.ConfigID = "old";
    held->Set("silent", data::Rule{{old}, {{"old", 1}}});
    rules_.Store(held);
    // The loop reuses the service for both kinds of silence. Clearing it restarts the arrivals at
    // zero, which the count per round below relies on.
    svc_.Clear();
    svc_.SetAnswer("/GetTesseraConfig", Answer(true, {LogRule("r1", "t1")}, R"({"r1":1})"));
    SilentTenant silent = Silent(kind);
    const credentials::WrapperMap tenants = {{"good", tenant_}, {"silent", silent.tenant}};
    // The 2 s bound runs on this clock and passes only when the test advances it, so a slow
    // machine cannot end a round early.
    kit::FakeClock clock;
    kit::CancelableContext stop = kit::WithCancel(kit::Background());
    ConfigRequests requests("get_config", clock, stop.ctx);

    GetConfigResult r;
    auto round = [&] {
      // The round runs on its own task and writes r, so r may be read only after Join.
      return kit::Go("test/get_config", [&] { r = GetConfig(*client_, rules_, tenants, requests, 2s, agent_); });
    };
    // Waits until the round waits for the silent tenant alone.
    auto only_silent_open = [&] {
      // The order matters. After the first round Open() already lists "silent" alone before the
      // next round has begun, so the test first waits until the round has its timer set. The last
      // wait then ensures that the good tenant has answered; otherwise advancing the clock could
      // fail it too.
      ASSERT_TRUE(clock.AwaitPending(1, 30s));
      ASSERT_TRUE(testsupport::WaitUntil([&] { return silent.asked() > 0; }));
      ASSERT_TRUE(testsupport::WaitUntil([&] { return requests.Open() == std::vector<std::string>{"silent"}; }));
    };
    for (int i = 1; i <= 2; ++i) {
      SCOPED_TRACE("round " + std::to_string(i));
      kit::Task t = round();
      only_silent_open();
      clock.Advance(2s);
      t.Join();
      EXPECT_TRUE(r.updated);
      EXPECT_THAT(r.error.Message(),
                  HasSubstr("get_config for tenant: silent fail: no answer within 2s, the request stays open"));
      EXPECT_THAT(r.error.Message(), Not(HasSubstr("good")));
      const auto rules = rules_.Load();
      EXPECT_THAT(Ids(rules->Get("good")), ElementsAre("r1"));
      EXPECT_THAT(Ids(rules->Get("silent")), ElementsAre("old"));
      EXPECT_THAT(rules->Get("silent")->Versions, ElementsAre(Pair("old", 1)));
      // The good tenant is asked once in each round, so the service has seen i requests. The
      // silent tenant's single request is counted separately and stays at 1 in both rounds.
      EXPECT_EQ(svc_.Requests("/GetTesseraConfig").size(), static_cast<size_t>(i));
      EXPECT_EQ(silent.asked(), 1);
      EXPECT_EQ(silent.open(), 1);
    }

    // The stop comes while a round waits: the round ends without its bound,
    // and so does the silent request.
    kit::Task t = round();
    only_silent_open();
    // The clock is not advanced in this round, so the stop alone must bring it to an end.
    stop.cancel();
    t.Join();
    // Stopped before, or by, the request's own end.
    EXPECT_THAT(r.error.Message(),
                ::testing::ContainsRegex("get_config for tenant: silent fail: (requests stopped|.*context canceled)"));
    EXPECT_THAT(Ids(rules_.Load()->Get("silent")), ElementsAre("old"));
    // The round may return before the cancelled request has finished, so the test waits for its
    // end before it joins the request set.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return silent.open() == 0; }, 10s));
    requests.Join();
    EXPECT_TRUE(requests.Open().empty());
    EXPECT_EQ(silent.asked(), 1);
  }
}

// A request that answers after its round has ended gives the next round its
// answer, instead of a second request.
TEST_F(GetConfigTest, ALateAnswerServesTheNextRound) {
  svc_.SetAnswer("/GetTesseraConfig", Answer(true, {LogRule("r1", "t1")}, R"({"r1":1})"));
  // The held answer keeps the tenant's request open past the first bound without any real delay.
  svc_.HoldAnswers(2, 60s);  // the first request waits for a second one
  kit::FakeClock clock;
  ConfigRequests requests("get_config", clock);
  GetConfigResult r;
  kit::Task t = kit::Go("test/get_config", [&] {
    r = GetConfig(*client_, rules_, {{"k", tenant_}}, requests, 2s, agent_);
  });
  ASSERT_TRUE(clock.AwaitPending(1, 30s));
  clock.Advance(2s);
  t.Join();
  EXPECT_FALSE(r.updated);
  EXPECT_THAT(r.error.Message(), HasSubstr("get_config for tenant: k fail: no answer within 2s"));
  // A tenant that had no rules gets an empty log entry when its request times out.
  EXPECT_TRUE(Ids(rules_.Load()->Get("k")).empty());

  // Another tenant's request releases the held one.
  auto other = NewTenant(svc_.BaseURL(), "");
  // This direct call bypasses `requests`, so it reaches the service as the second arrival without
  // adding an open request to the set.
  EXPECT_FALSE(GetTenantConfig(*client_, {}, *other, agent_).error());
  // The late answer must have arrived before the next round starts. That round can then finish
  // without the clock being advanced.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return requests.Open().empty(); }));
  r = GetConfig(*client_, rules_, {{"k", tenant_}}, requests, 2s, agent_);
  EXPECT_TRUE(r.updated);
  EXPECT_FALSE(r.error) << r.error.Message();
  EXPECT_THAT(Ids(rules_.Load()->Get("k")), ElementsAre("r1"));
  // A third request would mean that the round had asked the tenant again instead of using the late
  // answer.
  EXPECT_EQ(svc_.Requests("/GetTesseraConfig").size(), 2u);  // the held one and the other tenant's
}

}  // namespace
}  // namespace quillapi
