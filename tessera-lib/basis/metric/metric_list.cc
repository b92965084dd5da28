#include "basis/metric/metric_list.h"

#include "kit/forever.h"

namespace metric {

namespace {

using kit::Forever;

// The registry and the handles are built before the ordinary static objects
// of every library (the configuration record comes first, at 200), so that
// any static initialiser may already count. Within this file they are built
// in the order written: the registry, then each handle. The references
// below are bound at compile time.
__attribute__((init_priority(201))) Forever<AgentMetricSet> global_set;

#define TESSERA_STORE_AGENT_METRIC_(handle, name, kind)                      \
  __attribute__((init_priority(201))) Forever<AgentMetric> handle##_storage( \
      global_set.value.GetOrCreateMetric(name, static_cast<const TagMap*>(nullptr), MetricsType::kind));
TESSERA_AGENT_METRICS(TESSERA_STORE_AGENT_METRIC_)
#undef TESSERA_STORE_AGENT_METRIC_

}  // namespace

AgentMetricSet& GlobalAgentMetricSet = global_set.value;

#define TESSERA_DEFINE_AGENT_METRIC_(handle, name, kind) const AgentMetric& handle = handle##_storage.value;
TESSERA_AGENT_METRICS(TESSERA_DEFINE_AGENT_METRIC_)
#undef TESSERA_DEFINE_AGENT_METRIC_

}  // namespace metric
