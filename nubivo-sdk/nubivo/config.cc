/*
 * Fills and combines SDK settings. The With methods and AddInterceptor each change one field and
 * return the same Config, so calls can be chained. MergeInConfig lays one Config over another
 * field by field; MergeIn and Copy apply it from left to right, so a later config wins wherever it
 * sets a field. SleepWithContext stands apart: it waits for a duration but ends early with the
 * context's error.
 */
#include "nubivo-sdk/nubivo/config.h"

#include "kit/chan.h"

namespace nubivo {

Config& Config::WithCredentialsChainVerboseErrors(bool v) {
  CredentialsChainVerboseErrors = v;
  return *this;
}

Config& Config::WithCredentials(std::shared_ptr<sdkcredentials::Credentials> c) {
  // The object is shared, not duplicated: a Config merged or copied from this one uses the same
  // credentials.
  Credentials = std::move(c);
  return *this;
}

Config& Config::WithEndpoint(std::string v) {
  Endpoint = std::move(v);
  return *this;
}

Config& Config::WithEndpointResolver(std::shared_ptr<endpoints::Resolver> r) {
  EndpointResolver = std::move(r);
  return *this;
}

Config& Config::WithRegion(std::string v) {
  Region = std::move(v);
  return *this;
}

Config& Config::WithBootstrapRegion(const std::set<std::string>& v) {
  // Builds a new set from the range, so later changes to the caller's set have no effect here.
  BootstrapRegion = std::set<std::string>(v.begin(), v.end());
  return *this;
}

Config& Config::WithDisableSSL(bool v) {
  DisableSSL = v;
  return *this;
}

Config& Config::WithHTTPClient(std::shared_ptr<base::Transport> c) {
  HTTPClient = std::move(c);
  return *this;
}

Config& Config::WithConnectTimeout(kit::Duration d) {
  ConnectTimeout = d;
  return *this;
}

Config& Config::WithTimeout(kit::Duration d) {
  Timeout = d;
  return *this;
}

Config& Config::WithLogLevel(LogLevelType v) {
  LogLevel = v;
  return *this;
}

// Within the class the name Logger means the field, so the type needs its nubivo:: qualifier.
Config& Config::WithLogger(std::shared_ptr<nubivo::Logger> l) {
  Logger = std::move(l);
  return *this;
}

Config& Config::WithMaxRetries(int64_t v) {
  MaxRetries = v;
  return *this;
}

Config& Config::WithUseDualStack(bool v) {
  UseDualStack = v;
  return *this;
}

Config& Config::WithSleepDelay(std::function<void(kit::Duration)> f) {
  SleepDelay = std::move(f);
  return *this;
}

Config& Config::WithLogSensitives(std::vector<std::string> v) {
  LogSensitives = std::move(v);
  return *this;
}

// Taking the parameter type from the field with decltype keeps the setter in step when the
// callback's signature changes. The callback setters below do the same.
Config& Config::WithDynamicCredentials(decltype(Config::DynamicCredentials) f) {
  DynamicCredentials = std::move(f);
  return *this;
}

Config& Config::WithDynamicCredentialsWithMeta(decltype(Config::DynamicCredentialsWithMeta) f) {
  DynamicCredentialsWithMeta = std::move(f);
  return *this;
}

Config& Config::WithDynamicCredentialsIncludeError(decltype(Config::DynamicCredentialsIncludeError) f) {
  DynamicCredentialsIncludeError = std::move(f);
  return *this;
}

Config& Config::WithLogAccount(decltype(Config::LogAccount) f) {
  LogAccount = std::move(f);
  return *this;
}

Config& Config::WithExtendHttpRequest(decltype(Config::ExtendHttpRequest) f) {
  ExtendHttpRequest = std::move(f);
  return *this;
}

Config& Config::WithExtendHttpRequestWithMeta(decltype(Config::ExtendHttpRequestWithMeta) f) {
  ExtendHttpRequestWithMeta = std::move(f);
  return *this;
}

Config& Config::WithExtraHttpParameters(decltype(Config::ExtraHttpParameters) f) {
  ExtraHttpParameters = std::move(f);
  return *this;
}

Config& Config::WithExtraHttpParametersWithMeta(decltype(Config::ExtraHttpParametersWithMeta) f) {
  ExtraHttpParametersWithMeta = std::move(f);
  return *this;
}

Config& Config::WithExtraHttpJsonBody(decltype(Config::ExtraHttpJsonBody) f) {
  ExtraHttpJsonBody = std::move(f);
  return *this;
}

Config& Config::WithCustomerUnmarshalError(decltype(Config::CustomerUnmarshalError) f) {
  CustomerUnmarshalError = std::move(f);
  return *this;
}

Config& Config::WithCustomerUnmarshalData(decltype(Config::CustomerUnmarshalData) f) {
  CustomerUnmarshalData = std::move(f);
  return *this;
}

Config& Config::WithExtendContextWithMeta(decltype(Config::ExtendContextWithMeta) f) {
  ExtendContextWithMeta = std::move(f);
  return *this;
}

Config& Config::WithForceJsonNumberDecode(decltype(Config::ForceJsonNumberDecode) f) {
  ForceJsonNumberDecode = std::move(f);
  return *this;
}

// Takes an optional, unlike WithRegion or WithEndpoint, so std::nullopt puts the field back to
// unset and a later merge from this Config leaves the destination's value alone.
Config& Config::WithExtraUserAgent(std::optional<std::string> v) {
  ExtraUserAgent = std::move(v);
  return *this;
}

Config& Config::WithSimpleError(bool v) {
  SimpleError = v;
  return *this;
}

Config& Config::WithEndpointConfigState(bool v) {
  EndpointConfigState = v;
  return *this;
}

Config& Config::WithEndpointConfigPath(std::string v) {
  EndpointConfigPath = std::move(v);
  return *this;
}

Config& Config::AddInterceptor(custom::SdkInterceptor i) {
  // Appends where the With methods replace, so interceptors stay in the order they were added.
  Interceptors.push_back(std::move(i));
  return *this;
}

Config& Config::WithAkSk(std::string ak, std::string sk) {
  // Writes the same field as WithCredentials, so whichever of the two is called last decides.
  Credentials = sdkcredentials::NewStaticCredentials(std::move(ak), std::move(sk));
  return *this;
}

// Fields are listed by hand. A field added to Config needs a line here too, or MergeIn and Copy
// leave it behind without any error. A null src changes nothing.
void MergeInConfig(Config& dst, const Config* src) {
  if (src == nullptr) return;
  // A set field replaces the destination's; an unset one leaves it.
  auto take = [](auto& d, const auto& s) {
    // Set means that the field converts to true. A null shared_ptr or an empty std::function
    // therefore counts as unset, and merging cannot clear one that dst already holds.
    if (s) d = s;
  };
  take(dst.CredentialsChainVerboseErrors, src->CredentialsChainVerboseErrors);
  take(dst.Credentials, src->Credentials);
  take(dst.Endpoint, src->Endpoint);
  take(dst.EndpointResolver, src->EndpointResolver);
  take(dst.EnforceShouldRetryCheck, src->EnforceShouldRetryCheck);
  take(dst.Region, src->Region);
  take(dst.BootstrapRegion, src->BootstrapRegion);
  take(dst.DisableSSL, src->DisableSSL);
  take(dst.HTTPClient, src->HTTPClient);
  take(dst.ConnectTimeout, src->ConnectTimeout);
  take(dst.Timeout, src->Timeout);
  take(dst.LogLevel, src->LogLevel);
  take(dst.Logger, src->Logger);
  take(dst.MaxRetries, src->MaxRetries);
  // Same rule as take, asked through has_value(): what matters is that something is held, not what
  // it is.
  if (src->Retryer.has_value()) dst.Retryer = src->Retryer;
  take(dst.UseDualStack, src->UseDualStack);
  take(dst.SleepDelay, src->SleepDelay);
  take(dst.DisableRestProtocolURICleaning, src->DisableRestProtocolURICleaning);
  take(dst.LogSensitives, src->LogSensitives);
  take(dst.DynamicCredentials, src->DynamicCredentials);
  take(dst.DynamicCredentialsWithMeta, src->DynamicCredentialsWithMeta);
  take(dst.DynamicCredentialsIncludeError, src->DynamicCredentialsIncludeError);
  take(dst.LogAccount, src->LogAccount);
  take(dst.ExtendHttpRequest, src->ExtendHttpRequest);
  take(dst.ExtendHttpRequestWithMeta, src->ExtendHttpRequestWithMeta);
  take(dst.ExtraHttpParameters, src->ExtraHttpParameters);
  take(dst.ExtraHttpParametersWithMeta, src->ExtraHttpParametersWithMeta);
  take(dst.ExtraHttpJsonBody, src->ExtraHttpJsonBody);
  take(dst.CustomerUnmarshalError, src->CustomerUnmarshalError);
  take(dst.CustomerUnmarshalData, src->CustomerUnmarshalData);
  take(dst.ExtendContextWithMeta, src->ExtendContextWithMeta);
  take(dst.ExtraUserAgent, src->ExtraUserAgent);
  // Always the source's list, also an empty one.
  dst.Interceptors = src->Interceptors;
  take(dst.SimpleError, src->SimpleError);
  take(dst.ForceJsonNumberDecode, src->ForceJsonNumberDecode);
  take(dst.EndpointConfigState, src->EndpointConfigState);
  take(dst.EndpointConfigPath, src->EndpointConfigPath);
}

// Null entries are skipped. Interceptors do not follow the set-field rule, so after the loop the
// list is that of the last non-null config, even if that one has none.
void Config::MergeIn(std::initializer_list<const Config*> cfgs) {
  for (const Config* c : cfgs) MergeInConfig(*this, c);
}

// Leaves this Config unchanged: its fields go into a fresh one first, then cfgs in order. With
// Region "a" here, a first config without a Region and a second with "b", the result has "b";
// without arguments it is a plain copy.
Config Config::Copy(std::initializer_list<const Config*> cfgs) const {
  Config dst;
  MergeInConfig(dst, this);
  for (const Config* c : cfgs) MergeInConfig(dst, c);
  return dst;
}

// Gives the default, empty error when the full duration has passed, and ctx.Err() when the context
// ended the wait.
kit::Error SleepWithContext(const kit::Context& ctx, kit::Duration d, kit::Clock& clock) {
  kit::Timer t = kit::NewTimer(d, clock);
  kit::Error err;
  // The timer's handler does nothing, so err keeps its default; only the Done handler fills it.
  kit::Select(kit::RecvCase(t.C(), [] {}), kit::RecvCase(ctx.Done(), [&] { err = ctx.Err(); }));
  // When the context ended the wait, the timer may still be pending, so it is stopped before
  // returning.
  t.Stop();
  return err;
}

}  // namespace nubivo
