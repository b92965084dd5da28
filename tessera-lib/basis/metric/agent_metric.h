// The agent's own metrics: named 64-bit counters and gauges that every
// subsystem updates on its hot paths and the heartbeat reports.
//
// A metric is identified by its name, its tag set and its kind. The 172
// metrics the agent knows of are created at process start (metric_list.h)
// and updated through their handles; components that count per topic or per
// account reach a run-time instance with WithTags:
//
//   metric::SplitLogCnt.Add(1);
//   metric::NetWriteBytes.WithTags({{"topic_id", id}}).Add(n);
//
// Each heartbeat takes a snapshot (HeartAgentMetrics): counters report the
// amount added since the previous snapshot and restart from 0, gauges report
// their current value and keep it.
//
// Ownership: an AgentMetric is a small value; its value cell and its tag map
// are shared by every copy of the record, so a copy updates the same
// metric. The registry keeps one record per key; removing it does not
// invalidate copies held elsewhere (their updates just stop being
// reported).
//
// Thread safety: values are touched only by atomic operations, so any
// thread may update any metric without a lock. The registry's lock guards
// only its map (creation, lookup of tagged instances, removal, snapshot).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brisa/describe.h"
#include "kit/result.h"

namespace metric {

// What a snapshot does with a metric: a counter reports what was added
// since the last snapshot and is reset; a gauge reports its value and keeps
// it. The numbers are part of the heartbeat document.
enum class MetricsType : uint8_t {
  Counter = 0,
  Gauge = 2,
};

// Labels of a run-time instance, e.g. {"topic_id": "..."}. Ordered by key,
// which is the order the metric key is computed in.
using TagMap = std::map<std::string, std::string>;

class AgentMetric {
 public:
  // A metric with its own cell holding 0, no name, no tags, a counter.
  AgentMetric();
  // A record with its own new cell holding `value`.
  AgentMetric(std::string name, std::shared_ptr<const TagMap> tags, MetricsType type, int64_t value = 0);

  // The name the log service sees.
  std::string MetricName;
  // The value cell, shared by every copy of the record; never null.
  std::shared_ptr<std::atomic<int64_t>> Value;
  // Labels of a run-time instance; null for the untagged metric. Never
  // modified after creation.
  std::shared_ptr<const TagMap> Tags;
  MetricsType MetricType = MetricsType::Counter;

  // Atomic updates of the value cell. Add returns the new value, Swap the
  // old one.
  int64_t Add(int64_t delta) const { return Value->fetch_add(delta, std::memory_order_relaxed) + delta; }
  int64_t Swap(int64_t value) const { return Value->exchange(value, std::memory_order_relaxed); }
  int64_t Load() const { return Value->load(std::memory_order_relaxed); }
  void Store(int64_t value) const { Value->store(value, std::memory_order_relaxed); }

  // The instance of this metric (same name and kind) for one tag set, from
  // GlobalAgentMetricSet; made on first use. Pays the key computation and
  // the registry lock: call it once per request or batch, not per record.
  AgentMetric WithTags(const TagMap& tags) const;

  // Drops this metric's entry from GlobalAgentMetricSet.
  void Remove() const;

  // {"metric_name":..., "value":..., "tags":{...} or null, "metric_type":...}
  // through the codec's compatible configuration; the error's text when it
  // cannot be encoded.
  std::string JsonString() const;
  // The same object, for the codec: a record holding metrics (the heartbeat
  // document) encodes each one this way, with the value read once.
  kit::Result<std::string> MarshalJSON() const;
};
// Encoded only through its own JSON form: the value cell is not a field the
// codec could read.
BRISA_DESCRIBE_OPAQUE(AgentMetric, "metric.AgentMetric")

// The registry key of a (name, tags, kind) triple: 64-bit FNV-1a over the
// name, then ",key:value" for each tag in ascending key order, then "," and
// the kind in decimal. A null and an empty tag map give the same key.
uint64_t MetricKey(std::string_view name, const TagMap* tags, MetricsType type);

class AgentMetricSet {
 public:
  AgentMetricSet() = default;
  AgentMetricSet(const AgentMetricSet&) = delete;
  AgentMetricSet& operator=(const AgentMetricSet&) = delete;

  // The stored record of (name, tags, type), made with value 0 when absent.
  // The result shares the stored record's cell. `tags` may be null.
  AgentMetric GetOrCreateMetric(std::string_view name, const TagMap* tags, MetricsType type);
  AgentMetric GetOrCreateMetric(std::string_view name, std::shared_ptr<const TagMap> tags, MetricsType type);

  // Deletes the entry keyed by the record's name, tags and kind; nothing
  // when there is none.
  void Remove(const AgentMetric& m);

  // The heartbeat snapshot. Counters are exchanged with 0 atomically and
  // listed (with a cell of their own) when the old value was above 0;
  // gauges above 0 are listed with their current value and keep it. An
  // increment racing with the snapshot is reported now or in the next one,
  // never lost. Entries come in no fixed order.
  std::vector<AgentMetric> HeartAgentMetrics();

  // Number of entries (listed metrics plus run-time instances).
  size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, AgentMetric> metrics_;  // guarded by mu_
};

// The process-wide registry. It is initialised, together with the listed
// metrics and their handles (metric_list.h), during static initialisation
// (no static initialiser of another file counts), and never destroyed.
extern AgentMetricSet& GlobalAgentMetricSet;

// The JSON array of a snapshot, in the order given (the error's text when
// it cannot be encoded).
std::string AgentMetricsJson(const std::vector<AgentMetric>& metrics);

}  // namespace metric
