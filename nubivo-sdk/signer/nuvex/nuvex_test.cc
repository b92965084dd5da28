/*
 * Drives the signing handler through real request objects and checks what it produced. The first
 * test reads the Authorization header for a table of hook, region and service settings. The other
 * two send to a loopback server and recompute the signature from what arrived, so the expected
 * value comes from base::GetSignRequest and not from the handler. Make and one shared fake clock
 * give the tests a fixed date and no retries.
 */
#include "nubivo-sdk/signer/nuvex/nuvex.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "kit/timer.h"
#include "nubivo-sdk/corehandlers/corehandlers.h"
#include "nubivo-sdk/credentials/credentials.h"
#include "nubivo-sdk/nubivoerr/nubivoerr.h"
#include "nubivo-sdk/request/request.h"
#include "nuvex-sdk/base/sign.h"
#include "nuvex-sdk/base/transport.h"
#include "testsupport/http_server.h"

namespace nuvex {
namespace {

// With no retries a failed attempt surfaces at once, and the loopback test can expect exactly one
// request at the server.
class NoRetry final : public request::Retryer {
 public:
  int MaxRetries() const override { return 0; }
  kit::Duration RetryRules(request::Request&) const override { return {}; }
  bool ShouldRetry(request::Request&) const override { return false; }
};

std::shared_ptr<sdkcredentials::Credentials> Keys(std::string ak, std::string sk, std::string token = "") {
  sdkcredentials::Value v;
  v.AccessKeyID = std::move(ak);
  v.SecretAccessKey = std::move(sk);
  v.SessionToken = std::move(token);
  return std::make_shared<sdkcredentials::Credentials>(std::make_shared<sdkcredentials::StaticProvider>(v));
}

// An aggregate, so the cases can fill it by position; the order of the fields therefore matters to
// every Info({...}) call.
struct InfoFields {
  std::string service_name, service_id, endpoint, signing_name, signing_region;
};

custom::ClientInfo Info(InfoFields f) {
  custom::ClientInfo info;
  info.ServiceName = f.service_name;
  info.ServiceID = f.service_id;
  info.Endpoint = f.endpoint;
  info.SigningName = f.signing_name;
  info.SigningRegion = f.signing_region;
  return info;
}

kit::FakeClock& Clock() {
  // 1767225600 seconds after the epoch is 2026-01-01 00:00:00 UTC, the source of the "20260101" in
  // the expected scopes. Being static, the clock outlives the requests that refer to it.
  static kit::FakeClock clock(kit::TimePoint{}, kit::WallTime{std::chrono::seconds(1767225600)});
  return clock;
}

request::Request Make(nubivo::Config cfg, custom::ClientInfo info) {
  auto op = std::make_shared<request::Operation>();
  op->Name = "AssumeRole";
  op->HTTPMethod = "GET";
  if (info.Endpoint.empty()) info.Endpoint = "http://127.0.0.1:1";
  request::Handlers h;
  // Only the signing step is installed here. A test that sends adds its own handlers for the later
  // steps.
  h.Sign.PushBackNamed(SignRequestHandler());
  return request::New(std::move(cfg), std::move(info), h, std::make_shared<NoRetry>(), op, {}, {}, Clock());
}

// Gives an SDK error's code, a plain error's message, or "" for no error, so one string comparison
// covers both success and failure.
std::string Code(const kit::Error& err) {
  const auto* sdk = nubivoerr::AsError(err);
  return sdk ? sdk->Code() : (err ? err.Message() : "");
}

// The scope of the Authorization header: <date>/<region>/<service>/request.
std::string Scope(const request::Request& r) {
  std::string auth = r.HTTPRequest.header.Get("Authorization");
  size_t start = auth.find("Credential=");
  size_t end = auth.find(',', start);
  if (start == std::string::npos || end == std::string::npos) return "";
  // 11 is the length of "Credential=". From
  // "Credential=AKhook/20260101/cn-client-meta/sts/request," this keeps the text between the
  // equals sign and the comma, and the next line drops "AKhook/".
  std::string cred = auth.substr(start + 11, end - start - 11);
  return cred.substr(cred.find('/') + 1);
}

TEST(SignerTest, KeysRegionAndServiceName) {
  auto configured = Keys("AKconfigured", "SKc");
  auto hooked = Keys("AKhook", "SKh");
  struct Case {
    const char* name;
    std::function<void(nubivo::Config&)> setup;
    custom::ClientInfo info;
    const char* want_error;  // code, "" for success
    const char* want_key;
    const char* want_scope;  // after the date
  } cases[] = {
      {"hook region replaces the signing region",
       [&](nubivo::Config& c) {
         // The hook gives a region but no keys, so cn-hook must appear together with the
         // configured key.
         c.DynamicCredentials = [](const kit::Context&) {
           return nubivo::DynamicCredentialsResult{nullptr, "cn-hook", {}};
         };
       },
       Info({"sts", "", "", "sts", "cn-client"}), "", "AKconfigured", "cn-hook/sts/request"},
      {"hook keys without region",
       [&](nubivo::Config& c) {
         // Usable keys with an empty region must fail, although the client has the signing region
         // cn-client.
         c.DynamicCredentials = [&](const kit::Context&) { return nubivo::DynamicCredentialsResult{hooked, "", {}}; };
       },
       Info({"", "", "", "sts", "cn-client"}), "MissingRegion", "", ""},
      {"hook with metadata gives keys",
       [&](nubivo::Config& c) {
         c.DynamicCredentialsWithMeta = [&](const kit::Context&, const custom::RequestMetadata& m) {
           // Building the region from m.Region proves that the metadata carried the client's
           // signing region: cn-client becomes cn-client-meta.
           return nubivo::DynamicCredentialsResult{hooked, m.Region + "-meta", {}};
         };
       },
       Info({"", "", "", "sts", "cn-client"}), "", "AKhook", "cn-client-meta/sts/request"},
      {"configured region without signing region", [](nubivo::Config& c) { c.Region = "cn-config"; },
       Info({"", "", "", "kms", ""}), "", "AKconfigured", "cn-config/kms/request"},
      {"no region at all", [](nubivo::Config&) {}, Info({"", "", "", "kms", ""}), "", "AKconfigured", "/kms/request"},
      {"service id when no signing name", [](nubivo::Config&) {}, Info({"sts", "sts-id", "", "", "cn-client"}), "",
       "AKconfigured", "cn-client/sts-id/request"},
      {"empty credentials", [](nubivo::Config& c) { c.Credentials = sdkcredentials::EmptyCredentials(); },
       Info({"", "", "", "", "cn-client"}), "EmptyStaticCreds", "", ""},
  };
  for (const auto& c : cases) {
    nubivo::Config cfg;
    cfg.Credentials = configured;
    c.setup(cfg);
    request::Request r = Make(cfg, c.info);
    kit::Error err = r.Sign();
    EXPECT_EQ(Code(err), c.want_error) << c.name;
    if (*c.want_error) {
      // A failed request must carry no signature at all, not even a partial header.
      EXPECT_EQ(r.HTTPRequest.header.Values("Authorization"), nullptr) << c.name;
      continue;
    }
    EXPECT_NE(r.HTTPRequest.header.Get("Authorization").find(std::string("Credential=") + c.want_key + "/"),
              std::string::npos)
        << c.name;
    // With no region the scope keeps an empty field: "20260101/" plus "/kms/request" gives
    // "20260101//kms/request".
    EXPECT_EQ(Scope(r), std::string("20260101/") + c.want_scope) << c.name;
    EXPECT_EQ(r.HTTPRequest.header.Values("X-Security-Token"), nullptr) << c.name;
  }

  // A hook's error is the request's error, exactly.
  kit::Error denied = kit::Error::New("no keys for you");
  nubivo::Config cfg;
  cfg.Credentials = configured;
  // The hook returns keys and a region along with the error, so the test shows that the error wins
  // over otherwise usable values.
  cfg.DynamicCredentialsIncludeError = [&](const kit::Context&) {
    return nubivo::DynamicCredentialsResult{hooked, "cn-hook", denied};
  };
  request::Request r = Make(cfg, Info({"", "", "", "", "cn-client"}));
  EXPECT_EQ(r.Sign().Message(), "no keys for you");
  EXPECT_EQ(r.HTTPRequest.header.Values("Authorization"), nullptr);
}

// Recomputes the header signature of a request as the server saw it.
std::string ExpectedAuthorization(const testsupport::SeenRequest& s, const std::string& host, const char* sk,
                                  const char* ak) {
  base::SignRequest sr;
  sr.Body = s.body;
  sr.Method = s.method;
  // The same fake clock signed the request, so the dates agree without reading the date header.
  sr.Date = Clock().WallNow();
  sr.Path = s.path;
  sr.Host = host;
  // The query as sent (the server's params also hold the form body).
  size_t q = s.target.find('?');
  if (q != std::string::npos) sr.QueryList = base::ParseQuery(std::string_view(s.target).substr(q + 1));
  for (const auto& [k, v] : s.headers) {
    // Names are brought to canonical form first, so the prefix test does not depend on the letter
    // case in which a header arrived.
    std::string name = base::CanonicalHeaderKey(k);
    // Only these headers enter the recomputation; others that the server saw are left out of it.
    if (name.starts_with("X-") || name == "Content-Type") sr.Headers.Add(name, v);
  }
  sr.AccessKeyID = ak;
  sr.SecretAccessKey = sk;
  sr.Service = "sts";
  sr.Region = "cn-north-1";
  auto token = s.headers.find("X-Security-Token");
  if (token != s.headers.end()) sr.SessionToken = token->second;
  return base::GetSignRequest(sr).Authorization;
}

TEST(SignerTest, LoopbackServerAcceptsTheSignature) {
  testsupport::RecordingServer srv;
  nubivo::Config cfg;
  cfg.Credentials = Keys("AKID", "SECRET", "session-token");
  request::Request r = Make(cfg, Info({"sts", "", srv.BaseURL(), "sts", "cn-north-1"}));
  // Make has already built the request as a GET, so both the operation and the HTTP request have
  // to be changed.
  r.Operation->HTTPMethod = "POST";
  r.HTTPRequest.method = "POST";
  // Deliberately not in alphabetical order, so the check does not rest on an already sorted query.
  r.HTTPRequest.url.raw_query = "b=2&a=1";
  r.SetBufferBody("Action=AssumeRole");
  // Placed at the front so that it runs before the signing handler that Make installed.
  r.Handlers.Sign.PushFrontNamed(corehandlers::BuildContentLengthHandler());
  r.Handlers.Send.PushBackNamed(corehandlers::SendHandler(osenv::Default()));
  r.Handlers.ValidateResponse.PushBackNamed(corehandlers::ValidateResponseHandler());
  // Send returns an error value, so false means success.
  ASSERT_FALSE(r.Send());
  auto seen = srv.Seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& s = seen[0];
  EXPECT_EQ(s.body, "Action=AssumeRole");
  auto auth = s.headers.find("Authorization");
  ASSERT_NE(auth, s.headers.end());
  EXPECT_EQ(auth->second, ExpectedAuthorization(s, srv.HostPort(), "SECRET", "AKID"));
  // A wrong secret must give a different header; otherwise the equality above would prove little.
  EXPECT_NE(auth->second, ExpectedAuthorization(s, srv.HostPort(), "WRONG", "AKID"));
  EXPECT_EQ(s.headers.find("X-Security-Token")->second, "session-token");
}

// "20260101T000000Z" back to a time point.
std::optional<kit::WallTime> ParseXDate(const std::string& s) {
  std::tm tm{};
  // The length check comes first because the field widths are upper limits: sscanf would also
  // accept shorter numbers.
  if (s.size() != 16 || std::sscanf(s.c_str(), "%4d%2d%2dT%2d%2d%2dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so 2026 becomes 126 and January becomes 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, whereas mktime would shift them by the local time zone.
  return kit::WallTime{std::chrono::seconds(timegm(&tm))};
}

// A server that checks a presigned URL as the service would: the signature
// recomputed over the query with the caller's secret, within its validity.
struct PresignChecker {
  // The test changes both fields between requests to play a server with another secret or a later
  // time.
  std::string secret;
  kit::WallTime now;

  testsupport::Answer Check(const testsupport::SeenRequest& s) const {
    size_t q = s.target.find('?');
    if (q == std::string::npos) return {403, "unsigned"};
    base::Values query = base::ParseQuery(std::string_view(s.target).substr(q + 1));
    // Gives the first value of a parameter, or an empty string when it is absent, so a missing
    // parameter fails a later check instead of being dereferenced.
    auto one = [&](const char* name) {
      auto it = query.find(name);
      return it == query.end() || it->second.empty() ? std::string() : it->second.front();
    };
    auto date = ParseXDate(one("X-Date"));
    if (!date) return {403, "no date"};
    // atol turns an absent or non-numeric value into 0, which the next line refuses.
    long expires = std::atol(one("X-Expires").c_str());
    // The last valid moment is included: signed at 00:00:00 with 900 seconds, the URL still passes
    // at 00:15:00.
    if (expires <= 0 || *date + std::chrono::seconds(expires) < now) return {403, "expired"};
    std::string credential = one("X-Credential");  // <ak>/<date>/<region>/<service>/request
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
      size_t slash = credential.find('/', start);
      // For the last piece there is no slash, and npos as the count takes the rest of the text.
      parts.push_back(credential.substr(start, slash == std::string::npos ? slash : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (parts.size() != 5) return {403, "bad credential"};
    std::string signature = one("X-Signature");
    // The signature cannot cover itself, so it is taken out before the query is signed again.
    query.erase("X-Signature");
    base::SignRequest sr;
    sr.IsSignUrl = true;
    sr.Method = s.method;
    sr.Date = *date;
    sr.Path = s.path;
    sr.QueryList = query;
    sr.AccessKeyID = parts[0];
    sr.SecretAccessKey = secret;
    sr.Region = parts[2];
    sr.Service = parts[3];
    sr.SessionToken = one("X-Security-Token");
    if (base::GetSignRequest(sr).XSignature != signature) return {403, "bad signature"};
    return {200, "granted"};
  }
};

TEST(SignerTest, PresignedURLAcceptedByTheServer) {
  PresignChecker checker{"SECRET", Clock().WallNow()};
  testsupport::RecordingServer srv;
  // The checker is captured by reference, so the changes made to it further down apply to later
  // requests.
  srv.Respond([&](const testsupport::SeenRequest& s) { return checker.Check(s); });
  nubivo::Config cfg;
  cfg.Credentials = Keys("AKID", "SECRET", "session-token");
  request::Request r = Make(cfg, Info({"kms", "", srv.BaseURL(), "kms", "cn-north-1"}));
  r.HTTPRequest.url.raw_query = "Action=GetSecretValue&SecretName=db";

  // Presigning for 15 minutes puts X-Expires=900 into the URL.
  auto url = r.Presign(std::chrono::minutes(15));
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(r.HTTPRequest.header.Values("Authorization"), nullptr) << "the signature travels in the URL";

  auto get = [&](const std::string& u) {
    base::HttpRequest req;
    req.url = *base::Url::Parse(u);
    auto resp = base::SharedTransport().Do(req, base::DoOptions{.timeout = std::chrono::seconds(10)}, osenv::Default());
    // A transport failure gives -1, so it cannot pass for the server's 403.
    return resp ? resp->status : -1;
  };
  EXPECT_EQ(get(*url), 200) << *url;

  // A changed parameter, a wrong secret or an expired URL is refused.
  std::string tampered = *url;
  // 13 is the length of "SecretName=db"; the replacement is equally long and changes only the
  // value the signature covers.
  tampered.replace(tampered.find("SecretName=db"), 13, "SecretName=dc");
  EXPECT_EQ(get(tampered), 403);
  checker.secret = "OTHER";
  EXPECT_EQ(get(*url), 403);
  // The right secret is restored so that the last refusal comes from the time alone.
  checker.secret = "SECRET";
  // 16 minutes is one more than the validity of 15.
  checker.now += std::chrono::minutes(16);
  EXPECT_EQ(get(*url), 403);
}

}  // namespace
}  // namespace nuvex
