// What every request to the log service shares: the client of the run
// (Client: the transport, the settings, the logger, the maps' pools), the
// URL, the standard headers, the tenant's credentials, signing, the two send
// paths and the decoding of a failed answer.
//
// Every request is made for one tenant (credentials::ProviderWrapper). A
// failed exchange (request not made, transport error, any non-200 answer)
// clears the tenant's cached endpoint, so that the next request probes the
// endpoint variants again; a 403 answer of the service whose error code is
// not in KeepCredentialErrorCodes makes the tenant's provider forget its
// credentials. A failed answer comes back as a quillapi::Error (error.h).
//
// Secrets never reach the logs: neither the "Authorization" and
// "X-Security-Token" headers nor the keys; answer bodies are logged only as
// a bounded prefix.
//
// Thread safety: every function may be called from any number of threads
// at once, also with one client; each request uses its own maps and buffers.
#pragma once

#include <array>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "basis/logp/logger.h"
#include "common/config.h"
#include "common/credentials/config.h"
#include "common/credentials/provider_map.h"
#include "common/data/heartbeat.h"
#include "common/host/host.h"
#include "common/poolv2/pool.h"
#include "common/poolv2/pools.h"
#include "common/quillapi/error.h"
#include "common/quillapi/http_client.h"
#include "common/tessera/tessera.h"
#include "kit/context.h"
#include "kit/duration.h"
#include "kit/result.h"
#include "monitor/metric/alarm.h"
#include "monitor/metric/common_metrics.h"
#include "nuvex-sdk/base/sign.h"

namespace quillapi {

// The service name requests are signed for.
inline constexpr std::string_view kServiceName = "QUILL";
// Error codes of 403 answers that leave the tenant's credentials alone.
inline constexpr std::array<std::string_view, 2> KeepCredentialErrorCodes = {"KafkaTopicNotExist",
                                                                             "ErrMQInstanceNotExist"};
// At most this many bytes of an answer body go into a log line or an
// error message.
inline constexpr size_t kMaxLoggedBody = 512;
// At most kMaxLoggedBody bytes of an answer body, quoted (kit::Quote: NUL,
// control bytes and invalid UTF-8 escaped) and followed by "...(<size>
// bytes)" when cut: the form in which a body goes into a log line or an
// error message.
std::string BodyPrefix(std::string_view body);

using StringMap = poolv2::StringMap;
using Body = std::optional<std::span<const uint8_t>>;

// The domains of the deployment: the public-network suffix, the
// private-network suffix and the inner suffix ("-inner" + private), in this
// order; and the six standard host patterns (one "%s" for the region): the
// service's host prefix, "-", the region and each suffix, for the
// platform's own and its international domain family.
struct EndpointDomains {
  std::array<std::string, 3> Suffixes = {".nuvexcloud.com", ".nuvexcloud-internal.com",
                                         "-inner.nuvexcloud-internal.com"};
  std::array<std::string, 6> StandardHostFormats = {"quill-%s.nuvexcloud.com",
                                                    "quill-%s.nuvexcloud-internal.com",
                                                    "quill-%s-inner.nuvexcloud-internal.com",
                                                    "quill-%s.nuvexcloud-intl.com",
                                                    "quill-%s.nuvexcloud-intl-internal.com",
                                                    "quill-%s-inner.nuvexcloud-intl-internal.com"};
};

// What the requests take from the agent's configuration and the run; the
// built-in defaults where not given.
struct Settings {
  // `output.quill`: whether put_logs goes to a topic's own endpoint, and the
  // compression of the service-log uploads.
  common::QUILL quill = common::BuiltInDefaults().Output.QUILL;
  // `heartbeat.max_req_size`: heartbeat metrics above it go compressed.
  int64_t heartbeat_max_req_size = common::BuiltInDefaults().Heartbeat.MaxReqSize;
  // `input.log.last_read_timestamp_threshold`: a running file unread for
  // longer is reported stalled by the service-log upload.
  kit::Duration last_read_timestamp_threshold = common::BuiltInDefaults().Input.Log.LastReadTimestampThreshold;
  // The tenant section's `enable_dynamic_machine_group_label`: requests
  // carry each tenant's own machine-group labels too.
  bool dynamic_machine_group_labels = credentials::Config{}.EnableDynamicMachineGroupLabel;
  // The tenant table the requests that are not handed their tenants look
  // theirs up in (a topic's endpoint, the service-log upload); it outlives
  // every request. Null: no tenants.
  const credentials::ProviderMap* tenants = nullptr;
  // The heartbeat registry the service-log upload reads the tenants'
  // answers from; it outlives every request. Null: no answers.
  const data::HeartbeatRegistry* heartbeat_results = nullptr;
  // The host identity the requests carry (heartbeat and get_config's
  // ClientIp, every request's labels); it outlives every request. Null: an
  // empty identity.
  const host::Identity* host = nullptr;
  // The installation identity every request carries ("x-tessera-uuid", the
  // heartbeat's AgentUuid); it outlives every request. Null: an empty id.
  const tessera::Identity* agent = nullptr;
  // The identity the service-log upload's records carry (account status,
  // file metrics, alarms); it outlives every request. Null: an empty
  // identity.
  const metric::CommonMetrics* metric_identity = nullptr;
  // The deployment's domains: the endpoint variants a tenant's strategy
  // probes and the standard hosts a topic's endpoint is made from.
  EndpointDomains domains{};
  // The agent-level alarms (those of no rule), which every account's alarm
  // upload carries: the service-log upload empties them once it has been
  // through the accounts. It outlives every request. Null: none.
  metric::AlarmManager* agent_alarms = nullptr;
};
// The settings of the agent record `agent` and the tenant table `tenants`
// (its section and the table itself).
Settings SettingsOf(const common::Config& agent, const credentials::ProviderMap& tenants);

// The log-service client of one run: the HTTP transport client every
// request goes through (connections pooled per host), the settings the
// requests take from the agent, the package logger (a child of the root
// logger named "quillapi", taken when the client is made) and the pools the
// requests borrow their maps from. The composition root makes one and hands
// it to every component that talks to the service (the rule fetcher, the
// heartbeat, the service-log upload, the quill output, the check; the
// daemon's heartbeat); tests and tools make their own. It must outlive
// every request made with it, the open ones included.
class Client {
 public:
  explicit Client(Settings settings = {}, ClientOptions transport = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Settings& settings() const { return settings_; }
  HttpClient& transport() { return transport_; }
  const logp::Logger& logger() const { return logger_; }
  // Header and query maps; JSON request bodies.
  poolv2::Pool<StringMap>& string_maps() { return string_maps_; }
  poolv2::Pool<poolv2::InterfaceMap>& interface_maps() { return interface_maps_; }

  // The machine-group labels sent as "ClientLabels": the host's labels,
  // then (with enable_dynamic_machine_group_label on) the tenant's
  // non-empty dynamic labels. `tenant` may be null.
  std::vector<std::string> GetLabels(const credentials::ProviderWrapper* tenant) const;
  // The host IP sent as "ClientIp": the settings' host identity's (empty
  // without one).
  std::string ClientIp() const;
  // The installation id sent as "x-tessera-uuid" and "AgentUuid": the
  // settings' installation identity's (empty without one).
  std::string AgentUuid() const;

 private:
  const Settings settings_;
  const logp::Logger logger_;
  HttpClient transport_;
  poolv2::Pool<StringMap> string_maps_ = poolv2::NewStringMapPool();
  poolv2::Pool<poolv2::InterfaceMap> interface_maps_ = poolv2::NewInterfaceMapPool();
};

// endpoint + path, then "?" and the query as key=value pairs joined by "&"
// (sorted by key), keys and values percent-encoded.
std::string ConstructURL(std::string_view endpoint, std::string_view path, const StringMap* query);

// Adds "User-Agent" and, when a body is given, "Content-MD5" to `headers`.
StringMap& HandleHeader(StringMap& headers, const Body& body);

// The MD5 of `body` as 32 upper-case hexadecimal digits.
std::string ContentMd5(std::span<const uint8_t> body);

// The tenant's anonymous identity, or its signing credentials.
struct TenantCredential {
  std::string anonymous_identity;
  base::Credentials credentials;
};
kit::Result<TenantCredential> ConstructCredential(credentials::ProviderWrapper& tenant,
                                                  const kit::Context& ctx = kit::Background());

// Signs `req` over `body` (the bytes that will be sent; not copied): the
// query is re-encoded in standard form, an empty path becomes "/", and
// "Host", "Content-Type", "X-Date", "X-Content-Sha256", "Authorization"
// (and "X-Security-Token" when there is a session token) are set.
void SignRequestWithNoCopyBody(HttpRequest& req, std::span<const uint8_t> body, const base::Credentials& cred,
                               kit::Clock& clock = kit::SystemClock());

// The quillapi::Error of a failed answer. The HTTP status is always kept;
// when the body is not the service's error record, ErrorMessage holds the
// decode failure with at most kMaxLoggedBody bytes of the body (logged
// through the client's logger).
kit::Error ConstructError(const Client& client, const HttpResponse& resp);

// The common send path (rules, heartbeat, health): sends through `client`
// and returns the 200 answer, or the error (a quillapi::Error for any other
// status).
kit::Result<HttpResponse> RealRequest(Client& client, const kit::Context& ctx, std::string_view method,
                                      std::string_view endpoint, std::string_view path, const StringMap* query,
                                      StringMap& headers, const Body& body, credentials::ProviderWrapper& tenant);

// The put_logs send path: as RealRequest, but signs over the caller's
// buffer, counts the bytes per topic ("topic_id" of the query), logs a 403
// and does not read the answer body of a 200.
kit::Result<HttpResponse> RealRequestForPutLogs(Client& client, const kit::Context& ctx, std::string_view method,
                                                std::string_view endpoint, std::string_view path,
                                                const StringMap* query, StringMap& headers, const Body& body,
                                                credentials::ProviderWrapper& tenant);
// The same built in `req`: a request object its caller keeps from one
// request to the next (and uses for one request at a time), whose header
// entries are filled again instead of made anew. Everything it held before
// is replaced.
kit::Result<HttpResponse> RealRequestForPutLogsIn(HttpRequest& req, Client& client, const kit::Context& ctx,
                                                  std::string_view method, std::string_view endpoint,
                                                  std::string_view path, const StringMap* query, StringMap& headers,
                                                  const Body& body, credentials::ProviderWrapper& tenant);

}  // namespace quillapi
