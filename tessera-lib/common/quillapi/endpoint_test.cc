/*
 * Checks how an endpoint is chosen, probed and resolved, and how a service's health is read. The
 * plain tests feed tables to the pure functions: candidate order, probe address, topic format. The
 * fixture tests run a client against local listeners, where a listening port is a reachable
 * network variant and a released one an unreachable variant. Variants must run before NewTenant in
 * a test that selects, because it sets the URL the tenant is configured with and remakes the
 * client with matching suffixes.
 */
#include "common/quillapi/endpoint.h"

#include <gtest/gtest.h>

#include "basis/metric/metric_list.h"
#include "common/config.h"
#include "common/quillapi/quillapi_test_fixture.h"

namespace quillapi {
namespace {

// A port where nothing listens (a stand-in that has gone).
int ClosedPort() {
  standin::LogService gone;
  // The port number is copied out before the local listener is destroyed on return, so the caller
  // holds a number whose listener has ended.
  return gone.port();
}

class EndpointTest : public QuillapiTest {
 protected:
  // The three network variants are three ports of 127.0.0.1: the endpoint
  // is "http://127.0.0.1:<public>" and the client's suffixes are the ports.
  void Variants(int pub, int priv, int inner) {
    // With ports 5001, 5002 and 5003, pub_ ends in ":5001", and exchanging that suffix for ":5003"
    // gives inner_. This lets the ordinary suffix replacement run against loopback.
    pub_ = "http://127.0.0.1:" + std::to_string(pub);
    priv_ = "http://127.0.0.1:" + std::to_string(priv);
    inner_ = "http://127.0.0.1:" + std::to_string(inner);
    // The order public, private, inner must match the order of the three URLs above, or the tests
    // would expect the wrong variant. The settings change before Remake so that the new client is
    // built from them.
    settings_.domains.Suffixes = {":" + std::to_string(pub), ":" + std::to_string(priv), ":" + std::to_string(inner)};
    Remake();
  }

  std::string pub_, priv_, inner_;
  standin::LogService a_, b_, c_;
};

TEST(EndpointCandidatesTest, StrategyOrdersTheThreeVariants) {
  const std::string pub = "https://quill-r1.nuvexcloud.com";
  const std::string priv = "https://quill-r1.nuvexcloud-internal.com";
  const std::string inner = "https://quill-r1-inner.nuvexcloud-internal.com";
  struct Case {
    std::string endpoint, strategy;
    std::vector<std::string> want;
  };
  // Each known strategy names its first candidate, and the rows fix the fallback order too:
  // inner_first goes on to private and then public, private_first to inner and then public. The
  // unknown "fastest" gives no candidates at all.
  std::vector<Case> cases = {
      {pub, "inner_first", {inner, priv, pub}},   {pub, "public_first", {pub, priv, inner}},
      {pub, "private_first", {priv, inner, pub}}, {pub, "fastest", {}},
      {priv, "inner_first", {priv, priv, priv}},  // no public suffix: itself three times
  };
  for (const auto& c : cases)
    EXPECT_EQ(EndpointCandidates(EndpointDomains{}, c.endpoint, c.strategy), c.want) << c.strategy;
}

TEST(ProbeAddressTest, PortFollowsTheSchemeUnlessGiven) {
  struct Case {
    std::string endpoint, host, port;
  };
  // A given port wins over the scheme, as 8443 does over 443. Brackets are removed from an IPv6
  // host, so "[::1]:9000" gives "::1" and "9000", while the unbracketed "a:b:c" cannot be split
  // and leaves both parts empty.
  std::vector<Case> cases = {
      {"http://h.test", "h.test", "80"},
      {"https://h.test", "h.test", "443"},
      {"h.test", "h.test", "80"},
      {"https://h.test:8443", "h.test", "8443"},
      {"http://[::1]:9000", "::1", "9000"},
      {"https://[::1]", "::1", "443"},
      {"http://a:b:c", "", ""},
  };
  for (const auto& c : cases) {
    ProbeAddress got = ProbeAddressOf(c.endpoint);
    EXPECT_EQ(got.host, c.host) << c.endpoint;
    EXPECT_EQ(got.port, c.port) << c.endpoint;
  }
}

TEST_F(EndpointTest, ProbesLoopbackPortsAndRefusedOnes) {
  EXPECT_TRUE(IsEndpointReachable(*client_, a_.BaseURL()));
  EXPECT_TRUE(IsEndpointReachable(*client_, a_.HostPort()));
  EXPECT_FALSE(IsEndpointReachable(*client_, "http://127.0.0.1:" + std::to_string(ClosedPort())));
  // This text yields no host and port, so the probe must report failure and log the endpoint as it
  // was given.
  EXPECT_FALSE(IsEndpointReachable(*client_, "http://a:b:c"));
  EXPECT_NE(AllLogs().find("(from original endpoint: http://a:b:c) fail"), std::string::npos);
  // A probe sends nothing.
  EXPECT_TRUE(a_.Requests().empty());
}

TEST_F(EndpointTest, InnerFirstCachesTheInnerVariantAndThenUsesTheCache) {
  // All three ports listen, so the result depends on the strategy's order alone.
  Variants(a_.port(), b_.port(), c_.port());
  auto t = NewTenant(pub_, "inner_first");
  EXPECT_EQ(SelectEndpoint(*client_, *t), inner_);
  EXPECT_EQ(t->CachedEndpoint.Load(), inner_);
  // The planted URL is none of the three variants. Getting it back shows that a filled cache is
  // returned as it is, without choosing among the candidates again.
  t->CachedEndpoint.Store("http://cached.test");
  EXPECT_EQ(SelectEndpoint(*client_, *t), "http://cached.test");
}

TEST_F(EndpointTest, PublicFirstFallsToPrivateWhenPublicIsClosed) {
  // Private and inner both listen, so the answer priv_ also proves that public_first tries private
  // before inner.
  Variants(ClosedPort(), b_.port(), c_.port());
  auto t = NewTenant(pub_, "public_first");
  EXPECT_EQ(SelectEndpoint(*client_, *t), priv_);
}

TEST_F(EndpointTest, NothingReachableGivesTheConfiguredEndpointUncached) {
  Variants(ClosedPort(), ClosedPort(), ClosedPort());
  auto t = NewTenant(pub_, "private_first");
  t->CachedEndpoint.Store("");
  // The configured endpoint is a fallback and not a probed choice. It must stay out of the cache,
  // or later requests would keep using it without looking for a variant that has become reachable.
  EXPECT_EQ(SelectEndpoint(*client_, *t), pub_);
  EXPECT_EQ(t->CachedEndpoint.Load(), "");
}

TEST_F(EndpointTest, EmptyStrategyNeverProbesAndUnknownOneClearsTheCache) {
  Variants(ClosedPort(), b_.port(), c_.port());
  auto plain = NewTenant(pub_, "");
  // Without a strategy the cache is neither read nor written: the planted value is not returned,
  // and it is still there afterwards.
  plain->CachedEndpoint.Store("http://cached.test");
  EXPECT_EQ(SelectEndpoint(*client_, *plain), pub_);
  EXPECT_EQ(plain->CachedEndpoint.Load(), "http://cached.test");

  // An unknown strategy has no candidates, so selection ends like a round of failed probes, with
  // the configured endpoint returned and nothing cached.
  auto odd = NewTenant(pub_, "fastest");
  EXPECT_EQ(SelectEndpoint(*client_, *odd), pub_);
  EXPECT_EQ(odd->CachedEndpoint.Load(), "");
}

TEST(TopicEndpointFormatTest, OnlyStandardHostsOfTheRegionGetAFormat) {
  struct Case {
    std::string endpoint, region, want;
  };
  // The format starts with https even when the endpoint says http or has no scheme. The host has
  // to match exactly: another region, a trailing "/" or an explicit ":443" each give an empty
  // format.
  std::vector<Case> cases = {
      {"https://quill-r1.nuvexcloud.com", "r1", "https://%s.quill-r1.nuvexcloud.com"},
      {"http://quill-r1-inner.nuvexcloud-internal.com", "r1", "https://%s.quill-r1-inner.nuvexcloud-internal.com"},
      {"quill-r1.nuvexcloud-intl.com", "r1", "https://%s.quill-r1.nuvexcloud-intl.com"},
      {"https://quill-r1.nuvexcloud.com", "r2", ""},
      {"https://quill-r1.nuvexcloud.com/", "r1", ""},
      {"https://quill-r1.nuvexcloud.com:443", "r1", ""},
      {"https://logs.example.test", "r1", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BuildTopicEndpointFormat(EndpointDomains{}, c.endpoint, c.region), c.want) << c.endpoint;
}

TEST_F(EndpointTest, HealthIsOkOnlyForTheExactStatus) {
  struct Case {
    std::string answer;
    std::string want;  // "" = healthy
  };
  std::vector<Case> cases = {
      {R"({"Status":"OK"})", ""},
      {R"({"Status":"ok"})", R"(unexpected health status: "ok")"},
      {"not json", "unmarshal health response: "},
  };
  for (const auto& c : cases) {
    svc_.SetAnswer("/Health", c.answer);
    kit::Error err = Health(*client_, svc_.BaseURL(), *tenant_);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // Only the start is compared, because the decoder's own text follows "unmarshal health
      // response: ".
      EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
    }
  }
  EXPECT_EQ(svc_.Requests("/Health").at(0).auth, standin::Auth::kSigned);
}

TEST_F(EndpointTest, ResolvingATopicEndpoint) {
  credentials::Config cfg;
  auto t = std::make_shared<credentials::TenantConfig>();
  t->AccountID = 11;
  t->Region = kRegion;
  t->Endpoint = svc_.BaseURL() + "/";
  t->SecretId = kAccessKey;
  t->SecretKey = kSecretKey;
  cfg.NewMultiTenantConfig.push_back(t);
  // A kit::Error tests true when it holds a failure, so ASSERT_FALSE demands success here and at
  // Init.
  ASSERT_FALSE(cfg.Validate());
  metric::StatusMetricsV2 status;
  credentials::ProviderMap tenants(status, {.env = osenv::Default()});
  ASSERT_FALSE(tenants.Init(cfg));
  // The tenant is looked up by account ID in this table, so the client has to be remade after the
  // pointer is set. The table holds account 11 only, which makes "13" the missing case.
  settings_.tenants = &tenants;
  Remake();

  auto missing = ResolvePutLogsEndpoint(*client_, "13", kRegion, "topic-1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no provider_wrapper was found for account_id: 13");

  // A trailing "/" is not a standard host: used directly, never probed.
  auto direct = ResolvePutLogsEndpoint(*client_, "11", kRegion, "topic-1");
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(*direct, svc_.BaseURL() + "/");
  EXPECT_NE(AllLogs().find("configured endpoint is non-standard"), std::string::npos);
}

}  // namespace
}  // namespace quillapi
