#include "monitor/metric/common_metrics.h"

#include <mutex>

#include "common/host/host.h"
#include "common/tessera/tessera.h"
#include "kit/version.h"

namespace metric {

const CommonMetrics& InitCommonMetrics() {
  static std::once_flag once;
  static CommonMetrics common;
  std::call_once(once, [] {
    common.InstanceId = tessera::UUID;
    common.Label = host::Label;
    common.IP = host::IP;
    common.Version = std::string(kit::VersionText());
  });
  return common;
}

}  // namespace metric
