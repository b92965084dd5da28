/*
 * Checks which source supplies the keys, by the key values and by the number of requests the
 * recording server saw. The token file lies in a temporary directory and is absent until
 * WriteToken makes it; the fake clock starts twelve hours before the expiry in the answers.
 * Provider and node role have separate caches, and the request count shows which of them served a
 * retrieval.
 */
#include "common/credentials/qkc_observability_role/qkc_observability_role.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/osenv/env.h"
#include "testsupport/http_server.h"
#include "testsupport/temp_dir.h"

namespace qkc_observability_role {
namespace {

using std::chrono::minutes;

constexpr const char* kNodeRoleAnswer =
    R"({"ExpiredTime":"2030-01-01T12:00:00Z","AccessKeyId":"NODE-AK","SecretAccessKey":"NODE-SK",)"
    R"("SessionToken":"NODE-TOKEN"})";

class QKCTest : public ::testing::Test {
 protected:
  std::shared_ptr<QKCObservabilityRoleProvider> Make() {
    qcm_role::Options o;
    o.metadata_base_url = server_.BaseURL() + "/";
    o.clock = &clock_;
    return *NewQKCObservabilityRoleProvider(token_path_, minutes(30), o, osenv::Default());
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // provider reads it.
  void WriteToken(const std::string& text) { std::ofstream(token_path_) << text; }

  testsupport::TempDir dir_;
  // Built from dir_, so it must be declared after it.
  std::string token_path_ = dir_ / "token";
  // 2030-01-01T00:00:00Z.
  kit::FakeClock clock_{kit::TimePoint{}, kit::WallTime{} + std::chrono::seconds(1893456000)};
  testsupport::RecordingServer server_;
};

TEST_F(QKCTest, TokenFileServesWithoutMetadataService) {
  WriteToken(R"({"access_key":"AK","secret_key":"SK","token":"T","expiration":"2030-01-01T12:00:00Z","x":"y"})");
  auto p = Make();
  EXPECT_EQ(p->Name(), "QKCObservabilityRoleProvider");
  auto v = p->Retrieve();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, credcommon::Value::Keys("AK", "SK", "T", "QKCObservabilityRoleProvider"));
  EXPECT_TRUE(server_.Seen().empty());

  // A rewritten file is read at the next fetch.
  WriteToken(R"({"access_key":"AK2","secret_key":"SK2","token":"T2","expiration":"2030-01-01T12:00:00Z"})");
  // The first keys are cached, so the new file has no effect until Clean.
  EXPECT_EQ(p->Retrieve()->AccessKeyID, "AK");
  p->Clean();
  EXPECT_EQ(p->Retrieve()->AccessKeyID, "AK2");
  EXPECT_TRUE(server_.Seen().empty());
}

TEST_F(QKCTest, FallsBackToNodeRole) {
  server_.Respond(200, kNodeRoleAnswer);
  // The first text is valid JSON with an expiration that is not RFC 3339; the second already fails
  // at decoding.
  for (const char* token : {
           R"({"access_key":"AK","secret_key":"SK","token":"T","expiration":"2030-01-01 12:00"})",
           "not json",
       }) {
    WriteToken(token);
    // A new provider each round starts with an empty node role cache, hence two requests in the
    // end.
    auto p = Make();
    auto v = p->Retrieve();
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(*v, credcommon::Value::Keys("NODE-AK", "NODE-SK", "NODE-TOKEN", "QCMRoleProvider"));
    EXPECT_EQ(server_.Seen().back().path, "/nuvexstack/latest/iam/security_credentials/KubernetesNodeRoleForQCM");
  }
  EXPECT_EQ(server_.Seen().size(), 2u);
}

TEST_F(QKCTest, CleanKeepsNodeRoleCache) {
  server_.Respond(200, kNodeRoleAnswer);  // no token file
  auto p = Make();
  ASSERT_TRUE(p->Retrieve());
  ASSERT_EQ(server_.Seen().size(), 1u);
  p->Clean();
  // The node role's keys are still fresh: no request.
  EXPECT_EQ(p->Retrieve()->AccessKeyID, "NODE-AK");
  EXPECT_EQ(server_.Seen().size(), 1u);
  // Both caches expire together (same window): one new request.
  clock_.Advance(std::chrono::hours(12));
  EXPECT_EQ(p->Retrieve()->AccessKeyID, "NODE-AK");
  EXPECT_EQ(server_.Seen().size(), 2u);
}

// There is no token file and the service answers 404, so both sources fail.
TEST_F(QKCTest, BothPathsFailing) {
  server_.Respond(404, "");
  auto v = Make()->Retrieve();
  EXPECT_TRUE(kit::Is(v.error(), credcommon::ErrNotConfigured));
}

}  // namespace
}  // namespace qkc_observability_role
