#include "nubivo-sdk/request/request.h"

#include <fmt/format.h>

#include "kit/fatal.h"
#include "nubivo-sdk/nubivo/logger.h"
#include "nubivo-sdk/nubivoerr/nubivoerr.h"
#include "nubivo-sdk/request/retry.h"

namespace request {

namespace {

ErrorClass Classify(const Request& r) {
  return ClassifyAttempt(r.HTTPResponse ? r.HTTPResponse->status : 0, r.Error, r.RetryErrorCodes,
                         r.ThrottleErrorCodes);
}

constexpr std::string_view kNotRetrying = "not retrying";

}  // namespace

Request New(nubivo::Config cfg, custom::ClientInfo client_info, const request::Handlers& handlers,
            std::shared_ptr<request::Retryer> retryer, std::shared_ptr<request::Operation> op, std::any params,
            std::any data, kit::Clock& clock) {
  Request r;
  r.HTTPRequest.method = op->HTTPMethod.empty() ? "POST" : op->HTTPMethod;
  auto url = base::Url::Parse(client_info.Endpoint + op->HTTPPath);
  if (url) r.HTTPRequest.url = std::move(*url);
  else r.Error = nubivoerr::New("InvalidEndpointURL", "invalid endpoint uri", url.error());
  r.Config = std::move(cfg);
  r.ClientInfo = std::move(client_info);
  r.Handlers = handlers.Copy();
  r.Retryer = std::move(retryer);
  r.Clock = &clock;
  r.Time = clock.WallNow();
  r.Operation = std::move(op);
  r.Params = std::move(params);
  r.Data = std::move(data);
  r.SetBufferBody("");
  return r;
}

kit::Error Request::Build() {
  if (built_) return Error;
  Handlers.Validate.Run(*this);
  if (Error) {
    DebugFailed("Validate Request", kNotRetrying, Error);
    return Error;
  }
  Handlers.Build.Run(*this);
  if (Error) {
    DebugFailed("Build Request", kNotRetrying, Error);
    return Error;
  }
  built_ = true;
  return Error;
}

kit::Error Request::Sign() {
  if (kit::Error err = Build()) {
    DebugFailed("Build Request", kNotRetrying, err);
    return err;
  }
  Handlers.Sign.Run(*this);
  return Error;
}

kit::Error Request::Send() {
  std::vector<std::any> before(Config.Interceptors.size());
  struct Completion {
    Request& r;
    std::vector<std::any>& before;
    ~Completion() {
      r.Handlers.Complete.Run(r);
      for (size_t i = 0; i < r.Config.Interceptors.size(); ++i) {
        const auto& ic = r.Config.Interceptors[i];
        if (ic.After) ic.After(r.MergeRequestInfo(), before[i]);
      }
    }
  } completion{*this, before};

  if (Error) return Error;
  // The body may have been read by an earlier Send of this request: every
  // call sends it from BodyStart.
  ResetBody();
  if (Error) return Error;
  for (;;) {
    Error = {};
    AttemptTime = Clock->Now();
    if (kit::Error err = Sign()) {
      DebugFailed("Sign Request", kNotRetrying, err);
      return err;
    }
    for (size_t i = 0; i < Config.Interceptors.size(); ++i) {
      const auto& ic = Config.Interceptors[i];
      before[i] = ic.Before ? ic.Before(MergeRequestInfo()) : std::any();
    }
    if (!SendRequest()) return {};
    Handlers.Retry.Run(*this);
    Handlers.AfterRetry.Run(*this);
    if (Error || Retryable != true) return Error;
    if (kit::Error err = PrepareRetry()) {
      Error = err;
      return err;
    }
  }
}

kit::Error Request::SendRequest() {
  struct AttemptEnd {
    Request& r;
    ~AttemptEnd() { r.Handlers.CompleteAttempt.Run(r); }
  } attempt_end{*this};

  Retryable.reset();
  Handlers.Send.Run(*this);
  if (Error) {
    DebugFailed("Send Request", AttemptText(), Error);
    return Error;
  }
  Handlers.UnmarshalMeta.Run(*this);
  Handlers.ValidateResponse.Run(*this);
  if (Error) {
    Handlers.UnmarshalError.Run(*this);
    DebugFailed("Validate Response", AttemptText(), Error);
    return Error;
  }
  Handlers.Unmarshal.Run(*this);
  if (Error) {
    DebugFailed("Unmarshal Response", AttemptText(), Error);
    return Error;
  }
  return {};
}

kit::Error Request::PrepareRetry() {
  if (nubivo::Matches(Config.LogLevel, nubivo::kLogDebugWithRequestRetries) && Config.Logger) {
    nubivo::Log(*Config.Logger, fmt::format("DEBUG: Retrying Request {}/{}, attempt {}", ClientInfo.ServiceName,
                                            Operation->Name, RetryCount));
  }
  // Each attempt gets its own copy of the HTTP request: the header map
  // is a value, so a copy keeps every value under its canonical name.
  base::HttpRequest next = HTTPRequest;
  next.body = nullptr;
  HTTPRequest = std::move(next);
  ResetBody();
  if (Error) {
    return nubivoerr::New("SerializationError", "failed to prepare nubivobody for retry", Error);
  }
  return {};
}

std::string Request::AttemptText() const { return fmt::format("attempt {}/{}", RetryCount, MaxRetries()); }

void Request::DebugFailed(std::string_view stage, std::string_view retry_text, const kit::Error& err) {
  if (!nubivo::Matches(Config.LogLevel, nubivo::kLogDebugWithRequestErrors) || !Config.Logger) return;
  nubivo::Log(*Config.Logger, fmt::format("DEBUG: {} {}/{} failed, {}, error {}", stage, ClientInfo.ServiceName,
                                          Operation->Name, retry_text, err.Message()));
}

kit::Context Request::Context() const { return context_ ? *context_ : kit::Background(); }

void Request::SetContext(kit::Context ctx) {
  if (Config.ExtendContextWithMeta) {
    custom::RequestMetadata meta;
    meta.ServiceName = ClientInfo.ServiceName;
    meta.Version = ClientInfo.APIVersion;
    meta.Action = Operation->Name;
    meta.HttpMethod = Operation->HTTPMethod;
    meta.Region = Config.Region.value_or("");
    ctx = Config.ExtendContextWithMeta(ctx, meta);
  }
  context_ = std::move(ctx);
}

void Request::SetBufferBody(std::string bytes) {
  Body = std::make_shared<const std::string>(std::move(bytes));
  BodyStart = 0;
  ResetBody();
}

void Request::ResetBody() {
  if (!Body || BodyStart < 0 || static_cast<size_t>(BodyStart) > Body->size()) {
    Error = nubivoerr::New("SerializationError", "failed to reset request nubivobody",
                           kit::Error::New(fmt::format("body start {} outside the body", BodyStart)));
    return;
  }
  size_t len = Body->size() - static_cast<size_t>(BodyStart);
  if (len == 0) {
    HTTPRequest.body = nullptr;  // no body
    return;
  }
  auto bytes = BodyStart == 0 ? Body : std::make_shared<const std::string>(Body->substr(BodyStart));
  HTTPRequest.body = std::make_shared<base::BytesBody>(std::move(bytes));
}

custom::RequestInfo Request::MergeRequestInfo() {
  custom::RequestInfo info;
  if (context_) info.Context = *context_;
  info.Request = &HTTPRequest;
  info.Response = HTTPResponse.get();
  info.Name = Operation->Name;
  info.Method = Operation->HTTPMethod;
  info.ClientInfo = ClientInfo;
  info.Header = HTTPRequest.header;
  info.URL = HTTPRequest.url.String();
  info.Input = Params;
  info.Output = Data;
  info.Metadata = &Metadata;
  info.Error = Error;
  return info;
}

bool Request::IsErrorRetryable() const { return Classify(*this).retryable; }
bool Request::IsErrorThrottle() const { return Classify(*this).throttle; }
bool Request::IsErrorExpired() const { return IsErrorExpiredCreds(Error); }

bool Request::WillRetry() const {
  if (!Error || Retryable != true) return false;
  return RetryCount < MaxRetries();
}

void AddToUserAgent(Request& r, std::string_view token) {
  std::string ua = r.HTTPRequest.header.Get("User-Agent");
  ua = ua.empty() ? std::string(token) : ua + " " + std::string(token);
  r.HTTPRequest.header.Set("User-Agent", std::move(ua));
}

}  // namespace request
