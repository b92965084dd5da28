#include "get_rule/get_rule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "basis/logp/captured_log_test_util.h"
#include "basis/logp/global.h"
#include "common/config.h"
#include "common/credentials/anonymous/anonymous.h"
#include "common/data/rules.h"
#include "pipeline/pipeline_test_util.h"
#include "common/quillapi/request.h"
#include "monitor/metric/account_status.h"
#include "tests/standin/standin.h"
#include "testsupport/agent/parts.h"
#include "testsupport/http_server.h"
#include "testsupport/temp_dir.h"

namespace get_rule {
namespace {

using namespace std::chrono_literals;
using pipeline_test::WaitUntil;
using ::testing::HasSubstr;

class GetRuleTest : public ::testing::Test, protected logp::CapturedLog {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Route(dir_.path(), "get-rule-test"));
    trigger_ = logp::CommonTriggerValue.load();
  }
  void TearDown() override { logp::CommonTriggerValue.store(trigger_); }

  // A fetcher over a scripted fetch: each call takes the next result of
  // `answers_` (the last one repeats) and counts itself.
  std::unique_ptr<GetRule> Fetcher() {
    Options o;
    o.Settings = &agent_.settings;
    o.Clock = &agent_.clock;
    o.Rules = &rules_;
    o.Fetch = [this] {
      std::lock_guard lock(mu_);
      size_t i = calls_.load();
      quillapi::GetConfigResult r =
          answers_.empty() ? quillapi::GetConfigResult{} : answers_[std::min(i, answers_.size() - 1)];
      calls_.fetch_add(1);
      return r;
    };
    auto f = NewGetRule(std::move(o));
    EXPECT_TRUE(f.ok());
    return std::move(f).value();
  }
  void Answers(std::vector<quillapi::GetConfigResult> a) {
    std::lock_guard lock(mu_);
    answers_ = std::move(a);
  }
  static quillapi::GetConfigResult Failed() { return {false, kit::Error::New("unreachable")}; }
  static quillapi::GetConfigResult Unchanged() { return {false, {}}; }
  static quillapi::GetConfigResult Changed() { return {true, {}}; }

  // Waits until the task armed its next timer, then moves the clock.
  void Advance(kit::Duration d) {
    ASSERT_TRUE(agent_.clock.AwaitPending(1, 30s));
    agent_.clock.Advance(d);
  }
  // Moves the clock by `d` and checks the number of fetches so far. A fetch
  // that is due runs on the task, so the count is awaited, never slept on.
  void AdvanceExpect(kit::Duration d, int fetches) {
    Advance(d);
    ASSERT_TRUE(WaitUntil([&] { return calls_.load() >= fetches; }));
    ASSERT_TRUE(agent_.clock.AwaitPending(1, 30s));  // the task is waiting again
    EXPECT_EQ(calls_.load(), fetches);
  }

  int CountLines(std::string_view text) const {
    int n = 0;
    for (const auto& m : Messages()) n += m.find(text) != std::string::npos;
    return n;
  }

  testsupport::TempDir dir_{"get-rule"};
  // The fetcher's `get_rule` section and clock.
  testagent::Parts agent_;
  // The rule registry the fetcher fetches into.
  data::RulesRef rules_{std::make_shared<data::Rules>()};
  std::mutex mu_;
  std::vector<quillapi::GetConfigResult> answers_;
  std::atomic<int> calls_{0};
  int64_t trigger_ = 20;
};

TEST_F(GetRuleTest, WithoutRetryFetchesAtOnceThenOncePerPeriodAndSignalsNothingUnchanged) {
  Answers({Failed()});
  auto f = Fetcher();
  f->Start();
  ASSERT_TRUE(WaitUntil([&] { return calls_.load() == 1; }));
  AdvanceExpect(29s, 1);
  AdvanceExpect(1s, 2);
  AdvanceExpect(30s, 3);
  EXPECT_FALSE(f->GetRuleCh.TryRecv());
  f->Stop();
  EXPECT_EQ(CountLines("get_rule without retry policy stopped"), 1);
  EXPECT_EQ(CountLines("get_rule stopped"), 1);
}

TEST_F(GetRuleTest, RetryingCyclesTryUpToTheLimitWithAPauseAfterEachFailure) {
  agent_.settings.GetRule.EnableRetry = true;
  agent_.settings.GetRule.RetryNum = 3;
  // Every try fails: three tries 1 s apart, a pause after the last, then
  // the 30 s wait.
  Answers({Failed()});
  auto f = Fetcher();
  f->Start();
  ASSERT_TRUE(WaitUntil([&] { return calls_.load() == 1; }));
  AdvanceExpect(1s, 2);
  AdvanceExpect(1s, 3);
  AdvanceExpect(1s, 3);   // the pause after the last try
  AdvanceExpect(29s, 3);  // the period counts from the end of the cycle
  AdvanceExpect(1s, 4);
  // The next cycle's second try succeeds: no pause after it, the 30 s wait
  // begins at once.
  Answers({Failed(), Failed(), Failed(), Failed(), Unchanged()});
  AdvanceExpect(1s, 5);
  AdvanceExpect(29s, 5);
  AdvanceExpect(1s, 6);
  f->Stop();
  EXPECT_EQ(CountLines("get_rule with retry policy stopped"), 1);
}

TEST_F(GetRuleTest, RetryingWithoutTriesOnlyWaitsForPeriods) {
  agent_.settings.GetRule.EnableRetry = true;
  agent_.settings.GetRule.RetryNum = 0;
  auto f = Fetcher();
  f->Start();
  AdvanceExpect(30s, 0);
  AdvanceExpect(30s, 0);
  f->Stop();
}

TEST_F(GetRuleTest, ChangedRulesWaitForTheReloaderThenTheMetricConsumer) {
  Answers({Changed(), Unchanged()});
  auto f = Fetcher();
  f->Start();
  ASSERT_TRUE(WaitUntil([&] { return calls_.load() == 1; }));
  // Until the reloader takes its signal the fetcher arms no period timer.
  EXPECT_FALSE(agent_.clock.AwaitPending(1, 50ms));
  ASSERT_TRUE(f->GetRuleCh.Recv());
  EXPECT_FALSE(agent_.clock.AwaitPending(1, 50ms));
  ASSERT_TRUE(f->MetricRuleCh.Recv());
  AdvanceExpect(30s, 2);
  f->Stop();
  EXPECT_EQ(CountLines("currently gotten rules have been updated"), 1);
}

TEST_F(GetRuleTest, StopEndsTheWaitForTheReloaderAndTheMetricConsumerGetsNothing) {
  Answers({Changed()});
  auto f = Fetcher();
  f->Start();
  ASSERT_TRUE(WaitUntil([&] { return calls_.load() == 1; }));
  f->Stop();
  EXPECT_FALSE(f->MetricRuleCh.TryRecv());
  EXPECT_FALSE(f->GetRuleCh.TryRecv());
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(GetRuleTest, UnchangedLinesAreSampledAndAChangeWritesTheNextOne) {
  struct Case {
    int64_t trigger;
    int fetches;
    int lines;
  };
  // A trigger value of 0 writes every line, as 1 does.
  for (const Case& c : {Case{20, 45, 3}, Case{0, 5, 5}, Case{1, 5, 5}}) {
    SCOPED_TRACE(c.trigger);
    Clear();
    calls_ = 0;
    logp::CommonTriggerValue.store(c.trigger);
    Answers({Unchanged()});
    auto f = Fetcher();
    f->Start();
    ASSERT_TRUE(WaitUntil([&] { return calls_.load() == 1; }));
    for (int i = 2; i <= c.fetches; ++i) AdvanceExpect(30s, i);
    EXPECT_EQ(CountLines("currently gotten rules have not been updated"), c.lines);
    f->Stop();
  }
  // With 20: the 1st, 21st and 41st unchanged fetch write; after a change
  // the very next unchanged fetch writes again.
  Clear();
  calls_ = 0;
  logp::CommonTriggerValue.store(20);
  Answers({Unchanged(), Unchanged(), Changed(), Unchanged(), Unchanged()});
  auto f = Fetcher();
  f->Start();
  ASSERT_TRUE(WaitUntil([&] { return calls_.load() == 1; }));
  AdvanceExpect(30s, 2);
  Advance(30s);
  ASSERT_TRUE(f->GetRuleCh.Recv());
  ASSERT_TRUE(f->MetricRuleCh.Recv());
  AdvanceExpect(30s, 4);
  AdvanceExpect(30s, 5);
  EXPECT_EQ(CountLines("currently gotten rules have not been updated"), 2);
  f->Stop();
}

// An anonymous tenant.
TEST_F(GetRuleTest, FetchesFromTheLogServiceAndSignalsNewRules) {
  standin::LogService svc;
  ASSERT_TRUE(svc.ok());
  svc.SetAnswer("/GetTesseraConfig",
                R"({"ConfigUpdate":true,"ConfVersion":{"r1":1},"Inputs":[{"ConfigId":"r1","LogType":"minimalist_log",)"
                R"("Paths":["/var/log/x/*.log"],"Fields":{"topic":"t1","tenant_name":"acc"}}]})");
  credentials::TenantConfig t;
  t.Region = "cn-test";
  t.Endpoint = svc.BaseURL();
  auto tenant = std::make_shared<credentials::ProviderWrapper>(anonymous::NewAnonymousProvider("tester"), t,
                                                               std::make_shared<metric::AccountStatus>("1"));
  quillapi::Client client;
  Options o;
  o.Clock = &agent_.clock;
  o.Rules = &rules_;
  o.Fetch = [this, &client, tenant] { return quillapi::GetConfig(client, rules_, {{"k", tenant}}, agent_.settings); };
  auto f = std::move(NewGetRule(std::move(o))).value();
  f->Start();
  ASSERT_TRUE(f->GetRuleCh.Recv());
  ASSERT_TRUE(f->MetricRuleCh.Recv());
  auto reqs = svc.Requests("/GetTesseraConfig");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].body, ::testing::Not(HasSubstr("CfgVersion")));
  EXPECT_EQ(rules_.Load()->Get("k")->Rules.at(0).ConfigID, "r1");

  // The next cycle sends the held version; an unchanged answer signals nothing.
  svc.SetAnswer("/GetTesseraConfig", R"({"ConfigUpdate":false})");
  Advance(30s);
  ASSERT_TRUE(WaitUntil([&] { return svc.Requests("/GetTesseraConfig").size() == 2; }));
  EXPECT_THAT(svc.Requests("/GetTesseraConfig")[1].body, HasSubstr(R"("CfgVersion":{"r1":1})"));
  f->Stop();
  EXPECT_FALSE(f->GetRuleCh.TryRecv());
  EXPECT_EQ(rules_.Load()->Get("k")->Rules.at(0).ConfigID, "r1");
  client.transport().CloseIdleConnections();
}

// A tenant on a listener that never answers costs the other tenant nothing:
// its rules are signalled once the first fetch's wait (one period) has
// passed, and Stop ends the silent request instead of waiting for it. (Real
// time with a short period: the test waits on the signals.)
TEST_F(GetRuleTest, ASilentTenantHoldsNeitherTheOtherTenantsRulesNorTheStop) {
  standin::LogService svc;
  ASSERT_TRUE(svc.ok());
  testsupport::SilentListener silent;
  svc.SetAnswer("/GetTesseraConfig",
                R"({"ConfigUpdate":true,"ConfVersion":{"r1":1},"Inputs":[{"ConfigId":"r1","LogType":"minimalist_log",)"
                R"("Paths":["/var/log/x/*.log"],"Fields":{"topic":"t1","tenant_name":"acc"}}]})");
  auto tenant = [](const std::string& endpoint, const std::string& account) {
    credentials::TenantConfig t;
    t.Region = "cn-test";
    t.Endpoint = endpoint;
    return std::make_shared<credentials::ProviderWrapper>(anonymous::NewAnonymousProvider("tester"), t,
                                                          std::make_shared<metric::AccountStatus>(account));
  };
  const credentials::WrapperMap tenants = {{"good", tenant(svc.BaseURL(), "1")},
                                           {"silent", tenant(silent.BaseURL(), "2")}};
  quillapi::Client client;
  Options o;
  agent_.settings.GetRule.Period = 100ms;
  o.Settings = &agent_.settings;
  o.Client = &client;
  o.Rules = &rules_;
  o.Tenants = [&tenants] { return tenants; };
  auto f = std::move(NewGetRule(std::move(o))).value();
  f->Start();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(f->GetRuleCh.Recv());
    ASSERT_TRUE(f->MetricRuleCh.Recv());
  }
  EXPECT_EQ(rules_.Load()->Get("good")->Rules.at(0).ConfigID, "r1");
  EXPECT_TRUE(rules_.Load()->Get("silent")->Rules.empty());
  EXPECT_EQ(silent.Accepted(), 1);
  EXPECT_EQ(silent.Open(), 1);

  kit::Task stop = kit::Go("test/stop", [&] { f->Stop(); });
  EXPECT_TRUE(stop.JoinFor(10s)) << "the stop waits for the silent request";
  stop.Join();
  EXPECT_EQ(silent.Open(), 0);
  client.transport().CloseIdleConnections();
}

}  // namespace
}  // namespace get_rule
