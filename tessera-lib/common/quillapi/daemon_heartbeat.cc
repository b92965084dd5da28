/*
 * Tenants are served one after another on the caller's thread, so a slow one delays those after
 * it.
 */
#include "common/quillapi/daemon_heartbeat.h"

#include "common/quillapi/request.h"

namespace quillapi {

void DaemonHeartbeat(Client& client, const logp::Logger& logger, const MetricsObject& metrics,
                     const credentials::WrapperMap& tenants) {
  for (const auto& [key, tenant] : tenants) {
    if (!tenant) continue;
    auto answer = SendHeartbeat(client, &metrics, nullptr, *tenant);
    if (!answer) logger.Errorf("heartbeat for tenant: {} fail: {}", key, answer.error());
  }
  // Stands outside the loop, so it logs once however many tenants there are.
  if (metrics.count(kHangMetricKey) > 0) logger.Errorf("Tessera is hanging, will restart it");
}

}  // namespace quillapi
