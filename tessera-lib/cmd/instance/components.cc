#include "cmd/instance/components.h"

namespace instance {

kit::Error InitTenants(const config::C&) { return {}; }

void InitLogServiceClient() {}

void ControlTasks::Start(const Paths&) {}
void ControlTasks::StopMetricReloader() {}
void ControlTasks::StopReloader() {}
void ControlTasks::StopRuleFetcher() {}
void ControlTasks::StopHeartbeat() {}
void ControlTasks::StopServiceLog() {}

TenantCheck CheckTenants() { return {}; }

}  // namespace instance
