// Account status: per-tenant traffic counters, heartbeat outcome, alarms and
// file metrics, and the documents built from them.
//
// The agent serves one or more accounts of the log service. Each has one
// AccountStatus in the agent's table (a StatusMetricsV2 of the run, handed
// to the tenants, the log input and the heartbeat); what belongs to no
// account goes to the run's agent-level record (model::NewAgentRuleContext),
// which is in no table.
//
//   auto st = status_table.SetAccountStatus(account_id);
//   st->SendRawBytes.fetch_add(n, std::memory_order_relaxed);
//   ...
//   proto::LogGroupList list = st->ToLogGroupList(identity);  // once per upload
//
// Ownership: records are shared through std::shared_ptr among the table,
// the tenant that owns the account, rule contexts, harvesters and pipeline
// contexts; a record dropped from (or replaced in) the table stays valid for
// those who still hold it.
//
// Thread safety: the counters and HeartbeatStatus are atomic, so any thread
// may update them. The table's reader/writer lock guards only its map;
// GetFileMetrics and GetLag take it for reading and then each account's
// file-metrics lock for reading, always in that order. HeartbeatMetrics is
// for the heartbeat task alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "basis/metric/agent_metric.h"
#include "common/proto/log.h"
#include "monitor/metric/alarm.h"
#include "monitor/metric/common_metrics.h"
#include "monitor/metric/file_metrics.h"

namespace metric {

// Outcome of an account's last heartbeat; Unknown until the first one.
enum class HeartbeatState : uint8_t { Unknown = 0, Normal = 1, Abnormal = 2 };

// "", "normal" or "abnormal".
std::string_view HeartbeatStateText(HeartbeatState s);

class AccountStatus {
 public:
  // A record for `account_id` with its own alarm manager and an empty
  // file-metrics map, both on the wall time of `clock` (the system clock by
  // default), which must outlive the record.
  explicit AccountStatus(std::string account_id, kit::Clock& clock = kit::SystemClock());
  // The same, whose alarm uploads carry the alarms of `agent_level` too
  // (null: none), which must outlive the record.
  AccountStatus(std::string account_id, kit::Clock& clock, AlarmManager* agent_level);
  // A record that reports its alarms to `alarm`, which must outlive it.
  AccountStatus(std::string account_id, AlarmManager& alarm, kit::Clock& clock = kit::SystemClock());

  AccountStatus(const AccountStatus&) = delete;
  AccountStatus& operator=(const AccountStatus&) = delete;

  std::atomic<HeartbeatState> HeartbeatStatus{HeartbeatState::Unknown};
  const std::string AccountID;

  // Counted since the last status upload (ToLog), which resets them.
  std::atomic<int64_t> ReadRawBytes{0};            // read from the account's files
  std::atomic<int64_t> SendRawBytes{0};            // uncompressed bytes of lists sent
  std::atomic<int64_t> SendNetBytes{0};            // request body bytes sent
  std::atomic<int64_t> SendSuccessfulReqs{0};      // put_logs requests that succeeded
  std::atomic<int64_t> SendFailedReqs{0};          // put_logs requests that failed
  std::atomic<int64_t> SendSuccessfulLogCount{0};  // records sent
  std::atomic<int64_t> SendDropLogCount{0};        // records dropped

  AlarmManager& Alarm() const { return *alarm_; }
  FileMetricsMap& FileMetrics() { return file_metrics_; }
  const FileMetricsMap& FileMetrics() const { return file_metrics_; }

  // The account-status record, carrying `identity`. Each counter is taken
  // and zeroed in one atomic exchange, so an increment racing with the
  // upload is reported now or in the next record, never lost.
  proto::Log ToLog(const CommonMetrics& identity);

  // Writes the status line (String) as an info record, then answers one
  // group holding the one record of ToLog.
  proto::LogGroupList ToLogGroupList(const CommonMetrics& identity);

  // The status line: account, heartbeat outcome, resource gauges and the
  // seven counters (read, not reset).
  std::string String() const;

 private:
  std::chrono::system_clock::time_point Now() const;

  kit::Clock& clock_;
  std::unique_ptr<AlarmManager> own_alarm_;  // null when reporting to another manager
  AlarmManager* alarm_;                      // own_alarm_ or a longer-lived manager
  FileMetricsMap file_metrics_;
};

// The table of account records: one per run of the agent (a member of the
// composition root's object), handed to those that add records (the
// tenants) and those that read them (the log input's state table, the
// heartbeat).
class StatusMetricsV2 {
 public:
  // An empty table; new records use `clock` and their alarm uploads carry
  // the alarms of `agent_level` (the run's agent-level manager; null: none),
  // both of which must outlive it and its records.
  explicit StatusMetricsV2(kit::Clock& clock = kit::SystemClock(), AlarmManager* agent_level = nullptr);
  StatusMetricsV2(const StatusMetricsV2&) = delete;
  StatusMetricsV2& operator=(const StatusMetricsV2&) = delete;

  // Makes a new record for `account_id` (counters 0, no heartbeat yet),
  // stores it in place of any earlier record of that id and returns it.
  std::shared_ptr<AccountStatus> SetAccountStatus(const std::string& account_id);

  // Drops the record of `account_id` from the table.
  void DelAccountStatus(const std::string& account_id);

  // The record of `account_id`, or null.
  std::shared_ptr<AccountStatus> GetAccountStatus(const std::string& account_id) const;

  // Every account record, in account order.
  std::vector<std::shared_ptr<AccountStatus>> Accounts() const;

  // The first file record under `key` that is not stopped, over the
  // accounts in no fixed order; null when none.
  std::shared_ptr<metric::FileMetrics> GetFileMetrics(const std::string& key) const;

  // The per-topic lags of every account, joined; `mon` as for
  // FileMetrics::CurrentLag.
  std::vector<Lag> GetLag(const common::Monitor& mon) const;

 private:
  kit::Clock& clock_;
  AlarmManager* agent_level_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<AccountStatus>> accounts_;  // guarded by mu_
};

// Refreshes the lag metrics from `table`: for each topic and account, adds
// the send lag to "tessera_lag" and stores it into "tessera_lag_v1", and
// stores the read lag into "tessera_read_lag", tagged "topic_id" and
// "account_id". `mon` as for FileMetrics::CurrentLag.
void HandleLagMetric(const common::Monitor& mon, const StatusMetricsV2& table);

// The heartbeat metric document: an object that holds "heartbeat_metrics"
// (the heartbeat snapshot of the agent metrics) when there is anything to
// report, and is empty otherwise.
class HeartbeatMetricsDocument {
 public:
  bool empty() const { return !metrics_.has_value(); }
  // The snapshot under "heartbeat_metrics", or null when absent.
  const std::vector<AgentMetric>* HeartbeatMetricsList() const { return metrics_ ? &*metrics_ : nullptr; }

  // The document as JSON text through the codec's compatible configuration:
  // {"heartbeat_metrics":[...]} or {}; the error's text when it cannot be
  // encoded.
  std::string Json() const;

  void Clear() { metrics_.reset(); }
  // An empty snapshot reports nothing: it leaves the document empty.
  void SetHeartbeatMetrics(std::vector<AgentMetric> metrics) {
    if (metrics.empty()) {
      metrics_.reset();
    } else {
      metrics_ = std::move(metrics);
    }
  }

 private:
  std::optional<std::vector<AgentMetric>> metrics_;
};

// Empties and refills the heartbeat document: refreshes the lag metrics
// from `table`, then takes the heartbeat snapshot of `set`. The same
// document is answered on every call and stays valid until the next one;
// only the heartbeat task may call this. `mon` as for
// FileMetrics::CurrentLag.
HeartbeatMetricsDocument& HeartbeatMetrics(const common::Monitor& mon, const StatusMetricsV2& table,
                                           AgentMetricSet& set = GlobalAgentMetricSet);

// The status of one metric-scrape context, as the local HTTP interface
// shows it. No component of this agent fills a table of them: the agent's
// (a member of its run, handed to the local interface) stays empty.
struct MetricCtxStatus {
  std::string AccountID;
  std::string TopicID;
  AgentMetric UsedMem, ScrapeDatapointNum, ScrapeDatapointBytes, DroppedDatapointNum, DroppedDatapointBytes,
      DroppedBytesBeforeSend, DroppedBytesAfterSend, SendBufferBytes, SendDatapointNum, SendDatapointBytes,
      TopicExceedMem, RespCode429, RespCode500, RespCodeUnknown, SendFailDataErr, SendDataMoreThan30s, SendSuccessCnt,
      SendFailForTimeout, SendDataMoreThan1s, SendDataMoreThan5s;
};

// One context's details: "topic_id" and "account_id" as text, the shown
// metrics as numbers.
struct MetricCtxDetail {
  std::map<std::string, std::string> Texts;
  std::map<std::string, int64_t> Values;
};

class MetricCtxMap {
 public:
  void Set(const std::string& key, std::shared_ptr<MetricCtxStatus> status);
  void Delete(const std::string& key);
  // One detail per context, in no fixed order.
  std::vector<MetricCtxDetail> CurMetricCtxDetail() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<MetricCtxStatus>> ctx_;  // guarded by mu_
};

// The "/current_metric_status" answer as JSON text through the codec's
// compatible configuration (keys sorted): {"metrics_status":[...]} when
// `table` has contexts, else {}.
std::string HandleMetricCtxStatus(const MetricCtxMap& table);

}  // namespace metric
