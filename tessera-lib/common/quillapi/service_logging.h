// The service-log upload: the agent's reports on itself.
//
// For every tenant whose last heartbeat answer switched service logging on,
// SendServiceLogging uploads with put_logs, in this order: the tenant's
// account status record (to its status topic), the metrics of every file
// the agent reads for it (to its business topic) and its alarms together
// with the agent-wide ones (to its status topic). A tenant's alarms are
// consumed by its alarm upload, sent or not; a tenant whose answer switched
// service logging off loses them. A tenant without an answer (its last
// heartbeat failed, or none has run yet) keeps them for the first upload
// after a successful heartbeat. The agent-wide alarms are discarded at the
// end of every call.
//
// The service-log trigger calls it with the run's log-service client, as
// the composition root binds it.
//
// Thread safety: runs on the service-log task only; it reads the heartbeat
// registry under its read lock and the status records through their own
// locks and atomics.
#pragma once

#include "common/credentials/provider_map.h"
#include "common/data/heartbeat.h"
#include "monitor/metric/common_metrics.h"

namespace quillapi {

class Client;

// Uploads the service logs of every tenant of the client's tenant table,
// by the answers of its heartbeat registry, the records carrying its
// identity (Settings).
void SendServiceLogging(Client& client);
// The same for the given tenants and heartbeat answers, the records
// carrying `identity`.
void SendServiceLogging(Client& client, const credentials::WrapperMap& tenants, const data::HeartbeatRegistry& registry,
                        const metric::CommonMetrics& identity);

}  // namespace quillapi
