/*
 * Runs the assume-role provider against a second-generation call that is either scripted or real,
 * and a first-generation client that reaches a loopback HTTP server. Make joins both to one fake
 * clock, and its wrapper records each second-generation request, while the server records what
 * reaches it over HTTP, so a test can tell which client was asked. A test sets the server's answer
 * with Respond before it fetches, then checks the keys, the error text and the captured log. Keys
 * are prefixed NEW, OLD or CALLER to show where they came from.
 */
#include "common/credentials/assume_role/assume_role.h"

#include <gtest/gtest.h>

#include "basis/logp/captured_log_test_util.h"
#include "testsupport/http_server.h"
#include "testsupport/temp_dir.h"
#include "testsupport/vars_env.h"

namespace assume_role {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The expiry lies 12 h after the start of the fixture's clock, so keys from this answer count as
// fresh when a test fetches them.
constexpr const char* kOldAnswer =
    R"({"ResponseMetadata":{"RequestId":"rid"},"Result":{"Credentials":{"AccessKeyId":"OLD-AK",)"
    R"("SecretAccessKey":"OLD-SK-SECRET","SessionToken":"OLD-TOKEN-SECRET","ExpiredTime":"2030-01-01T12:00:00Z",)"
    R"("CurrentTime":"2030-01-01T00:00:00Z"}}})";

// Has the same expiry as kOldAnswer but different keys. SecondGenerationFailures starts from this
// good outcome and spoils one part of it per case.
NewStsOutcome NewOk() {
  NewStsOutcome out;
  out.Credentials = NewStsCredentials{"2030-01-01T12:00:00Z", "NEW-AK", "NEW-SK-SECRET", "NEW-TOKEN-SECRET"};
  return out;
}

class AssumeRoleTest : public ::testing::Test, protected logp::CapturedLog {
 protected:
  void SetUp() override { ASSERT_FALSE(Route(dir_.path(), "test")); }

  // A provider whose first-generation client talks to the loopback server
  // and whose second-generation call is `new_sts`.
  std::shared_ptr<AssumeRoleProvider> Make(NewStsAssumeRole new_sts, std::string schema = "http") {
    Options o;
    o.clock = &clock_;
    // The request is recorded before the call is made, so it counts even when new_sts throws. The
    // lambda holds `this`, so the provider must not fetch after the fixture is gone.
    o.new_sts = [this, new_sts](const NewStsRequest& req) {
      new_requests_.push_back(req);
      return new_sts(req);
    };
    auto p = NewAssumeRoleProviderV2("cn-r", schema, server_.HostPort(), "CALLER-AK", "CALLER-SK-SECRET", "5", "logger",
                                     minutes(30), env_, o);
    // EXPECT is used because gtest's ASSERT macros need a function that returns void. The settings
    // passed here must therefore satisfy the factory's checks, or the next line has no provider to
    // return.
    EXPECT_TRUE(p) << p.error().Message();
    return *p;
  }

  // The real second-generation call.
  NewStsAssumeRole RealCall() {
    return [this](const NewStsRequest& req) { return CallNewSts(req, env_); };
  }

  std::vector<std::string> Errors() {
    std::vector<std::string> out;
    for (const std::string& l : Messages()) {
      if (l.starts_with("ERROR ")) out.push_back(l);
    }
    return out;
  }
  // Works only because the secret keys and session tokens used with it contain the word SECRET; a
  // new test value needs that marker to be covered. Access key IDs lack it, so logging them does
  // not fail a test.
  void ExpectNoSecretLogged() {
    for (const std::string& l : Messages()) EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
  }

  // The clients' variables: none (no proxy, no keys of their own).
  testsupport::VarsEnv env_;
  testsupport::TempDir dir_;
  // 2030-01-01T00:00:00Z.
  kit::FakeClock clock_{kit::TimePoint{}, kit::WallTime{} + std::chrono::seconds(1893456000)};
  // Filled by the wrapper in Make, so its size counts second-generation calls; a Retrieve that
  // leaves it unchanged was served from the cache.
  std::vector<NewStsRequest> new_requests_;
  testsupport::RecordingServer server_;
};

// Each row leaves exactly one setting empty, so the message shows which check fired; the order of
// the checks is not exercised. Schema and endpoint are empty throughout, also in the provider that
// is accepted, which shows they are optional.
TEST_F(AssumeRoleTest, ConstructorChecks) {
  struct Case {
    std::vector<std::string> args;  // region, ak, sk, account, role
    std::string want;
  } cases[] = {
      {{"", "a", "s", "1", "r"}, "region must be set"},     {{"g", "", "s", "1", "r"}, "access_key must be set"},
      {{"g", "a", "", "1", "r"}, "secret_key must be set"}, {{"g", "a", "s", "", "r"}, "account_id must be set"},
      {{"g", "a", "s", "1", ""}, "role_name must be set"},
  };
  for (const auto& c : cases) {
    auto& a = c.args;
    EXPECT_EQ(NewAssumeRoleProviderV2(a[0], "", "", a[1], a[2], a[3], a[4], minutes(30), env_).error().Message(),
              c.want);
  }
  auto p = NewAssumeRoleProviderV2("g", "", "", "a", "s", "42", "role", minutes(30), env_);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->RoleTrn(), "trn:iam::42:role/role");
  EXPECT_EQ((*p)->Name(), "AssumeRoleProvider");
}

TEST_F(AssumeRoleTest, SecondGenerationFirst) {
  auto p = Make([](const NewStsRequest&) { return NewOk(); });
  auto v = p->Retrieve();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, credcommon::Value::Keys("NEW-AK", "NEW-SK-SECRET", "NEW-TOKEN-SECRET", "AssumeRoleProvider"));
  // An untouched server proves that the first generation is not asked once the second has
  // delivered keys.
  EXPECT_TRUE(server_.Seen().empty());
  ASSERT_EQ(new_requests_.size(), 1u);
  const NewStsRequest& r = new_requests_[0];
  EXPECT_EQ(r.Region, "cn-r");
  EXPECT_EQ(r.Endpoint, server_.HostPort());
  EXPECT_EQ(r.AccessKeyID, "CALLER-AK");
  EXPECT_EQ(r.SecretAccessKey, "CALLER-SK-SECRET");
  EXPECT_EQ(r.RoleTrn, "trn:iam::5:role/logger");
  EXPECT_EQ(r.RoleSessionName, "QUILL_Tessera");
  EXPECT_EQ(r.DurationSeconds, 43200);

  // Cached until 12 h less the window; Clean makes the next call fetch.
  clock_.Advance(hours(11));
  // The keys expire at 12:00 and the window is 30 minutes, so they are served until 11:30; the
  // clock now stands at 11:00.
  EXPECT_TRUE(p->Retrieve());
  EXPECT_EQ(new_requests_.size(), 1u);
  p->Clean();
  // The clock has not moved and Clean leaves the expiry alone, so it is the emptied value that
  // forces this fetch.
  EXPECT_TRUE(p->Retrieve());
  EXPECT_EQ(new_requests_.size(), 2u);
  EXPECT_TRUE(Errors().empty());
  ExpectNoSecretLogged();
}

TEST_F(AssumeRoleTest, FallsBackToFirstGeneration) {
  server_.Respond(200, kOldAnswer);
  // The real second-generation call: given a bare host and port it speaks
  // https, which the plain-text server cannot answer.
  auto p = Make(RealCall());
  auto v = p->Retrieve();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, credcommon::Value::Keys("OLD-AK", "OLD-SK-SECRET", "OLD-TOKEN-SECRET", "AssumeRoleProvider"));
  std::vector<testsupport::SeenRequest> all = server_.Seen();
  // The failed https attempts leave no recorded request, so the single entry is the
  // first-generation call.
  ASSERT_EQ(all.size(), 1u);
  const testsupport::SeenRequest& seen = all[0];
  EXPECT_EQ(seen.path, "/");
  auto param = [&](const char* k) {
    auto it = seen.params.find(k);
    return it == seen.params.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(param("Action"), "AssumeRole");
  EXPECT_EQ(param("Version"), "2018-01-01");
  EXPECT_EQ(param("DurationSeconds"), "43200");
  EXPECT_EQ(param("RoleTrn"), "trn:iam::5:role/logger");
  EXPECT_EQ(param("RoleSessionName"), "QUILL_Tessera");
  EXPECT_EQ(param("Policy"), "<none>");
  std::string auth = seen.headers.find("Authorization")->second;
  // The key ID and the region with its service are searched for separately, which leaves whatever
  // stands between them in the header unchecked.
  EXPECT_NE(auth.find("Credential=CALLER-AK/"), std::string::npos) << auth;
  EXPECT_NE(auth.find("/cn-r/sts/"), std::string::npos) << auth;
  // Only the second-generation failure was logged.
  std::vector<std::string> errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("ERROR [open-gate]assume role fail, error is: ")) << errors[0];
  ExpectNoSecretLogged();
}

TEST_F(AssumeRoleTest, RealSecondGenerationCall) {
  server_.Respond(200, R"({"ResponseMetadata":{"RequestId":"req-7","Action":"AssumeRole","Version":"2018-01-01",)"
                       R"("Service":"sts","Region":"cn-r"},"Result":{"Credentials":{"AccessKeyId":"NEW-AK",)"
                       R"("ExpiredTime":"2030-01-01T12:00:00Z","SecretAccessKey":"NEW-SK-SECRET",)"
                       R"("SessionToken":"NEW-TOKEN-SECRET"}}})");
  // BaseURL is passed rather than the bare host and port of FallsBackToFirstGeneration, so the
  // client speaks plain HTTP and the server can answer. The request is filled by position and must
  // follow the field order of NewStsRequest.
  NewStsOutcome out = CallNewSts({"cn-r", server_.BaseURL(), "CALLER-AK", "CALLER-SK-SECRET", "trn:iam::5:role/logger",
                                  "QUILL_Tessera", 43200, seconds(10), seconds(60), kit::Background()},
                                 env_);
  EXPECT_FALSE(out.SessionErr) << out.SessionErr.Message();
  EXPECT_FALSE(out.CallErr) << out.CallErr.Message();
  EXPECT_TRUE(out.MetadataError.empty()) << out.MetadataError;
  ASSERT_TRUE(out.Credentials);
  EXPECT_EQ(out.Credentials->AccessKeyId, "NEW-AK");
  EXPECT_EQ(out.Credentials->SessionToken, "NEW-TOKEN-SECRET");
  EXPECT_EQ(out.Credentials->ExpiredTime, "2030-01-01T12:00:00Z");
  std::vector<testsupport::SeenRequest> all = server_.Seen();
  ASSERT_EQ(all.size(), 1u);
  // This client sends its parameters in the body, whereas the first-generation test finds them
  // among the request's params.
  EXPECT_NE(all[0].body.find("RoleSessionName=QUILL_Tessera"), std::string::npos) << all[0].body;
  std::string auth = all[0].headers.find("Authorization")->second;
  EXPECT_NE(auth.find("Credential=CALLER-AK/"), std::string::npos) << auth;

  // An empty endpoint is handed on as empty: the client refuses the call.
  NewStsOutcome none = CallNewSts({"cn-r", "", "CALLER-AK", "CALLER-SK-SECRET", "trn:iam::5:role/logger",
                                   "QUILL_Tessera", 43200, seconds(10), seconds(60), kit::Background()},
                                  env_);
  EXPECT_TRUE(none.CallErr) << "an empty endpoint must not be called";
  // The count is still one, so the refusal came before anything was sent to the server.
  EXPECT_EQ(server_.Seen().size(), 1u);
}

TEST_F(AssumeRoleTest, SecondGenerationFailures) {
  // Wraps a change to the good outcome into a call. The change is captured by value because the
  // returned lambda is used after `with` has returned. In the metadata row the credentials stay in
  // place, so that row also shows that a metadata error wins over usable keys.
  auto with = [](auto change) {
    return [change](const NewStsRequest&) {
      NewStsOutcome out = NewOk();
      change(out);
      return out;
    };
  };
  struct Case {
    NewStsAssumeRole fn;
    std::string want;
  } cases[] = {
      {with([](NewStsOutcome& o) { o.CallErr = kit::Error::New("MissingEndpoint: no endpoint"); }),
       "[open-gate]assume role fail, error is: MissingEndpoint: no endpoint"},
      {with([](NewStsOutcome& o) { o.MetadataError = "&{Code:Denied Message:no}"; }),
       "[open-gate]assume role fail, response metadata error is: &{Code:Denied Message:no}"},
      {with([](NewStsOutcome& o) { o.Credentials.reset(); }),
       "[open-gate]panic recovered: answer carries no credentials"},
      {with([](NewStsOutcome& o) { o.Credentials->ExpiredTime = "soon"; }),
       "[open-gate]parse expired_time: soon fail: parsing time \"soon\" as RFC 3339"},
      {[](const NewStsRequest&) -> NewStsOutcome { throw std::runtime_error("bad answer"); },
       "[open-gate]panic recovered: bad answer"},
  };
  // One answer serves the whole loop, as every case ends with a first-generation call that must
  // succeed.
  server_.Respond(200, kOldAnswer);
  for (const auto& c : cases) {
    auto p = Make(c.fn);
    // Called directly, the error lacks the "RetrieveFromNew failed: " prefix that BothFailing sees
    // from Retrieve. Only the start is compared, since the parse error may go on after the
    // expected text.
    auto got = p->RetrieveFromNew();
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
    // The first generation then obtains the keys.
    auto v = p->Retrieve();
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->AccessKeyID, "OLD-AK");
  }
}

// The messages are those of the second generation without the "[open-gate]" mark. A 403 is
// reported as a failed call with its status and body, even though the body holds an error record;
// the same kind of record under status 200 becomes a metadata error.
TEST_F(AssumeRoleTest, FirstGenerationFailures) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {403, R"({"ResponseMetadata":{"Error":{"Code":"AccessDenied"}}})",
       "assume role fail, error is: api AssumeRole http code 403 body "},
      {200, R"({"ResponseMetadata":{"Error":{"CodeN":7,"Code":"Denied","Message":"no"}}})",
       "assume role fail, response metadata error is: &{CodeN:7 Code:Denied Message:no}"},
      {200, R"({"ResponseMetadata":{},"Result":{}})", "panic recovered: answer carries no credentials"},
      {200, R"({"Result":{"Credentials":{"AccessKeyId":"A","ExpiredTime":"later"}}})",
       "parse expired_time: later fail: "},
  };
  for (const auto& c : cases) {
    server_.Respond(c.status, c.body);
    // RetrieveFromOld goes straight to the first-generation client, so RealCall only fills the
    // parameter and is not run.
    auto got = Make(RealCall())->RetrieveFromOld();
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
  }
}

TEST_F(AssumeRoleTest, BothFailing) {
  server_.Respond(500, "down");
  auto p = Make([](const NewStsRequest&) {
    NewStsOutcome out;
    out.CallErr = kit::Error::New("timeout");
    return out;
  });
  auto v = p->Retrieve();
  // The whole text is compared, which pins the count, the order of the two causes and the closing
  // blank line.
  EXPECT_EQ(v.error().Message(),
            "2 errors occurred:\n"
            "\t* RetrieveFromNew failed: [open-gate]assume role fail, error is: timeout\n"
            "\t* RetrieveFromOld failed: assume role fail, error is: api AssumeRole http code 500 body down\n\n");
  // Each failing client logs one error of its own, and the combined error adds no third.
  EXPECT_EQ(Errors().size(), 2u);
}

// Looks at the built client without sending anything. Empty schema and endpoint give https and the
// default host; set values replace both.
TEST_F(AssumeRoleTest, FirstGenerationClientSettings) {
  auto keep = *NewAssumeRoleProviderV2("cn-r", "", "", "AK", "SK", "1", "r", minutes(30), env_);
  oldsts::STS own = keep->MakeOldClient();
  EXPECT_EQ(own.Client.ServiceInfo.Scheme, "https");
  EXPECT_EQ(own.Client.ServiceInfo.Host, oldsts::kDefaultHost);
  EXPECT_EQ(own.Client.ServiceInfo.Credentials.AccessKeyID, "AK");
  EXPECT_EQ(own.Client.ServiceInfo.Credentials.SecretAccessKey, "SK");
  EXPECT_EQ(own.Client.ServiceInfo.Credentials.Region, "cn-r");
  EXPECT_EQ(own.Client.ServiceInfo.Credentials.Service, "sts");

  auto set = *NewAssumeRoleProviderV2("cn-r", "http", "sts.example:8080", "AK", "SK", "1", "r", minutes(30), env_);
  oldsts::STS mine = set->MakeOldClient();
  EXPECT_EQ(mine.Client.ServiceInfo.Scheme, "http");
  EXPECT_EQ(mine.Client.ServiceInfo.Host, "sts.example:8080");
}

// An STS endpoint that accepts and never answers: each attempt of the
// second-generation call ends at its time limit, and the caller's context
// ends the whole fetch, the first-generation call included.
TEST_F(AssumeRoleTest, SilentServiceEndsWithTheLimitsAndTheContext) {
  testsupport::SilentListener silent;
  // Make is bypassed because it points the provider at the recording server. With new_sts left
  // unset, the provider uses the real second-generation call.
  Options o;
  o.clock = &clock_;
  o.connect_timeout = std::chrono::milliseconds(200);
  o.timeout = std::chrono::milliseconds(200);
  auto p = NewAssumeRoleProviderV2("cn-r", "http", silent.HostPort(), "CALLER-AK", "CALLER-SK-SECRET", "5", "logger",
                                   minutes(30), env_, o);
  ASSERT_TRUE(p) << p.error().Message();
  // The first-generation client allows 5 s per attempt, longer than these 2 s, so it is the
  // context that ends its call.
  auto [ctx, cancel] = kit::WithTimeout(kit::Background(), std::chrono::seconds(2));
  kit::Result<credcommon::Value> v = (*p)->RetrieveWithContext(ctx);
  ASSERT_FALSE(v.ok());
  const std::string text = v.error().Message();
  // Both causes must appear: running out of time in the second generation still leads to the first
  // being tried and reported.
  EXPECT_NE(text.find("RetrieveFromNew failed"), std::string::npos) << text;
  EXPECT_NE(text.find("RetrieveFromOld failed"), std::string::npos) << text;
  EXPECT_NE(text.find("context deadline exceeded"), std::string::npos) << text;
  ExpectNoSecretLogged();
}

}  // namespace
}  // namespace assume_role
