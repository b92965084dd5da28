#include "monitor/heartbeat/heartbeat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "basis/logp/captured_log_test_util.h"
#include "basis/metric/metric_list.h"
#include "common/credentials/static/static.h"
#include "common/quillapi/request.h"
#include "common/tessera/tessera.h"
#include "kit/tasks.h"
#include "tests/standin/standin.h"
#include "testsupport/http_server.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace heartbeat {
namespace {

constexpr const char* kAccessKey = "AKBEAT";
constexpr const char* kSecretKey = "beat-secret";

// Reads in binary mode so that contents compare byte for byte. A file that cannot be opened gives
// an empty string, just as an empty file does, so a test expecting empty content must prove by
// other means that the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// A heartbeat made in a test body is a local, so it is destroyed before TearDown runs and before
// the members it points to go away. Among the members, client_ is declared last and therefore
// destroyed first, while the identity and the services it uses still exist.
class HeartbeatTaskTest : public ::testing::Test, protected logp::CapturedLog {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Route(home_.path(), "heartbeat-test"));
    quillapi::Settings settings;
    settings.agent = &agent_;
    client_ = std::make_unique<quillapi::Client>(settings);  // its logger from the routed root
    ASSERT_FALSE(tessera::InitUUID("uuid-task", agent_));
    // Both services accept the key although only a_ has a tenant at first; a test that wants a
    // second tenant just adds one on b_ to tenants_.
    for (auto* svc : {&a_, &b_}) {
      ASSERT_TRUE(svc->ok());
      svc->AddKey(kAccessKey, kSecretKey);
    }
    std::filesystem::create_directories(ops_);
    tenants_ = {{"1001", NewTenant(a_, "1001")}};
    ClearRegistry();
  }
  void TearDown() override {
    // The services are still alive here, since members are destroyed only after TearDown.
    client_->transport().CloseIdleConnections();
    ClearRegistry();
    data::SetAgentOpsPath("");
  }

  void ClearRegistry() {
    std::unique_lock lock(registry_.lock);
    registry_.result.HeartbeatResponses.clear();
  }

  // Every tenant gets its own AccountStatus with its own alarm manager, held in no status table. A
  // test therefore finds a tenant's alarms through the wrapper's StatusMetric.
  std::shared_ptr<credentials::ProviderWrapper> NewTenant(standin::LogService& svc, const std::string& account) {
    credentials::TenantConfig t;
    t.Region = "cn-test";
    t.Endpoint = svc.BaseURL();
    return std::make_shared<credentials::ProviderWrapper>(staticcred::NewStaticProvider(kAccessKey, kSecretKey), t,
                                                          std::make_shared<metric::AccountStatus>(account));
  }

  // The metrics callback answers an empty object, so beats made here carry no agent metrics; a
  // test about those builds its own Options. The tenants callback copies tenants_ whenever it is
  // called, and the remaining pointers refer to fixture members, which must outlive the heartbeat.
  std::unique_ptr<Heartbeat> Make(kit::Clock* clock = &kit::SystemClock(),
                                  kit::Duration period = std::chrono::seconds(30)) {
    Options o;
    o.env = &osenv::Default();
    o.clock = clock;
    o.period = period;
    o.metrics = [] { return quillapi::MetricsObject{}; };
    o.tenants = [this] { return tenants_; };
    o.results = &registry_;
    o.client = client_.get();
    auto hb = NewHeartbeat(home_.path(), ops_, std::move(o));
    EXPECT_TRUE(hb);
    return std::move(*hb);
  }

  std::string Logs() const {
    std::string out;
    for (const auto& m : Messages()) out += m + "\n";
    return out;
  }

  std::string Ops(const std::string& name) const { return ops_ + "/" + name; }

  // Directory iteration has no defined order, so the names are sorted to compare with literal
  // lists. They sort as text: "17.restart" would come before "7.yml". A missing directory makes
  // the iterator throw, so this is for tests that keep ops_ in place.
  std::vector<std::string> OpsFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(ops_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testsupport::TempDir home_{"heartbeat"};
  // Built from home_, which must stay declared above it because members are initialised in
  // declaration order.
  const std::string ops_ = home_ / "data/ops";
  standin::LogService a_, b_;
  credentials::WrapperMap tenants_;
  // The heartbeat registry the heartbeats write.
  data::HeartbeatRegistry registry_;
  // The installation identity the requests carry.
  tessera::Identity agent_;
  // The log-service client the heartbeats send through, made at SetUp.
  std::unique_ptr<quillapi::Client> client_;
};

// One heartbeat serves all cases. A file is named by the operation's version and a suffix for its
// kind, so version 18 with a configuration gives "18.yml"; when a restart and a configuration come
// together, version 20 gives "20.restart" and no "20.yml".
TEST_F(HeartbeatTaskTest, EachOperationKindGivesItsFileWithItsBytes) {
  struct Case {
    const char* name;
    const char* answer;
    std::vector<std::string> files;
    std::string content;
  };
  const Case cases[] = {
      {"restart", R"({"AgentOps":{"Version":17,"RestartTask":{}}})", {"17.restart"}, ""},
      {"configuration, kept byte for byte",
       R"({"AgentOps":{"Version":18,"ModifyConfigTask":{"Config":"output:\n  quill: {}\n"}}})",
       {"18.yml"},
       "output:\n  quill: {}\n"},
      {"version change",
       R"({"AgentOps":{"Version":19,"ChangeVersionTask":{"AgentVersion":"tessera-2.4.7"}}})",
       {"19.change_version"},
       "tessera-2.4.7"},
      {"restart wins over configuration",
       R"({"AgentOps":{"Version":20,"RestartTask":{},"ModifyConfigTask":{"Config":"a: 1\n"}}})",
       {"20.restart"},
       ""},
      {"version 0 is no operation", R"({"AgentOps":{"Version":0,"RestartTask":{}}})", {}, ""},
      {"no task is no operation", R"({"AgentOps":{"Version":21}})", {}, ""},
  };
  auto hb = Make();
  for (const Case& c : cases) {
    // Each case starts from an empty directory and an empty log capture, so the files and lines
    // found below come from this case's beat alone.
    std::filesystem::remove_all(ops_);
    std::filesystem::create_directories(ops_);
    Clear();
    a_.SetAnswer("/TesseraHeartbeat", c.answer);
    hb->DoHeartbeat();
    EXPECT_EQ(OpsFiles(), c.files) << c.name;
    if (c.files.empty()) {
      EXPECT_EQ(Logs().find("agent_ops file for"), std::string::npos) << c.name;
      continue;
    }
    EXPECT_EQ(ReadFile(Ops(c.files[0])), c.content) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(Ops(c.files[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;  // a pushed configuration holds credentials
  }
  // This same heartbeat already wrote version 17 in the first case. With the directory emptied it
  // writes the file again, so having written a version once does not by itself block it.
  Clear();
  a_.SetAnswer("/TesseraHeartbeat", R"({"AgentOps":{"Version":17,"RestartTask":{}}})");
  std::filesystem::remove_all(ops_);
  std::filesystem::create_directories(ops_);
  hb->DoHeartbeat();
  EXPECT_NE(Logs().find("INFO create restart agent_ops file for 1001 successfully"), std::string::npos) << Logs();
}

TEST_F(HeartbeatTaskTest, AnOperationFileIsWrittenOnceAndNeverOverAResult) {
  auto hb = Make();
  a_.SetAnswer("/TesseraHeartbeat", R"({"AgentOps":{"Version":7,"ModifyConfigTask":{"Config":"new: 1\n"}}})");
  hb->DoHeartbeat();
  ASSERT_EQ(ReadFile(Ops("7.yml")), "new: 1\n");

  // What the daemon may be reading stays as it is on later heartbeats.
  std::ofstream(Ops("7.yml"), std::ios::trunc) << "as the daemon read it\n";
  Clear();
  // The answer still carries version 7, so only the file already in place can keep this beat from
  // writing. The capture was cleared just before, which keeps the first beat's success line out of
  // the check.
  hb->DoHeartbeat();
  EXPECT_EQ(ReadFile(Ops("7.yml")), "as the daemon read it\n");
  EXPECT_EQ(Logs().find("successfully"), std::string::npos);

  // A finished operation whose file the daemon cleaned is not written anew.
  std::filesystem::remove(Ops("7.yml"));
  // The result's name is the full operation file name plus ".success". With "7.yml" itself
  // removed, this file alone has to hold the operation back.
  std::ofstream(Ops("7.yml.success")) << "2026-12-17T18:00:00Z";
  hb->DoHeartbeat();
  EXPECT_FALSE(Exists(Ops("7.yml")));
  EXPECT_EQ(OpsFiles(), (std::vector<std::string>{"7.yml.success"}));
}

// The first check counts files without naming them, so it does not depend on which tenant is
// served first. The second beat shows that an operation whose file already exists does not use up
// the beat's one write: the other tenant's file is still created.
TEST_F(HeartbeatTaskTest, OneOperationFilePerHeartbeat) {
  tenants_["2002"] = NewTenant(b_, "2002");
  a_.SetAnswer("/TesseraHeartbeat", R"({"AgentOps":{"Version":3,"RestartTask":{}}})");
  b_.SetAnswer("/TesseraHeartbeat", R"({"AgentOps":{"Version":4,"ModifyConfigTask":{"Config":"b: 2\n"}}})");
  auto hb = Make();
  hb->DoHeartbeat();
  EXPECT_EQ(OpsFiles().size(), 1u);
  // The first operation's file is there: the other tenant's goes next.
  hb->DoHeartbeat();
  EXPECT_EQ(OpsFiles(), (std::vector<std::string>{"3.restart", "4.yml"}));
}

TEST_F(HeartbeatTaskTest, AFailedResultIsReportedWithAnAlarmOnTheNextHeartbeat) {
  auto hb = Make();
  a_.SetAnswer("/TesseraHeartbeat", R"({"AgentOps":{"Version":17,"RestartTask":{}}})");
  hb->DoHeartbeat();
  ASSERT_TRUE(Exists(Ops("17.restart")));
  // Plays the daemon's part: the text of the ".fail" file is what the next beat sends as Error,
  // with Status 2 and the version taken from the operation, 17.
  std::ofstream(Ops("17.restart.fail")) << "stop service fail: timeout";

  hb->DoHeartbeat();
  // The last request is the one to read, since the first beat went out before there was a result.
  // The search is for exact text, so the order of the JSON keys counts too.
  auto sent = a_.Requests("/TesseraHeartbeat").back();
  EXPECT_NE(sent.body.find(R"("AgentOpsResult":{"Error":"stop service fail: timeout","Status":2,"Version":17})"),
            std::string::npos)
      << sent.body;
  auto alarms = tenants_["1001"]->StatusMetric->Alarm().Snapshot();
  // The count is asserted before the lookup below, because operator[] on a map would add a missing
  // entry instead of failing.
  ASSERT_EQ(alarms.count("EXECUTE_OPS_FAILED_ALARM"), 1u);
  EXPECT_EQ(alarms["EXECUTE_OPS_FAILED_ALARM"][""].AlarmContent, "execute ops fail: stop service fail: timeout");
}

TEST_F(HeartbeatTaskTest, HeartbeatResultHoldsTheAnswersOrAnEmptyObject) {
  tenants_["2002"] = NewTenant(b_, "2002");
  a_.SetAnswer("/TesseraHeartbeat", R"({"EnableServiceLogging":true,"TesseraStatusTopicId":"s<1>&",)"
                                    R"("AgentOps":{"Version":5,"RestartTask":{}}})");
  b_.Script("/TesseraHeartbeat", {{500, "InternalServerError", "", std::nullopt, true}});
  auto hb = Make();
  hb->DoHeartbeat();
  EXPECT_EQ(ReadFile(hb->heartbeat_result_path()),
            "{\n"
            "  \"HeartbeatResponses\": {\n"
            "    \"1001\": {\n"
            "      \"EnableServiceLogging\": true,\n"
            "      \"TesseraStatusTopicId\": \"s\\u003c1\\u003e\\u0026\",\n"
            "      \"AgentOps\": {\n"
            "        \"Version\": 5,\n"
            "        \"RestartTask\": {}\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(hb->heartbeat_result_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Both tenants fail this time, and 1001's answer from the first beat must vanish: the file shows
  // the latest beat and does not keep older answers.
  a_.Script("/TesseraHeartbeat", {{500, "InternalServerError", "", std::nullopt, true}});
  b_.Script("/TesseraHeartbeat", {{500, "InternalServerError", "", std::nullopt, true}});
  hb->DoHeartbeat();
  EXPECT_EQ(ReadFile(hb->heartbeat_result_path()), "{}");
}

TEST_F(HeartbeatTaskTest, AMissingOpsDirectoryIsCountedAndLogged) {
  auto hb = Make();
  // Removed after Make, so construction still had the directory and the failure arises in the beat
  // itself.
  std::filesystem::remove_all(ops_);
  a_.SetAnswer("/TesseraHeartbeat",
               R"({"AgentOps":{"Version":8,"ChangeVersionTask":{"AgentVersion":"tessera-2.5.0"}}})");
  // The counter is a global that outlives a single test, so the check is on the difference and not
  // on a fixed value.
  const int64_t before = metric::CreateChangeVersionOpsFileFail.Load();
  hb->DoHeartbeat();
  EXPECT_EQ(metric::CreateChangeVersionOpsFileFail.Load(), before + 1);
  // The expected text stops before the reason for the failure, which comes from the system and may
  // differ between platforms.
  EXPECT_NE(Logs().find("ERROR create agent_ops file for 1001 fail: create change_version agent_ops file: " +
                        Ops("8.change_version") + " fail: "),
            std::string::npos)
      << Logs();
  EXPECT_EQ(Logs().find("successfully"), std::string::npos);
  // heartbeat.result is written regardless.
  EXPECT_TRUE(Exists(hb->heartbeat_result_path()));
}

TEST_F(HeartbeatTaskTest, TheAgentMetricsGoWithTheHeartbeatAndAreReset) {
  // A file of the status records it is handed, behind by 60 bytes: its lag
  // goes with the agent metrics.
  metric::StatusMetricsV2 status;
  auto file = std::make_shared<metric::FileMetrics>();
  auto labels = std::make_shared<metric::FileLabels>();
  labels->TopicId = "hb-lag-topic";
  labels->AccountId = "hb-lag-account";
  file->Labels = std::move(labels);
  file->Identifier = "hb-lag-file";
  file->CurrentSizeFn = []() -> kit::Result<int64_t> { return 100; };
  file->SendOffset = 40;
  file->ReadOffset = 40;
  // The returned pointer is dropped at once; the table's own reference keeps the record alive for
  // the beat.
  status.SetAccountStatus("hb-lag-account")->FileMetrics().AddFileMetrics(file->Identifier, file);
  // Built by hand because Make replaces the metrics callback. Here it stays unset, and the status
  // table is given instead, so the beat gathers the real agent metrics.
  Options o;
  o.env = &osenv::Default();
  o.status = &status;
  o.tenants = [this] { return tenants_; };
  o.results = &registry_;
  o.client = client_.get();
  auto hb = NewHeartbeat(home_.path(), ops_, std::move(o));
  ASSERT_TRUE(hb);
  // A value above 0 is needed for the last check to mean anything: it shows that the beat took the
  // counter back to 0.
  metric::WriteModifyConfigOpsFileFail.Add(3);
  (*hb)->DoHeartbeat();
  const std::string body = a_.Requests("/TesseraHeartbeat").back().body;
  EXPECT_NE(body.find(R"("Metrics":{"heartbeat_metrics":[)"), std::string::npos) << body;
  EXPECT_NE(body.find("write_modify_config_ops_file_fail"), std::string::npos) << body;
  EXPECT_NE(body.find("hb-lag-topic"), std::string::npos) << body;
  EXPECT_EQ(metric::WriteModifyConfigOpsFileFail.Load(), 0);
}

TEST_F(HeartbeatTaskTest, TheTaskBeatsAtOnceThenAPeriodAfterEachBeatUntilStopped) {
  kit::FakeClock clock;
  auto hb = Make(&clock);
  hb->Start();
  ASSERT_TRUE(a_.WaitForRequests(1, std::chrono::seconds(10)));
  // The beat has ended (its wait for the answers too) once its file is
  // written; the timer armed next is the period's.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Exists(hb->heartbeat_result_path()); }));
  // The clock may be moved only once the timer is armed; a timer armed after the advance would
  // count its period from the later time. Make's default period is 30 seconds, so 29 must bring
  // nothing and one more must bring the second beat.
  ASSERT_TRUE(clock.AwaitPending(1, std::chrono::seconds(10)));
  clock.Advance(std::chrono::seconds(29));
  EXPECT_EQ(a_.Requests().size(), 1u);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(a_.WaitForRequests(2, std::chrono::seconds(10)));
  ASSERT_TRUE(clock.AwaitPending(1, std::chrono::seconds(10)));
  hb->Stop();
  // A second Stop must return without harm, and the request count below shows that stopping sends
  // no extra beat.
  hb->Stop();
  EXPECT_EQ(a_.Requests().size(), 2u);
  EXPECT_NE(Logs().find("INFO heartbeat stopped"), std::string::npos);
}

// The heartbeat of a tenant that never answers holds neither the other
// tenant's beats nor the stop: each beat waits one period for it at most,
// the other tenant is sent a beat every round, the silent one only its
// first, and Stop ends the silent request. (Real time with a short period:
// the test waits on the beats that arrive, whatever the rounds took.)
TEST_F(HeartbeatTaskTest, ASilentTenantHoldsNeitherTheOtherTenantsBeatsNorTheStop) {
  testsupport::SilentListener silent;
  credentials::TenantConfig t;
  t.Region = "cn-test";
  t.Endpoint = silent.BaseURL();
  tenants_["2002"] = std::make_shared<credentials::ProviderWrapper>(
      staticcred::NewStaticProvider(kAccessKey, kSecretKey), t, std::make_shared<metric::AccountStatus>("2002"));
  auto hb = Make(&kit::SystemClock(), std::chrono::milliseconds(100));
  hb->Start();
  ASSERT_TRUE(a_.WaitForRequests(5, std::chrono::seconds(20))) << Logs();
  // After five beats to the first tenant there is still one connection here: no second request is
  // sent while the first one is pending.
  EXPECT_EQ(silent.Accepted(), 1);
  EXPECT_EQ(silent.Open(), 1);

  // Stop runs on a task of its own so that JoinFor can put a limit on how long it takes.
  kit::Task stop = kit::Go("test/stop", [&] { hb->Stop(); });
  EXPECT_TRUE(stop.JoinFor(std::chrono::seconds(10))) << "the stop waits for the silent request";
  stop.Join();
  // No open connection is left, so Stop has ended the request rather than leaving it behind. The
  // 100ms in the log line is the period given to Make.
  EXPECT_EQ(silent.Open(), 0);
  EXPECT_NE(Logs().find("heartbeat for tenant: 2002 fail: no answer within 100ms"), std::string::npos) << Logs();
}

}  // namespace
}  // namespace heartbeat
