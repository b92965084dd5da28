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
#include <mutex>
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
#include "nubivo-sdk/nubivo/reader.h"
#include "nubivo-sdk/nubivoutil/values.h"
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

// The reader an attempt sends the body through: reads from the shared body
// source until closed, then reports the end of the body. Reading, seeking
// and closing are serialised, so the HTTP layer may still read an earlier
// attempt's reader on another thread while the next attempt closes it.
class OffsetReader final : public base::Body, public nubivo::Seeker, public nubivo::Closer {
 public:
  // A reader over `source`, which is first moved to `offset` from its start.
  static kit::Result<std::shared_ptr<OffsetReader>> New(std::shared_ptr<base::Body> source, int64_t offset);
  kit::Result<size_t> Read(std::span<char> out) override;
  // Passed on to the source, also after closing.
  kit::Result<int64_t> Seek(int64_t offset, nubivo::Whence whence) override;
  // Marks the reader closed; the source stays open. Never fails.
  kit::Error Close() override;
  // Close, then a new reader over the same source at `offset`.
  kit::Result<std::shared_ptr<OffsetReader>> CloseAndCopy(int64_t offset);

 private:
  explicit OffsetReader(std::shared_ptr<base::Body> source) : buf_(std::move(source)) {}
  std::mutex lock_;
  std::shared_ptr<base::Body> buf_;  // guarded by lock_
  bool closed_ = false;              // guarded by lock_
};

// Changes a request before it is sent (Request::ApplyOptions).
using Option = std::function<void(Request&)>;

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
  // The body source; every attempt sends it from BodyStart on. Sources
  // that cannot seek are held in a nubivo::ReaderSeekerCloser.
  std::shared_ptr<base::Body> Body;
  int64_t BodyStart = 0;
  // The operation's input record. A record that checks itself is held as
  // std::shared_ptr<request::Validator> (ValidateParametersHandler).
  std::any Params;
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

  // The stored context, or one that never ends when none was set.
  kit::Context Context() const;
  // Stores ctx (after the configuration's ExtendContextWithMeta).
  void SetContext(kit::Context ctx);
  // The call's identity as the caller's hooks see it (service, version,
  // action, method, region); the hooks that need the HTTP request or the
  // raw query add them.
  custom::RequestMetadata HookMetadata() const;

  // Calls each option with the request, in order.
  void ApplyOptions(const std::vector<Option>& opts);
  // Params (Data) is set and is not an empty pointer.
  bool ParamsFilled() const;
  bool DataFilled() const;

  // Sets the body to `bytes`, replayed whole on every attempt.
  void SetBufferBody(std::string bytes);
  void SetStringBody(std::string text) { SetBufferBody(std::move(text)); }
  // Sets the body to `source` from its current position on. A source that
  // cannot seek is sent once: a failed attempt is not retried with it.
  void SetReaderBody(std::shared_ptr<base::Body> source);
  // Puts a fresh reader over the body from BodyStart into the HTTP request;
  // the previous attempt's reader reports the end of the body from then on.
  void ResetBody();
  // The current attempt's body reader.
  std::shared_ptr<OffsetReader> GetBody() const { return safe_body_; }

  // A copy with its own handler lists and operation record; the body
  // source, Params and Data are shared.
  Request Copy() const;

  // A URL signed to be valid for `expire` (on a copy of the request; the
  // HTTP request it signed is kept in this one too).
  kit::Result<std::string> Presign(kit::Duration expire);
  struct PresignedRequest {
    std::string URL;
    base::Header SignedHeaders;
  };
  // As Presign, with the headers the URL was signed with; NotHoist is kept.
  kit::Result<PresignedRequest> PresignRequest(kit::Duration expire);
  bool IsPresigned() const { return ExpireTime != kit::Duration{}; }

  // Page-by-page iteration over operations with a paginator; Params and
  // Data are then nubivoutil::Json records. Deprecated: each logs a notice
  // once per process when a logger is configured.
  bool HasNextPage();
  // The request of the next page, or none on the last page.
  std::optional<Request> NextPage();
  // Sends this request and each next page, calling fn(Data, is_last_page)
  // after each; fn returning false stops with that page's Error.
  kit::Error EachPage(const std::function<bool(const std::any& data, bool last_page)>& fn);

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
  kit::Result<std::shared_ptr<OffsetReader>> GetNextRequestBody();
  kit::Result<std::string> GetPresignedURL(kit::Duration expire);
  std::vector<nubivoutil::Json> NextPageTokens() const;
  kit::Error SendRequest();
  kit::Error PrepareRetry();
  void DebugFailed(std::string_view stage, std::string_view retry_text, const kit::Error& err);
  std::string AttemptText() const;

  std::optional<kit::Context> context_;
  bool built_ = false;
  std::shared_ptr<OffsetReader> safe_body_;
};

// A new request of `op` to the client's endpoint. An endpoint that does
// not parse leaves "InvalidEndpointURL" in Error: Send then makes no
// attempt (Complete still runs).
Request New(nubivo::Config cfg, custom::ClientInfo client_info, const request::Handlers& handlers,
            std::shared_ptr<request::Retryer> retryer, std::shared_ptr<request::Operation> op, std::any params,
            std::any data, kit::Clock& clock = kit::SystemClock());

// Drops a default port (80 under http, 443 under https) from the host the
// request is sent and signed with: "[::1]:80" becomes "::1".
void SanitizeHostForHeader(base::HttpRequest& r);

// Appends `token` to the request's User-Agent header, after one blank when
// the header already has a value.
void AddToUserAgent(Request& r, std::string_view token);

}  // namespace request
