// The identity written into every self-monitoring record the agent uploads
// (alarms, file metrics, account status).
#pragma once

#include <string>

namespace metric {

// The agent version written into self-monitoring records.
inline constexpr const char* kAgentVersion = TESSERA_VERSION_TEXT;

struct CommonMetrics {
  std::string InstanceId;  // the installation UUID (tessera::UUID)
  std::string Label;       // the host label text as configured (host::Label)
  std::string IP;          // the host IP (host::IP)
  std::string Version = kAgentVersion;
};

// Builds the identity from tessera::UUID, host::Label and host::IP on its
// first call only, and returns it; later calls return the same record even
// when those values have changed since. Call it after host identity and
// the installation id are set. Safe from any thread.
const CommonMetrics& InitCommonMetrics();

}  // namespace metric
