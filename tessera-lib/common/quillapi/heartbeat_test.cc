#include "common/quillapi/heartbeat.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <fstream>
#include <mutex>
#include <shared_mutex>

#include "basis/metric/metric_list.h"
#include "brisa/api.h"
#include "common/config.h"
#include "common/quillapi/quillapi_test_fixture.h"
#include "common/tessera/tessera.h"
#include "kit/tasks.h"
#include "kit/timer.h"
#include "testsupport/base64.h"
#include "testsupport/wait.h"

namespace quillapi {
namespace {

using testsupport::FromBase64;

// Unmarshal returns an error that is true on failure, hence EXPECT_FALSE. A text that does not
// parse fails the test and is printed, but the helper still returns.
brisa::Value Decode(const std::string& json) {
  brisa::Value v;
  EXPECT_FALSE(brisa::CompatConfig.Unmarshal(json, &v)) << json;
  return v;
}

// A value of another type yields a marker text, so the comparison fails readably instead of
// dereferencing null.
std::string Str(const brisa::Value& v) { return v.if_string() ? *v.if_string() : "<not a string>"; }

std::string Json(const brisa::Value& v) { return brisa::CompatConfig.Marshal(v).value(); }

// Metrics whose JSON is exactly `size` bytes.
MetricsObject MetricsOfSize(size_t size) {
  MetricsObject m;
  m.emplace(std::string(kHeartbeatMetricsKey), brisa::Value::Array{brisa::Value("")});
  // Measures the frame around an empty string first: {"heartbeat_metrics":[""]} is 26 bytes, so a
  // size of 300 needs 274 letters. An 'm' needs no escaping and adds exactly one byte. `size` must
  // not be below the frame, or the unsigned subtraction wraps.
  const size_t base = brisa::CompatConfig.Marshal(m).value().size();
  m.at(std::string(kHeartbeatMetricsKey)) = brisa::Value::Array{brisa::Value(std::string(size - base, 'm'))};
  EXPECT_EQ(brisa::CompatConfig.Marshal(m).value().size(), size);
  return m;
}

// Extends the shared fixture with a registry, a fixed agent UUID that the tests look for in bodies
// and headers, and a tenant whose heartbeat is refused.
class HeartbeatTest : public QuillapiTest {
 protected:
  void SetUp() override {
    QuillapiTest::SetUp();
    ASSERT_FALSE(tessera::InitUUID("uuid-hb", agent_id_));
  }
  void TearDown() override {
    // The operations path is set through a free function and not held by the fixture, so it is
    // reset here to keep one test's temporary directory from reaching the next.
    data::SetAgentOpsPath("");
    QuillapiTest::TearDown();
  }

  // Plants answers as if an earlier round had stored them, under the same exclusive lock that
  // Heartbeat takes.
  void SetRegistry(std::map<std::string, std::shared_ptr<data::HeartbeatResponse>> answers) {
    std::unique_lock lock(registry_.lock);
    registry_.result.HeartbeatResponses = std::move(answers);
  }
  std::vector<std::string> RegistryKeys() const {
    std::shared_lock lock(registry_.lock);
    std::vector<std::string> keys;
    for (const auto& [k, v] : registry_.result.HeartbeatResponses) keys.push_back(k);
    return keys;
  }

  // The heartbeat registry the rounds write.
  data::HeartbeatRegistry registry_;

  // A second tenant whose key the stand-in does not know: its heartbeat
  // fails with 403.
  std::shared_ptr<credentials::ProviderWrapper> FailingTenant() {
    auto bad = std::make_shared<FakeProvider>();
    bad->value.AccessKeyID = "AKUNKNOWN";
    bad->value.SecretAccessKey = "other";
    credentials::TenantConfig t;
    t.Region = kRegion;
    t.Endpoint = svc_.BaseURL();
    return std::make_shared<credentials::ProviderWrapper>(bad, t, std::make_shared<metric::AccountStatus>("2002"));
  }
};

TEST(CompressDataTest, OnlyMetricsAboveTheLimitAreCompressed) {
  // A default client will do, because the limit is passed in and the client only supplies the
  // logger.
  const Client client;
  const MetricsObject at_limit = MetricsOfSize(300);
  const std::string list_json = Json(at_limit.at(std::string(kHeartbeatMetricsKey)));

  MetricsObject m = at_limit;
  EXPECT_FALSE(CompressData(client, m, 300)) << "exactly at the limit";
  EXPECT_EQ(m, at_limit);

  // Works on the same object, which the call before left untouched.
  EXPECT_TRUE(CompressData(client, m, 299)) << "one byte above the limit";
  const brisa::Value& packed = m.at(std::string(kHeartbeatMetricsKey));
  ASSERT_TRUE(packed.is_string());
  const std::string block = FromBase64(Str(packed));
  std::string raw;
  // Undoes the two steps in reverse, Base64 and then Snappy, and must arrive at the JSON of the
  // list alone, without the object around it.
  ASSERT_TRUE(snappy::Uncompress(block.data(), block.size(), &raw));
  EXPECT_EQ(raw, list_json);

  // Nothing to compress: unchanged, and reported as not compressed, so no
  // compression header goes out.
  MetricsObject other{{"other", brisa::Value(std::string(400, 'x'))}};
  const MetricsObject before = other;
  // With 400 letters against a limit of 10, the size check cannot be the reason for false; the
  // missing key is.
  EXPECT_FALSE(CompressData(client, other, 10));
  EXPECT_EQ(other, before);
}

TEST_F(HeartbeatTest, MetricsAboveTheLimitGoCompressedToEveryTenantAndTheCallersMapIsKept) {
  auto second = NewTenant(svc_.BaseURL(), "");
  const MetricsObject metrics = MetricsOfSize(500);
  const std::string list_json = Json(metrics.at(std::string(kHeartbeatMetricsKey)));

  struct Case {
    const char* name;
    int64_t limit;
    bool compressed;
  };
  // The metrics are 500 bytes long, so the two limits sit on either side of the strict comparison.
  for (Case c : {Case{"at the limit", 500, false}, Case{"one byte more", 499, true}}) {
    // Drops the requests of the case before, so that the count of two below covers one round with
    // two tenants.
    svc_.Clear();
    settings_.heartbeat_max_req_size = c.limit;
    // The client is made anew after the setting changes, so that it works with this case's limit.
    Remake();
    const MetricsObject copy = metrics;
    ASSERT_FALSE(Heartbeat(*client_, copy, {{"1001", tenant_}, {"1002", second}}, registry_, osenv::Default()))
        << c.name;
    // Each request compresses a copy of its own; if one changed the shared object, the other
    // tenant would be sent metrics that are already packed.
    EXPECT_EQ(copy, metrics) << c.name;

    auto seen = svc_.Requests(std::string(kHeartbeatPath));
    ASSERT_EQ(seen.size(), 2u) << c.name;
    for (const auto& a : seen) {
      EXPECT_EQ(a.auth, standin::Auth::kSigned);
      EXPECT_EQ(a.Header("x-quill-heartbeat-version"), "2.0");
      // The header has to match the body as received, also when the metrics inside are compressed.
      EXPECT_EQ(a.Header("x-quill-bodyrawsize"), std::to_string(a.body.size()));
      EXPECT_EQ(a.Header("Content-Type"), "application/json");
      EXPECT_EQ(a.Header("x-tessera-uuid"), "uuid-hb");
      EXPECT_EQ(a.HasHeader("x-quill-compress"), c.compressed) << c.name;
      if (c.compressed) {
        EXPECT_EQ(a.Header("x-quill-compress"), "snappy");
      }

      brisa::Value body = Decode(a.body);
      EXPECT_EQ(Str(body["AgentVersion"]), "tessera-2.4.6");
      EXPECT_EQ(Str(body["AgentUuid"]), "uuid-hb");
      EXPECT_TRUE(body["ClientLabels"].is_array());
      EXPECT_EQ(body.Find("AgentOpsResult"), nullptr);
      const brisa::Value& sent = body["Metrics"][kHeartbeatMetricsKey];
      if (!c.compressed) {
        EXPECT_EQ(Json(sent), list_json);
        continue;
      }
      ASSERT_TRUE(sent.is_string());
      const std::string block = FromBase64(Str(sent));
      std::string raw;
      ASSERT_TRUE(snappy::Uncompress(block.data(), block.size(), &raw));
      EXPECT_EQ(raw, list_json);
    }
  }
}

TEST_F(HeartbeatTest, EmptyMetricsAreLeftOutAndTheAnswerIsDecoded) {
  svc_.SetAnswer(std::string(kHeartbeatPath),
                 R"({"EnableServiceLogging":true,"TesseraStatusTopicId":"st","TesseraBusinessTopicId":"bt",)"
                 R"("AgentOps":{"Version":9,"ModifyConfigTask":{"Config":"a: 1\n"}}})");
  auto answer = SendHeartbeat(*client_, nullptr, nullptr, *tenant_);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_TRUE(answer->EnableServiceLogging);
  EXPECT_EQ(answer->TesseraStatusTopicId, "st");
  EXPECT_EQ(answer->TesseraBusinessTopicId, "bt");
  ASSERT_NE(answer->AgentOps, nullptr);
  // The kind of operation follows from the task that is present: ModifyConfigTask under version 9
  // gives the pair of 9 and the modify-config type.
  EXPECT_EQ(answer->GetVersionAndAgentOpsType(), (data::VersionAndAgentOpsType{9, data::kAgentOpsModifyConfig}));

  MetricsObject empty;
  ASSERT_TRUE(SendHeartbeat(*client_, &empty, nullptr, *tenant_));
  // Covers both requests so far, the one with null metrics and the one with an empty object, which
  // must look alike.
  for (const auto& a : svc_.Requests()) {
    EXPECT_EQ(Decode(a.body).Find("Metrics"), nullptr);
    EXPECT_FALSE(a.HasHeader("x-quill-compress"));
  }

  svc_.SetAnswer(std::string(kHeartbeatPath), "not json");
  // The counter is a global that other tests may have raised, so only its increase is compared.
  const int64_t before = metric::HeartbeatUnmarshalResponseBodyFail.Load();
  auto bad = SendHeartbeat(*client_, nullptr, nullptr, *tenant_);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("unmarshal heartbeat response body: \"not json\" fail: "), std::string::npos);
  EXPECT_EQ(metric::HeartbeatUnmarshalResponseBodyFail.Load(), before + 1);
}

TEST_F(HeartbeatTest, TheRegistryHoldsOnlyTenantsThatSucceeded) {
  auto failing = FailingTenant();
  auto stale = std::make_shared<data::HeartbeatResponse>();
  // Both tenants start with an old answer; otherwise the missing entry for 2002 would not prove
  // that the round removed it.
  SetRegistry({{"1001", stale}, {"2002", stale}});

  // One refused tenant makes the joined error true, yet the other tenant's answer is still stored
  // and its status set.
  kit::Error err = Heartbeat(*client_, {}, {{"1001", tenant_}, {"2002", failing}}, registry_, osenv::Default());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("InvalidAccessKeyId"), std::string::npos) << err.Message();
  EXPECT_EQ(RegistryKeys(), (std::vector<std::string>{"1001"}));
  EXPECT_EQ(tenant_->StatusMetric->HeartbeatStatus.load(), metric::HeartbeatState::Normal);
  EXPECT_EQ(failing->StatusMetric->HeartbeatStatus.load(), metric::HeartbeatState::Abnormal);
  EXPECT_NE(AllLogs().find("heartbeat for tenant: 2002 fail: "), std::string::npos);

  // The registry is replaced even when no tenant succeeds. The entry for 1001 goes too, although
  // that tenant was not part of this round.
  ASSERT_TRUE(Heartbeat(*client_, {}, {{"2002", failing}}, registry_, osenv::Default()));
  EXPECT_TRUE(RegistryKeys().empty());
}

TEST_F(HeartbeatTest, AFailedOperationIsReportedWithItsTextAndRaisesAnAlarmEachBeat) {
  testsupport::TempDir ops("ops");
  data::SetAgentOpsPath(ops.path());
  auto previous = std::make_shared<data::HeartbeatResponse>();
  previous->AgentOps = std::make_shared<data::AgentOps>();
  previous->AgentOps->Version = 17;
  previous->AgentOps->RestartTask = std::make_shared<data::RestartInfo>();
  // The files are named after the operation's version and kind, here 17 and restart. The text in
  // the .fail file is what the heartbeat reports as the error.
  std::ofstream(ops / "17.restart").close();
  std::ofstream(ops / "17.restart.fail") << "restart service fail: access denied";
  // The stand-in keeps answering with the same operation.
  svc_.SetAnswer(std::string(kHeartbeatPath), R"({"AgentOps":{"Version":17,"RestartTask":{}}})");
  SetRegistry({{"1001", previous}});

  // The first beat takes the operation from the planted answer, the second from the answer the
  // first one stored. The result is therefore reported again as long as the service repeats the
  // operation.
  for (int beat = 1; beat <= 2; ++beat) {
    ASSERT_FALSE(Heartbeat(*client_, {}, {{"1001", tenant_}}, registry_, osenv::Default()));
    auto sent = svc_.Requests(std::string(kHeartbeatPath)).back();
    EXPECT_EQ(Json(Decode(sent.body)["AgentOpsResult"]),
              R"({"Error":"restart service fail: access denied","Status":2,"Version":17})");
    auto alarms = tenant_->StatusMetric->Alarm().Snapshot();
    ASSERT_EQ(alarms.count("EXECUTE_OPS_FAILED_ALARM"), 1u);
    const metric::AlarmMessage& m = alarms["EXECUTE_OPS_FAILED_ALARM"][""];
    EXPECT_EQ(m.AlarmContent, "execute ops fail: restart service fail: access denied");
    // The alarms are not cleared between beats, so the count is 1 after the first and 2 after the
    // second.
    EXPECT_EQ(m.AlarmCount, beat);
  }

  // Succeeded instead: status 1 without an error, and no alarm.
  tenant_->StatusMetric->Alarm().Clear();
  // The failure file goes before the success file is written, so that only one outcome exists for
  // version 17.
  std::filesystem::remove(ops / "17.restart.fail");
  std::ofstream(ops / "17.restart.success") << "2026-12-17T18:00:00Z";
  ASSERT_FALSE(Heartbeat(*client_, {}, {{"1001", tenant_}}, registry_, osenv::Default()));
  EXPECT_EQ(Json(Decode(svc_.Requests(std::string(kHeartbeatPath)).back().body)["AgentOpsResult"]),
            R"({"Error":null,"Status":1,"Version":17})");
  EXPECT_TRUE(tenant_->StatusMetric->Alarm().Snapshot().empty());
}

TEST_F(HeartbeatTest, CheckListsEachTenantAndTouchesNothing) {
  EXPECT_TRUE(Check(*client_, credentials::WrapperMap{}).succeeded.empty());
  EXPECT_TRUE(Check(*client_, credentials::WrapperMap{}).failed.empty());
  EXPECT_TRUE(Check(*client_, credentials::WrapperMap{}).errors.empty());

  auto stale = std::make_shared<data::HeartbeatResponse>();
  // An entry for the tenant that is about to fail: a heartbeat round would remove it, Check must
  // keep it.
  SetRegistry({{"2002", stale}});
  auto failing = FailingTenant();
  CheckResult r = Check(*client_, {{"1001", tenant_}, {"2002", failing}});
  EXPECT_EQ(r.succeeded, (std::vector<std::string>{"1001"}));
  EXPECT_EQ(r.failed, (std::vector<std::string>{"2002"}));
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_NE(r.errors[0].find("InvalidAccessKeyId"), std::string::npos);
  EXPECT_EQ(RegistryKeys(), (std::vector<std::string>{"2002"}));
  // Still the state from before any round, since Check does not record the failure in the tenant's
  // status.
  EXPECT_EQ(failing->StatusMetric->HeartbeatStatus.load(), metric::HeartbeatState::Unknown);
  for (const auto& a : svc_.Requests()) {
    brisa::Value body = Decode(a.body);
    EXPECT_EQ(body.Find("Metrics"), nullptr);
    EXPECT_EQ(body.Find("AgentOpsResult"), nullptr);
  }
}

// A tenant that never answers is abnormal for each round and leaves no
// stored answer, while the other tenant's answer is stored in the same
// round; it is sent one heartbeat only while that one is open, and the stop
// ends it.
TEST_F(HeartbeatTest, ASilentTenantIsAbnormalEachRoundAndIsSentOneHeartbeatUntilTheStop) {
  for (Silence kind : {Silence::kService, Silence::kCredentials}) {
    SCOPED_TRACE(SilenceName(kind));
    svc_.Clear();
    svc_.SetAnswer(std::string(kHeartbeatPath), R"({"AgentOps":null})");
    SilentTenant silent = Silent(kind);
    // The planted answer makes its later absence meaningful.
    SetRegistry({{"silent", std::make_shared<data::HeartbeatResponse>()}});
    const credentials::WrapperMap tenants = {{"good", tenant_}, {"silent", silent.tenant}};
    // Time moves only through Advance, so the bound of three seconds passes without a real wait.
    kit::FakeClock clock;
    kit::CancelableContext stop = kit::WithCancel(kit::Background());
    // Lives outside the loop over rounds, so the request left open by round 1 is still known in
    // round 2.
    HeartbeatRequests requests("heartbeat", clock, stop.ctx);

    for (int i = 1; i <= 2; ++i) {
      SCOPED_TRACE("round " + std::to_string(i));
      kit::Error err;
      // Heartbeat blocks until the clock reaches the bound, so it runs on its own task while the
      // test moves the clock. `err` is read only after Join.
      kit::Task t = kit::Go("test/heartbeat", [&] {
        err = Heartbeat(*client_, {}, tenants, requests, std::chrono::seconds(3), registry_, osenv::Default());
      });
      // The round's timer must be pending before the clock moves; an earlier Advance would pass
      // unnoticed and the round would go on waiting.
      ASSERT_TRUE(clock.AwaitPending(1, std::chrono::seconds(30)));
      ASSERT_TRUE(testsupport::WaitUntil([&] { return silent.asked() > 0; }));
      // Waits until the good tenant has answered and only the silent one is open, or the good one
      // could time out as well.
      ASSERT_TRUE(testsupport::WaitUntil([&] { return requests.Open() == std::vector<std::string>{"silent"}; }));
      clock.Advance(std::chrono::seconds(3));
      t.Join();
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find("no answer within 3s, the request stays open"), std::string::npos) << err.Message();
      EXPECT_NE(AllLogs().find("heartbeat for tenant: silent fail: no answer within 3s"), std::string::npos);
      EXPECT_EQ(RegistryKeys(), (std::vector<std::string>{"good"}));
      EXPECT_EQ(tenant_->StatusMetric->HeartbeatStatus.load(), metric::HeartbeatState::Normal);
      EXPECT_EQ(silent.tenant->StatusMetric->HeartbeatStatus.load(), metric::HeartbeatState::Abnormal);
      EXPECT_EQ(svc_.Requests(std::string(kHeartbeatPath)).size(), static_cast<size_t>(i));
      EXPECT_EQ(silent.asked(), 1);
      EXPECT_EQ(silent.open(), 1);
    }
    // Cancelling comes before Join, because the stop is what ends the open request; Join would
    // otherwise wait on a tenant that does not answer.
    stop.cancel();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return silent.open() == 0; }, std::chrono::seconds(10)));
    requests.Join();
    EXPECT_TRUE(requests.Open().empty());
  }
}

}  // namespace
}  // namespace quillapi
