/*
 * Runs the daemon heartbeat against the fixture's service and checks both the requests that arrive
 * there and the lines kept by an in-memory logger. One test pairs a failing tenant with a working
 * one; the other passes no tenants, so that only the hang line is left to observe.
 */
#include "common/quillapi/daemon_heartbeat.h"

#include <gtest/gtest.h>

#include "basis/logp/captured_log_test_util.h"
#include "brisa/api.h"
#include "common/quillapi/quillapi_test_fixture.h"
#include "common/tessera/tessera.h"

namespace quillapi {
namespace {

class DaemonHeartbeatTest : public QuillapiTest {
 protected:
  void SetUp() override {
    QuillapiTest::SetUp();
    ASSERT_FALSE(tessera::InitUUID("uuid-daemon", agent_id_));
  }
  logp::MemoryLogger log_{"tessera_daemon"};
};

TEST_F(DaemonHeartbeatTest, EveryTenantGetsTheMetricsAndAFailureIsOnlyLogged) {
  // These keys are meant to be refused by the service, not by the client: the failing tenant's
  // request still arrives and is one of the two counted below.
  auto bad = std::make_shared<FakeProvider>();
  bad->value.AccessKeyID = "AKUNKNOWN";
  bad->value.SecretAccessKey = "other";
  credentials::TenantConfig t;
  t.Region = kRegion;
  t.Endpoint = svc_.BaseURL();
  auto failing = std::make_shared<credentials::ProviderWrapper>(bad, t, std::make_shared<metric::AccountStatus>("1"));

  MetricsObject crash{{"error", brisa::Value(1)}, {"errMsg", brisa::Value("boom")}};
  // "1" sorts before "2": the failing tenant goes first.
  DaemonHeartbeat(*client_, log_.logger, crash, {{"1", failing}, {"2", tenant_}});
  auto sent = svc_.Requests(std::string(kHeartbeatPath));
  ASSERT_EQ(sent.size(), 2u);
  brisa::Value body;
  ASSERT_FALSE(brisa::CompatConfig.Unmarshal(sent.back().body, &body));
  EXPECT_EQ(brisa::CompatConfig.Marshal(body["Metrics"]).value(), R"({"errMsg":"boom","error":1})");
  EXPECT_EQ(*body["AgentUuid"].if_string(), "uuid-daemon");
  EXPECT_TRUE(body["AgentOpsResult"].is_null());
  EXPECT_EQ(log_.Count("heartbeat for tenant: 1 fail: "), 1);
  EXPECT_EQ(log_.Count("heartbeat for tenant: 2"), 0);
  EXPECT_EQ(log_.Count("Tessera is hanging"), 0);
}

TEST_F(DaemonHeartbeatTest, HangIsLoggedEvenWithoutTenants) {
  DaemonHeartbeat(*client_, log_.logger, {{"hang", brisa::Value(1)}}, {});
  EXPECT_TRUE(svc_.Requests().empty());
  EXPECT_EQ(log_.Count("Tessera is hanging, will restart it"), 1);
  DaemonHeartbeat(*client_, log_.logger, {{"error", brisa::Value(1)}}, {});
  // The count runs over both calls, so staying at 1 shows that the second one, without "hang",
  // added nothing.
  EXPECT_EQ(log_.Count("Tessera is hanging"), 1);
}

}  // namespace
}  // namespace quillapi
