#include "monitor/metric/metric_list.h"

namespace metric {

// The registry and the handles are built before the ordinary static objects
// of every library (the configuration record comes first, at 200), so that
// any static initialiser may already count. Within this file they are built
// in the order written: the registry, then each handle.
__attribute__((init_priority(201))) AgentMetricSet GlobalAgentMetricSet;

#define TESSERA_DEFINE_AGENT_METRIC_(handle, name, kind) \
  __attribute__((init_priority(201))) const AgentMetric handle = \
      GlobalAgentMetricSet.getOrCreateMetric(name, static_cast<const TagMap*>(nullptr), MetricsType::kind);
TESSERA_AGENT_METRICS(TESSERA_DEFINE_AGENT_METRIC_)
#undef TESSERA_DEFINE_AGENT_METRIC_

}  // namespace metric
