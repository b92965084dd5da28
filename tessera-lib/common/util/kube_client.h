// A minimal client of the cluster API: enough to read one daemon set from
// inside a pod.
//
// The connection settings come from the in-cluster lookup: the API address
// from KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT, the pod's service
// account token and the cluster's root certificate from their mounted files.
// KubeClient implementations are safe to use from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/duration.h"
#include "kit/result.h"
#include "platform/osenv/env.h"

namespace util {

inline constexpr const char* kServiceAccountTokenFile = "/var/run/secrets/kubernetes.io/serviceaccount/token";
inline constexpr const char* kServiceAccountCAFile = "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt";

struct KubeConfig {
  std::string host;          // base URL, e.g. https://10.0.0.1:443
  std::string bearer_token;  // sent as "Authorization: Bearer <token>"
  std::string ca_file;       // trusted roots for https; empty = system roots
  double qps = 5;            // request-rate settings of the client
  int burst = 10;
  kit::Duration timeout = std::chrono::seconds(30);  // per request
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The variables of `env`, which must outlive the lookup.
EnvLookup LookupIn(osenv::Env& env);

// The in-cluster settings, from the variables and files of `env`. Fails when
// the service address variables are not set or the token file cannot be
// read. The CA file is used when it can be read; otherwise the system's
// roots verify the API server.
kit::Result<KubeConfig> InClusterConfig(osenv::Env& env, const std::string& token_file = kServiceAccountTokenFile,
                                        const std::string& ca_file = kServiceAccountCAFile);

// The part of a daemon set's status the agent reads.
struct DaemonSetStatus {
  int64_t number_unavailable = 0;
  int64_t desired_number_scheduled = 0;
  int64_t number_available = 0;
};

class KubeClient {
 public:
  virtual ~KubeClient() = default;
  // Reads the daemon set `name` in `ns`.
  virtual kit::Result<DaemonSetStatus> GetDaemonSet(const std::string& ns, const std::string& name) const = 0;
};

// A client over HTTP for the given settings. Fails when the settings are
// unusable (no host).
kit::Result<std::unique_ptr<KubeClient>> NewKubeClient(const KubeConfig& cfg);

}  // namespace util
