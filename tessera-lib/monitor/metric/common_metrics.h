// The identity written into every self-monitoring record the agent uploads
// (alarms, file metrics, account status). The composition root makes it
// once the host identity and the installation id are settled and hands it
// to the service-log upload, which passes it to every record it builds.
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

}  // namespace metric
