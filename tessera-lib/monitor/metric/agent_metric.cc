/*
 * Keeps named, tagged metrics in a set keyed by a 64-bit hash of name, tags and type, and turns
 * them into JSON. Callers get AgentMetric handles from GetOrCreateMetric and update the value
 * through them, while HeartAgentMetrics takes a snapshot and resets the counters it reads. Lookups
 * share the set's lock; insertion, removal and the snapshot take it exclusively.
 */
#include "monitor/metric/agent_metric.h"

#include <fmt/format.h>

#include <mutex>

#include "brisa/api.h"

namespace metric {

namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// FNV-1a: xor the byte in first, then multiply. The running hash is passed in, so hashing "a" and
// then "b" gives the same result as hashing "ab".
uint64_t Fnv(uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

// What one metric looks like in JSON: the record with its value read once.
struct MetricJSON {
  // The pointers borrow from the metric being written, so a view must not outlive it.
  const std::string* MetricName = nullptr;
  int64_t Value = 0;
  const TagMap* Tags = nullptr;
  MetricsType MetricType = MetricsType::Counter;
};
BRISA_DESCRIBE_BEGIN(MetricJSON, "metric.AgentMetric")
  BRISA_FIELD(MetricName, R"(json:"metric_name")")
  BRISA_FIELD(Value, R"(json:"value")")
  BRISA_FIELD(Tags, R"(json:"tags")")
  BRISA_FIELD(MetricType, R"(json:"metric_type")")
BRISA_DESCRIBE_END()

template <class T>
std::string TextOrError(const kit::Result<T>& r) {
  // A failed marshal yields the error's message in place of JSON, so the text is not certain to
  // parse.
  return r ? *r : r.error().Message();
}

}  // namespace

AgentMetric::AgentMetric() : Value(std::make_shared<std::atomic<int64_t>>(0)) {}

AgentMetric::AgentMetric(std::string name, std::shared_ptr<const TagMap> tags, MetricsType type, int64_t value)
    : MetricName(std::move(name)),
      Value(std::make_shared<std::atomic<int64_t>>(value)),
      Tags(std::move(tags)),
      MetricType(type) {}

// The given tags replace those of this handle and are not merged with them. The metric is created
// in the global set on first use.
AgentMetric AgentMetric::WithTags(const TagMap& tags) const {
  return GlobalAgentMetricSet.GetOrCreateMetric(MetricName, &tags, MetricType);
}

void AgentMetric::Remove() const { GlobalAgentMetricSet.Remove(*this); }

kit::Result<std::string> AgentMetric::MarshalJSON() const {
  // The name is never absent; pointing at it saves a copy per metric.
  const MetricJSON view{&MetricName, Load(), Tags.get(), MetricType};
  return brisa::CompatConfig.Marshal(view);
}

std::string AgentMetric::JsonString() const { return TextOrError(MarshalJSON()); }

// For name "m", one tag a=1 and type 0 the hashed text is "m,a:1,0". Null tags and an empty map
// add nothing and so give the same key.
uint64_t MetricKey(std::string_view name, const TagMap* tags, MetricsType type) {
  // Hashing the pieces one after the other gives the hash of their
  // concatenation, without building the text.
  uint64_t h = Fnv(kFnvOffset, name);
  if (tags) {
    for (const auto& [k, v] : *tags) {
      h = Fnv(h, ",");
      h = Fnv(h, k);
      h = Fnv(h, ":");
      h = Fnv(h, v);
    }
  }
  char buf[8];
  auto end = fmt::format_to(buf, ",{}", static_cast<unsigned>(type));
  return Fnv(h, std::string_view(buf, end - buf));
}

AgentMetric AgentMetricSet::GetOrCreateMetric(std::string_view name, const TagMap* tags, MetricsType type) {
  const uint64_t key = MetricKey(name, tags, type);
  {
    std::shared_lock lock(mu_);
    if (auto it = metrics_.find(key); it != metrics_.end()) return it->second;
  }
  std::shared_ptr<const TagMap> owned;
  // The tags are copied before the exclusive lock is taken, which keeps the allocation out of the
  // locked section.
  if (tags) owned = std::make_shared<const TagMap>(*tags);
  std::unique_lock lock(mu_);
  // Another thread may have inserted the key between the two locks. In that case try_emplace
  // leaves the entry alone and both callers get the same metric.
  auto [it, inserted] = metrics_.try_emplace(key, std::string(name), std::move(owned), type);
  return it->second;
}

// Shares the caller's tag map instead of copying it, and goes straight to the exclusive lock.
AgentMetric AgentMetricSet::GetOrCreateMetric(std::string_view name, std::shared_ptr<const TagMap> tags,
                                              MetricsType type) {
  const uint64_t key = MetricKey(name, tags.get(), type);
  std::unique_lock lock(mu_);
  auto [it, inserted] = metrics_.try_emplace(key, std::string(name), std::move(tags), type);
  return it->second;
}

// The key is rebuilt from the handle's own name, tags and type, so any handle with the same three
// removes the entry. The next request for it starts a new metric.
void AgentMetricSet::Remove(const AgentMetric& m) {
  const uint64_t key = MetricKey(m.MetricName, m.Tags.get(), m.MetricType);
  std::unique_lock lock(mu_);
  metrics_.erase(key);
}

// Each result is a new metric with its own value, so later updates do not alter the snapshot.
// Values that are not above zero are left out. A counter at 3 is reported as 3 and then starts
// from zero, while a gauge keeps its value and is reported every time.
std::vector<AgentMetric> AgentMetricSet::HeartAgentMetrics() {
  std::vector<AgentMetric> out;
  std::unique_lock lock(mu_);
  for (const auto& [key, m] : metrics_) {
    switch (m.MetricType) {
      case MetricsType::Counter: {
        // One exchange: an Add that lands after it is reported next time.
        const int64_t old = m.Swap(0);
        if (old > 0) out.emplace_back(m.MetricName, m.Tags, m.MetricType, old);
        break;
      }
      case MetricsType::Gauge: {
        const int64_t v = m.Load();
        if (v > 0) out.emplace_back(m.MetricName, m.Tags, m.MetricType, v);
        break;
      }
      default:
        break;
    }
  }
  return out;
}

size_t AgentMetricSet::size() const {
  std::shared_lock lock(mu_);
  return metrics_.size();
}

std::string AgentMetricsJson(const std::vector<AgentMetric>& metrics) {
  if (metrics.empty()) return "[]";  // a snapshot with nothing in it is still a list
  return TextOrError(brisa::CompatConfig.Marshal(metrics));
}

}  // namespace metric
