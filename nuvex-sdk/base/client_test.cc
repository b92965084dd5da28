/*
 * Checks the client end to end against a local recording server, and the retry and proxy rules as
 * plain tables. The fixture supplies its own variables, files, server and API table; a test
 * adjusts these, calls Make for a client, sends a query and inspects both the answer and what the
 * server saw. Make copies the description at that moment, so changes to it must come before the
 * call.
 */
#include "nuvex-sdk/base/client.h"

#include <gtest/gtest.h>

#include <utility>

#include "testsupport/fault_env.h"
#include "testsupport/http_server.h"
#include "testsupport/matchers.h"
#include "testsupport/vars_env.h"

namespace base {
namespace {

using testsupport::RecordingServer;

// Describes one API, AssumeRole, on the local server. The description carries keys of its own, so
// a client can sign even when neither the variables nor the file supply any.
class ClientTest : public ::testing::Test {
 protected:
  // The keys and the transport's proxy come from the test's own variables
  // and files (env_).
  ClientTest() : env_(files_) {
    env_.Set("HOME", "/home");
    info_.Host = server_.HostPort();
    info_.Timeout = std::chrono::seconds(5);
    info_.Credentials = Credentials{"AK", "SK", "sts", "cn-test-1", ""};
    ApiInfo a;
    // Lower case on purpose: QueryHeadersAndSignature expects the server to see "GET".
    a.Method = "get";
    a.Path = "/";
    a.Query = {{"Action", {"AssumeRole"}}, {"Version", {"2018-01-01"}}};
    apis_ = std::make_shared<ApiInfoMap>(ApiInfoMap{{"AssumeRole", a}});
  }
  Client Make() { return NewClient(info_, apis_, env_, kit::SystemClock(), SharedTransport()); }

  // Must be declared before env_, which is constructed from it.
  testsupport::FaultEnv files_;
  testsupport::VarsEnv env_;
  RecordingServer server_;
  ServiceInfo info_;
  std::shared_ptr<ApiInfoMap> apis_;
};

// The lookup fails before a request is built, so the 500 comes from the client and the server
// records nothing.
TEST_F(ClientTest, UnknownApiSendsNothing) {
  QueryResponse r = Make().Query("Nope", {});
  EXPECT_EQ(r.StatusCode, 500);
  EXPECT_EQ(r.Err.Message(), "The related api does not exist");
  EXPECT_TRUE(server_.Seen().empty());
}

// A 403 is not retryable, hence the single request. Status and body stay available beside the
// error, whose text repeats both.
TEST_F(ClientTest, ErrorStatusCarriesApiStatusAndBody) {
  server_.Respond(403, R"({"denied":true})");
  QueryResponse r = Make().Query("AssumeRole", {});
  EXPECT_EQ(r.StatusCode, 403);
  EXPECT_EQ(r.Body, R"({"denied":true})");
  EXPECT_EQ(r.Err.Message(), R"(api AssumeRole http code 403 body {"denied":true})");
  EXPECT_EQ(server_.Seen().size(), 1u);
}

// With both switches on, no count is set, so the default of 2 retries applies and the server sees
// 1 + 2 = 3 requests. Every other combination sends one.
TEST_F(ClientTest, ServerErrorsRetriedOnlyWhenBothSwitchesAreOn) {
  struct Case {
    bool service, api;
    size_t attempts;
  } cases[] = {{true, true, 3}, {true, false, 1}, {false, true, 1}, {false, false, 1}};
  server_.Respond(503, "busy");
  // The server's record grows over all cases; only the difference from the previous total belongs
  // to the current one.
  size_t before = 0;
  for (const auto& c : cases) {
    ServiceInfo info = info_;
    Client client = Make();
    // NewClient drops the description's retry settings; set them on the
    // client as a caller that wants retries does.
    client.ServiceInfo.Retry.AutoRetry = c.service;
    // An explicit zero replaces the default pause of one second, which would otherwise be waited
    // out twice in the first case.
    client.ServiceInfo.Retry.RetryInterval = kit::Duration(0);
    // A copy for each case keeps the switch out of the fixture's table.
    auto apis = std::make_shared<ApiInfoMap>(*apis_);
    (*apis)["AssumeRole"].Retry.AutoRetry = c.api;
    client.ApiInfoList = apis;
    QueryResponse r = client.Query("AssumeRole", {});
    EXPECT_EQ(r.StatusCode, 503);
    EXPECT_EQ(r.Err.Message(), "api AssumeRole http code 503 body busy");
    size_t now = server_.Seen().size();
    EXPECT_EQ(now - before, c.attempts) << c.service << c.api;
    before = now;
  }
}

// The rows cover, in order: defaults, the service winning over the API, the API filling what the
// service leaves unset, and one switch off, which zeroes the plan even though the service asks for
// 5 retries.
TEST(RetrySettingTest, Table) {
  auto on = [](std::optional<uint64_t> times, std::optional<kit::Duration> iv) {
    return RetrySettings{true, times, iv};
  };
  using std::chrono::seconds;
  struct Case {
    RetrySettings service, api;
    uint64_t count;
    kit::Duration interval;
  } cases[] = {
      {on({}, {}), on({}, {}), 2, seconds(1)},
      {on(5, seconds(3)), on(7, seconds(9)), 5, seconds(3)},
      {on({}, {}), on(7, seconds(9)), 7, seconds(9)},
      {on(5, {}), RetrySettings{false, 7, {}}, 0, kit::Duration(0)},
  };
  for (const auto& c : cases) {
    RetryPlan p = GetRetrySetting(c.service, c.api);
    EXPECT_EQ(p.count, c.count);
    EXPECT_EQ(p.interval, c.interval);
  }
}

// Follows one request through merging, escaping and signing. The two X-Multi values arrive joined
// as "a;b", and "accept" from the API replaces "Accept" from the service because header names are
// canonicalised before they are compared.
TEST_F(ClientTest, QueryHeadersAndSignature) {
  info_.Header.Add("X-Multi", "a");
  info_.Header.Add("X-Multi", "b");
  info_.Header.Set("Accept", "text/plain");
  (*apis_)["AssumeRole"].Header.Set("accept", "application/json");
  server_.Respond(200, "{}");
  // Action collides with the table's own parameter to show that both are sent. The colon and the
  // space in RoleTrn show the query escaping: "trn:a b" becomes "trn%3Aa+b".
  QueryResponse r = Make().Query("AssumeRole", {{"Action", {"Mine"}}, {"RoleTrn", {"trn:a b"}}});
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.StatusCode, 200);
  auto seen = server_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& s = seen[0];
  EXPECT_EQ(s.method, "GET");
  // The caller's Action first, then the table's.
  EXPECT_EQ(s.target, "/?Action=Mine&Action=AssumeRole&RoleTrn=trn%3Aa+b&Version=2018-01-01");
  auto header = [&](const char* name) {
    auto it = s.headers.find(name);
    return it == s.headers.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(header("X-Multi"), "a;b");
  EXPECT_EQ(header("Accept"), "application/json");
  EXPECT_EQ(header("User-Agent"), "nuvex-sdk/v1.0.170");
  // rfind from position 0 can only match at the start, so this is a prefix test. The rest of the
  // header depends on the time of the call and is not compared.
  EXPECT_EQ(header("Authorization").rfind("HMAC-SHA256 Credential=AK/", 0), 0u);
  EXPECT_NE(header("Authorization").find("/cn-test-1/sts/request, SignedHeaders="), std::string::npos);
  EXPECT_NE(header("X-Date"), "<none>");
}

// The failed hand-shake shows that the scheme reached the transport: were it ignored, the server
// would have recorded a plain request.
TEST_F(ClientTest, HttpsSchemeIsHonoured) {
  // The stand-in speaks plain HTTP only: a TLS call to it cannot succeed.
  info_.Scheme = "https";
  QueryResponse r = Make().Query("AssumeRole", {});
  EXPECT_EQ(r.StatusCode, 500);
  EXPECT_TRUE(r.Err);
  EXPECT_TRUE(server_.Seen().empty());
  info_.Scheme = "";
  // Only the default is read here; no call is made.
  EXPECT_EQ(Make().ServiceInfo.Scheme, "http");
}

// Each row sets the variables and the file, then reads the keys the new client ended up with. Row
// two has an id but an empty secret in the environment, so both keys come from the file. In row
// three the file lacks "sk" and the fixture's SK stays; in the last two nothing usable is found
// and both fixture keys stay.
TEST_F(ClientTest, KeysFromEnvironmentOrSharedFile) {
  ASSERT_THAT(osenv::CreateDirs(files_, "/home/.nuvex", 0755), testsupport::IsOk());
  struct Case {
    const char* env_ak;
    const char* env_sk;
    const char* file;  // nullptr: no file
    const char* want_ak;
    const char* want_sk;
  } cases[] = {
      {"EAK", "ESK", R"({"ak":"FAK","sk":"FSK"})", "EAK", "ESK"},
      {"EAK", "", R"({"ak":"FAK","sk":"FSK"})", "FAK", "FSK"},
      {nullptr, nullptr, R"({"ak":"FAK"})", "FAK", "SK"},
      {nullptr, nullptr, "not json", "AK", "SK"},
      {nullptr, nullptr, nullptr, "AK", "SK"},
  };
  for (const auto& c : cases) {
    (void)files_.RemoveFile("/home/.nuvex/config");  // absent in the first case
    // The file is removed before each case, so a row without one does not see the previous row's.
    if (c.file) files_.PutDurable("/home/.nuvex/config", c.file);
    for (auto [name, value] : {std::pair{"NUVEX_ACCESSKEY", c.env_ak}, std::pair{"NUVEX_SECRETKEY", c.env_sk}}) {
      // Null unsets the variable, while "" sets it to an empty value; the client treats both as
      // missing.
      if (value) env_.Set(name, value);
      else env_.Unset(name);
    }
    Client client = Make();
    EXPECT_EQ(client.ServiceInfo.Credentials.AccessKeyID, c.want_ak) << (c.file ? c.file : "-");
    EXPECT_EQ(client.ServiceInfo.Credentials.SecretAccessKey, c.want_sk) << (c.file ? c.file : "-");
  }
}

// The empty secret, service and token leave SK, sts and the empty token in place; only the id and
// region change.
TEST_F(ClientTest, SetCredentialKeepsEmptyFields) {
  Client client = Make();
  client.SetCredential(Credentials{"NEWAK", "", "", "r2", ""});
  EXPECT_EQ(client.ServiceInfo.Credentials, (Credentials{"NEWAK", "SK", "sts", "r2", ""}));
}

// The host name need not resolve, since the client connects to the proxy, which here is the
// recording server. A proxied plain HTTP request names the full URL as its target, and that is
// what the last check looks for.
TEST_F(ClientTest, HttpProxyCarriesTheCall) {
  // The client's environment chooses the proxy, not the process's.
  env_.Set("NUVEX_HTTP_PROXY", server_.HostPort());
  info_.Host = "sts.example.test";
  server_.Respond(200, "{}");
  QueryResponse r = Make().Query("AssumeRole", {});
  ASSERT_FALSE(r.Err) << r.Err.Message();
  auto seen = server_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target.rfind("http://sts.example.test/?Action=AssumeRole", 0), 0u) << seen[0].target;
}

// An entry "a.test" also covers x.a.test but not xa.test, while ".a.test" covers subdomains only.
// An entry with a port matches that port alone. Loopback hosts go direct with no entry at all, and
// the final flag refuses the plain HTTP proxy but not the HTTPS one.
TEST(ProxyForTest, Table) {
  struct Case {
    const char* url;
    ProxyEnv env;
    const char* want;  // nullptr: direct; "error": refused
  } cases[] = {
      {"http://a.test/", {"p:3128", "", "", false}, "http://p:3128"},
      {"https://a.test/", {"p:3128", "", "", false}, nullptr},
      {"https://a.test/", {"", "https://s:8443", "", false}, "https://s:8443"},
      {"http://localhost:80/", {"p:3128", "", "", false}, nullptr},
      {"http://127.0.0.9/", {"p:3128", "", "", false}, nullptr},
      {"http://[::1]:8080/", {"p:3128", "", "", false}, nullptr},
      {"http://a.test/", {"p:3128", "", "*", false}, nullptr},
      {"http://x.a.test/", {"p:3128", "", "b.test, a.test", false}, nullptr},
      {"http://a.test/", {"p:3128", "", ".a.test", false}, "http://p:3128"},
      {"http://x.a.test/", {"p:3128", "", ".a.test", false}, nullptr},
      {"http://xa.test/", {"p:3128", "", "a.test", false}, "http://p:3128"},
      {"http://10.1.2.3/", {"p:3128", "", "10.0.0.0/8", false}, nullptr},
      {"http://11.1.2.3/", {"p:3128", "", "10.0.0.0/8", false}, "http://p:3128"},
      {"http://a.test:8080/", {"p:3128", "", "a.test:9090", false}, "http://p:3128"},
      {"http://a.test:8080/", {"p:3128", "", "a.test:8080", false}, nullptr},
      {"http://a.test/", {"p:3128", "", "", true}, "error"},
      {"https://a.test/", {"", "s:1", "", true}, "http://s:1"},
  };
  for (const auto& c : cases) {
    auto got = ProxyFor(*Url::Parse(c.url), c.env);
    // Two layers are unwrapped: a failed result is a refusal, and a successful but empty one means
    // a direct connection.
    std::string g = !got ? "error" : *got ? **got : "<direct>";
    EXPECT_EQ(g, c.want ? c.want : "<direct>") << c.url << " no_proxy=" << c.env.no_proxy;
  }
}

}  // namespace
}  // namespace base
