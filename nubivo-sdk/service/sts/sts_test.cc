/*
 * Runs the token service client against a local recording server that gives one fixed successful
 * answer unless a test replaces it. The tests compare the form fields, headers and target of the
 * recorded request, then the decoded output or error. Validation and text masking are checked on
 * the shapes alone, without a server. The last test searches the debug log for the secrets of both
 * the answer and the signing configuration.
 */
#include "nubivo-sdk/service/sts/sts.h"

#include <gtest/gtest.h>

#include <mutex>

#include "nubivo-sdk/nubivoerr/nubivoerr.h"
#include "nubivo-sdk/session/session.h"
#include "testsupport/http_server.h"

namespace sts {
namespace {

// The debug test searches for the secret and token given here, so the literals must change
// together.
constexpr char kAnswer[] =
    R"({"ResponseMetadata":{"RequestId":"req-7","Action":"AssumeRole","Version":"2018-01-01","Service":"sts",)"
    R"("Region":"cn-test-1"},"Result":{"AssumedRoleUser":{"AssumedRoleId":"id-1","Trn":"trn:user"},)"
    R"("Credentials":{"AccessKeyId":"tmp-ak","CurrentTime":"2026-01-01T00:00:00Z",)"
    R"("ExpiredTime":"2026-01-01T01:00:00Z","SecretAccessKey":"tmp-secret","SessionToken":"tmp-token"}}})";

class StsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.Respond(200, kAnswer);
    nubivo::Config cfg;
    cfg.WithAkSk("long-ak", "long-sk").WithRegion("cn-test-1").WithEndpoint(srv_.BaseURL());
    auto s = session::NewSession(osenv::Default(), {&cfg});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    session_ = *s;
  }
  // Keeps the first value of each key: a=1&a=2 reads as a → 1, and a key without values reads as
  // "". The ordered map makes comparisons independent of the order on the wire.
  std::map<std::string, std::string> Form(const testsupport::SeenRequest& seen) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : base::ParseQuery(seen.body)) out[k] = v.empty() ? "" : v[0];
    return out;
  }

  testsupport::RecordingServer srv_;
  std::shared_ptr<session::Session> session_;
};

TEST_F(StsTest, AssumeRoleOnTheWire) {
  STS client = New(*session_);
  AssumeRoleInput in;
  in.SetRoleTrn("trn:role/r")
      .SetRoleSessionName("s1")
      .SetDurationSeconds(3600)
      .SetPolicy("{}")
      .SetTags(
          {TagForAssumeRoleInput().SetKey("k1").SetValue("v1"), TagForAssumeRoleInput().SetKey("k2").SetValue("v2")});
  // The input is filled without a Validate call; AssumeRole sends it as it stands.
  kit::Result<std::shared_ptr<AssumeRoleOutput>> out = client.AssumeRole(&in);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  const AssumeRoleOutput& o = **out;
  // Fatal because Credentials is an optional that the following lines dereference.
  ASSERT_TRUE(o.Credentials.has_value());
  // Comparing an optional with a value also fails when the field is unset, so no separate presence
  // check is needed.
  EXPECT_EQ(o.Credentials->AccessKeyId, "tmp-ak");
  EXPECT_EQ(o.Credentials->SecretAccessKey, "tmp-secret");
  EXPECT_EQ(o.Credentials->SessionToken, "tmp-token");
  EXPECT_EQ(o.Credentials->ExpiredTime, "2026-01-01T01:00:00Z");
  EXPECT_EQ(o.AssumedRoleUser->Trn, "trn:user");
  EXPECT_EQ(o.Metadata.RequestId, "req-7");

  // Exactly one request: a successful call must not be repeated.
  ASSERT_EQ(srv_.Seen().size(), 1u);
  // Copied, so the header lambda below can keep using iterators into it.
  const testsupport::SeenRequest seen = srv_.Seen()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/");
  EXPECT_EQ(seen.target, "/?Action=AssumeRole&Version=2018-01-01");
  // Lists are flattened with indexes that start at 1: the first tag becomes Tags.1.Key and
  // Tags.1.Value. Comparing whole maps also catches unexpected extra fields.
  EXPECT_EQ(Form(seen), (std::map<std::string, std::string>{{"DurationSeconds", "3600"},
                                                            {"Policy", "{}"},
                                                            {"RoleSessionName", "s1"},
                                                            {"RoleTrn", "trn:role/r"},
                                                            {"Tags.1.Key", "k1"},
                                                            {"Tags.1.Value", "v1"},
                                                            {"Tags.2.Key", "k2"},
                                                            {"Tags.2.Value", "v2"}}));
  auto header = [&](const char* name) {
    auto it = seen.headers.find(name);
    return it == seen.headers.end() ? std::string() : it->second;
  };
  EXPECT_EQ(header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  // The access key id is expected in the signature header; only the secret key has to stay hidden.
  EXPECT_NE(header("Authorization").find("long-ak"), std::string::npos);
  EXPECT_TRUE(header("User-Agent").starts_with("nubivo-sdk/")) << header("User-Agent");
}

// Separates an unset field from one set to zero or empty: the first is not sent, the others are.
TEST_F(StsTest, WhatIsSentForUnsetAndEmptyFields) {
  STS client = New(*session_);
  struct Case {
    const char* name;
    AssumeRoleInput in;
    std::map<std::string, std::string> form;
  };
  const Case cases[] = {
      {"duration unset", AssumeRoleInput(), {}},
      {"duration zero", AssumeRoleInput().SetDurationSeconds(0), {{"DurationSeconds", "0"}}},
      {"tags present and empty", AssumeRoleInput().SetTags({}), {{"Tags", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // None of these inputs has the required role fields, yet each call succeeds, because
    // validation is left to the caller.
    ASSERT_TRUE(client.AssumeRole(&c.in).ok());
    EXPECT_EQ(Form(srv_.Seen().back()), c.form) << srv_.Seen().back().body;
  }
  // An absent input: nothing but Action and Version, checked by nobody.
  ASSERT_TRUE(client.AssumeRole(nullptr).ok());
  // With a null input the body is empty and Action is still among the request's parameters.
  EXPECT_EQ(srv_.Seen().back().body, "");
  EXPECT_EQ(srv_.Seen().back().params.count("Action"), 1u);
}

TEST_F(StsTest, ServiceErrorBecomesRequestFailure) {
  // Takes the place of the answer set in SetUp. This server replies the same to each request, so
  // the null input below is enough to reach the error path.
  srv_.Respond(403, R"({"ResponseMetadata":{"RequestId":"req-9","Error":{"Code":"AccessDenied",)"
                    R"("Message":"not allowed"}}})");
  STS client = New(*session_);
  kit::Result<std::shared_ptr<AssumeRoleOutput>> out = client.AssumeRole(nullptr);
  ASSERT_FALSE(out.ok());
  const nubivoerr::RequestFailure* f = nubivoerr::AsRequestFailure(out.error());
  // Null would mean some other kind of error, such as a failed connection; stop before reading f.
  ASSERT_NE(f, nullptr) << out.error().Message();
  EXPECT_EQ(f->Code(), "AccessDenied");
  EXPECT_EQ(f->Message(), "not allowed");
  EXPECT_EQ(f->StatusCode(), 403);
  EXPECT_EQ(f->RequestID(), "req-9");
}

TEST(StsShapeTest, ValidateAndText) {
  kit::Error err = AssumeRoleInput().Validate();
  ASSERT_TRUE(err);
  // Both missing fields appear in one message, in the order Validate checks them.
  EXPECT_EQ(err.Message(),
            "InvalidParameter: 2 validation error(s) found.\n"
            "- missing required field, AssumeRoleInput.RoleSessionName.\n"
            "- missing required field, AssumeRoleInput.RoleTrn.\n");
  EXPECT_FALSE(AssumeRoleInput().SetRoleTrn("t").SetRoleSessionName("s").Validate());

  AssumeRoleOutput o;
  // The credentials are nested one level down, so the checks below also show that masking reaches
  // inner shapes.
  o.SetCredentials(
      CredentialsForAssumeRoleOutput().SetAccessKeyId("ak").SetSecretAccessKey("sk-x").SetSessionToken("tok-x"));
  std::string text = o.String();
  // The access key id stays readable; masking covers the secret and the token alone.
  EXPECT_NE(text.find("ak"), std::string::npos);
  EXPECT_EQ(text.find("sk-x"), std::string::npos) << text;
  EXPECT_EQ(text.find("tok-x"), std::string::npos) << text;
  EXPECT_EQ(o.GoString(), text);
}

// No level of debug output shows the temporary keys of the answer.
TEST_F(StsTest, DebugOutputNeverShowsSecrets) {
  for (nubivo::LogLevelType level :
       {nubivo::LogLevelType{0x1000}, nubivo::LogLevelType{0x1002}, nubivo::LogLevelType{0x1020},
        nubivo::LogLevelType{0x1040}, nubivo::LogLevelType{0xffff}}) {
    SCOPED_TRACE(level);
    auto logger = std::make_shared<nubivo::MemoryLogger>();
    nubivo::Config dbg;
    // Level and logger are given to this client alone, so the session from SetUp serves each
    // round.
    dbg.WithLogLevel(level).WithLogger(logger);
    STS client = New(*session_, {&dbg});
    ASSERT_TRUE(client.AssumeRole(&AssumeRoleInput().SetRoleTrn("trn:role/r").SetRoleSessionName("s")).ok());
    std::string all = logger->Text();
    // An empty log would make the searches below pass without proving anything.
    EXPECT_FALSE(all.empty());
    // The first two come from the server's answer, the third from the configuration that signs the
    // request.
    for (const char* secret : {"tmp-secret", "tmp-token", "long-sk"}) {
      EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
    }
  }
}

}  // namespace
}  // namespace sts
