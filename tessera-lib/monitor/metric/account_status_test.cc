/*
 * Tests the per-account status table together with the lag metrics, heartbeat document, status log
 * records and metric-context document built from it. The tests drive the table through accounts
 * whose file records and counters they set directly, then compare the lags, log contents or JSON
 * text that come out. Metrics reached through WithTags live in a process-wide set, so a test that
 * adds to one must first put it at a known value. Tests that check times or log lines use the
 * fixture's clock and captured messages, and one test runs writers against an uploader to show
 * that counts survive the reset.
 */
#include "monitor/metric/account_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "basis/metric/metric_list.h"
#include "monitor/metric/status_test_util.h"

namespace metric {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TestWallClock;

// Both offsets are set to send_offset, so a file's send lag and read lag come out equal: size 100
// with offset 60 gives 40 for each. The returned pointer is the very object registered in the
// account, which lets a test change its Status afterwards without adding it again.
std::shared_ptr<FileMetrics> AddFile(AccountStatus& st, const std::string& key, const std::string& topic, int64_t size,
                                     int64_t send_offset, FileStatus status = FileStatus::Running) {
  auto m = std::make_shared<FileMetrics>();
  auto labels = std::make_shared<FileLabels>();
  labels->TopicId = topic;
  labels->AccountId = st.AccountID;
  m->Labels = std::move(labels);
  m->Identifier = key;
  m->RealFilePath = "/real/" + key;
  // The size is captured by value and always succeeds, so no file has to exist at RealFilePath.
  m->CurrentSizeFn = [size]() -> kit::Result<int64_t> { return size; };
  m->SendOffset = send_offset;
  m->ReadOffset = send_offset;
  m->Status = status;
  st.FileMetrics().AddFileMetrics(key, m);
  return m;
}

std::vector<std::pair<std::string, std::string>> Contents(const proto::Log& log) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : log.Contents) out.emplace_back(c.Key, c.Value);
  return out;
}

// The order here matches the last seven fields of a status record, so counter i is found at
// contents[12 + i]. Reordering either side breaks the tests that pair them. The index must stay
// below kCounters.
std::atomic<int64_t>* Counters(AccountStatus& st, size_t i) {
  std::atomic<int64_t>* all[] = {&st.ReadRawBytes,       &st.SendRawBytes,   &st.SendNetBytes,
                                 &st.SendSuccessfulReqs, &st.SendFailedReqs, &st.SendSuccessfulLogCount,
                                 &st.SendDropLogCount};
  return all[i];
}
// Must equal the length of the array in Counters, which does no range check of its own.
constexpr size_t kCounters = 7;

// What the records are handed to carry.
const CommonMetrics kIdentity{"uuid-7", "lab", "10.0.0.7"};

class AccountStatusTest : public LogCapture {
 protected:
  // As a fixture member the clock outlives the tables and records made inside a test body, since
  // the body's locals are destroyed first.
  TestWallClock clock_;
};

TEST_F(AccountStatusTest, GetFileMetricsSkipsStoppedRecords) {
  StatusMetricsV2 table(clock_.Clock());
  auto a = table.SetAccountStatus("a");
  auto b = table.SetAccountStatus("b");
  // Both accounts use the key "k". The stopped record in the first one must not end the search, or
  // the running one in the second would be missed.
  AddFile(*a, "k", "t", 0, 0, FileStatus::Stopped);
  auto running = AddFile(*b, "k", "t", 0, 0, FileStatus::Running);
  EXPECT_EQ(table.GetFileMetrics("k"), running);
  // The change is made through the shared pointer, so the table sees it at once and the key has no
  // running record left.
  running->Status = FileStatus::Stopped;
  EXPECT_EQ(table.GetFileMetrics("k"), nullptr);
  EXPECT_EQ(table.GetFileMetrics("other"), nullptr);
}

TEST_F(AccountStatusTest, TableReplacesAndDropsRecordsButHoldersKeepThem) {
  StatusMetricsV2 table(clock_.Clock());
  auto first = table.SetAccountStatus("a");
  first->SendRawBytes = 5;
  AddFile(*first, "k", "t", 10, 0);
  auto second = table.SetAccountStatus("a");
  // Setting an existing account makes a fresh record instead of returning the old one, so its
  // counters start at zero and its heartbeat state at Unknown.
  EXPECT_NE(first, second);
  EXPECT_EQ(table.GetAccountStatus("a"), second);
  EXPECT_EQ(second->SendRawBytes.load(), 0);
  EXPECT_EQ(second->HeartbeatStatus.load(), HeartbeatState::Unknown);
  // The replaced record is out of the table's lookups but still usable.
  EXPECT_EQ(table.GetFileMetrics("k"), nullptr);
  // The replaced record still has a file with 10 unsent bytes. An empty result shows that lag is
  // computed from current records only.
  EXPECT_TRUE(table.GetLag(settings_.Monitor).empty());
  EXPECT_EQ(first->SendRawBytes.load(), 5);
  EXPECT_NE(first->FileMetrics().GetFileMetrics("k"), nullptr);

  table.DelAccountStatus("a");
  // Deleting a name that was never added must be harmless.
  table.DelAccountStatus("never-added");
  EXPECT_EQ(table.GetAccountStatus("a"), nullptr);
  EXPECT_TRUE(table.Accounts().empty());
  second->SendRawBytes += 1;  // still valid for its holder
  EXPECT_EQ(second->SendRawBytes.load(), 1);
}

TEST_F(AccountStatusTest, AgentLevelRecord) {
  // Declared before the table because the table's alarm managers refer to this record's manager,
  // which has to outlive them. Locals are destroyed in reverse order.
  AccountStatus agent("", clock_.Clock());

  // It is in no table; each account has its own alarm manager, whose
  // uploads carry the agent-level alarms of the table's.
  StatusMetricsV2 table(clock_.Clock(), &agent.Alarm());
  EXPECT_EQ(table.GetAccountStatus(""), nullptr);
  auto a = table.SetAccountStatus("a");
  auto b = table.SetAccountStatus("b");
  EXPECT_NE(&a->Alarm(), &b->Alarm());
  EXPECT_NE(&a->Alarm(), &agent.Alarm());
  agent.Alarm().AddAlarm("GET_CONFIG_FAILED", "", "", "x");
  a->Alarm().AddAlarm("READ_FAILED", "t", "r", "y");
  std::optional<proto::LogGroupList> list = a->Alarm().ToLogGroupList(CommonMetrics{});
  ASSERT_TRUE(list.has_value());
  // One log is the account's own READ_FAILED and the other is the agent's GET_CONFIG_FAILED, both
  // in a single group.
  EXPECT_EQ(list->LogGroups.at(0)->Logs.size(), 2u);
  // This table is given no agent-level manager, so the upload below holds just the one alarm of
  // its own account.
  StatusMetricsV2 alone(clock_.Clock());
  auto c = alone.SetAccountStatus("c");
  c->Alarm().AddAlarm("READ_FAILED", "t", "r", "y");
  list = c->Alarm().ToLogGroupList(CommonMetrics{});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->LogGroups.at(0)->Logs.size(), 1u);
}

TEST_F(AccountStatusTest, LagMetricsPerTopicAndAccount) {
  StatusMetricsV2 table(clock_.Clock());
  auto a = table.SetAccountStatus("lag-acc-a");
  auto b = table.SetAccountStatus("lag-acc-b");
  AddFile(*a, "f1", "lag-topic-1", 100, 60);
  AddFile(*a, "f2", "lag-topic-1", 100, 100);  // no lag: adds nothing
  AddFile(*b, "f3", "lag-topic-2", 50, 0);
  table.SetAccountStatus("lag-acc-c");  // an account without files

  auto lags = table.GetLag(settings_.Monitor);
  // Sorted by topic so that the comparison does not depend on the order in which the table walks
  // its accounts.
  std::sort(lags.begin(), lags.end(), [](const Lag& x, const Lag& y) { return x.TopicId < y.TopicId; });
  // The first topic has 100 - 60 = 40 from f1 and 0 from f2. The second has 50 - 0 = 50. Each
  // value appears twice because AddFile gives both offsets the same value.
  EXPECT_EQ(lags, (std::vector<Lag>{{"lag-topic-1", "lag-acc-a", 40, 40}, {"lag-topic-2", "lag-acc-b", 50, 50}}));

  const TagMap tags{{"topic_id", "lag-topic-1"}, {"account_id", "lag-acc-a"}};
  // This metric sits in the global set and may hold a value from an earlier run in the same
  // process, which would spoil the sum checked below.
  TesseraLag.WithTags(tags).Store(0);
  HandleLagMetric(settings_.Monitor, table);
  HandleLagMetric(settings_.Monitor, table);
  EXPECT_EQ(TesseraLag.WithTags(tags).Load(), 80);  // the counter adds, the heartbeat resets it
  // Unlike the counter, these two are overwritten by each call, so after two calls they still show
  // 40 and not 80.
  EXPECT_EQ(TesseraLagV1.WithTags(tags).Load(), 40);
  EXPECT_EQ(TesseraReadLag.WithTags(tags).Load(), 40);

  // With no accounts nothing is created or changed.
  const size_t before = GlobalAgentMetricSet.size();
  HandleLagMetric(settings_.Monitor, StatusMetricsV2());
  EXPECT_EQ(GlobalAgentMetricSet.size(), before);
  EXPECT_EQ(TesseraLagV1.WithTags(tags).Load(), 40);
}

TEST_F(AccountStatusTest, HeartbeatDocumentIsReusedAndRefilled) {
  AgentMetricSet set;
  StatusMetricsV2 table;
  HeartbeatMetricsDocument& first = HeartbeatMetrics(settings_.Monitor, table, set);
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(first.Json(), "{}");

  // The literal nullptr picks the raw-pointer overload, and the metric then has no tags at all,
  // which appears as "tags":null in the text below.
  AgentMetric counter = set.GetOrCreateMetric("hb_counter", nullptr, MetricsType::Counter);
  counter.Add(3);
  HeartbeatMetricsDocument& second = HeartbeatMetrics(settings_.Monitor, table, set);
  // Both names refer to one reused document. The second call has therefore replaced what the first
  // returned, and a caller must finish with the text before asking again.
  EXPECT_EQ(&first, &second);
  ASSERT_FALSE(second.empty());
  auto doc = nlohmann::json::parse(second.Json());
  ASSERT_EQ(doc.size(), 1u);
  ASSERT_EQ(doc["heartbeat_metrics"].size(), 1u);
  EXPECT_EQ(doc["heartbeat_metrics"][0]["metric_name"], "hb_counter");
  EXPECT_EQ(doc["heartbeat_metrics"][0]["value"], 3);
  // Comparing the whole text also pins the key order and the numeric form of the metric type,
  // which the parsed checks above would not notice.
  EXPECT_EQ(second.Json(),
            R"({"heartbeat_metrics":[{"metric_name":"hb_counter","value":3,"tags":null,"metric_type":0}]})");

  // The counter was reported and reset: the next document is empty again.
  EXPECT_TRUE(HeartbeatMetrics(settings_.Monitor, table, set).empty());

  // A document given an empty snapshot reports nothing.
  HeartbeatMetricsDocument own;
  own.SetHeartbeatMetrics({});
  EXPECT_TRUE(own.empty());
  EXPECT_EQ(own.Json(), "{}");
}

TEST_F(AccountStatusTest, StatusRecordReportsAndResetsCounters) {
  StatusMetricsV2 table(clock_.Clock());
  auto st = table.SetAccountStatus("acc-7");
  st->HeartbeatStatus = HeartbeatState::Abnormal;
  // The counters get 10 to 16, all different, so a value written to the wrong field is caught.
  for (size_t i = 0; i < kCounters; ++i) Counters(*st, i)->store(static_cast<int64_t>(10 + i));

  // Drops the lines captured so far, so that the message count below covers the upload alone.
  Clear();
  proto::LogGroupList list = st->ToLogGroupList(kIdentity);
  ASSERT_EQ(list.LogGroups.size(), 1u);
  ASSERT_EQ(list.LogGroups[0]->Logs.size(), 1u);
  const proto::Log& log = *list.LogGroups[0]->Logs[0];
  EXPECT_EQ(log.Time, std::chrono::duration_cast<std::chrono::milliseconds>(TestWallClock::kStart).count());
  auto contents = Contents(log);
  std::vector<std::string> keys;
  for (const auto& [k, v] : contents) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"InstanceId", "Label", "IP", "Version", "StartTimestamp", "Cpu", "Mem",
                                            "ConfigCpu", "ConfigMem", "OpenFds", "ReaderNum", "RuleNum", "ReadLogBytes",
                                            "SendLogBytes", "SendLogNetBytes", "SendSuccessfulReqs", "SendFailedReqs",
                                            "SendSuccessfulLogCount", "SendDropLogCount"}));
  for (size_t i = 0; i < kCounters; ++i) {
    EXPECT_EQ(contents[12 + i].second, std::to_string(10 + i)) << contents[12 + i].first;
  }
  EXPECT_EQ(contents[0].second, "uuid-7");
  EXPECT_EQ(contents[1].second, "lab");
  EXPECT_EQ(contents[2].second, "10.0.0.7");
  EXPECT_EQ(contents[3].second, std::string(kit::VersionText()));
  // Cpu comes from a shared gauge that this test does not set, so it is compared with the gauge's
  // present value and not with a constant.
  EXPECT_EQ(contents[5].second, std::to_string(TesseraCpu.Load()));

  // The status line was written before the reset, with the counters.
  auto msgs = Messages();
  ASSERT_EQ(msgs.size(), 1u);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(msgs[0].rfind("INFO CurrentStatusMetrics: {AccountID: acc-7, HeartbeatStatus: abnormal, Cpu: ", 0), 0u)
      << msgs[0];
  EXPECT_NE(msgs[0].find("ReadLogBytes: 10, SendLogBytes: 11, SendLogNetBytes: 12, SendSuccessfulReqs: 13, "
                         "SendFailReqs: 14, SendSuccessfulLogCount: 15, SendDropLogCount: 16}"),
            std::string::npos)
      << msgs[0];

  // Nothing counted in between: the next record shows zeros.
  // Another identity handed in is the one the next record carries.
  auto next = Contents(st->ToLog(CommonMetrics{"uuid-8", "", "10.0.0.8"}));
  EXPECT_EQ(next[0].second, "uuid-8");
  EXPECT_EQ(next[2].second, "10.0.0.8");
  // The upload above took the counters down to zero, so a second record must not report the same
  // counts again.
  for (size_t i = 0; i < kCounters; ++i) EXPECT_EQ(next[12 + i].second, "0") << next[12 + i].first;
}

// Checks that reading and resetting a counter is one atomic step. If it were a load followed by a
// store, an increment landing between the two would vanish and the sums would fall short.
TEST_F(AccountStatusTest, IncrementsDuringUploadsAreNeverLost) {
  StatusMetricsV2 table;
  auto st = table.SetAccountStatus("busy");
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50000;
  std::atomic<bool> done{false};
  // Written by the uploader thread alone and read here only after it is joined, so it needs no
  // atomics.
  int64_t reported[kCounters] = {};
  std::thread uploader([&] {
    while (!done.load()) {
      auto c = Contents(st->ToLog(kIdentity));
      for (size_t i = 0; i < kCounters; ++i) reported[i] += std::stoll(c[12 + i].second);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int n = 0; n < kPerThread; ++n) {
        // Relaxed order is enough because only the totals matter, and the joins below make them
        // visible.
        for (size_t i = 0; i < kCounters; ++i) Counters(*st, i)->fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set only after the writers have finished, so the uploader keeps running for as long as
  // increments arrive.
  done = true;
  uploader.join();
  // Collects whatever was added after the uploader's final pass.
  auto last = Contents(st->ToLog(kIdentity));
  for (size_t i = 0; i < kCounters; ++i) {
    // Each counter must add up to 4 * 50000 = 200000 over all the records.
    EXPECT_EQ(reported[i] + std::stoll(last[12 + i].second), int64_t{kThreads} * kPerThread) << last[12 + i].first;
  }
}

TEST(HeartbeatStateText, Texts) {
  EXPECT_EQ(HeartbeatStateText(HeartbeatState::Unknown), "");
  EXPECT_EQ(HeartbeatStateText(HeartbeatState::Normal), "normal");
  EXPECT_EQ(HeartbeatStateText(HeartbeatState::Abnormal), "abnormal");
}

TEST(MetricCtxStatus, EmptyTableAnswersAnEmptyDocument) {
  MetricCtxMap table;
  // With no entries the list key is left out altogether, instead of being present with an empty
  // list.
  EXPECT_EQ(HandleMetricCtxStatus(table), "{}");
  EXPECT_TRUE(table.CurMetricCtxDetail().empty());

  auto s = std::make_shared<MetricCtxStatus>();
  s->AccountID = "acc";
  s->TopicID = "topic";
  s->SendSuccessCnt.Store(4);
  s->SendFailForTimeout.Store(9);  // not shown
  table.Set("ctx", s);
  auto doc = nlohmann::json::parse(HandleMetricCtxStatus(table));
  ASSERT_EQ(doc["metrics_status"].size(), 1u);
  const auto& d = doc["metrics_status"][0];
  EXPECT_EQ(d.size(), 16u);
  EXPECT_EQ(d["topic_id"], "topic");
  EXPECT_EQ(d["account_id"], "acc");
  EXPECT_EQ(d["send_success_cnt"], 4);
  EXPECT_FALSE(d.contains("send_fail_for_timeout"));
  // Keys sorted, as in every agent document; texts escaped the same way.
  s->TopicID = "t<1>";
  EXPECT_EQ(HandleMetricCtxStatus(table),
            R"({"metrics_status":[{"account_id":"acc","dropped_datapoint_bytes":0,"dropped_datapoint_num":0,)"
            R"("resp_code_429":0,"resp_code_500":0,"resp_code_unknown":0,"scrape_datapoint_bytes":0,)"
            R"("scrape_datapoint_num":0,"send_buffer_bytes":0,"send_datapoint_bytes":0,"send_datapoint_num":0,)"
            R"("send_fail_data_err":0,"send_more_than_30s":0,"send_success_cnt":4,"topic_id":"t\u003c1\u003e",)"
            R"("used_mem":0}]})");
  table.Delete("ctx");
  EXPECT_EQ(HandleMetricCtxStatus(table), "{}");
}

}  // namespace
}  // namespace metric
