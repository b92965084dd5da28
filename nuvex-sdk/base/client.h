// The first-generation client of the platform's query-style APIs: a service
// is described once (endpoint, time-out, headers, keys), its APIs are listed
// by name, and Client::Query sends one signed call and returns the raw
// answer.
//
// A Client owns its copy of the service description and shares the API
// table and the process-wide transport. It has no lock: do not change its
// description while a call runs; calls themselves may run from several
// threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kit/context.h"
#include "kit/duration.h"
#include "kit/errors.h"
#include "kit/timer.h"
#include "nuvex-sdk/base/http.h"
#include "nuvex-sdk/base/sign.h"
#include "nuvex-sdk/base/transport.h"
#include "platform/osenv/env.h"

namespace base {

inline constexpr std::string_view kSdkUserAgent = "nuvex-sdk/v1.0.170";
inline constexpr kit::Duration kDefaultConnectTimeout = std::chrono::seconds(10);

struct RetrySettings {
  bool AutoRetry = false;
  std::optional<uint64_t> RetryTimes;          // retries after the first attempt
  std::optional<kit::Duration> RetryInterval;  // constant pause between attempts
};

struct ServiceInfo {
  kit::Duration Timeout{0};
  std::string Scheme;  // "http" or "https"
  std::string Host;
  base::Header Header;
  base::Credentials Credentials;
  RetrySettings Retry;

  // A copy without the retry settings (AutoRetry off).
  ServiceInfo Clone() const;
};

struct ApiInfo {
  std::string Method;
  std::string Path;
  Values Query;
  Values Form;
  kit::Duration Timeout{0};  // 0: the service's
  base::Header Header;
  RetrySettings Retry;
};

using ApiInfoMap = std::map<std::string, ApiInfo>;

struct ErrorObj {
  int64_t CodeN = 0;
  std::string Code;
  std::string Message;
};

struct ResponseMetadata {
  std::string RequestId;
  std::string Service;
  std::string Region;
  std::string Action;
  std::string Version;
  std::optional<ErrorObj> Error;
};

// The outcome of one call: the answer body and status of the last attempt
// and its error (empty on success).
struct QueryResponse {
  std::string Body;
  int StatusCode = 0;
  kit::Error Err;
};

// Count and interval of retries: on only when both the service's and the
// API's AutoRetry are on; then the service's settings, else the API's, else
// 2 retries 1 s apart.
struct RetryPlan {
  uint64_t count = 0;
  kit::Duration interval{0};
};
RetryPlan GetRetrySetting(const RetrySettings& service, const RetrySettings& api);

class Client {
 public:
  // The transport, clock and environment (whose variables choose the
  // transport's proxy) must outlive the client.
  Client(Transport& transport, base::ServiceInfo info, std::shared_ptr<const ApiInfoMap> apis, kit::Clock& clock,
         osenv::Env& env);

  // One signed call of API `api` with the caller's query parameters. No
  // body is sent; each attempt is bounded by its own time-out and by
  // ConnectTimeout for setting up its connection; redirects are followed.
  // The call ends early, without further attempts, once `ctx` is done.
  QueryResponse Query(const std::string& api, const Values& query, const kit::Context& ctx = kit::Background()) const;

  // Copies every non-empty field of `c` into the service's keys.
  void SetCredential(const Credentials& c);

  base::ServiceInfo ServiceInfo;
  std::shared_ptr<const ApiInfoMap> ApiInfoList;
  kit::Duration CustomTimeout{0};
  // Limit of setting up a connection (name lookup, TCP and TLS
  // hand-shakes), within the attempt's time-out.
  kit::Duration ConnectTimeout{kDefaultConnectTimeout};

 private:
  struct Attempt {
    QueryResponse resp;
    bool retryable = false;
  };
  Attempt MakeRequest(const std::string& api, HttpRequest& req, kit::Duration timeout, const kit::Context& ctx) const;

  Transport* transport_;
  kit::Clock* clock_;
  osenv::Env* env_;
};

// Makes a client over the shared transport: copies the description (http
// when it names no scheme) and takes keys from NUVEX_ACCESSKEY and
// NUVEX_SECRETKEY when both are set, else from the JSON file
// $HOME/.nuvex/config ("ak", "sk"), the variables and the file those of
// `env`, which the client keeps for its requests' proxy. Cannot fail.
Client NewClient(const base::ServiceInfo& info, std::shared_ptr<const ApiInfoMap> apis, osenv::Env& env,
                 kit::Clock& clock = kit::SystemClock(), Transport& transport = SharedTransport());

}  // namespace base
