// Tenants whose keys come from the platform's token service (STS): the real
// agent with two assume-role tenants, one whose STS answers and one whose
// STS accepts connections and never answers.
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

constexpr const char* kStsAccessKeyID = "e2e-sts-access-key";
constexpr const char* kStsSecretAccessKey = "e2e-sts-secret-key";

// What the answering STS gives every AssumeRole call: temporary keys that
// stay valid for the whole test.
std::string StsAnswer() {
  nlohmann::json a;
  a["ResponseMetadata"] = {{"RequestId", "e2e-sts"}, {"Action", "AssumeRole"}, {"Version", "2018-01-01"}};
  a["Result"]["Credentials"] = {{"AccessKeyId", kStsAccessKeyID},
                                {"SecretAccessKey", kStsSecretAccessKey},
                                {"SessionToken", "e2e-sts-token"},
                                {"CurrentTime", "2026-01-01T00:00:00Z"},
                                {"ExpiredTime", "2099-01-01T00:00:00Z"}};
  return a.dump();
}

// One assume-role tenant of the new multi-tenant form, its STS at `sts`
// (host and port, spoken to over http).
std::string StsTenant(int account, const std::string& endpoint, const std::string& sts) {
  return fmt::format(
      "    - role_provider: AssumeRoleProvider\n"
      "      account_id: {}\n"
      "      role_name: e2e-role\n"
      "      region: {}\n"
      "      endpoint: {}\n"
      "      secret_id: {}\n"
      "      secret_key: {}\n"
      "      nuvex_schema: http\n"
      "      nuvex_endpoint: {}\n",
      account, kRegion, endpoint, kAccessKeyID, kSecretAccessKey, sts);
}

// An STS endpoint that never answers costs its tenant its keys and nothing
// else: the other tenant's lines keep arriving while the silent calls hang,
// and the agent stops cleanly within shutdown_timeout. The SDK's time
// limits are shortened so that every silent call ends within seconds.
TEST(EndToEndSts, SilentStsEndpointStopsNoOtherTenant) {
  testsupport::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  testsupport::RecordingServer sts;
  sts.Respond(200, StsAnswer());

  Options o;
  o.agent_binary = TESSERA_AGENT_BINARY;
  o.extra_config = "shutdown_timeout: 30s\n";
  Harness h(o);
  const std::string endpoint = h.service().BaseURL();
  h.SetTenants(
      "    sdk_connect_timeout: 1s\n"
      "    sdk_timeout: 1s\n"
      "    multi_tenant_config:\n" +
      StsTenant(1001, endpoint, sts.HostPort()) + StsTenant(2002, endpoint, silent.HostPort()));
  h.service().AddKey(kStsAccessKeyID, kStsSecretAccessKey);
  // The rule belongs to the tenant whose STS answers.
  nlohmann::json rule = nlohmann::json::parse(RuleAnswer(h.log_dir(), "*.log"));
  rule["Inputs"][0]["Fields"]["tenant_name"] = "1001";
  h.service().SetAnswer("/GetTesseraConfig", rule.dump());

  ASSERT_FALSE(h.StartAgent()) << h.AgentLogs();
  Writer a(h.LogPath("a.log"), "a");
  a.Write(200);
  ASSERT_TRUE(h.WaitForLines({{"a", 200}}, kWait)) << h.Count({{"a", 200}}).Summary() << "\n" << h.AgentLogs();
  // The silent tenant's keys are being asked for; lines written now go out
  // while its calls hang.
  ASSERT_TRUE(silent.WaitForConnections(1, kWait)) << h.AgentLogs();
  a.Write(300);
  const std::map<std::string, int64_t> want = {{"a", a.next()}};
  ASSERT_TRUE(h.WaitForLines(want, kWait)) << h.Count(want).Summary() << "\n" << h.AgentLogs();
  Tally t = h.Count(want);
  EXPECT_EQ(t.missing, 0) << t.Summary();
  EXPECT_EQ(t.duplicates, 0) << t.Summary();
  for (const auto& p : h.service().PutLogs()) EXPECT_EQ(p.request.auth, standin::Auth::kSigned);
  EXPECT_FALSE(sts.Seen().empty());

  const auto asked = std::chrono::steady_clock::now();
  std::optional<int> st = h.StopAgent(std::chrono::seconds(45));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  ASSERT_TRUE(st.has_value()) << "the agent did not end within 45 s\n" << h.AgentLogs();
  EXPECT_EQ(*st, 0) << h.AgentLogs();
  std::printf("silent STS endpoint: agent stopped with status %d after %lld ms\n", *st,
              static_cast<long long>(took.count()));
}

}  // namespace
}  // namespace e2e
