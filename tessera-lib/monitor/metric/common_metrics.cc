/*
 * Keeps one process-wide identity record: the first InitCommonMetrics call fills it under
 * std::call_once, and later calls leave it unchanged and return the same object.
 */
#include "monitor/metric/common_metrics.h"

#include <mutex>
#include <utility>

#include "kit/version.h"

namespace metric {

namespace {

CommonMetrics& Kept() {
  // Allocated and never destroyed, so references handed out stay valid during exit.
  static CommonMetrics* const common = new CommonMetrics();
  return *common;
}

}  // namespace

const CommonMetrics& InitCommonMetrics(CommonMetrics identity) {
  static std::once_flag once;
  std::call_once(once, [&identity] {
    CommonMetrics& common = Kept();
    common.InstanceId = std::move(identity.InstanceId);
    common.Label = std::move(identity.Label);
    common.IP = std::move(identity.IP);
    common.Version = std::string(kit::VersionText());
  });
  return Kept();
}

const CommonMetrics& CommonMetricsIdentity() { return Kept(); }

}  // namespace metric
