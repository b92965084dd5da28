// The heartbeat and check requests.
//
// A heartbeat tells the log service, per tenant, that this agent is alive,
// with its identity, version, its own metrics and the outcome of the last
// operation the service sent it. The answer carries the service-logging
// switch with its topics and, at times, an operation for the agent
// (data::AgentOps). Heartbeat sends one request to every tenant at once and
// replaces the answers of the heartbeat registry it is handed
// with those of the tenants that succeeded; a round waits for the answers at
// most its bound (the heartbeat period), and a tenant that has not answered
// by then fails for the round while its request stays open
// (TenantRequests). Check sends one bare request per tenant for the check
// command and touches nothing.
//
// Metrics whose JSON exceeds `heartbeat.max_req_size` travel with their
// "heartbeat_metrics" list compressed as one Snappy block (a Base64 text in
// the JSON body) and the header "x-quill-compress: snappy".
//
// Thread safety: Heartbeat runs on the heartbeat task only (it replaces the
// registry; each tenant's request runs on a task of its own); SendHeartbeat,
// CompressData and Check may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisa/value.h"
#include "common/credentials/provider_map.h"
#include "common/data/heartbeat.h"
#include "common/quillapi/tenant_requests.h"
#include "kit/context.h"
#include "kit/duration.h"
#include "kit/errors.h"
#include "kit/result.h"
#include "platform/osenv/env.h"

namespace quillapi {

class Client;

// The metrics object sent under "Metrics": for the agent one key,
// "heartbeat_metrics", holding the list of agent metrics.
using MetricsObject = brisa::Value::Object;

inline constexpr std::string_view kHeartbeatMetricsKey = "heartbeat_metrics";
inline constexpr std::string_view kHeartbeatPath = "/TesseraHeartbeat";
inline constexpr std::string_view kExecuteOpsFailedAlarm = "EXECUTE_OPS_FAILED_ALARM";

// When the JSON of `metrics` is longer than `max_req_size` bytes, replaces
// its "heartbeat_metrics" value by the Snappy block of that value's JSON
// (as Base64 text) and returns true. Returns false, changing nothing, when
// the JSON fits, when there is no "heartbeat_metrics" to compress, or when
// an encoding fails (the metrics then go uncompressed; logged through the
// client's logger).
bool CompressData(const Client& client, MetricsObject& metrics, int64_t max_req_size);
// The same with the client's `heartbeat.max_req_size`.
bool CompressData(const Client& client, MetricsObject& metrics);

// One tenant's heartbeat. `metrics` (may be null or empty: no "Metrics")
// is copied, never changed; `ops_result` (may be null) is sent as
// "AgentOpsResult". A failed exchange is returned as the send path gave it
// (a quillapi::Error for a non-200 answer). The exchange runs under a 60 s
// child of `stop`.
kit::Result<data::HeartbeatResponse> SendHeartbeat(Client& client, const MetricsObject* metrics,
                                                   const data::AgentOpsResult* ops_result,
                                                   credentials::ProviderWrapper& tenant,
                                                   const kit::Context& stop = kit::Background());

// The open heartbeat requests of the tenants, kept from round to round.
using HeartbeatRequests = TenantRequests<data::HeartbeatResponse>;

// Sends the heartbeat of every tenant of `tenants` at once, each with the outcome of the operation its previous
// answer carried; a failed outcome raises EXECUTE_OPS_FAILED_ALARM in the
// tenant's alarms. A tenant whose request of an earlier round is still open
// is not sent another: the round waits for that one. Waits at most `bound`
// (none: for every answer); a tenant without an answer by then fails with
// "no answer within <bound>, the request stays open". Sets each tenant's
// heartbeat status, and afterwards the registry holds exactly the answers
// of the tenants that succeeded in this call. Returns the failures of all
// tenants joined (none when all succeeded).
// The outcomes of operations are read from the ops directory of `env`.
kit::Error Heartbeat(Client& client, const MetricsObject& metrics, const credentials::WrapperMap& tenants,
                     HeartbeatRequests& requests, std::optional<kit::Duration> bound, data::HeartbeatRegistry& registry,
                     osenv::Env& env);
// One round over `tenants` that waits for every answer.
kit::Error Heartbeat(Client& client, const MetricsObject& metrics, const credentials::WrapperMap& tenants,
                     data::HeartbeatRegistry& registry, osenv::Env& env);

// The outcome of Check: the keys of the tenants whose heartbeat succeeded,
// those of the tenants whose heartbeat failed, and the failures' texts in
// the order of `failed`.
struct CheckResult {
  std::vector<std::string> succeeded;
  std::vector<std::string> failed;
  std::vector<std::string> errors;
};

// One heartbeat without metrics or outcome per tenant; the registry, the
// heartbeat status and the alarms are left alone. Never fails as a whole.
CheckResult Check(Client& client, const credentials::WrapperMap& tenants);

}  // namespace quillapi
