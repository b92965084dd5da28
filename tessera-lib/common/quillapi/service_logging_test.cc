#include "common/quillapi/service_logging.h"

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

#include "common/data/heartbeat.h"
#include "common/quillapi/quillapi_test_fixture.h"
#include "monitor/metric/alarm.h"

namespace quillapi {
namespace {

class ServiceLoggingTest : public QuillapiTest {
 protected:
  void SetUp() override {
    QuillapiTest::SetUp();
    agent_alarms_.Clear();
  }
  // The registry and the alarms are emptied before the base class takes its own parts down.
  void TearDown() override {
    SetAnswer(false, false);
    agent_alarms_.Clear();
    QuillapiTest::TearDown();
  }

  // The registry's answer for tenant "1001": none, or one with service
  // logging on or off (status topic "st", business topic "bt").
  void SetAnswer(bool present, bool enabled) {
    // Takes the lock exclusively, as the counterpart of the shared lock under which
    // SendServiceLogging looks up the answer.
    std::unique_lock lock(registry_.lock);
    registry_.result.HeartbeatResponses.clear();
    if (!present) return;
    // Each call stores a new response instead of changing the old one, which a reader may still
    // hold through its shared pointer.
    auto a = std::make_shared<data::HeartbeatResponse>();
    a->EnableServiceLogging = enabled;
    a->TesseraStatusTopicId = "st";
    a->TesseraBusinessTopicId = "bt";
    registry_.result.HeartbeatResponses["1001"] = a;
  }

  void AddFile(metric::AccountStatus& status) {
    auto f = std::make_shared<metric::FileMetrics>();
    auto labels = std::make_shared<metric::FileLabels>();
    labels->TopicId = "user-topic";
    f->Labels = std::move(labels);
    f->FilePath = "/var/log/app.log";
    f->Identifier = "1-2-3";
    f->CreateTime = std::chrono::system_clock::now();
    // Milliseconds since the epoch. With a read time of now, the file looks freshly read when the
    // upload runs its inactive and stalled checks.
    f->LastReadTimestamp =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    status.FileMetrics().AddFileMetrics(f->Identifier, f);
  }

  // The topics of the accepted uploads in order of arrival. A rejected request does not appear
  // here, only in Requests().
  std::vector<std::string> Topics() const {
    std::vector<std::string> out;
    for (const auto& p : svc_.PutLogs()) out.push_back(p.topic_id);
    return out;
  }

  // The heartbeat registry the uploads read the answers from.
  data::HeartbeatRegistry registry_;
  // The identity the uploads' records carry.
  const metric::CommonMetrics identity_{"uuid-9", "lab", "10.0.0.9"};
};

// The InstanceId of every record of an upload.
std::vector<std::string> InstanceIds(const proto::LogGroupList& list) {
  std::vector<std::string> out;
  for (const auto& g : list.LogGroups) {
    for (const auto& l : g->Logs) {
      for (const auto& c : l->Contents) {
        if (c.Key == "InstanceId") out.push_back(c.Value);
      }
    }
  }
  return out;
}

// The client's own upload takes the tenants, the answers, the records'
// identity and the compression from its settings; without a tenant table it
// sends nothing.
TEST_F(ServiceLoggingTest, TheClientsUploadReadsItsSettings) {
  // The fixture's settings name no tenant table yet, so this call must return without a request.
  SendServiceLogging(*client_);
  EXPECT_TRUE(svc_.Requests().empty());

  credentials::Config cfg;
  auto t = std::make_shared<credentials::TenantConfig>();
  t->AccountID = 1001;
  t->Region = kRegion;
  t->Endpoint = svc_.BaseURL();
  t->SecretId = kAccessKey;
  t->SecretKey = kSecretKey;
  cfg.NewMultiTenantConfig.push_back(t);
  // Validate and Init return an error that converts to true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(cfg.Validate());
  metric::StatusMetricsV2 status;
  credentials::ProviderMap tenants(status, {.env = osenv::Default()});
  ASSERT_FALSE(tenants.Init(cfg));
  const credentials::WrapperMap all = tenants.GetAll();
  ASSERT_EQ(all.size(), 1u);
  {
    std::unique_lock lock(registry_.lock);
    auto a = std::make_shared<data::HeartbeatResponse>();
    a->EnableServiceLogging = true;
    a->TesseraStatusTopicId = "st";
    // The answer is stored under the key the tenant table itself produced, because
    // SendServiceLogging looks answers up by that key. With any other key the tenant would count
    // as having no answer.
    registry_.result.HeartbeatResponses[all.begin()->first] = a;
  }
  settings_.tenants = &tenants;
  settings_.heartbeat_results = &registry_;
  settings_.metric_identity = &identity_;
  // The header checked below must name this value, which shows that the compression comes from the
  // settings.
  settings_.quill.CompressType = "none";
  Remake();
  SendServiceLogging(*client_);
  // Only the status record arrives: the tenant has no files and no alarms.
  EXPECT_EQ(Topics(), (std::vector<std::string>{"st"}));
  for (const auto& p : svc_.PutLogs()) {
    EXPECT_EQ(p.request.Header("x-quill-compresstype"), "none");
    EXPECT_EQ(InstanceIds(p.list), std::vector<std::string>{"uuid-9"});
  }
}

TEST_F(ServiceLoggingTest, UploadsFollowTheAnswerAndWhatIsPending) {
  struct Case {
    const char* name;
    bool answer, enabled, files, tenant_alarm, agent_alarm;
    std::vector<std::string> topics;
    size_t alarm_logs;       // logs of the alarm upload, when there is one
    bool tenant_alarm_kept;  // the tenant's alarms are still pending afterwards
  };
  // The fourth row shows that agent-wide alarms only travel along with a tenant's own. In the last
  // row one alarm of each kind makes two logs in a single upload, the second "st" after status and
  // business.
  const Case cases[] = {
      {"heartbeat failed: nothing sent, alarms kept", false, false, true, true, true, {}, 0, true},
      {"service logging off: alarms dropped", true, false, true, true, true, {}, 0, false},
      {"nothing pending: status only", true, true, false, false, false, {"st"}, 0, false},
      {"agent-wide alarms alone send no alarm upload", true, true, false, false, true, {"st"}, 0, false},
      {"files and alarms: status, business, alarm", true, true, true, true, true, {"st", "bt", "st"}, 2, false},
  };
  for (const Case& c : cases) {
    svc_.Clear();
    agent_alarms_.Clear();
    // A new tenant for each row, so that files and alarms kept by an earlier row, such as the
    // first, cannot show up in a later one.
    auto tenant = NewTenant(svc_.BaseURL(), "");
    metric::AccountStatus& status = *tenant->StatusMetric;
    SetAnswer(c.answer, c.enabled);
    if (c.files) AddFile(status);
    if (c.tenant_alarm) status.Alarm().AddAlarm("READ_FAILED", "user-topic", "rule-1", "read failed");
    if (c.agent_alarm) agent_alarms_.AddAlarm("AGENT_ALARM", "", "", "agent trouble");

    // The key must be the "1001" under which SetAnswer files the answer.
    SendServiceLogging(*client_, {{"1001", tenant}}, registry_, identity_);

    EXPECT_EQ(Topics(), c.topics) << c.name;
    const auto arrivals = svc_.PutLogs();
    // The alarm upload is the last of a tenant's uploads, so it is the back of the list. The
    // emptiness check keeps back() from being called when nothing arrived.
    if (c.alarm_logs > 0 && !arrivals.empty()) {
      const auto& alarm = arrivals.back().list;
      ASSERT_EQ(alarm.LogGroups.size(), 1u) << c.name;
      EXPECT_EQ(alarm.LogGroups[0]->Logs.size(), c.alarm_logs) << c.name;
    }
    for (const auto& p : arrivals) {
      const std::vector<std::string> ids = InstanceIds(p.list);
      // Without this the loop over the IDs would pass for an upload that carries no InstanceId at
      // all.
      EXPECT_FALSE(ids.empty()) << c.name;
      for (const std::string& id : ids) EXPECT_EQ(id, "uuid-9") << c.name << " " << p.topic_id;
      EXPECT_FALSE(p.request.HasHeader("log-count")) << c.name;
      EXPECT_FALSE(p.request.HasHeader("x-quill-hashkey")) << c.name;
    }
    EXPECT_EQ(status.Alarm().Snapshot().empty(), !c.tenant_alarm_kept) << c.name;
    // Holds for every row, even the first, where the tenant keeps its own alarms: the agent-wide
    // ones are discarded at the end of each call.
    EXPECT_TRUE(agent_alarms_.Snapshot().empty()) << c.name;
  }
}

TEST_F(ServiceLoggingTest, AlarmsKeptAfterAFailedHeartbeatGoWithTheFirstUploadAfterASuccessfulOne) {
  metric::AccountStatus& status = *tenant_->StatusMetric;
  status.Alarm().AddAlarm("READ_FAILED", "user-topic", "rule-1", "read failed");
  SetAnswer(false, false);
  SendServiceLogging(*client_, {{"1001", tenant_}}, registry_, identity_);
  EXPECT_TRUE(svc_.PutLogs().empty());

  SetAnswer(true, true);
  SendServiceLogging(*client_, {{"1001", tenant_}}, registry_, identity_);
  // One "st" is the status record and the other the kept alarm. There is no "bt" because no file
  // was added.
  EXPECT_EQ(Topics(), (std::vector<std::string>{"st", "st"}));
  EXPECT_TRUE(status.Alarm().Snapshot().empty());
  // This line is written only after the service has accepted the alarm upload.
  EXPECT_NE(AllLogs().find("[Alarm] "), std::string::npos);
}

TEST_F(ServiceLoggingTest, AFailedUploadStopsNoOtherAndOnlySuccessesCountRawBytes) {
  metric::AccountStatus& status = *tenant_->StatusMetric;
  SetAnswer(true, true);
  AddFile(status);
  status.Alarm().AddAlarm("READ_FAILED", "user-topic", "rule-1", "read failed");
  // One scripted answer serves one request, so only the first upload, the status record, fails.
  // Three requests arrive, and the business and alarm uploads are accepted.
  svc_.Script("/put_logs", {{500, "InternalServerError", "", std::nullopt, true}});

  SendServiceLogging(*client_, {{"1001", tenant_}}, registry_, identity_);

  EXPECT_EQ(svc_.Requests("/put_logs").size(), 3u);
  EXPECT_EQ(Topics(), (std::vector<std::string>{"bt", "st"}));
  // Adds up the uncompressed sizes of the accepted uploads. The counter must match exactly, so the
  // bytes of the failed status upload would show.
  int64_t accepted = 0;
  for (const auto& p : svc_.PutLogs()) accepted += p.raw_size;
  EXPECT_EQ(status.SendRawBytes.load(), accepted);
  EXPECT_NE(AllLogs().find("[Status]put_logs for service_logging fail, topic_id is: st, error is: "),
            std::string::npos);
  // Consumed although one upload failed: the alarms are not put back.
  EXPECT_TRUE(status.Alarm().Snapshot().empty());
}

}  // namespace
}  // namespace quillapi
