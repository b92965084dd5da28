/*
 * Puts secrets into a request's query, headers and form body and into an answer's JSON, then
 * checks that the dumps hide them, keep the harmless values and leave the request body readable.
 */
#include "nubivo-sdk/request/dump.h"

#include <gtest/gtest.h>

namespace request {
namespace {

// No secret reaches a dump, whatever its letter case or where it travels.
TEST(DumpTest, SecretsNeverDumped) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = *base::Url::Parse("https://kms.example.test/?Action=Encrypt&X-Security-Token=qtoken");
  req.header.Set("Authorization", "HMAC-SHA256 Credential=AK/x, Signature=abc");
  req.header.Set("x-security-token", "htoken");
  req.header.Set("X-Date", "20260101T000000Z");
  req.body = std::make_shared<base::BytesBody>(
      std::make_shared<const std::string>("KeyId=k1&Plaintext=c2VjcmV0&SECRETACCESSKEY=sk&CiphertextBlob=cb"));
  // The word "blob" has to match CiphertextBlob despite the capital letter, which hides a field
  // that is not secret by its own name.
  auto dump = DumpRequest(req, true, {"blob"});
  ASSERT_TRUE(dump);
  for (const char* secret : {"qtoken", "htoken", "Signature=abc", "c2VjcmV0", "=sk", "=cb"}) {
    EXPECT_EQ(dump->find(secret), std::string::npos) << secret << " in\n" << *dump;
  }
  for (const char* kept : {"POST /?Action=Encrypt&X-Security-Token=**** HTTP/1.1", "Host: kms.example.test",
                           "Authorization: ****", "X-Security-Token: ****", "X-Date: 20260101T000000Z",
                           "KeyId=k1&Plaintext=****&SECRETACCESSKEY=****&CiphertextBlob=****"}) {
    // The header set as x-security-token is expected under its canonical spelling,
    // X-Security-Token.
    EXPECT_NE(dump->find(kept), std::string::npos) << kept << " missing from\n" << *dump;
  }
  // The body is still there to be sent.
  auto again = base::ReadAndReplaceBody(req);
  // A body can be read once, so this fails if the dump used it up without putting a copy back.
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, "KeyId=k1&Plaintext=c2VjcmV0&SECRETACCESSKEY=sk&CiphertextBlob=cb");

  base::HttpResponse resp;
  resp.status = 200;
  resp.body = R"({"Result":{"Credentials":{"AccessKeyId":"AK","secretAccessKey":"SK","SessionToken":"T"},)"
              R"("PLAINTEXT":"key"}})";
  std::string answer = DumpResponse(resp, true);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"("AccessKeyId":"AK")"), std::string::npos) << answer;
  // The quotes matter: a bare T would also match the one in "HTTP/1.1".
  for (const char* secret : {"\"SK\"", "\"T\"", "\"key\""}) EXPECT_EQ(answer.find(secret), std::string::npos) << answer;
}

}  // namespace
}  // namespace request
