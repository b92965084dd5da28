// The supervisor daemon's heartbeat: the ordinary heartbeat request sent
// for every tenant with a small map that names trouble with the agent
// ({"error": 1, "errMsg": ...}, {"hang": 1}, ...), without an operation
// result. Nothing is retried: a failure is logged and the next tenant goes
// on. The answers are not used.
//
// Safe from any thread; the daemon serialises its heartbeats itself.
#pragma once

#include "basis/logp/logger.h"
#include "common/credentials/provider_map.h"
#include "common/quillapi/heartbeat.h"

namespace quillapi {

inline constexpr std::string_view kHangMetricKey = "hang";

// To every tenant of `tenants`, through `client`. With "hang" in the
// metrics it also logs "Tessera is hanging, will restart it".
void DaemonHeartbeat(Client& client, const logp::Logger& logger, const MetricsObject& metrics,
                     const credentials::WrapperMap& tenants);

}  // namespace quillapi
