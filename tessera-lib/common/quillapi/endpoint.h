// Endpoint choice: which network variant of a tenant's endpoint (public,
// private, inner) its requests go to, and the endpoint of one topic's
// put_logs requests.
//
// A tenant configured with an endpoint strategy probes the three variants
// in the strategy's order by a bare TCP connect and keeps the first that
// answers in its CachedEndpoint until a request to the tenant fails (the
// request core clears it). The rule, heartbeat and service-log requests
// call SelectEndpoint before each request; an output group resolves its
// topic's endpoint once with ResolvePutLogsEndpoint.
//
// Thread safety: every function may run on any task at once, also for one
// tenant; concurrent probes may each store a choice and the last one wins.
// A probe blocks its caller up to kProbeTimeout per candidate.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/credentials/provider_map.h"
#include "common/quillapi/request.h"
#include "kit/duration.h"
#include "kit/errors.h"
#include "kit/result.h"

namespace quillapi {

inline constexpr kit::Duration kProbeTimeout = std::chrono::seconds(5);

// The endpoint for the tenant's next request (the choice logged through
// the client's logger). Never fails.
std::string SelectEndpoint(const Client& client, credentials::ProviderWrapper& tenant);

// The probe order of a strategy's candidates made from `endpoint` with the
// deployment's suffixes (`domains`); empty for an unknown strategy.
std::vector<std::string> EndpointCandidates(const EndpointDomains& domains, std::string_view endpoint,
                                            std::string_view strategy);

// The host and port a probe of the endpoint dials: the endpoint without its
// scheme split at the port, the port being 443 for https and 80 otherwise
// when none is given; both empty when the text does not split (an IPv6 host
// needs brackets).
struct ProbeAddress {
  std::string host;
  std::string port;
};
ProbeAddress ProbeAddressOf(std::string_view endpoint);

// Whether a TCP connection to the endpoint's host and port opens within
// `timeout`. The port is the endpoint's own, else 443 for https and 80
// otherwise; nothing is sent. A failure is logged through the client's
// logger.
bool IsEndpointReachable(const Client& client, std::string_view endpoint, kit::Duration timeout = kProbeTimeout);

// "https://%s." + host when the endpoint's host is one of the deployment's
// standard hosts (`domains`) for the region, else "".
std::string BuildTopicEndpointFormat(const EndpointDomains& domains, std::string_view endpoint,
                                     std::string_view region);

// The endpoint of a topic's put_logs requests, for the tenant of the
// client's tenant table (Settings::tenants).
kit::Result<std::string> ResolvePutLogsEndpoint(Client& client, const std::string& account_id,
                                                const std::string& region, const std::string& topic_id);

// Nil when GET /Health answers {"Status":"OK"} within kProbeTimeout.
kit::Error Health(Client& client, std::string_view endpoint, credentials::ProviderWrapper& tenant);

}  // namespace quillapi
