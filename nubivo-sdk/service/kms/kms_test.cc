/*
 * Drives the KMS client against a local recording HTTP server and checks both the requests it
 * sends and what it makes of the answers. The fixture picks an answer by the Action parameter, and
 * its helpers read back the latest request, so a helper must be called right after the client call
 * it checks. The decoding test starts its own servers with broken answers, and the validation test
 * needs no server. Secret values and plaintext are searched for in errors, printed text and debug
 * logs, where they must not appear.
 */
#include "nubivo-sdk/service/kms/kms.h"

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "nubivo-sdk/nubivoerr/nubivoerr.h"
#include "nubivo-sdk/request/params.h"
#include "nubivo-sdk/session/session.h"
#include "testsupport/http_server.h"

namespace kms {
namespace {

// Answers GetSecretValue with a secret and Decrypt with its plaintext.
class KmsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.Respond([](const testsupport::SeenRequest& req) {
      // The count guard keeps a request without Action from dereferencing the end iterator; it
      // reads as "" and falls through to the 400 answer.
      std::string action = req.params.count("Action") ? req.params.find("Action")->second : "";
      std::string md = R"({"RequestId":"req-1","Action":")" + action + R"(","Version":"2021-02-18"})";
      if (action == "GetSecretValue") {
        return testsupport::Answer{200,
                                   R"({"ResponseMetadata":)" + md +
                                       R"(,"Result":{"SecretValue":"ciphertext-of-the-data-key",)"
                                       R"("CreationDate":1700000000123,"VersionID":"v3","VersionStage":"current"}})"};
      }
      if (action == "Decrypt") {
        return testsupport::Answer{200, R"({"ResponseMetadata":)" + md + R"(,"Result":{"Plaintext":"ZGF0YS1rZXk="}})"};
      }
      // A misspelt action name ends here, so the ok() checks in the tests also prove that the
      // client sent the right action.
      return testsupport::Answer{400, R"({"ResponseMetadata":{"RequestId":"req-2","Error":{"Code":"InvalidAction",)"
                                      R"("Message":"no such action"}}})"};
    });
    nubivo::Config cfg;
    cfg.WithAkSk("ak", "sk").WithRegion("cn-test-1").WithEndpoint(srv_.BaseURL());
    auto s = session::NewSession(osenv::Default(), {&cfg});
    // A fatal failure in SetUp makes googletest skip the test body, so tests may dereference
    // session_ without a check.
    ASSERT_TRUE(s.ok()) << s.error().Message();
    session_ = *s;
  }
  // Needs at least one recorded request with a JSON body: back() has no meaning on an empty list,
  // and parse throws on other text. Comparing parsed values keeps the checks independent of member
  // order.
  nlohmann::json LastBody() { return nlohmann::json::parse(srv_.Seen().back().body); }
  std::string LastHeader(const char* name) {
    // The headers are copied into a local so that the iterator found below stays valid until its
    // string is returned. An absent header reads as "".
    const httplib::Headers h = srv_.Seen().back().headers;
    auto it = h.find(name);
    return it == h.end() ? "" : it->second;
  }

  // Declared before session_, so it is destroyed after the session has been released.
  testsupport::RecordingServer srv_;
  std::shared_ptr<session::Session> session_;
};

TEST_F(KmsTest, SecretThenDecrypt) {
  KMS client = New(*session_);
  kit::Result<std::shared_ptr<GetSecretValueOutput>> secret =
      client.GetSecretValue(&GetSecretValueInput().SetSecretName("tenant-key"));
  ASSERT_TRUE(secret.ok()) << secret.error().Message();
  EXPECT_EQ((*secret)->SecretValue, "ciphertext-of-the-data-key");
  // This value does not fit in 32 bits, so the check also shows that the number is not narrowed on
  // decoding.
  EXPECT_EQ((*secret)->CreationDate, 1700000000123);
  EXPECT_EQ((*secret)->VersionStage, "current");
  EXPECT_EQ((*secret)->Metadata.RequestId, "req-1");
  // Action and version travel in the query string, which is why the body comparisons list the
  // input's own fields and nothing else.
  EXPECT_EQ(srv_.Seen().back().target, "/?Action=GetSecretValue&Version=2021-02-18");
  EXPECT_EQ(LastBody(), nlohmann::json({{"SecretName", "tenant-key"}}));  // no VersionID
  EXPECT_EQ(LastHeader("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(LastHeader("Accept"), "application/json");
  EXPECT_FALSE(LastHeader("Authorization").empty());

  // Feeds the value of the first answer into the second call. The address of the temporary input
  // is good until the end of the full expression, which covers the whole synchronous call.
  kit::Result<std::shared_ptr<DecryptOutput>> plain =
      client.Decrypt(&DecryptInput().SetCiphertextBlob(*(*secret)->SecretValue));
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ((*plain)->Plaintext, "ZGF0YS1rZXk=");
  // An empty encryption context is left out.
  EXPECT_EQ(LastBody(), nlohmann::json({{"CiphertextBlob", "ciphertext-of-the-data-key"}}));

  // A one-byte blob is below the 19-byte minimum that Validate enforces, yet the call succeeds:
  // sending does not run that check.
  ASSERT_TRUE(client.Decrypt(&DecryptInput().SetCiphertextBlob("c").SetEncryptionContext({{"a", "b"}})).ok());
  // In nlohmann's initializer lists a list of pairs that start with a string becomes an object, so
  // the inner braces stand for {"a":"b"} and not for nested arrays.
  EXPECT_EQ(LastBody(), nlohmann::json({{"CiphertextBlob", "c"}, {"EncryptionContext", {{"a", "b"}}}}));
  ASSERT_TRUE(client.GetSecretValue(&GetSecretValueInput().SetSecretName("n").SetVersionID("v1")).ok());
  EXPECT_EQ(LastBody(), nlohmann::json({{"SecretName", "n"}, {"VersionID", "v1"}}));
}

// Answers that cannot be decoded fail naming the kind and position of the
// fault; neither the error nor what the SDK prints quotes the answer, which
// holds the plaintext.
TEST(KmsDecodeTest, UndecodableAnswersNeverQuoteThePlaintext) {
  // The offsets in the wanted texts start at zero. The first body has 94 bytes and the error names
  // the last one, 93. In the third, the offset counts from the start of the Result value:
  // {"Plaintext": takes 13 bytes, so the nested object begins at byte 13.
  struct Case {
    std::string body;
    std::string want;  // the error's text
  } cases[] = {
      // Cut short.
      {R"({"ResponseMetadata":{"RequestId":"r"},"Result":{"Plaintext":"PLAINTEXT-SECRET-PLAINTEXT-SECRET)",
       "json: syntax error at byte 93: eof"},
      // Not JSON at all.
      {"PLAINTEXT-SECRET", "json: syntax error at byte 0: invalid chars"},
      // A member of the wrong type.
      {R"({"ResponseMetadata":{"RequestId":"r"},"Result":{"Plaintext":{"k":"PLAINTEXT-SECRET"}}})",
       "json: cannot decode object at byte 13 into string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A fresh server for each case, since the broken answer is fixed and the fixture's handler
    // would answer by action.
    testsupport::RecordingServer srv;
    srv.Respond(200, c.body);
    nubivo::Config cfg;
    cfg.WithAkSk("ak", "sk").WithRegion("cn-test-1").WithEndpoint(srv.BaseURL());
    auto s = session::NewSession(osenv::Default(), {&cfg});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    KMS client = New(**s);
    testing::internal::CaptureStdout();
    auto plain = client.Decrypt(&DecryptInput().SetCiphertextBlob("c"));
    // Capturing must end before the first ASSERT below, because a failed ASSERT returns at once
    // and would leave stdout redirected for the tests that follow.
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().Message(), c.want);
    // Each body contains the word SECRET inside its plaintext, so this one search covers all the
    // cases.
    EXPECT_EQ(printed.find("SECRET"), std::string::npos) << printed;
  }
}

TEST_F(KmsTest, DebugOutputNeverShowsPlaintextOrSecretValue) {
  // The same checks run under five log level values, the last with all sixteen low bits set. A new
  // debug message that prints a body unmasked should fail here.
  for (nubivo::LogLevelType level :
       {nubivo::LogLevelType{0x1000}, nubivo::LogLevelType{0x1002}, nubivo::LogLevelType{0x1020},
        nubivo::LogLevelType{0x1040}, nubivo::LogLevelType{0xffff}}) {
    SCOPED_TRACE(level);
    // A new logger for each level keeps a failure tied to the level named in the trace.
    auto logger = std::make_shared<nubivo::MemoryLogger>();
    nubivo::Config dbg;
    dbg.WithLogLevel(level).WithLogger(logger);
    KMS client = New(*session_, {&dbg});
    auto secret = client.GetSecretValue(&GetSecretValueInput().SetSecretName("tenant-key"));
    ASSERT_TRUE(secret.ok());
    auto plain = client.Decrypt(&DecryptInput().SetCiphertextBlob("0123456789012345678"));
    ASSERT_TRUE(plain.ok());
    std::string all = logger->Text();
    // Without this, a logger that received nothing would pass the searches below.
    EXPECT_FALSE(all.empty());
    for (const char* secret_text : {"ciphertext-of-the-data-key", "ZGF0YS1rZXk="}) {
      EXPECT_EQ(all.find(secret_text), std::string::npos) << secret_text << " in\n" << all;
    }
    // The text forms mask them too.
    EXPECT_EQ((*secret)->String().find("ciphertext-of-the-data-key"), std::string::npos);
    EXPECT_EQ((*plain)->GoString().find("ZGF0YS1rZXk="), std::string::npos);
  }
}

TEST_F(KmsTest, ServiceErrorAndAbsentInput) {
  KMS client = New(*session_);
  // An absent input still goes out, as an empty object.
  ASSERT_TRUE(client.Decrypt(nullptr).ok());
  // The JSON body is {} rather than empty text, which LastBody could not parse.
  EXPECT_EQ(LastBody(), nlohmann::json::object());

  // Replaces the handler installed by SetUp, so from here on the action no longer matters.
  srv_.Respond(400, R"({"ResponseMetadata":{"RequestId":"req-2","Error":{"Code":"InvalidCiphertext",)"
                    R"("Message":"bad blob"}}})");
  auto out = client.Decrypt(&DecryptInput().SetCiphertextBlob("0123456789012345678"));
  ASSERT_FALSE(out.ok());
  // Gives null when the error is not a request failure; the ASSERT below stops the test before f
  // is used. Keep out alive while f is read.
  const nubivoerr::RequestFailure* f = nubivoerr::AsRequestFailure(out.error());
  ASSERT_NE(f, nullptr) << out.error().Message();
  EXPECT_EQ(f->Code(), "InvalidCiphertext");
  EXPECT_EQ(f->StatusCode(), 400);
  EXPECT_EQ(f->RequestID(), "req-2");
}

// Lists the codes of the single errors batched inside a validation error, in their stored order.
// The err must be set and be an SDK error, since the result of AsError is dereferenced unchecked;
// an original error that is not a batch gives an empty list.
std::vector<std::string> Codes(const kit::Error& err) {
  std::vector<std::string> out;
  kit::Error batch = nubivoerr::AsError(err)->OrigErr();
  const nubivoerr::BatchedErrors* b = nubivoerr::AsBatched(batch);
  if (b == nullptr) return out;
  for (const kit::Error& e : b->OrigErrs()) out.push_back(nubivoerr::AsError(e)->Code());
  return out;
}

TEST(KmsShapeTest, Validate) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    kit::Error err;
    V codes;  // empty: valid
  };
  // The lengths sit on both sides of each limit: names of 2 to 31 bytes pass while 1 and 32 fail,
  // and blobs pass from 19 bytes on. An unset field gives only the required error, with no length
  // error added.
  const Case cases[] = {
      {"name of 31 bytes", GetSecretValueInput().SetSecretName(std::string(31, 'n')).Validate(), {}},
      {"name of 32 bytes", GetSecretValueInput().SetSecretName(std::string(32, 'n')).Validate(), {"ParamMaxLenError"}},
      {"name of 1 byte", GetSecretValueInput().SetSecretName("n").Validate(), {"ParamMinLenError"}},
      {"name of 2 bytes", GetSecretValueInput().SetSecretName("nn").Validate(), {}},
      {"name unset", GetSecretValueInput().Validate(), {"ParamRequiredError"}},
      {"blob of 18 bytes", DecryptInput().SetCiphertextBlob(std::string(18, 'c')).Validate(), {"ParamMinLenError"}},
      {"blob of 19 bytes", DecryptInput().SetCiphertextBlob(std::string(19, 'c')).Validate(), {}},
      {"blob unset", DecryptInput().Validate(), {"ParamRequiredError"}},
      // Bytes, not characters: 10 two-byte letters are 20 bytes.
      {"blob of multi-byte letters", DecryptInput().SetCiphertextBlob("éééééééééé").Validate(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.codes.empty()) {
      EXPECT_FALSE(c.err) << c.err.Message();
      continue;
    }
    // Has to be fatal, because the next lines look inside the error.
    ASSERT_TRUE(c.err);
    EXPECT_EQ(nubivoerr::AsError(c.err)->Code(), "InvalidParameter");
    EXPECT_EQ(Codes(c.err), c.codes) << c.err.Message();
  }
  // The message for a value that is too long quotes the value, while the one for a value that is
  // too short, checked next, gives only the limit and the field.
  std::string name(32, 'n');
  EXPECT_EQ(GetSecretValueInput().SetSecretName(name).Validate().Message(),
            "InvalidParameter: 1 validation error(s) found.\n- maximum size of 31, " + name +
                ", GetSecretValueInput.SecretName.\n");
  EXPECT_EQ(
      DecryptInput().SetCiphertextBlob("c").Validate().Message(),
      "InvalidParameter: 1 validation error(s) found.\n- minimum field size of 19, DecryptInput.CiphertextBlob.\n");
}

}  // namespace
}  // namespace kms
