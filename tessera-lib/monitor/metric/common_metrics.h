// The identity written into every self-monitoring record the agent uploads
// (alarms, file metrics, account status).
#pragma once

#include <string>

#include "kit/version.h"

namespace metric {

struct CommonMetrics {
  std::string InstanceId;  // the installation UUID (tessera::UUID)
  std::string Label;       // the host label text as configured (host::Label)
  std::string IP;          // the host IP (host::IP)
  // The agent version.
  std::string Version = std::string(kit::VersionText());
};

// Builds the identity from tessera::UUID, host::Label and host::IP on its
// first call only, and returns it; later calls return the same record even
// when those values have changed since. Call it after host identity and
// the installation id are set. Safe from any thread.
const CommonMetrics& InitCommonMetrics();

}  // namespace metric
