// Tenants that do not wait for each other: the real agent with two static
// tenants, one of them on a listener that accepts connections and never
// answers.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness.h"
#include "testsupport/http_server.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// One static tenant of the multi-tenant form.
std::string StaticTenant(int account, const std::string& endpoint) {
  return fmt::format(
      "      - account_id: {}\n"
      "        region: {}\n"
      "        endpoint: {}\n"
      "        secret_id: {}\n"
      "        secret_key: {}\n",
      account, kRegion, endpoint, kAccessKeyID, kSecretAccessKey);
}

milliseconds Since(steady_clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - t);
}

// The silent tenant's rule and heartbeat requests stay open; the other
// tenant's rules are applied (its lines arrive) and its heartbeats are sent
// within a few of their periods (rules every 2 s, heartbeats every 3 s),
// and the stop does not wait for the silent requests.
TEST(EndToEndTenants, ASilentTenantHoldsNeitherTheOtherTenantsRulesAndHeartbeatsNorTheStop) {
  testsupport::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  constexpr milliseconds kRulePeriod{seconds(2)};
  constexpr milliseconds kHeartbeatPeriod{seconds(3)};

  Options o;
  o.agent_binary = TESSERA_AGENT_BINARY;
  o.get_rule_period = "2s";
  o.heartbeat_period = "3s";
  Harness h(o);
  h.SetTenants("    multi_tenant_config:\n" + StaticTenant(1001, h.service().BaseURL()) +
               StaticTenant(2002, silent.BaseURL()));
  // The rule belongs to the tenant that answers.
  nlohmann::json rule = nlohmann::json::parse(RuleAnswer(h.log_dir(), "*.log"));
  rule["Inputs"][0]["Fields"]["tenant_name"] = "1001";
  h.service().SetAnswer("/GetTesseraConfig", rule.dump());

  Writer a(h.LogPath("a.log"), "a");
  a.Write(100);
  ASSERT_FALSE(h.StartAgent()) << h.AgentLogs();
  const steady_clock::time_point ready = steady_clock::now();

  // The first round of rules ends once its period has passed without the
  // silent tenant's answer; the lines follow at once.
  ASSERT_TRUE(h.WaitForLines({{"a", 100}}, 5 * kRulePeriod)) << "rules not applied within 5 periods\n"
                                                             << h.Count({{"a", 100}}).Summary() << "\n"
                                                             << h.AgentLogs();
  std::printf("rules applied, lines arrived %lld ms after readiness\n", static_cast<long long>(Since(ready).count()));

  // A heartbeat round takes at most its wait for the silent tenant plus the
  // period: three heartbeats within a few periods.
  ASSERT_TRUE(h.service().WaitForRequests("/TesseraHeartbeat", 3, 6 * kHeartbeatPeriod))
      << "3 heartbeats not sent within 6 periods\n"
      << h.AgentLogs();
  std::printf("3 heartbeats sent %lld ms after readiness\n", static_cast<long long>(Since(ready).count()));
  a.Write(100);
  ASSERT_TRUE(h.WaitForLines({{"a", 200}}, kWait)) << h.Count({{"a", 200}}).Summary() << "\n" << h.AgentLogs();

  // The silent tenant's requests are open: one rule request and one
  // heartbeat, and no more, since neither has answered.
  EXPECT_GE(silent.Open(), 1);
  EXPECT_LE(silent.Accepted(), 2);
  const steady_clock::time_point asked = steady_clock::now();
  const int open_at_stop = silent.Open();
  std::optional<int> st = h.StopAgent(seconds(45));
  const milliseconds took = Since(asked);
  ASSERT_TRUE(st.has_value()) << "the agent did not end within 45 s\n" << h.AgentLogs();
  EXPECT_EQ(*st, 0) << h.AgentLogs();
  EXPECT_LT(took, seconds(5)) << h.AgentLogs();
  std::printf("stop with %d silent request(s) open took %lld ms\n", open_at_stop, static_cast<long long>(took.count()));

  const std::string logs = h.AgentLogs();
  EXPECT_NE(logs.find("get_config for tenant: 2002 fail: no answer within 2s, the request stays open"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("heartbeat for tenant: 2002 fail: no answer within 3s, the request stays open"),
            std::string::npos)
      << logs;
  Tally t = h.Count({{"a", 200}});
  EXPECT_EQ(t.missing, 0) << t.Summary();
  EXPECT_EQ(t.duplicates, 0) << t.Summary();
}

}  // namespace
}  // namespace e2e
