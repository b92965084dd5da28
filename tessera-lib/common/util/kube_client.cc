/*
 * Reads a daemon set's status from the cluster API over HTTP. InClusterConfig builds the settings
 * from the environment and mounted files, NewKubeClient checks them and wraps a copy in an
 * HttpKubeClient, and GetDaemonSet turns each call into one HttpGet and picks three counters out
 * of the JSON answer. Failures at each stage come back as a kit::Error.
 */
#include "common/util/kube_client.h"

#include <nlohmann/json.hpp>

#include "platform/osenv/env.h"
#include "common/util/http_get.h"

namespace util {

namespace {

// Missing and non-integer values read as 0. The API omits numberUnavailable when it is zero, so
// absence must not be an error.
int64_t IntField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

// The settings change only in the constructor and GetDaemonSet is const with local state, so
// concurrent calls need no lock.
class HttpKubeClient final : public KubeClient {
 public:
  explicit HttpKubeClient(KubeConfig cfg) : cfg_(std::move(cfg)) {
    while (!cfg_.host.empty() && cfg_.host.back() == '/') cfg_.host.pop_back();
  }

  kit::Result<DaemonSetStatus> GetDaemonSet(const std::string& ns, const std::string& name) const override {
    if (ns.empty() || name.empty()) return kit::Error::New("resource name may not be empty");
    // "." and ".." survive escaping but would move the request elsewhere.
    for (const std::string* s : {&ns, &name}) {
      if (*s == "." || *s == "..") return kit::Errorf("resource name may not be {:?}", *s);
    }
    HttpGetRequest req;
    // Names come from the pod's environment: escape them so they can only
    // ever name one path segment.
    req.url =
        cfg_.host + "/apis/apps/v1/namespaces/" + EscapePath(ns, false) + "/daemonsets/" + EscapePath(name, false);
    req.headers.emplace_back("Accept", "application/json");
    if (!cfg_.bearer_token.empty()) req.headers.emplace_back("Authorization", "Bearer " + cfg_.bearer_token);
    req.ca_file = cfg_.ca_file;
    req.timeout = cfg_.timeout;
    auto resp = HttpGet(req);
    if (!resp) return resp.error();
    // HttpGet also succeeds with a partial body. Checking this before parsing reports the read
    // failure itself rather than a confusing JSON error.
    if (resp->body_error) return kit::Errorf("read daemonset {}/{}: {}", ns, name, resp->body_error);

    // Without exceptions, malformed text yields a discarded value for which is_object() is false.
    // An HTML error page with status 502 therefore ends in the plain status code message below.
    nlohmann::json doc = nlohmann::json::parse(resp->body, nullptr, /*allow_exceptions=*/false);
    if (resp->status != 200) {
      // The API server explains failures in a status object.
      if (doc.is_object() && doc.contains("message") && doc["message"].is_string()) {
        return kit::Errorf("{} (status code {})", doc["message"].get<std::string>(), resp->status);
      }
      return kit::Errorf("get daemonset {}/{}: unexpected status code {}", ns, name, resp->status);
    }
    if (!doc.is_object()) return kit::Errorf("get daemonset {}/{}: answer is not a JSON object", ns, name);
    DaemonSetStatus st;
    auto status = doc.find("status");
    // An answer without a status object still succeeds, with all three counters at 0.
    if (status != doc.end() && status->is_object()) {
      st.number_unavailable = IntField(*status, "numberUnavailable");
      st.desired_number_scheduled = IntField(*status, "desiredNumberScheduled");
      st.number_available = IntField(*status, "numberAvailable");
    }
    return st;
  }

 private:
  KubeConfig cfg_;
};

}  // namespace

EnvLookup LookupIn(osenv::Env& env) {
  return [&env](const std::string& name) { return env.Getenv(name); };
}

kit::Result<KubeConfig> InClusterConfig(osenv::Env& env, const std::string& token_file, const std::string& ca_file) {
  // An unset variable and an empty one are treated alike.
  std::string host = env.Getenv("KUBERNETES_SERVICE_HOST").value_or("");
  std::string port = env.Getenv("KUBERNETES_SERVICE_PORT").value_or("");
  if (host.empty() || port.empty()) {
    return kit::Error::New(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be "
        "defined");
  }
  auto token = osenv::ReadFileToString(env, token_file);
  if (!token) return token.error();
  // A token file may end with a line break, which must not reach the header.
  while (!token->empty() && (token->back() == '\n' || token->back() == '\r')) token->pop_back();

  KubeConfig cfg;
  bool v6 = host.find(':') != std::string::npos;
  cfg.host = "https://" + (v6 ? "[" + host + "]" : host) + ":" + port;
  cfg.bearer_token = std::move(*token);
  // An unreadable file leaves ca_file empty, and HttpGet then does not set a CA file at all.
  if (env.NewReadableFile(ca_file).ok()) cfg.ca_file = ca_file;
  return cfg;
}

kit::Result<std::unique_ptr<KubeClient>> NewKubeClient(const KubeConfig& cfg) {
  if (cfg.host.empty()) return kit::Error::New("cluster API host must not be empty");
  // A line break would split the Authorization header in two. InClusterConfig trims trailing
  // breaks only, so one inside the token is stopped here.
  if (cfg.bearer_token.find_first_of("\r\n") != std::string::npos) {
    return kit::Error::New("cluster API token must not contain line breaks");
  }
  return std::unique_ptr<KubeClient>(new HttpKubeClient(cfg));
}

}  // namespace util
