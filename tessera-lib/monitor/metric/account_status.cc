/*
 * Collects traffic counts per account and turns them into a status record, a status line, lag
 * metrics and JSON documents. Senders and readers add to the atomic counters of a shared
 * AccountStatus, which StatusMetricsV2 finds by account id; ToLogGroupList prints them and then
 * takes them into a record. For a heartbeat, the lags of each account's files are first written
 * into tagged agent metrics, and the snapshot taken next carries them. MetricCtxMap is a separate
 * table whose values are copied out under its lock before they are encoded.
 */
#include "monitor/metric/account_status.h"

#include <fmt/format.h>

#include <mutex>

#include "basis/metric/metric_list.h"
#include "brisa/api.h"
#include "brisa/value.h"
#include "monitor/metric/logger.h"

namespace metric {

namespace {

std::string Text(int64_t v) { return std::to_string(v); }

// Takes a counter's value and zeroes it in one step.
int64_t TakeCounter(std::atomic<int64_t>& c) { return c.exchange(0, std::memory_order_relaxed); }

// Relaxed order is enough because each counter stands alone and no other data is published through
// it. Several reads in a row may therefore show counters from slightly different moments.
int64_t Peek(const std::atomic<int64_t>& c) { return c.load(std::memory_order_relaxed); }

// The heartbeat document as the codec sees it: the snapshot is borrowed, and
// left out when there is none.
struct HeartbeatDocumentJSON {
  const std::vector<AgentMetric>* HeartbeatMetrics = nullptr;
};
BRISA_DESCRIBE_BEGIN(HeartbeatDocumentJSON, "metric.heartbeatDocument")
  BRISA_FIELD(HeartbeatMetrics, R"(json:"heartbeat_metrics,omitempty")")
BRISA_DESCRIBE_END()

template <class T>
std::string TextOrError(const kit::Result<T>& r) {
  return r ? *r : r.error().Message();
}

}  // namespace

std::string_view HeartbeatStateText(HeartbeatState s) {
  switch (s) {
    case HeartbeatState::Normal:
      return "normal";
    case HeartbeatState::Abnormal:
      return "abnormal";
    // Covers Unknown and also any value outside the enum, so the status line shows an empty state
    // before the first heartbeat.
    default:
      return "";
  }
}

AccountStatus::AccountStatus(std::string account_id, kit::Clock& clock)
    : AccountStatus(std::move(account_id), clock, nullptr) {}

// alarm_ takes its pointer from own_alarm_, so own_alarm_ must stay declared before it in the
// class: members are initialised in declaration order, whatever the order written here.
AccountStatus::AccountStatus(std::string account_id, kit::Clock& clock, AlarmManager* agent_level)
    : AccountID(std::move(account_id)),
      clock_(clock),
      own_alarm_(std::make_unique<AlarmManager>(clock, agent_level)),
      alarm_(own_alarm_.get()),
      file_metrics_(clock) {}

// own_alarm_ stays null here. Alarm() goes through alarm_ alone, so callers see no difference
// between an owned and a borrowed manager.
AccountStatus::AccountStatus(std::string account_id, AlarmManager& alarm, kit::Clock& clock)
    : AccountID(std::move(account_id)), clock_(clock), alarm_(&alarm), file_metrics_(clock) {}

std::chrono::system_clock::time_point AccountStatus::Now() const { return clock_.WallNow(); }

// Calling this has a side effect: the seven traffic counters start again from 0. With ReadRawBytes
// at 500, one call reports "500" and a second call right after it reports "0".
proto::Log AccountStatus::ToLog(const CommonMetrics& identity) {
  proto::Log log;
  // Milliseconds since the epoch, with any fraction cut off: 1.2349 seconds becomes 1234.
  log.Time = std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
  auto add = [&log](const char* key, std::string value) {
    log.Contents.push_back(proto::LogContent{key, std::move(value)});
  };
  add("InstanceId", identity.InstanceId);
  add("Label", identity.Label);
  add("IP", identity.IP);
  add("Version", identity.Version);
  // These gauges belong to the whole process and are read without a reset, so the records of
  // several accounts repeat the same readings.
  add("StartTimestamp", Text(TesseraStartTimestamp.Load()));
  add("Cpu", Text(TesseraCpu.Load()));
  add("Mem", Text(TesseraMem.Load()));
  add("ConfigCpu", Text(TesseraConfigCpu.Load()));
  add("ConfigMem", Text(TesseraConfigMem.Load()));
  add("OpenFds", Text(TesseraOpenFds.Load()));
  add("ReaderNum", Text(TesseraHarvesterNum.Load()));
  add("RuleNum", Text(TesseraRuleNum.Load()));
  // From here on the values belong to this account and are taken, not just read. A counter added
  // to this list should use TakeCounter, or its value would be reported again in the next record.
  add("ReadLogBytes", Text(TakeCounter(ReadRawBytes)));
  add("SendLogBytes", Text(TakeCounter(SendRawBytes)));
  add("SendLogNetBytes", Text(TakeCounter(SendNetBytes)));
  add("SendSuccessfulReqs", Text(TakeCounter(SendSuccessfulReqs)));
  add("SendFailedReqs", Text(TakeCounter(SendFailedReqs)));
  add("SendSuccessfulLogCount", Text(TakeCounter(SendSuccessfulLogCount)));
  add("SendDropLogCount", Text(TakeCounter(SendDropLogCount)));
  return log;
}

proto::LogGroupList AccountStatus::ToLogGroupList(const CommonMetrics& identity) {
  // The line is written first so that it shows the counters before ToLog
  // takes them.
  Log().Infof("CurrentStatusMetrics: {}", String());
  auto group = std::make_shared<proto::LogGroup>();
  // The counts now exist only in this record. They are not put back if the caller drops the list,
  // so call this once for each upload.
  group->Logs.push_back(std::make_shared<proto::Log>(ToLog(identity)));
  proto::LogGroupList list;
  list.LogGroups.push_back(std::move(group));
  return list;
}

// Values are matched to labels by position alone, so a label and its argument must be moved
// together. Note that the disk pair is read then write, while the net pair is write then read.
// Doubled braces print as single ones.
std::string AccountStatus::String() const {
  return fmt::format(
      "{{AccountID: {}, HeartbeatStatus: {}, Cpu: {}, Mem: {}, ConfigCpu: {}, ConfigMem: {}, OpenFds: {}, "
      "HarvesterNum: {}, RuleNum: {}, DiskIOPS: {}, DiskReadBytesPS: {}, DiskWriteBytesPS: {}, NetIOPS: {}, "
      "NetWriteBytesPS: {}, NetReadBytesPS: {}, ReadLogBytes: {}, SendLogBytes: {}, SendLogNetBytes: {}, "
      "SendSuccessfulReqs: {}, SendFailReqs: {}, SendSuccessfulLogCount: {}, SendDropLogCount: {}}}",
      AccountID, HeartbeatStateText(HeartbeatStatus.load(std::memory_order_relaxed)), TesseraCpu.Load(),
      TesseraMem.Load(), TesseraConfigCpu.Load(), TesseraConfigMem.Load(), TesseraOpenFds.Load(),
      TesseraHarvesterNum.Load(), TesseraRuleNum.Load(), TesseraDiskIops.Load(), TesseraDiskReadBytes.Load(),
      TesseraDiskWriteBytes.Load(), TesseraNetIops.Load(), TesseraNetWriteBytes.Load(), TesseraNetReadBytes.Load(),
      Peek(ReadRawBytes), Peek(SendRawBytes), Peek(SendNetBytes), Peek(SendSuccessfulReqs), Peek(SendFailedReqs),
      Peek(SendSuccessfulLogCount), Peek(SendDropLogCount));
}

StatusMetricsV2::StatusMetricsV2(kit::Clock& clock, AlarmManager* agent_level)
    : clock_(clock), agent_level_(agent_level) {}

// The record is built before the lock is taken, which keeps the exclusive section to the map
// update. When an id is replaced, counts added through an older pointer stay on the old record and
// do not reach the new one.
std::shared_ptr<AccountStatus> StatusMetricsV2::SetAccountStatus(const std::string& account_id) {
  auto st = std::make_shared<AccountStatus>(account_id, clock_, agent_level_);
  std::unique_lock lock(mu_);
  accounts_[account_id] = st;
  return st;
}

void StatusMetricsV2::DelAccountStatus(const std::string& account_id) {
  std::unique_lock lock(mu_);
  accounts_.erase(account_id);
}

std::shared_ptr<AccountStatus> StatusMetricsV2::GetAccountStatus(const std::string& account_id) const {
  std::shared_lock lock(mu_);
  auto it = accounts_.find(account_id);
  // The pointer is copied while the lock is held, so a record deleted right afterwards stays alive
  // for the caller.
  return it == accounts_.end() ? nullptr : it->second;
}

// Answers copies of the pointers, so the caller can walk them without holding the lock. Ids are
// compared as text: "10" comes before "9".
std::vector<std::shared_ptr<AccountStatus>> StatusMetricsV2::Accounts() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<AccountStatus>> out;
  out.reserve(accounts_.size());
  for (const auto& [id, st] : accounts_) out.push_back(st);
  return out;
}

std::shared_ptr<FileMetrics> StatusMetricsV2::GetFileMetrics(const std::string& key) const {
  std::shared_lock lock(mu_);
  for (const auto& [id, st] : accounts_) {
    auto m = st->FileMetrics().GetFileMetrics(key);
    // A stopped record does not end the search. If one account holds the key as stopped and a
    // later one holds it as running, the later one is returned.
    if (m && m->Status.load(std::memory_order_relaxed) != FileStatus::Stopped) return m;
  }
  return nullptr;
}

std::vector<Lag> StatusMetricsV2::GetLag(const common::Monitor& mon) const {
  std::shared_lock lock(mu_);
  std::vector<Lag> out;
  for (const auto& [id, st] : accounts_) {
    std::vector<Lag> lags = st->FileMetrics().CurrentLags(mon);
    // Entries are joined without merging, so a topic found under two accounts gives two lags, told
    // apart by their account id.
    out.insert(out.end(), std::make_move_iterator(lags.begin()), std::make_move_iterator(lags.end()));
  }
  return out;
}

// Repeated refreshes treat the metrics differently: a lag of 60 seen twice adds 120 in total to
// the first one but leaves 60 in the stored one. A topic no longer in the table is not visited, so
// its metrics are left as they were.
void HandleLagMetric(const common::Monitor& mon, const StatusMetricsV2& table) {
  for (const Lag& lag : table.GetLag(mon)) {
    const TagMap tags{{"topic_id", lag.TopicId}, {"account_id", lag.AccountId}};
    TesseraLag.WithTags(tags).Add(lag.Lag);
    TesseraLagV1.WithTags(tags).Store(lag.Lag);
    TesseraReadLag.WithTags(tags).Store(lag.ReadLag);
  }
}

std::string HeartbeatMetricsDocument::Json() const {
  // The view only borrows the vector, so it must not outlive this call.
  const HeartbeatDocumentJSON view{metrics_ ? &*metrics_ : nullptr};
  return TextOrError(brisa::CompatConfig.Marshal(view));
}

HeartbeatMetricsDocument& HeartbeatMetrics(const common::Monitor& mon, const StatusMetricsV2& table,
                                           AgentMetricSet& set) {
  static HeartbeatMetricsDocument doc;
  doc.Clear();
  // Must run before the snapshot below; otherwise the heartbeat would carry the lags of an earlier
  // refresh.
  HandleLagMetric(mon, table);
  std::vector<AgentMetric> snapshot = set.HeartAgentMetrics();
  if (!snapshot.empty()) doc.SetHeartbeatMetrics(std::move(snapshot));
  return doc;
}

void MetricCtxMap::Set(const std::string& key, std::shared_ptr<MetricCtxStatus> status) {
  std::unique_lock lock(mu_);
  ctx_[key] = std::move(status);
}

void MetricCtxMap::Delete(const std::string& key) {
  std::unique_lock lock(mu_);
  ctx_.erase(key);
}

// Values are copied under the shared lock, so later formatting does not hold up Set or Delete. The
// map key is not part of a detail; a context is recognised by its topic and account ids.
std::vector<MetricCtxDetail> MetricCtxMap::CurMetricCtxDetail() const {
  std::shared_lock lock(mu_);
  std::vector<MetricCtxDetail> out;
  out.reserve(ctx_.size());
  for (const auto& [key, s] : ctx_) {
    // Set accepts a null status, and such an entry is left out here.
    if (!s) continue;
    MetricCtxDetail d;
    d.Texts["topic_id"] = s->TopicID;
    d.Texts["account_id"] = s->AccountID;
    d.Values["scrape_datapoint_num"] = s->ScrapeDatapointNum.Load();
    d.Values["send_datapoint_bytes"] = s->SendDatapointBytes.Load();
    d.Values["dropped_datapoint_num"] = s->DroppedDatapointNum.Load();
    d.Values["send_buffer_bytes"] = s->SendBufferBytes.Load();
    d.Values["send_datapoint_num"] = s->SendDatapointNum.Load();
    d.Values["scrape_datapoint_bytes"] = s->ScrapeDatapointBytes.Load();
    d.Values["dropped_datapoint_bytes"] = s->DroppedDatapointBytes.Load();
    d.Values["used_mem"] = s->UsedMem.Load();
    d.Values["resp_code_429"] = s->RespCode429.Load();
    d.Values["resp_code_500"] = s->RespCode500.Load();
    d.Values["resp_code_unknown"] = s->RespCodeUnknown.Load();
    d.Values["send_fail_data_err"] = s->SendFailDataErr.Load();
    d.Values["send_more_than_30s"] = s->SendDataMoreThan30s.Load();
    d.Values["send_success_cnt"] = s->SendSuccessCnt.Load();
    out.push_back(std::move(d));
  }
  return out;
}

std::string HandleMetricCtxStatus(const MetricCtxMap& table) {
  std::vector<MetricCtxDetail> details = table.CurMetricCtxDetail();
  // Starts as an empty object so that a table without usable contexts encodes as {}. The list key
  // is then absent, not present with an empty array; this also holds when every stored status is
  // null.
  brisa::Value doc = brisa::Value::Object{};
  if (!details.empty()) {
    brisa::Value::Array list;
    list.reserve(details.size());
    for (const MetricCtxDetail& d : details) {
      brisa::Value::Object o;
      // Texts and numbers are flattened into one object. Their key names do not overlap, so
      // neither can hide the other; a new key must keep it that way.
      for (const auto& [k, v] : d.Texts) o.emplace(k, v);
      for (const auto& [k, v] : d.Values) o.emplace(k, v);
      list.emplace_back(std::move(o));
    }
    doc["metrics_status"] = std::move(list);
  }
  return TextOrError(brisa::CompatConfig.Marshal(doc));
}

}  // namespace metric
