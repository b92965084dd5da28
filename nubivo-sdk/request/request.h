// The record of one call of the second-generation SDK and its send loop.
//
// A call is made with New, then run with Send: the Validate and Build
// lists run once per request, the Sign list before every attempt, then one
// attempt runs Send, UnmarshalMeta, ValidateResponse and Unmarshal (or
// UnmarshalError); after a failed attempt the Retry and AfterRetry lists
// decide whether another follows. CompleteAttempt ends every attempt and
// Complete every call, also a call that fails before any attempt.
// Handlers see the request and report only through its fields.
//
// Every attempt sends the body from BodyStart again.
//
// A request belongs to one task at a time; nothing in it is locked.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/duration.h"
#include "kit/errors.h"
#include "kit/timer.h"
#include "nubivo-sdk/custom/custom.h"
#include "nubivo-sdk/nubivo/config.h"
#include "nubivo-sdk/request/handlers.h"
#include "nubivo-sdk/request/retryer.h"
#include "nubivo-sdk/response/response.h"
#include "nuvex-sdk/base/http.h"
#include "nuvex-sdk/base/transport.h"

namespace request {

struct Paginator {
  std::vector<std::string> InputTokens;
  std::vector<std::string> OutputTokens;
  std::string LimitToken;
  std::string TruncationToken;
};

// An API operation.
struct Operation {
  std::string Name;        // the action, e.g. "AssumeRole"
  std::string HTTPMethod;  // empty: "POST"
  std::string HTTPPath;    // appended to the endpoint as written
  std::shared_ptr<request::Paginator> Paginator;
  std::function<kit::Error(Request&)> BeforePresignFn;
};

class Request {
 public:
  nubivo::Config Config;
  custom::ClientInfo ClientInfo;
  request::Handlers Handlers;
  std::shared_ptr<request::Retryer> Retryer;
  kit::Clock* Clock = nullptr;
  kit::TimePoint AttemptTime{};
  kit::WallTime Time{};
  std::shared_ptr<request::Operation> Operation;
  base::HttpRequest HTTPRequest;
  // The answer of the latest attempt; none before the first answer.
  std::shared_ptr<base::HttpResponse> HTTPResponse;
  // The body; every attempt sends it from BodyStart on.
  std::shared_ptr<const std::string> Body;
  int64_t BodyStart = 0;
  std::any Params;  // the operation's input record
  // The call's current error; handlers report through it.
  kit::Error Error;
  std::any Data;  // the output record the decoding handlers fill
  std::string RequestID;
  int RetryCount = 0;
  // The retry verdict of the latest attempt; unset until a handler decides.
  std::optional<bool> Retryable;
  kit::Duration RetryDelay{};
  bool NotHoist = false;
  base::Header SignedHeaderVals;
  kit::WallTime LastSignedAt{};
  bool DisableFollowRedirects = false;
  // Extra codes that count as retryable or throttling for this request.
  std::vector<std::string> RetryErrorCodes;
  std::vector<std::string> ThrottleErrorCodes;
  // Validity of a presigned URL; zero when not presigning.
  kit::Duration ExpireTime{};
  // A loggable map of the request parameters, set by the body builders.
  std::any Input;
  bool IsJsonBody = false;
  response::ResponseMetadata Metadata;

  // Runs the call to its end; the call's error.
  kit::Error Send();
  // Runs the Validate and Build lists, once per request.
  kit::Error Build();
  // Build, then the Sign list.
  kit::Error Sign();

  kit::Context Context() const;
  void SetContext(kit::Context ctx);

  // Sets the body to `bytes`, replayed whole on every attempt.
  void SetBufferBody(std::string bytes);
  void SetStringBody(std::string text) { SetBufferBody(std::move(text)); }
  // Puts the body from BodyStart on into the HTTP request again.
  void ResetBody();

  // The snapshot handed to interceptors.
  custom::RequestInfo MergeRequestInfo();

  int MaxRetries() const { return Retryer ? Retryer->MaxRetries() : 0; }
  kit::Duration RetryRules() { return Retryer ? Retryer->RetryRules(*this) : kit::Duration{}; }
  bool ShouldRetry() { return Retryer && Retryer->ShouldRetry(*this); }

  // Whether the latest attempt's failure is worth another attempt: the
  // request's own retry codes, a 500 answer, or the error's class.
  bool IsErrorRetryable() const;
  // Whether it says the service is throttling: the request's own throttle
  // codes, a 429 or 502 to 504 answer, or the error's class.
  bool IsErrorThrottle() const;
  // Whether the error says the credentials or the signature expired.
  bool IsErrorExpired() const;
  // Whether the failed request will be tried again: it failed, a handler
  // marked it retryable and retries are left.
  bool WillRetry() const;

 private:
  kit::Error SendRequest();
  kit::Error PrepareRetry();
  void DebugFailed(std::string_view stage, std::string_view retry_text, const kit::Error& err);
  std::string AttemptText() const;

  std::optional<kit::Context> context_;
  bool built_ = false;
};

// A new request of `op` to the client's endpoint. An endpoint that does
// not parse leaves "InvalidEndpointURL" in Error: Send then makes no
// attempt (Complete still runs).
Request New(nubivo::Config cfg, custom::ClientInfo client_info, const request::Handlers& handlers,
            std::shared_ptr<request::Retryer> retryer, std::shared_ptr<request::Operation> op, std::any params,
            std::any data, kit::Clock& clock = kit::SystemClock());

// Appends `token` to the request's User-Agent header, after one blank when
// the header already has a value.
void AddToUserAgent(Request& r, std::string_view token);

}  // namespace request
