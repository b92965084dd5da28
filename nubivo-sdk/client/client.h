// The common base of the SDK's service clients: the per-service
// configuration a session hands out, the client that makes requests with
// the client's handler lists and retry policy, the default retry policy,
// and the debug-log handlers a configured log level installs.
//
// Debug output never shows credentials or secret values: the signature,
// security-token header, secret keys, session tokens, plaintext and secret
// values are masked in every dump and record, at every level.
//
// A built client is only read: requests of one client may run on several
// threads at once, each with its own copy of the handler lists.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/duration.h"
#include "kit/result.h"
#include "nubivo-sdk/custom/custom.h"
#include "nubivo-sdk/nubivo/config.h"
#include "nubivo-sdk/nubivoutil/values.h"
#include "nubivo-sdk/private/protocol/protocol.h"
#include "nubivo-sdk/request/handlers.h"
#include "nubivo-sdk/request/request.h"
#include "nubivo-sdk/request/retryer.h"
#include "platform/osenv/env.h"

namespace client {

// What a configuration provider (a session) gives a service client.
struct Config {
  std::shared_ptr<nubivo::Config> NubivoConfig;
  request::Handlers Handlers;
  std::string Endpoint;
  std::string SigningRegion;
  std::string SigningName;
  bool SigningNameDerived = false;
  // The variables its requests' handlers read; set by the provider.
  osenv::Env* OSEnv = nullptr;
};

class ConfigProvider {
 public:
  virtual ~ConfigProvider() = default;
  virtual Config ClientConfig(const std::string& service_name,
                              std::initializer_list<const nubivo::Config*> cfgs = {}) const = 0;
};

// Retries with exponential back-off and jitter. Durations of 0 take the
// defaults below.
class DefaultRetryer final : public request::Retryer {
 public:
  static constexpr kit::Duration kDefaultMinRetryDelay = std::chrono::milliseconds(30);
  static constexpr kit::Duration kDefaultMinThrottleDelay = std::chrono::milliseconds(500);
  static constexpr kit::Duration kDefaultMaxRetryDelay = std::chrono::seconds(300);
  static constexpr kit::Duration kDefaultMaxThrottleDelay = std::chrono::seconds(300);

  int MaxRetries() const override { return NumMaxRetries; }
  // 2^n times a delay drawn from [min, 2 min), n the retries made so far;
  // past the cap a delay drawn from [max/2, max). A throttled 429 or 503
  // answer adds its whole-second "Retry-After".
  kit::Duration RetryRules(request::Request& r) const override;
  // The request's own verdict when set, else the error's class.
  bool ShouldRetry(request::Request& r) const override;

  int NumMaxRetries = 0;
  kit::Duration MinRetryDelay{};
  kit::Duration MinThrottleDelay{};
  kit::Duration MaxRetryDelay{};
  kit::Duration MaxThrottleDelay{};
};

// The structured record of the input and output log handlers.
struct LogStruct {
  std::string Level;  // "INFO" or "DEBUG"
  std::string OperationName;
  nubivoutil::Json Request;
  nubivoutil::Json Body;
  nubivoutil::Json Response;
  std::string Type;  // "Request" or "Response"
  std::string AccountId;

  // The record as one JSON object; empty Request, Body, Response and
  // AccountId left out.
  std::string String() const;
};

class Client {
 public:
  std::shared_ptr<request::Retryer> Retryer;
  custom::ClientInfo ClientInfo;
  nubivo::Config Config;
  request::Handlers Handlers;

  // A request of `op` with the client's configuration, information,
  // handlers and retry policy.
  request::Request NewRequest(std::shared_ptr<request::Operation> op, std::any params, std::any data) const;
  // Installs the debug-log handlers the log level asks for.
  void AddDebugHandlers();

  int MaxRetries() const { return Retryer->MaxRetries(); }
};

using Option = std::function<void(Client&)>;

// A request not yet sent and the output record it fills.
template <class Out>
struct Call {
  request::Request Request;
  std::shared_ptr<Out> Output;
};

// A request of the operation `name` (POST "/") over a copy of `input` (an
// empty record when absent) and a new empty output record, both described
// records.
template <class In, class Out>
Call<Out> NewCall(const Client& c, std::string name, const In* input) {
  auto op = std::make_shared<request::Operation>();
  op->Name = std::move(name);
  op->HTTPMethod = "POST";
  op->HTTPPath = "/";
  auto in = std::make_shared<In>(input ? *input : In());
  auto out = std::make_shared<Out>();
  return Call<Out>{c.NewRequest(std::move(op), protocol::Shape::Of(in), protocol::Shape::Of(out)), out};
}

// Sends the call: its output, or the request's error.
template <class Out>
kit::Result<std::shared_ptr<Out>> SendCall(Call<Out> call) {
  if (kit::Error err = call.Request.Send()) return err;
  return call.Output;
}

// A client over a copy of the handlers. A configured Retryer that is no
// request::Retryer is replaced by the default policy (with a warning on
// the configured logger); the default retries MaxRetries times, 3 when
// unset or -1.
Client New(nubivo::Config cfg, custom::ClientInfo info, const request::Handlers& handlers,
           const std::vector<Option>& options = {});

// Handler names.
inline constexpr char kLogRequestHandler[] = "nubivosdk.client.LogRequest";
inline constexpr char kLogResponseHandler[] = "nubivosdk.client.LogResponse";
inline constexpr char kLogInputHandler[] = "nubivosdk.client.LogInput";
inline constexpr char kLogOutputHandler[] = "nubivosdk.client.LogOutput";
inline constexpr char kLogResponseBodyHandler[] = "nubivosdk.client.LogResponse.ResponseBody";

// A client of the query protocol for `info`'s service, configured by
// `provider` (usually a session): client::New over the provider's handlers,
// then the User-Agent, signing and query-protocol handlers appended by
// name.
Client NewQueryClient(const ConfigProvider& provider, custom::ClientInfo info,
                      std::initializer_list<const nubivo::Config*> cfgs = {});

// The indented text form of a record (nubivoutil::Prettify of its JSON
// form) with the members named in `masked` shown as "****" at any depth.
std::string ShapeString(const std::any& shape, const std::vector<std::string>& masked);

// How an operation's parameters and output appear in debug records, as
// JSON: a generic map, a described record (protocol::Shape), a parameter
// map or a text; other values show their type name. Secret values are
// masked by the caller.
nubivoutil::Json LoggableValue(const std::any& v);

}  // namespace client
