/*
 * Checks the text of a quillapi::Error and that callers can still reach its fields after the error
 * has been wrapped in another message.
 */
#include "common/quillapi/error.h"

#include <gtest/gtest.h>

namespace quillapi {
namespace {

TEST(ErrorTest, TextIsTheRecordAsCompactJsonWithEveryKeyInOrder) {
  struct Case {
    ErrorRecord rec;
    std::string want;
  };
  std::vector<Case> cases = {
      {{}, R"({"httpCode":0,"errorCode":"","errorMessage":"","requestID":""})"},
      {{403, "SignatureDoesNotMatch", "bad <sig> & co", "req-1"},
       R"({"httpCode":403,"errorCode":"SignatureDoesNotMatch","errorMessage":"bad \u003csig\u003e \u0026 co","requestID":"req-1"})"},
  };
  for (const auto& c : cases) {
    kit::Error err = NewError(c.rec);
    EXPECT_EQ(err.Message(), c.want);
    ASSERT_NE(kit::As<Error>(err), nullptr);
    EXPECT_EQ(kit::As<Error>(err)->String(), c.want);
  }
}

TEST(ErrorTest, CallersFindItThroughWrapping) {
  kit::Error err = kit::Errorf("put logs fail: {}", NewError({429, "ExceedQuota", "slow down", "r"}));
  const auto* qe = kit::As<Error>(err);
  ASSERT_NE(qe, nullptr);
  EXPECT_EQ(qe->HTTPCode, 429);
  EXPECT_EQ(qe->ErrorCode, "ExceedQuota");
}

}  // namespace
}  // namespace quillapi
