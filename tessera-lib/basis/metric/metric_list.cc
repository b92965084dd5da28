#include "basis/metric/metric_list.h"

#include "kit/forever.h"

namespace metric {

namespace {

using kit::Forever;

// Built during static initialisation, in the order written: the registry,
// then each handle; no static initialiser of another file counts. The
// references below are bound at compile time.
Forever<AgentMetricSet> global_set;

#define TESSERA_STORE_AGENT_METRIC_(handle, name, kind) \
  Forever<AgentMetric> handle##_storage(                \
      global_set.value.GetOrCreateMetric(name, static_cast<const TagMap*>(nullptr), MetricsType::kind));
TESSERA_AGENT_METRICS(TESSERA_STORE_AGENT_METRIC_)
#undef TESSERA_STORE_AGENT_METRIC_

}  // namespace

AgentMetricSet& GlobalAgentMetricSet = global_set.value;

#define TESSERA_DEFINE_AGENT_METRIC_(handle, name, kind) const AgentMetric& handle = handle##_storage.value;
TESSERA_AGENT_METRICS(TESSERA_DEFINE_AGENT_METRIC_)
#undef TESSERA_DEFINE_AGENT_METRIC_

}  // namespace metric
