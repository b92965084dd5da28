/*
 * Supplies the standard handlers that take a request through its life: checking it, completing its
 * headers, renewing an old signature, sending it, judging the answer and preparing a retry. They
 * don't call one another in sequence; they pass results on through the request's Error,
 * HTTPResponse, Retryable and RetryCount. Send leaves either an answer or, through
 * HandleSendError, a substitute response; ValidateResponse turns a bad status into an error, and
 * AfterRetry clears the error when another attempt is due. The exported functions wrap these steps
 * as named handlers, and the two that need the environment keep a reference to it.
 */
#include "nubivo-sdk/corehandlers/corehandlers.h"

#include <charconv>
#include <chrono>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "nubivo-sdk/credentials/credentials.h"
#include "nubivo-sdk/nubivo/config.h"
#include "nubivo-sdk/nubivoerr/nubivoerr.h"
#include "nubivo-sdk/request/params.h"
#include "nubivo-sdk/request/request.h"
#include "platform/http/error.h"
#include "platform/osenv/env.h"
#include "nubivo-sdk/request/retry.h"

namespace corehandlers {

namespace {

void ValidateEndpoint(request::Request& r) {
  // A region is required unless the client has a signing region or dynamic credentials are
  // configured. The early return keeps this error from being replaced by the one for a missing
  // endpoint.
  if (r.ClientInfo.SigningRegion.empty() && r.Config.Region.value_or("").empty() && !r.Config.DynamicCredentials) {
    r.Error = nubivo::ErrMissingRegion;
    return;
  }
  if (r.ClientInfo.Endpoint.empty()) r.Error = nubivo::ErrMissingEndpoint;
}

void CustomerRequest(request::Request& r) {
  // The two hooks are independent: with both set, both run, the one with metadata last.
  if (r.Config.ExtendHttpRequest) r.Config.ExtendHttpRequest(r.Context(), r.HTTPRequest);
  if (r.Config.ExtendHttpRequestWithMeta)
    r.Config.ExtendHttpRequestWithMeta(r.Context(), r.HTTPRequest, r.HookMetadata());
}

void AddHostExecEnv(osenv::Env& os, request::Request& r) {
  // Read anew for each request, so a later change of the variable takes effect. Unset and empty
  // both leave the User-Agent as it is.
  std::optional<std::string> env = os.Getenv("NUVEXSTACK_EXECUTION_ENV");
  if (env && !env->empty()) request::AddToUserAgent(r, "exec-env/" + *env);
}

void BuildContentLength(request::Request& r) {
  int64_t length = 0;
  // A header already present wins over the body, which is then not measured, even if the header's
  // text is unreadable. Only its first value counts.
  if (const auto* values = r.HTTPRequest.header.Values("Content-Length"); values && !values->empty()) {
    const std::string& text = values->front();
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    // Parsing must use up the whole text: "12x" would otherwise pass as 12. The reset is needed
    // because the 12 has already been stored in length.
    if (ec != std::errc() || end != text.data() + text.size()) length = 0;  // unreadable counts as none
  } else if (auto* seeker = dynamic_cast<nubivo::Seeker*>(r.Body.get())) {
    auto n = nubivo::SeekerLen(*seeker);
    if (!n) {
      r.Error = nubivoerr::New("SerializationError", "failed to get request nubivobody's length", n.error());
      return;
    }
    length = *n;
  }
  // Zero and negative lengths remove the header. A readable value is written back in plain form,
  // so "007" becomes "7".
  if (length > 0) r.HTTPRequest.header.Set("Content-Length", std::to_string(length));
  else r.HTTPRequest.header.Del("Content-Length");
}

// The age after which a signature is made again before sending.
constexpr auto kResignAge = std::chrono::minutes(5);

void ValidateReqSig(request::Request& r) {
  // With the empty credentials there is no signature to renew.
  if (r.Config.Credentials == sdkcredentials::EmptyCredentials()) return;
  // A request with no recorded signing time is measured from its own Time instead.
  kit::WallTime signed_at = r.LastSignedAt != kit::WallTime{} ? r.LastSignedAt : r.Time;
  // A signature made at 12:00:00 is kept at 12:04:59 and renewed from 12:05:00 on, since the
  // comparison is strict.
  if (signed_at + kResignAge > r.Clock->WallNow()) return;
  std::fputs("request expired, resigning\n", stdout);
  // A failure is left in the request's Error, which Send reports after its
  // send handlers.
  (void)r.Sign();
}

// The status a transport failure's own text starts with ("301 response
// missing Location header"), when it starts with three digits.
std::optional<int> StatusPrefix(const kit::Error& err) {
  const http::TransportError* te = http::AsTransportError(err);
  if (te == nullptr) return std::nullopt;
  // Rebuilds the lead-in of the transport's message, operation and quoted URL, so that only the
  // cause after it is examined. Digits within the URL can't be taken for a status.
  std::string prefix = fmt::format("{} \"{}\": ", te->op(), te->url());
  // The text is held in a local because cause is a view into it and would dangle on a temporary.
  const std::string text = te->Message();
  std::string_view cause = text;
  if (!cause.starts_with(prefix)) return std::nullopt;
  cause.remove_prefix(prefix.size());
  if (cause.size() < 3) return std::nullopt;
  for (size_t i = 0; i < 3; ++i) {
    if (cause[i] < '0' || cause[i] > '9') return std::nullopt;
  }
  return (cause[0] - '0') * 100 + (cause[1] - '0') * 10 + (cause[2] - '0');
}

void Send(osenv::Env& env, request::Request& r) {
  base::Transport& transport = r.Config.HTTPClient ? *r.Config.HTTPClient : base::SharedTransport();
  // The request's context also ends the exchange when it is cancelled or
  // its deadline passes.
  const kit::Context ctx = r.Context();
  // The options carry a pointer to ctx, so it is a named local that lives until Do returns.
  auto answer = transport.Do(r.HTTPRequest,
                             base::DoOptions{.timeout = r.Config.Timeout.value_or(kit::Duration{0}),
                                             .connect_timeout = r.Config.ConnectTimeout.value_or(kit::Duration{0}),
                                             .ctx = &ctx,
                                             .follow_redirects = !r.DisableFollowRedirects},
                             env);
  if (!answer) {
    // Drops the answer of an earlier attempt. HandleSendError keeps a response it finds, so an old
    // status would otherwise be judged as this attempt's.
    r.HTTPResponse.reset();
    HandleSendError(r, answer.error());
    return;
  }
  // An answer with an error status also arrives here; ValidateResponse is what turns it into an
  // error.
  r.HTTPResponse = std::make_shared<base::HttpResponse>(std::move(*answer));
}

void ValidateParameters(request::Request& r) {
  if (!r.ParamsFilled()) return;
  // The cast matches this exact pointer type. Parameters stored as anything else, including a
  // pointer to a concrete validator class, are not validated here.
  if (const auto* v = std::any_cast<std::shared_ptr<request::Validator>>(&r.Params)) {
    if (kit::Error err = (*v)->Validate()) r.Error = err;
  }
}

void ValidateResponse(request::Request& r) {
  // A missing response counts as status 0 and fails, as does the status 0 that HandleSendError
  // fills in. Redirect statuses fail too, since 299 is the highest accepted.
  int status = r.HTTPResponse ? r.HTTPResponse->status : 0;
  if (status < 1 || status > 299) r.Error = nubivoerr::New("UnknownError", "unknown error");
}

void AfterRetry(request::Request& r) {
  // A verdict already set stands, such as the false of a cancelled request, unless the
  // configuration enforces asking the retry policy again.
  if (!r.Retryable || r.Config.EnforceShouldRetryCheck.value_or(false)) r.Retryable = r.ShouldRetry();
  if (!r.WillRetry()) return;
  // Computed before RetryCount goes up, so the first retry is reckoned with a count of 0.
  r.RetryDelay = r.RetryRules();
  // A configured SleepDelay replaces the context-aware sleep and returns nothing, so no
  // cancellation is reported from this branch.
  if (r.Config.SleepDelay) {
    r.Config.SleepDelay(r.RetryDelay);
  } else if (kit::Error err = nubivo::SleepWithContext(r.Context(), r.RetryDelay, *r.Clock)) {
    r.Error = nubivoerr::New("RequestCanceled", "request context canceled", err);
    // The return below skips the count and the clearing of Error, so the request ends with the
    // cancellation.
    r.Retryable = false;
    return;
  }
  // Has to come before Error is cleared, because the error is what tells that the credentials have
  // expired.
  if (request::IsErrorExpiredCreds(r.Error) && r.Config.Credentials) r.Config.Credentials->Expire();
  ++r.RetryCount;
  r.Error = {};
}

}  // namespace

void HandleSendError(request::Request& r, const kit::Error& err) {
  // Returns with Error untouched, so a cause such as "301 response missing Location header" goes
  // on as a 301 answer without a body, for ValidateResponse to judge.
  if (auto status = StatusPrefix(err)) {
    // Judged like a received answer of that status.
    r.HTTPResponse = std::make_shared<base::HttpResponse>();
    r.HTTPResponse->status = *status;
    r.HTTPResponse->status_text = std::string(base::StatusText(*status));
    return;
  }
  if (!r.HTTPResponse) r.HTTPResponse = std::make_shared<base::HttpResponse>();  // status 0
  r.Error = nubivoerr::New("RequestError", "send request failed", err);
  // An ended context replaces the transport error, which is then merely its consequence, and rules
  // out a retry.
  if (kit::Error ended = r.Context().Err()) {
    r.Error = nubivoerr::New("RequestCanceled", "request context canceled", ended);
    r.Retryable = false;
  }
}

const request::NamedHandler& ValidateEndpointHandler() {
  static const request::NamedHandler h{"core.ValidateEndpointHandler", ValidateEndpoint};
  return h;
}

const request::NamedHandler& ValidateParametersHandler() {
  static const request::NamedHandler h{"core.ValidateParametersHandler", ValidateParameters};
  return h;
}

const request::NamedHandler& CustomerRequestHandler() {
  static const request::NamedHandler h{"core.CustomerRequestHandler", CustomerRequest};
  return h;
}

const request::NamedHandler& SDKVersionUserAgentHandler() {
  // Built once, on the first call. Under C++20 the first extra reads "c++202002".
  static const request::NamedHandler h{
      "core.SDKVersionUserAgentHandler",
      request::MakeAddToUserAgentHandler("nubivo-sdk", "1.1.7",
                                         {"c++" + std::to_string(__cplusplus), "windows", "amd64"})};
  return h;
}

request::NamedHandler AddHostExecEnvUserAgentHandler(osenv::Env& env) {
  // Captures env by reference, so it must outlive the handler and the copies of it in clients and
  // requests.
  return {"core.AddHostExecEnvUserAgentHandler", [&env](request::Request& r) { AddHostExecEnv(env, r); }};
}

const request::NamedHandler& BuildContentLengthHandler() {
  static const request::NamedHandler h{"core.BuildContentLengthHandler", BuildContentLength};
  return h;
}

const request::NamedHandler& ValidateReqSigHandler() {
  static const request::NamedHandler h{"core.ValidateReqSigHandler", ValidateReqSig};
  return h;
}

request::NamedHandler SendHandler(osenv::Env& env) {
  // The same lifetime rule holds here: env is used at each send, long after this function has
  // returned.
  return {"core.SendHandler", [&env](request::Request& r) { Send(env, r); }};
}

const request::NamedHandler& ValidateResponseHandler() {
  static const request::NamedHandler h{"core.ValidateResponseHandler", ValidateResponse};
  return h;
}

const request::NamedHandler& AfterRetryHandler() {
  static const request::NamedHandler h{"core.AfterRetryHandler", AfterRetry};
  return h;
}

}  // namespace corehandlers
