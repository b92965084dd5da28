/*
 * Checks the defaults of a new STS instance, the query it sends, and how answers and errors come
 * back. The fixture owns an environment with test keys and a recording server, and Make builds a
 * new instance pointed at that server. The tests that send a request set the server's answer
 * first, then call AssumeRole and compare its output or the recorded request.
 */
#include "nuvex-sdk/service/sts/sts.h"

#include <gtest/gtest.h>

#include "testsupport/http_server.h"
#include "testsupport/vars_env.h"

namespace oldsts {
namespace {

using testsupport::RecordingServer;

class StsTest : public ::testing::Test {
 protected:
  // The keys come from the test's own variables; no proxy.
  StsTest() {
    env_.Set("NUVEX_ACCESSKEY", "EAK");
    env_.Set("NUVEX_SECRETKEY", "ESK");
  }
  STS Make() {
    STS s = NewInstance(env_);
    // Replaces the default https, as the test server is spoken to in clear text.
    s.SetSchema("http");
    s.SetHost(server_.HostPort());
    return s;
  }
  testsupport::VarsEnv env_;
  RecordingServer server_;
};

TEST_F(StsTest, DefaultsToHttps) {
  // Not through Make, which would overwrite the scheme under test.
  STS s = NewInstance(env_);
  EXPECT_EQ(s.Client.ServiceInfo.Scheme, "https");
  EXPECT_EQ(s.Client.ServiceInfo.Credentials.Service, "sts");
  EXPECT_EQ(s.Client.ServiceInfo.Credentials.Region, kDefaultRegion);
  EXPECT_EQ(s.Client.ServiceInfo.Credentials.AccessKeyID, "EAK");
}

TEST_F(StsTest, ParametersSent) {
  // Parameters are expected in key order and percent-encoded: ":" as %3A, "/" as %2F. A duration
  // of 0 and an empty policy are left out, while an empty RoleTrn still appears as "RoleTrn=".
  struct Case {
    AssumeRoleRequest req;
    const char* want_query;
  } cases[] = {
      {{0, "", "trn:role/a", "tessera"},
       "Action=AssumeRole&RoleSessionName=tessera&RoleTrn=trn%3Arole%2Fa&Version=2018-01-01"},
      {{3600, "{}", "", ""},
       "Action=AssumeRole&DurationSeconds=3600&Policy=%7B%7D&RoleSessionName=&RoleTrn=&Version=2018-01-01"},
  };
  server_.Respond(200, "{}");
  for (const auto& c : cases) {
    AssumeRoleOutput out = Make().AssumeRole(c.req);
    ASSERT_FALSE(out.Err) << out.Err.Message();
    auto seen = server_.Seen();
    // The record grows with each case, so the last entry belongs to the current one.
    EXPECT_EQ(seen.back().target, std::string("/?") + c.want_query);
    EXPECT_EQ(seen.back().method, "GET");
    EXPECT_EQ(seen.back().headers.find("Accept")->second, "application/json");
  }
}

TEST_F(StsTest, AnswerDecodedWithoutRegardToCase) {
  // Mixes letter cases on purpose, and adds a null Error, which must count as absent, and an
  // unknown key, which must be ignored.
  server_.Respond(200, R"({"responsemetadata":{"REQUESTID":"rid","Error":null},
    "result":{"credentials":{"accesskeyid":"TAK","SECRETACCESSKEY":"TSK","SessionToken":"TT",
    "ExpiredTime":"2026-01-02T03:04:05+08:00","Unknown":1},"assumedRoleUser":{"trn":"t"}}})");
  AssumeRoleOutput out = Make().AssumeRole({0, "", "r", "s"});
  ASSERT_FALSE(out.Err) << out.Err.Message();
  ASSERT_TRUE(out.Resp && out.Resp->Result && out.Resp->Result->Credentials);
  const auto& c = *out.Resp->Result->Credentials;
  EXPECT_EQ(c.AccessKeyId, "TAK");
  EXPECT_EQ(c.SecretAccessKey, "TSK");
  EXPECT_EQ(c.SessionToken, "TT");
  EXPECT_EQ(c.ExpiredTime, "2026-01-02T03:04:05+08:00");
  EXPECT_EQ(out.Resp->ResponseMetadata.RequestId, "rid");
  EXPECT_FALSE(out.Resp->ResponseMetadata.Error);
  EXPECT_EQ(out.Resp->Result->AssumedRoleUser->Trn, "t");
  EXPECT_EQ(out.StatusCode, 200);
}

TEST_F(StsTest, ErrorsKeepStatus) {
  // Byte positions count from 1. "not json" fails at its second byte, where "null" would need a
  // "u"; the cut answer is 82 bytes long, so its end is met at byte 83.
  struct Case {
    int status;
    const char* body;
    const char* want_err_prefix;
  } cases[] = {
      {403, R"({"ResponseMetadata":{"Error":{"Code":"AccessDenied"}}})", "api AssumeRole http code 403 body "},
      {200, "not json", "decode AssumeRole answer fail: invalid JSON at byte 2"},
      // A cut answer: the error names where, never what.
      {200, R"({"Result":{"Credentials":{"SecretAccessKey":"TSK-SECRET","SessionToken":"TT-SECRET)",
       "decode AssumeRole answer fail: invalid JSON at byte 83"},
      {200, R"({"Result":{"Credentials":{"AccessKeyId":5}}})",
       "decode AssumeRole answer fail: json: field AccessKeyId"},
  };
  for (const auto& c : cases) {
    server_.Respond(c.status, c.body);
    AssumeRoleOutput out = Make().AssumeRole({0, "", "r", "s"});
    EXPECT_EQ(out.StatusCode, c.status);
    EXPECT_FALSE(out.Resp);
    // A search that may only start at 0 tests for a prefix.
    EXPECT_EQ(out.Err.Message().rfind(c.want_err_prefix, 0), 0u) << out.Err.Message();
    EXPECT_EQ(out.Err.Message().find("SECRET"), std::string::npos) << out.Err.Message();
  }
}

TEST_F(StsTest, ErrorInsideSuccessfulAnswerIsForTheCaller) {
  server_.Respond(200, R"({"ResponseMetadata":{"Error":{"CodeN":10001,"Code":"InvalidRole","Message":"m"}}})");
  AssumeRoleOutput out = Make().AssumeRole({0, "", "r", "s"});
  // Err stays empty although the service reported a failure, so a caller that looks at Err alone
  // would take this for success.
  ASSERT_FALSE(out.Err);
  ASSERT_TRUE(out.Resp->ResponseMetadata.Error);
  EXPECT_EQ(out.Resp->ResponseMetadata.Error->CodeN, 10001);
  EXPECT_EQ(out.Resp->ResponseMetadata.Error->Code, "InvalidRole");
}

}  // namespace
}  // namespace oldsts
