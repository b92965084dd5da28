/*
 * Runs the provider against local HTTP servers, with a fake clock and a captured log. Opts()
 * supplies settings that point at the fixture's recording server; the tests then check the request
 * sent, how long a cached value lasts, the error text of each failing step and that no secret
 * reaches the log. Expiry follows the fake clock, which moves only when a test advances it, while
 * the 200 ms timeout runs in real time.
 */
#include "common/credentials/qcm_role/qcm_role.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "basis/logp/captured_log_test_util.h"
#include "testsupport/http_server.h"
#include "testsupport/temp_dir.h"

namespace qcm_role {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using testsupport::Answer;
using testsupport::SeenRequest;

// Both secret values contain SECRET, which the log checks search for; the key id does not. The
// extra field Other shows that unknown fields are accepted.
constexpr const char* kAnswer =
    R"({"ExpiredTime":"2030-01-01T12:00:00+08:00","CurrentTime":"2030-01-01T00:00:00+08:00",)"
    R"("AccessKeyId":"AKTMP","SecretAccessKey":"SK-SECRET","SessionToken":"TOKEN-SECRET","Other":1})";

class QCMRoleTest : public ::testing::Test, protected logp::CapturedLog {
 protected:
  void SetUp() override { ASSERT_FALSE(Route(dir_.path(), "test")); }
  Options Opts() {
    Options o;
    o.metadata_base_url = server_.BaseURL() + "/";
    o.clock = &clock_;
    return o;
  }
  testsupport::TempDir dir_;
  // 2030-01-01T00:00:00+08:00, when the answer above was made.
  kit::FakeClock clock_{kit::TimePoint{}, kit::WallTime{} + std::chrono::seconds(1893427200)};
  testsupport::RecordingServer server_;
};

TEST_F(QCMRoleTest, FetchesAndCaches) {
  server_.Respond(200, kAnswer);
  auto p = NewQCMRoleProvider("my role", minutes(30), Opts());
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Name(), "QCMRoleProvider");
  auto v = (*p)->Retrieve();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, credcommon::Value::Keys("AKTMP", "SK-SECRET", "TOKEN-SECRET", "QCMRoleProvider"));
  ASSERT_EQ(server_.Seen().size(), 1u);
  SeenRequest r = server_.Seen()[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/nuvexstack/latest/iam/security_credentials/my%20role");
  EXPECT_EQ(r.headers.find("User-Agent")->second, "tessera-2.4.6");

  // Served from the cache until 12 h less the window.
  clock_.Advance(hours(11) + minutes(29));
  EXPECT_TRUE((*p)->Retrieve());
  EXPECT_EQ(server_.Seen().size(), 1u);
  // Now 11 h 31 min, past the limit of 12 h less 30 min, so this retrieval sends the second
  // request.
  clock_.Advance(minutes(2));
  EXPECT_TRUE((*p)->Retrieve());
  EXPECT_EQ(server_.Seen().size(), 2u);

  std::vector<std::string> logs = Messages();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "INFO retrieve credentials started"), logs.end());
  for (const std::string& l : logs) {
    EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
  }
}

TEST_F(QCMRoleTest, Failures) {
  // The 500 case carries a valid body, which shows that the status decides before the body is
  // looked at. The last two cases break at the JSON syntax and at the time value; both give the
  // same text, which quotes nothing from the body.
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {404, "not here", "response status code is: 404"},
      {500, kAnswer, "response status code is: 500"},
      {200, R"({"AccessKeyId":"AK","SecretAccessKey":"SK-SECRET" oops})",
       "decode response body fail: invalid JSON document of role credentials"},
      {200, R"({"ExpiredTime":"tomorrow","SecretAccessKey":"SK-SECRET"})",
       "decode response body fail: invalid JSON document of role credentials"},
  };
  for (const auto& c : cases) {
    server_.Respond(c.status, c.body);
    auto p = *NewQCMRoleProvider("r", minutes(30), Opts());
    auto v = p->Retrieve();
    EXPECT_EQ(v.error().Message(), c.want);
    // A failed fetch must leave no usable value in the cache.
    EXPECT_FALSE(p->Cached().value.IsReady());
  }
  for (const std::string& l : Messages()) EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
}

TEST_F(QCMRoleTest, UnreachableService) {
  Options o = Opts();
  {
    // The server is destroyed at the end of this block, so only its address is left to connect to.
    testsupport::LoopbackServer closed;
    closed.Start();
    o.metadata_base_url = closed.BaseURL() + "/";
  }
  auto v = (*NewQCMRoleProvider("r", minutes(30), o))->Retrieve();
  EXPECT_TRUE(v.error().Message().starts_with("do request fail: ")) << v.error().Message();

  // Without a scheme the address is refused before a request is made, hence the other prefix.
  o.metadata_base_url = "169.254.169.254/";
  v = (*NewQCMRoleProvider("r", minutes(30), o))->Retrieve();
  EXPECT_TRUE(v.error().Message().starts_with("new request fail: ")) << v.error().Message();
}

TEST_F(QCMRoleTest, SilentServiceTimesOut) {
  // Declared before the server, so that they are destroyed after it: the handler uses all three.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  testsupport::LoopbackServer silent;
  silent.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    res.set_content(kAnswer, "application/json");
  });
  silent.Start();
  Options o = Opts();
  o.metadata_base_url = silent.BaseURL() + "/";
  o.timeout = std::chrono::milliseconds(200);
  auto v = (*NewQCMRoleProvider("r", minutes(30), o))->Retrieve();
  EXPECT_TRUE(v.error().Message().starts_with("do request fail: ")) << v.error().Message();
  {
    // The handler waits without a limit, so it must be released before the server is destroyed at
    // the end of the test.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}

TEST_F(QCMRoleTest, RoleNameRequired) {
  EXPECT_EQ(NewQCMRoleProvider("", minutes(30)).error().Message(), "role_name must be set");
}

}  // namespace
}  // namespace qcm_role
