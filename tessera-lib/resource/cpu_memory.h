// CPU and memory limits of the agent.
//
// InitCpuMemory settles the agent's memory budget (`max_mem`) and processor
// count (`max_procs`) from the configuration or, when a key is 0, from the
// environment variables MAX_MEM and MAX_PROCS, publishes the gauges that
// report them ("tessera.config_mem", "tessera.config_cpu" and the metric
// scraping shares) and caps the limits of other components that depend on
// memory (files scanned, harvesters, checkpoint rows). The settled values are
// written back into the configuration record, where the quota, the monitor
// and the capped components read them.
//
// The processor count is applied by holding the process to that many
// processors (platform::LimitProcessors), so that at most `max_procs` of the
// agent's threads run at the same time; by default that is one. The soft
// memory limit is recorded for readers (AppliedLimits): the process's memory
// is bounded from outside by the supervisor's job object.
//
// Start-up code calls InitCpuMemory once, before InitQuota and before any
// reader of the capped values starts. Not safe to call concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/config.h"
#include "common/util/kube_client.h"
#include "kit/errors.h"
#include "kit/result.h"
#include "platform/osenv/env.h"

namespace resource {

// The memory budget when neither max_mem nor MAX_MEM gives one: 1 GiB.
inline constexpr int64_t kDefaultMaxMem = 1073741824;
// The smallest memory budget accepted. The monitor reports memory in whole
// MiB of the budget, so anything smaller cannot be worked with.
inline constexpr int64_t kMinMaxMem = 1048576;

// Settles (into `cfg`, the agent's record) and applies its limits, reading
// the variables of `env`.
kit::Error InitCpuMemory(common::Config& cfg, osenv::Env& env);

// Holds the process to n processors; answers those it may use afterwards.
using ProcessorLimit = std::function<kit::Result<std::vector<int>>(int64_t n)>;

// The same over `cfg`, reading variables through `env` and applying the
// processor count with `limit` (none: the count is only recorded). A limit
// that fails is logged as a warning: the agent then runs unlimited. Errors:
//   "init max mem fail: <cause>"   MAX_MEM does not parse, is 0, or the
//                                  budget is below 1 MiB
//   "init max procs fail: <cause>" MAX_PROCS does not parse or is 0, or the
//                                  processor count is negative
// The first error ends the call: memory is settled before processors, and
// the caps are applied last.
kit::Error InitCpuMemoryWith(common::Config& cfg, const util::EnvLookup& env, const ProcessorLimit& limit = nullptr);

// The values InitCpuMemory applied (0 before it ran).
struct AppliedLimits {
  int64_t max_procs = 0;
  int64_t soft_memory_limit = 0;  // trunc(max_mem x limited_mem_ratio)
};
AppliedLimits Applied();

}  // namespace resource
