// The identity written into every self-monitoring record the agent uploads
// (alarms, file metrics, account status).
#pragma once

#include <string>

#include "kit/version.h"

namespace metric {

struct CommonMetrics {
  std::string InstanceId;  // the installation UUID
  std::string Label;       // the host label text as configured
  std::string IP;          // the host IP
  // The agent version.
  std::string Version = std::string(kit::VersionText());
};

// Keeps `identity` (its Version aside, which is always the agent's) on its
// first call only, and returns the kept record; later calls return the same
// record unchanged. The composition root calls it once host identity and the
// installation id are set, before any record is uploaded. Safe from any
// thread.
const CommonMetrics& InitCommonMetrics(CommonMetrics identity);
// The record InitCommonMetrics kept (empty values before it ran): what the
// alarms, file metrics and account status write.
const CommonMetrics& CommonMetricsIdentity();

}  // namespace metric
