// The configuration record of the second-generation SDK.
//
// Every field is optional: an empty optional, null pointer or empty
// function leaves the setting open, so partial configurations (defaults,
// environment and shared files, the caller's settings, per-client extras)
// are laid over one another with MergeIn and Copy. A Config does not own
// what its pointers refer to: copies share the credential cache, resolver,
// logger, transport and hooks.
//
// A Config is built on one thread and read-only afterwards; it has no lock.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/context.h"
#include "kit/errors.h"
#include "nubivo-sdk/credentials/credentials.h"
#include "nubivo-sdk/custom/custom.h"
#include "nubivo-sdk/endpoints/endpoints.h"
#include "nubivo-sdk/nubivo/logger.h"
#include "nubivo-sdk/response/response.h"
#include "nuvex-sdk/base/transport.h"

namespace nubivo {

// MaxRetries value that means "not configured": the default policy's 3.
inline constexpr int64_t kUseServiceDefaultRetries = -1;

// Credentials and region a dynamic-credentials hook gives for a request.
struct DynamicCredentialsResult {
  std::shared_ptr<sdkcredentials::Credentials> Credentials;
  std::optional<std::string> Region;
  kit::Error Err;
};

struct Config {
  std::optional<bool> CredentialsChainVerboseErrors;
  std::shared_ptr<sdkcredentials::Credentials> Credentials;
  std::optional<std::string> Endpoint;
  std::shared_ptr<endpoints::Resolver> EndpointResolver;
  std::optional<bool> EnforceShouldRetryCheck;
  std::optional<std::string> Region;
  std::optional<std::set<std::string>> BootstrapRegion;
  std::optional<bool> DisableSSL;
  std::shared_ptr<base::Transport> HTTPClient;
  // Limit of setting up the connection of one attempt, and of the whole
  // attempt (connecting, sending, reading the answer, redirects included).
  // Unset or 0: no limit of the SDK's own.
  std::optional<kit::Duration> ConnectTimeout;
  std::optional<kit::Duration> Timeout;
  std::optional<LogLevelType> LogLevel;
  std::shared_ptr<nubivo::Logger> Logger;
  std::optional<int64_t> MaxRetries;
  // In use a std::shared_ptr<request::Retryer>; anything else is replaced
  // by the default policy (with a warning) when a client is made.
  std::any Retryer;
  std::optional<bool> UseDualStack;
  std::function<void(kit::Duration)> SleepDelay;
  std::optional<bool> DisableRestProtocolURICleaning;
  std::optional<std::vector<std::string>> LogSensitives;
  std::function<DynamicCredentialsResult(const kit::Context&)> DynamicCredentials;
  std::function<DynamicCredentialsResult(const kit::Context&, const custom::RequestMetadata&)>
      DynamicCredentialsWithMeta;
  std::function<DynamicCredentialsResult(const kit::Context&)> DynamicCredentialsIncludeError;
  std::function<std::optional<std::string>(const kit::Context&)> LogAccount;
  std::function<void(const kit::Context&, base::HttpRequest&)> ExtendHttpRequest;
  std::function<void(const kit::Context&, base::HttpRequest&, const custom::RequestMetadata&)>
      ExtendHttpRequestWithMeta;
  std::function<std::map<std::string, std::string>(const kit::Context&)> ExtraHttpParameters;
  std::function<std::map<std::string, std::string>(const kit::Context&, const custom::RequestMetadata&)>
      ExtraHttpParametersWithMeta;
  std::function<void(const kit::Context&, nlohmann::json*, const custom::RequestMetadata&)> ExtraHttpJsonBody;
  std::function<kit::Error(const kit::Context&, const custom::RequestMetadata&, const response::NubivoResponse&)>
      CustomerUnmarshalError;
  std::function<std::any(const kit::Context&, const custom::RequestInfo&, const response::NubivoResponse&)>
      CustomerUnmarshalData;
  std::function<kit::Context(const kit::Context&, const custom::RequestMetadata&)> ExtendContextWithMeta;
  std::optional<std::string> ExtraUserAgent;
  std::vector<custom::SdkInterceptor> Interceptors;
  std::optional<bool> SimpleError;
  std::function<bool(const kit::Context&, const custom::RequestInfo&)> ForceJsonNumberDecode;
  std::optional<bool> EndpointConfigState;
  std::optional<std::string> EndpointConfigPath;

  Config& WithCredentialsChainVerboseErrors(bool v);
  Config& WithCredentials(std::shared_ptr<sdkcredentials::Credentials> c);
  // A new cache over a static provider with the two keys.
  Config& WithAkSk(std::string ak, std::string sk);
  Config& WithEndpoint(std::string v);
  Config& WithEndpointResolver(std::shared_ptr<endpoints::Resolver> r);
  Config& WithRegion(std::string v);
  Config& WithBootstrapRegion(const std::set<std::string>& v);
  Config& WithDisableSSL(bool v);
  Config& WithHTTPClient(std::shared_ptr<base::Transport> c);
  Config& WithConnectTimeout(kit::Duration d);
  Config& WithTimeout(kit::Duration d);
  Config& WithLogLevel(LogLevelType v);
  Config& WithLogger(std::shared_ptr<nubivo::Logger> l);
  Config& WithMaxRetries(int64_t v);
  Config& WithUseDualStack(bool v);
  Config& WithSleepDelay(std::function<void(kit::Duration)> f);
  Config& WithLogSensitives(std::vector<std::string> v);
  Config& WithDynamicCredentials(decltype(DynamicCredentials) f);
  Config& WithDynamicCredentialsWithMeta(decltype(DynamicCredentialsWithMeta) f);
  Config& WithDynamicCredentialsIncludeError(decltype(DynamicCredentialsIncludeError) f);
  Config& WithLogAccount(decltype(LogAccount) f);
  Config& WithExtendHttpRequest(decltype(ExtendHttpRequest) f);
  Config& WithExtendHttpRequestWithMeta(decltype(ExtendHttpRequestWithMeta) f);
  Config& WithExtraHttpParameters(decltype(ExtraHttpParameters) f);
  Config& WithExtraHttpParametersWithMeta(decltype(ExtraHttpParametersWithMeta) f);
  Config& WithExtraHttpJsonBody(decltype(ExtraHttpJsonBody) f);
  Config& WithCustomerUnmarshalError(decltype(CustomerUnmarshalError) f);
  Config& WithCustomerUnmarshalData(decltype(CustomerUnmarshalData) f);
  Config& WithExtendContextWithMeta(decltype(ExtendContextWithMeta) f);
  Config& WithForceJsonNumberDecode(decltype(ForceJsonNumberDecode) f);
  Config& WithExtraUserAgent(std::optional<std::string> v);
  Config& WithSimpleError(bool v);
  Config& WithEndpointConfigState(bool v);
  Config& WithEndpointConfigPath(std::string v);
  Config& AddInterceptor(custom::SdkInterceptor i);

  // Merges each configuration into this one, in order.
  void MergeIn(std::initializer_list<const Config*> cfgs);
  // A new record: this one merged into an empty one, then each given one.
  Config Copy(std::initializer_list<const Config*> cfgs = {}) const;
};

// Lays `src` over `dst`: every set field of src replaces dst's; the
// interceptor list is always taken from src, also when src has none. An
// absent src changes nothing.
void MergeInConfig(Config& dst, const Config* src);

inline const kit::Error ErrMissingRegion = nubivoerr::New("MissingRegion", "could not find region configuration");
inline const kit::Error ErrMissingEndpoint =
    nubivoerr::New("MissingEndpoint", "'Endpoint' configuration is required for this service");

// Waits for `d` or until ctx ends, whichever comes first: no error, or the
// context's error. The timer is released on return.
kit::Error SleepWithContext(const kit::Context& ctx, kit::Duration d, kit::Clock& clock = kit::SystemClock());

}  // namespace nubivo
