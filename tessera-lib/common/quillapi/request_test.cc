#include "common/quillapi/request.h"

#include <gtest/gtest.h>

#include "basis/metric/metric_list.h"
#include "common/host/host.h"
#include "common/quillapi/quillapi_test_fixture.h"
#include "platform/http/error.h"

namespace quillapi {
namespace {

using RequestTest = QuillapiTest;

// The span points into `s` and copies nothing, so the string must live until the request has
// returned. That is why the bodies below are named locals and not temporaries.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A space becomes %20 and not "+", a slash inside a value becomes %2F, and é is written as its two
// UTF-8 bytes, %C3%A9. The path itself is appended unencoded. A null map and an empty one both
// leave out the "?".
TEST(ConstructURLTest, PercentEncodesEveryQueryKeyAndValue) {
  StringMap q{{"topic_id", "a b&c=d/é"}, {"x y", "1"}};
  EXPECT_EQ(ConstructURL("http://h:1", "/put_logs", &q), "http://h:1/put_logs?topic_id=a%20b%26c%3Dd%2F%C3%A9&x%20y=1");
  EXPECT_EQ(ConstructURL("http://h:1", "/Health", nullptr), "http://h:1/Health");
  StringMap empty;
  EXPECT_EQ(ConstructURL("http://h:1", "/Health", &empty), "http://h:1/Health");
}

TEST(HandleHeaderTest, AddsTheVersionAndTheUpperHexMd5OfABody) {
  StringMap h;
  // Without a body only the version header is set; the exact comparison of the map would also
  // catch an unexpected Content-MD5.
  HandleHeader(h, std::nullopt);
  EXPECT_EQ(h, (StringMap{{"User-Agent", "tessera-2.4.6"}}));
  std::string body = "hello";
  HandleHeader(h, Bytes(body));
  EXPECT_EQ(h["Content-MD5"], "5D41402ABC4B2A76B9719D911017C592");
  std::string empty;
  // An empty body is still a body: it gets the MD5 of zero bytes, unlike std::nullopt. Reusing `h`
  // also shows that the digest left by "hello" is replaced.
  HandleHeader(h, Bytes(empty));
  EXPECT_EQ(h["Content-MD5"], "D41D8CD98F00B204E9800998ECF8427E");
}

TEST_F(RequestTest, SignedRequestsCarryTheStandardAndSigningHeaders) {
  struct Case {
    const char* name;
    bool token;
  };
  // The permanent keys come first because nothing in the loop takes the session token away again
  // once UseSessionToken has run.
  for (Case c : {Case{"permanent keys", false}, Case{"temporary keys", true}}) {
    // Drops the previous round's request, so that exactly one is expected below and seen[0]
    // belongs to this case.
    svc_.Clear();
    if (c.token) UseSessionToken();
    // An empty value is signed and must arrive as it was signed.
    StringMap headers{{"x-tessera-uuid", "uuid-1"}, {"x-quill-hashkey", ""}};
    std::string body = R"({"a":1})";
    auto resp = RealRequest(*client_, kit::Background(), "POST", svc_.BaseURL(), "/TesseraHeartbeat", nullptr, headers,
                            Bytes(body), *tenant_);
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    auto seen = svc_.Requests();
    ASSERT_EQ(seen.size(), 1u);
    const auto& a = seen[0];
    EXPECT_EQ(a.auth, standin::Auth::kSigned) << c.name;
    EXPECT_EQ(a.service, "QUILL");
    EXPECT_EQ(a.region, kRegion);
    EXPECT_EQ(a.Header("User-Agent"), "tessera-2.4.6");
    EXPECT_EQ(a.Header("Content-MD5"), standin::UpperHexMd5(body));
    EXPECT_EQ(a.Header("X-Tessera-Uuid"), "uuid-1");
    // Only the presence of these headers is checked, not their values.
    for (const char* h : {"X-Date", "X-Content-Sha256", "Authorization", "Host", "Content-Type"}) {
      EXPECT_TRUE(a.HasHeader(h)) << c.name << " " << h;
    }
    EXPECT_EQ(a.HasHeader("X-Security-Token"), c.token) << c.name;
    EXPECT_FALSE(a.HasHeader("x-quill-anonymous-identity"));
  }
  // Searched after both rounds, so it covers the signing with permanent and with temporary keys.
  EXPECT_EQ(AllLogs().find(kSecretKey), std::string::npos);
}

TEST_F(RequestTest, AnonymousRequestsAreNotSignedAndABodylessOneHasNoMd5) {
  UseAnonymous("1001@token");
  StringMap headers;
  StringMap query{{"k", "a b"}};
  auto resp = RealRequest(*client_, kit::Background(), "GET", svc_.BaseURL(), "/Health", &query, headers, std::nullopt,
                          *tenant_);
  ASSERT_TRUE(resp) << resp.error().Message();
  // at() throws when no request arrived, where operator[] would read out of bounds.
  auto a = svc_.Requests().at(0);
  EXPECT_EQ(a.auth, standin::Auth::kAnonymous);
  EXPECT_EQ(a.anonymous_identity, "1001@token");
  // The target is compared in its encoded form, which shows that the query reaches the wire as
  // ConstructURL writes it.
  EXPECT_EQ(a.target, "/Health?k=a%20b");
  for (const char* h : {"Authorization", "X-Date", "X-Content-Sha256", "X-Security-Token", "Content-MD5"}) {
    EXPECT_FALSE(a.HasHeader(h)) << h;
  }
}

// Runs each answer through both send functions, which must agree on the decoded error, the cleared
// endpoint and the number of credential cleans.
TEST_F(RequestTest, FailedAnswersAreDecodedClearTheEndpointAndSomeCleanCredentials) {
  struct Case {
    const char* name;
    standin::Scripted answer;
    int want_code;
    std::string want_error_code;
    int want_cleans;
  };
  // Only a 403 with a decodable body and a code other than the two kept ones costs the tenant its
  // credentials: SignatureDoesNotMatch expects one clean. The HTML 403 carries no error code and
  // expects none, like the 429 and the 502.
  std::vector<Case> cases = {
      {"403 kept code 1", {403, "KafkaTopicNotExist", "no topic", std::nullopt, true}, 403, "KafkaTopicNotExist", 0},
      {"403 kept code 2", {403, "ErrMQInstanceNotExist", "no mq", std::nullopt, true}, 403, "ErrMQInstanceNotExist", 0},
      {"403 other code", {403, "SignatureDoesNotMatch", "bad", std::nullopt, true}, 403, "SignatureDoesNotMatch", 1},
      {"403 not from the service", {403, "", "", "<html>forbidden</html>", true}, 403, "", 0},
      {"429", {429, "ExceedQuota", "slow", std::nullopt, true}, 429, "ExceedQuota", 0},
      {"502 html", {502, "", "", "<html>bad gateway</html>", true}, 502, "", 0},
  };
  for (const auto& c : cases) {
    for (bool put_logs : {false, true}) {
      // The count, the endpoint and the scripted answer are all used up by a round. Without the
      // fresh endpoint, the check that it was cleared would pass from the second round on whatever
      // the request did.
      provider_->cleans = 0;
      tenant_->CachedEndpoint.Store("http://cached");
      svc_.Script("/Health", {c.answer});
      StringMap headers;
      // The conditional yields a plain function pointer, which works only while both functions
      // have the same signature.
      auto send = put_logs ? RealRequestForPutLogs : RealRequest;
      auto resp =
          send(*client_, kit::Background(), "GET", svc_.BaseURL(), "/Health", nullptr, headers, std::nullopt, *tenant_);
      ASSERT_FALSE(resp) << c.name;
      const auto* qe = kit::As<Error>(resp.error());
      ASSERT_NE(qe, nullptr) << c.name << ": " << resp.error().Message();
      EXPECT_EQ(qe->HTTPCode, c.want_code) << c.name;
      EXPECT_EQ(qe->ErrorCode, c.want_error_code) << c.name;
      // A scripted HTML body cannot supply a request ID, so the ID is empty exactly in the rows
      // that set one. The other rows answer with a decodable error and must yield an ID.
      EXPECT_EQ(qe->RequestID.empty(), c.answer.body.has_value()) << c.name;
      EXPECT_EQ(provider_->cleans.load(), c.want_cleans) << c.name;
      EXPECT_EQ(tenant_->CachedEndpoint.Load(), "") << c.name;
      if (c.answer.body) {
        EXPECT_NE(qe->ErrorMessage.find("unmarshal response body"), std::string::npos) << c.name;
      }
    }
  }
}

TEST_F(RequestTest, StatusLinesFollowEachPath) {
  // 429 is logged by neither path, 403 only by put_logs, 500 by both.
  struct Case {
    int status;
    bool put_logs;
    bool logged;
  };
  for (Case c : {Case{429, false, false}, Case{429, true, false}, Case{403, false, false}, Case{403, true, true},
                 Case{500, false, true}, Case{500, true, true}}) {
    // The search below covers everything logged so far. Without a fresh start, the 500 line of the
    // RealRequest case would also satisfy the put_logs case that follows it.
    Clear();
    svc_.Script("/Health", {{c.status, "KafkaTopicNotExist", "", std::nullopt, true}});
    StringMap headers;
    auto send = c.put_logs ? RealRequestForPutLogs : RealRequest;
    ASSERT_FALSE(
        send(*client_, kit::Background(), "GET", svc_.BaseURL(), "/Health", nullptr, headers, std::nullopt, *tenant_));
    bool logged = AllLogs().find("do request fail, status code is: " + std::to_string(c.status)) != std::string::npos;
    EXPECT_EQ(logged, c.logged) << c.status << " put_logs=" << c.put_logs;
  }
}

TEST_F(RequestTest, UndecodableBodyKeepsTheStatusAndLogsABoundedPrefix) {
  // 6 bytes of opening tag, 20000 of filler and 7 of closing tag make the 20013 bytes that the
  // error text must name although it holds only a prefix.
  std::string page = "<html>" + std::string(20000, 'x') + "</html>";
  svc_.Script("/Health", {{502, "", "", page, true}});
  StringMap headers;
  auto resp = RealRequest(*client_, kit::Background(), "GET", svc_.BaseURL(), "/Health", nullptr, headers, std::nullopt,
                          *tenant_);
  const auto* qe = kit::As<Error>(resp.error());
  ASSERT_NE(qe, nullptr);
  EXPECT_EQ(qe->HTTPCode, 502);
  // The extra 400 bytes leave room for the text around the quoted prefix.
  EXPECT_LT(qe->ErrorMessage.size(), kMaxLoggedBody + 400);
  EXPECT_NE(qe->ErrorMessage.find("(20013 bytes)"), std::string::npos);
  EXPECT_LT(AllLogs().size(), 4 * (kMaxLoggedBody + 400));
}

// An answer's bytes enter the error line and the error text quoted: NUL,
// terminal escapes and line breaks are written as escapes, never raw.
TEST_F(RequestTest, UndecodableBodyIsQuotedInTheErrorLine) {
  // The length is given because the literal begins with NUL: built from the pointer alone, the
  // string would be empty. The 23 bytes run from that NUL to the final 0xff, which is not valid
  // UTF-8.
  const std::string body("\0\x1b]0;owned\x07\r\nfake line\xff", 23);
  svc_.Script("/Health", {{502, "", "", body, true}});
  StringMap headers;
  auto resp = RealRequest(*client_, kit::Background(), "GET", svc_.BaseURL(), "/Health", nullptr, headers, std::nullopt,
                          *tenant_);
  const auto* qe = kit::As<Error>(resp.error());
  ASSERT_NE(qe, nullptr);
  // In a raw literal the backslashes are ordinary characters, so this is the escaped text itself:
  // NUL as \x00, the bell as \a, and the stray last byte as \xff.
  const std::string quoted = R"("\x00\x1b]0;owned\a\r\nfake line\xff")";
  EXPECT_NE(qe->ErrorMessage.find("unmarshal response body: " + quoted + " fail: "), std::string::npos)
      << qe->ErrorMessage;
  const std::string logs = AllLogs();
  EXPECT_NE(logs.find(quoted), std::string::npos) << logs;
  // The newline is left out because log lines may hold one of their own. The last check looks
  // instead for a line break directly before "fake line", the sign of a forged log line.
  for (char raw : {'\0', '\x1b', '\x07', '\r'}) {
    EXPECT_EQ(qe->ErrorMessage.find(raw), std::string::npos) << int(raw);
    EXPECT_EQ(logs.find(raw), std::string::npos) << int(raw);
  }
  EXPECT_EQ(logs.find("\nfake line"), std::string::npos) << logs;
}

TEST_F(RequestTest, MissingRequestIdHeaderKeepsTheBodysAndIsLogged) {
  // The body is spelled out to give it a request ID of its own, "from-body", and the final false
  // makes the service leave the ID out of the response header. The decoder must then keep the
  // body's value.
  svc_.Script("/Health", {{400, "InvalidParameter", "bad",
                           standin::ErrorBody(400, "InvalidParameter", "bad", "from-body"), false}});
  StringMap headers;
  auto resp = RealRequest(*client_, kit::Background(), "GET", svc_.BaseURL(), "/Health", nullptr, headers, std::nullopt,
                          *tenant_);
  const auto* qe = kit::As<Error>(resp.error());
  ASSERT_NE(qe, nullptr);
  EXPECT_EQ(qe->RequestID, "from-body");
  EXPECT_EQ(qe->HTTPCode, 400);
  EXPECT_NE(AllLogs().find("RequestID not found in response header"), std::string::npos);
}

TEST_F(RequestTest, CredentialFailureKeepsTheEndpointAndTransportFailureClearsIt) {
  tenant_->CachedEndpoint.Store("http://cached");
  // Without credentials the request is never sent. The provider's error comes back unchanged, and
  // the cached endpoint stays because nothing was learned about it.
  provider_->fail = kit::Error::New("sts unavailable");
  StringMap headers;
  auto r1 = RealRequest(*client_, kit::Background(), "GET", svc_.BaseURL(), "/Health", nullptr, headers, std::nullopt,
                        *tenant_);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), provider_->fail);
  EXPECT_EQ(tenant_->CachedEndpoint.Load(), "http://cached");
  EXPECT_TRUE(svc_.Requests().empty());

  provider_->fail = {};
  int closed_port = 0;
  {
    // Starts a service only to obtain a port; the end of the scope destroys it, so the next
    // request finds nobody listening there.
    standin::LogService gone;
    closed_port = gone.port();
  }
  auto r2 = RealRequest(*client_, kit::Background(), "GET", "http://127.0.0.1:" + std::to_string(closed_port),
                        "/Health", nullptr, headers, std::nullopt, *tenant_);
  ASSERT_FALSE(r2);
  EXPECT_NE(http::AsTransportError(r2.error()), nullptr);
  EXPECT_EQ(tenant_->CachedEndpoint.Load(), "");

  // Stored again because the transport failure has just emptied it; otherwise the last check would
  // pass without the unsupported method clearing anything.
  tenant_->CachedEndpoint.Store("http://cached");
  auto r3 = RealRequest(*client_, kit::Background(), "BREW", svc_.BaseURL(), "/Health", nullptr, headers, std::nullopt,
                        *tenant_);
  ASSERT_FALSE(r3);
  EXPECT_EQ(tenant_->CachedEndpoint.Load(), "");
}

TEST_F(RequestTest, SecretsNeverReachTheLogs) {
  UseSessionToken();
  // One answer for each of the two requests. The put_logs path logs a status line for a 403 and
  // RealRequest does for a 500, so both failures leave text to search.
  svc_.Script("", {{403, "SignatureDoesNotMatch", "bad", std::nullopt, true}, {500, "", "", "oops", true}});
  std::string body = "payload";
  StringMap headers;
  StringMap query{{"topic_id", "t"}};
  ASSERT_FALSE(RealRequestForPutLogs(*client_, kit::Background(), "POST", svc_.BaseURL(), "/put_logs", &query, headers,
                                     Bytes(body), *tenant_));
  ASSERT_FALSE(RealRequest(*client_, kit::Background(), "POST", svc_.BaseURL(), "/TesseraHeartbeat", nullptr, headers,
                           Bytes(body), *tenant_));
  std::string logs = AllLogs();
  // Guards the loop below, which would find no secret in an empty log either.
  EXPECT_FALSE(logs.empty());
  for (const char* secret : {kSecretKey, kSessionToken, "Authorization", "HMAC-SHA256"}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
}

TEST_F(RequestTest, CountsTheBytesSent) {
  std::string body(1000, 'b');
  // These counters are shared by the whole process, so the test compares them with readings taken
  // beforehand. The per-topic counter is picked by the topic_id of the query.
  int64_t io = metric::NetIoCount.Load(), written = metric::NetWriteBytes.Load();
  int64_t topic = metric::NetWriteBytes.WithTags({{"topic_id", "t-9"}}).Load();
  StringMap headers;
  StringMap query{{"topic_id", "t-9"}};
  ASSERT_TRUE(RealRequestForPutLogs(*client_, kit::Background(), "POST", svc_.BaseURL(), "/TesseraHeartbeat", &query,
                                    headers, Bytes(body), *tenant_));
  EXPECT_EQ(metric::NetIoCount.Load(), io + 1);
  EXPECT_EQ(metric::NetWriteBytes.Load(), written + 1000);
  EXPECT_EQ(metric::NetWriteBytes.WithTags({{"topic_id", "t-9"}}).Load(), topic + 1000);
  // Compared as an absolute value, since this count belongs to the fixture's tenant and starts at
  // zero.
  EXPECT_EQ(tenant_->StatusMetric->SendNetBytes.load(), 1000);
}

}  // namespace
}  // namespace quillapi

namespace quillapi {
namespace {

// The host's labels come first and the tenant's follow in their stored order, the empty one
// dropped: {h1, h2} and {d1, "", d2} give {h1, h2, d1, d2}. With the switch off, or without a
// tenant, only the host's remain.
TEST_F(RequestTest, LabelsAddTheTenantsNonEmptyOnesOnlyWhenSwitchedOn) {
  host_.Labels = {"h1", "h2"};
  tenant_->MachineGroupLabels.Store({"d1", "", "d2"});
  settings_.dynamic_machine_group_labels = false;
  // Makes the client again so that it works with the changed settings.
  Remake();
  EXPECT_EQ(client_->GetLabels(tenant_.get()), (std::vector<std::string>{"h1", "h2"}));
  settings_.dynamic_machine_group_labels = true;
  Remake();
  EXPECT_EQ(client_->GetLabels(tenant_.get()), (std::vector<std::string>{"h1", "h2", "d1", "d2"}));
  EXPECT_EQ(client_->GetLabels(nullptr), (std::vector<std::string>{"h1", "h2"}));
}

}  // namespace
}  // namespace quillapi
