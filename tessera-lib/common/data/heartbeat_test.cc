/*
 * Checks how a heartbeat response is turned into a report on the operation it carries. The result
 * tests build a response, lay out files named after its version and operation kind in a scratch
 * directory, and compare the status, error text or JSON that comes back. A .success or .fail file
 * counts only beside its operation file. The remaining tests cover the choice of kind, the logging
 * settings, the lookup and JSON per tenant, and a registry replaced under its lock.
 */
#include "common/data/heartbeat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "brisa/api.h"

namespace data {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory of its own, so files left by one test cannot decide the status
// seen by another.
class OpsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "opsXXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer, and tmpl holds the
    // real name only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream closes at the end of the statement, so the content is written out before
  // a test asks for the result. Empty content still creates the file.
  void Write(const std::string& name, const std::string& content = "") {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  static HeartbeatResponse Restart(int64_t version) {
    HeartbeatResponse r;
    r.AgentOps = std::make_shared<AgentOps>();
    r.AgentOps->Version = version;
    r.AgentOps->RestartTask = std::make_shared<RestartInfo>();
    return r;
  }

  // The optional is dereferenced unchecked, so r must hold a value.
  static std::string Json(const std::optional<AgentOpsResult>& r) { return brisa::CompatConfig.Marshal(*r).value(); }

  fs::path dir_;
};

TEST(HeartbeatResponseTest, VersionAndKind) {
  EXPECT_EQ(GetVersionAndAgentOpsType(nullptr), (VersionAndAgentOpsType{0, "none"}));
  HeartbeatResponse r;
  EXPECT_EQ(r.GetVersionAndAgentOpsType().Type, "none");

  r.AgentOps = std::make_shared<AgentOps>();
  r.AgentOps->Version = 7;
  EXPECT_EQ(r.GetVersionAndAgentOpsType(), (VersionAndAgentOpsType{7, "none"}));
  // Tasks pile up from here on without earlier ones being cleared, which pins the precedence:
  // restart beats modify_config, which beats change_version.
  r.AgentOps->ChangeVersionTask = std::make_shared<ChangeVersionInfo>();
  EXPECT_EQ(r.GetVersionAndAgentOpsType().Type, "change_version");
  r.AgentOps->ModifyConfigTask = std::make_shared<ModifyConfigInfo>();
  EXPECT_EQ(r.GetVersionAndAgentOpsType().Type, "modify_config");
  r.AgentOps->RestartTask = std::make_shared<RestartInfo>();
  EXPECT_EQ(r.GetVersionAndAgentOpsType(), (VersionAndAgentOpsType{7, "restart"}));
}

TEST(HeartbeatResponseTest, ServiceLoggingInfos) {
  EXPECT_EQ(GetServiceLoggingInfos(nullptr), ServiceLoggingInfos{});
  HeartbeatResponse r;
  r.EnableServiceLogging = true;
  r.TesseraBusinessTopicId = "business";
  r.TesseraStatusTopicId = "status";
  EXPECT_EQ(r.GetServiceLoggingInfos(), (ServiceLoggingInfos{true, "business", "status"}));
}

TEST_F(OpsDir, RestartSucceeded) {
  Write("7.restart");
  Write("7.restart.success");
  // An absent error is written as null, not left out.
  EXPECT_EQ(Json(Restart(7).GetAgentOpsResultIn(dir_, osenv::Default())), R"({"Version":7,"Status":1,"Error":null})");
}

TEST_F(OpsDir, RestartFailedCarriesTheFailureText) {
  Write("7.restart");
  Write("7.restart.fail", "stop service: access denied\n");
  auto r = Restart(7).GetAgentOpsResultIn(dir_, osenv::Default());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Status, kAgentOpsStatusFail);
  EXPECT_EQ(r->Error, "stop service: access denied\n");
  // A failure file wins over a success file beside it.
  Write("7.restart.success");
  EXPECT_EQ(Restart(7).GetAgentOpsResultIn(dir_, osenv::Default())->Status, kAgentOpsStatusFail);
}

TEST_F(OpsDir, UnreadableFailureFileReportsTheReadError) {
  Write("7.restart");
  fs::create_directory(dir_ / "7.restart.fail");  // exists, cannot be read as a file
  auto r = Restart(7).GetAgentOpsResultIn(dir_, osenv::Default());
  ASSERT_TRUE(r.has_value());
  // The operation still counts as failed when its reason cannot be read; the read error takes the
  // place of the text.
  EXPECT_EQ(r->Status, kAgentOpsStatusFail);
  ASSERT_TRUE(r->Error.has_value());
  EXPECT_FALSE(r->Error->empty());
}

TEST_F(OpsDir, PendingOrAbsentGivesStatusZero) {
  // With no files at all there is still a result, carrying the version and status 0.
  EXPECT_EQ(Json(Restart(7).GetAgentOpsResultIn(dir_, osenv::Default())), R"({"Version":7,"Status":0,"Error":null})");
  Write("7.restart.fail", "orphan");  // without its operation file: ignored
  Write("7.restart.success");
  EXPECT_EQ(Restart(7).GetAgentOpsResultIn(dir_, osenv::Default())->Status, 0);
  Write("7.restart");
  Write("8.restart.fail");  // another operation's result
  // Once both results of version 7 are gone, only 8.restart.fail remains, so status 0 shows that
  // the version must match too.
  fs::remove(dir_ / "7.restart.fail");
  fs::remove(dir_ / "7.restart.success");
  EXPECT_EQ(Restart(7).GetAgentOpsResultIn(dir_, osenv::Default())->Status, 0);
}

TEST_F(OpsDir, KindsMapToFileSuffixes) {
  HeartbeatResponse r;
  r.AgentOps = std::make_shared<AgentOps>();
  r.AgentOps->Version = 3;
  r.AgentOps->ModifyConfigTask = std::make_shared<ModifyConfigInfo>();
  // The suffix for modify_config is yml, not the name of the kind.
  Write("3.yml");
  Write("3.yml.success");
  EXPECT_EQ(r.GetAgentOpsResultIn(dir_, osenv::Default())->Status, 1);

  r.AgentOps->ModifyConfigTask = nullptr;
  r.AgentOps->ChangeVersionTask = std::make_shared<ChangeVersionInfo>();
  // 3.yml and 3.yml.success are still there, so status 0 shows that the lookup has moved to the
  // change_version suffix.
  EXPECT_EQ(r.GetAgentOpsResultIn(dir_, osenv::Default())->Status, 0);
  Write("3.change_version");
  Write("3.change_version.fail", "no such version");
  EXPECT_EQ(r.GetAgentOpsResultIn(dir_, osenv::Default())->Error, "no such version");
}

TEST_F(OpsDir, OperationWithoutTaskLooksForEmptySuffix) {
  HeartbeatResponse r;
  r.AgentOps = std::make_shared<AgentOps>();
  r.AgentOps->Version = 5;
  // These files match the version but belong to a restart, which the response does not name, so
  // they must not count.
  Write("5.restart");
  Write("5.restart.success");
  auto res = r.GetAgentOpsResultIn(dir_, osenv::Default());
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->Version, 5);
  EXPECT_EQ(res->Status, 0);
}

TEST_F(OpsDir, NothingToReport) {
  HeartbeatResponse r;
  // Without AgentOps there is no result at all, unlike an operation without a task, which reports
  // status 0.
  EXPECT_FALSE(r.GetAgentOpsResultIn(dir_, osenv::Default()).has_value());
  EXPECT_FALSE(GetAgentOpsResult(nullptr, osenv::Default()).has_value());
}

TEST_F(OpsDir, ReadsTheProcessWideOpsPath) {
  // This setting outlives the fixture while TearDown deletes the directory, so the test replaces
  // the path before it ends.
  SetAgentOpsPath(dir_.string());
  Write("9.restart");
  Write("9.restart.success");
  EXPECT_EQ(Restart(9).GetAgentOpsResult(osenv::Default())->Status, 1);
  SetAgentOpsPath("");
}

TEST(HeartbeatResultTest, AnswersPerTenant) {
  HeartbeatResult empty;
  EXPECT_EQ(empty.JsonString(), "{}");
  EXPECT_EQ(empty.JsonStringV2().value(), "{}");
  EXPECT_EQ(empty.GetHeartbeatResponse("a"), nullptr);

  HeartbeatResult res;
  auto a = std::make_shared<HeartbeatResponse>();
  a->EnableServiceLogging = true;
  a->TesseraStatusTopicId = "s-a";
  auto b = std::make_shared<HeartbeatResponse>();
  b->AgentOps = std::make_shared<AgentOps>();
  b->AgentOps->Version = 2;
  b->AgentOps->RestartTask = std::make_shared<RestartInfo>();
  // Inserted as b then a, yet the JSON below lists a first: the output follows key order.
  res.HeartbeatResponses["b"] = b;
  res.HeartbeatResponses["a"] = a;
  // Compares pointers, so the lookup must return the stored object itself and not an equal copy.
  EXPECT_EQ(res.GetHeartbeatResponse("a"), a);
  EXPECT_EQ(res.GetHeartbeatResponse("b"), b);
  EXPECT_EQ(res.GetHeartbeatResponse("c"), nullptr);

  // Unset fields are left out, while a task that is set but has no content still appears as {}.
  EXPECT_EQ(res.JsonStringV2().value(),
            R"({"HeartbeatResponses":{"a":{"EnableServiceLogging":true,"TesseraStatusTopicId":"s-a"},)"
            R"("b":{"AgentOps":{"Version":2,"RestartTask":{}}}}})");
  EXPECT_EQ(res.JsonString(),
            "{\n"
            "  \"HeartbeatResponses\": {\n"
            "    \"a\": {\n"
            "      \"EnableServiceLogging\": true,\n"
            "      \"TesseraStatusTopicId\": \"s-a\"\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"AgentOps\": {\n"
            "        \"Version\": 2,\n"
            "        \"RestartTask\": {}\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(HeartbeatResultTest, GlobalStoreSwappedUnderItsLock) {
  HeartbeatResult next;
  next.HeartbeatResponses["t"] = std::make_shared<HeartbeatResponse>();
  HeartbeatRegistry registry;
  {
    // The inner block releases the exclusive lock before the shared one is taken below; holding
    // both on one thread is undefined and may deadlock.
    std::unique_lock lock(registry.lock);
    registry.result = next;
  }
  std::shared_lock lock(registry.lock);
  EXPECT_NE(registry.result.GetHeartbeatResponse("t"), nullptr);
}

}  // namespace
}  // namespace data
