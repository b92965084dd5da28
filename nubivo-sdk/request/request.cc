/*
 * Runs one API call from construction to a final error or success. New fills a request and gives
 * it an empty body; Send then loops over signing, one attempt through SendRequest, and the retry
 * decision, with PrepareRetry readying the next round. Control passes through the Error field:
 * handler lists write it, the code tests it after the lists that can stop the call, and an empty
 * Error after a failed attempt is half of the signal to go round again. The body lives as a shared
 * source plus a start offset, and each ResetBody closes the previous OffsetReader before it
 * rewinds that source for a new one.
 */
#include "nubivo-sdk/request/request.h"

#include <cctype>

#include <fmt/format.h>

#include "kit/fatal.h"
#include "nubivo-sdk/nubivo/logger.h"
#include "nubivo-sdk/nubivoerr/nubivoerr.h"
#include "nubivo-sdk/request/params.h"
#include "nubivo-sdk/request/retry.h"

namespace request {

namespace {

// A request that has no response yet is classified with status 0, next to its error and its own
// code lists.
ErrorClass Classify(const Request& r) {
  return ClassifyAttempt(r.HTTPResponse ? r.HTTPResponse->status : 0, r.Error, r.RetryErrorCodes, r.ThrottleErrorCodes);
}

constexpr std::string_view kNotRetrying = "not retrying";

}  // namespace

// The request is filled completely even when the URL does not parse, because Send still runs the
// Complete list and the After hooks on it, and those read Operation and ClientInfo. The handler
// lists are copied, so later additions to either side stay there. The clock is kept as a pointer
// and has to outlive the request.
Request New(nubivo::Config cfg, custom::ClientInfo client_info, const request::Handlers& handlers,
            std::shared_ptr<request::Retryer> retryer, std::shared_ptr<request::Operation> op, std::any params,
            std::any data, kit::Clock& clock) {
  Request r;
  // The default goes into the HTTP request only; Operation->HTTPMethod stays empty, and code that
  // reads it later has to treat empty as POST.
  r.HTTPRequest.method = op->HTTPMethod.empty() ? "POST" : op->HTTPMethod;
  auto url = base::Url::Parse(client_info.Endpoint + op->HTTPPath);
  if (url) r.HTTPRequest.url = std::move(*url);
  else r.Error = nubivoerr::New("InvalidEndpointURL", "invalid endpoint uri", url.error());
  SanitizeHostForHeader(r.HTTPRequest);
  r.Config = std::move(cfg);
  r.ClientInfo = std::move(client_info);
  r.Handlers = handlers.Copy();
  r.Retryer = std::move(retryer);
  r.Clock = &clock;
  r.Time = clock.WallNow();
  r.Operation = std::move(op);
  r.Params = std::move(params);
  r.Data = std::move(data);
  // Leaves Body and the current reader set but HTTPRequest.body null, since a length of 0 puts no
  // body on the wire.
  r.SetBufferBody("");
  return r;
}

// built_ is set only after both lists pass, so a Build that failed starts again with Validate on
// the next call.
kit::Error Request::Build() {
  // Returns the current Error, not plain success: once built, a Sign called while Error is set
  // stops here without signing.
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
  // Each level logs the failure it passes on, so one failed Validate during Send can produce three
  // debug lines: Validate, Build and Sign Request.
  if (kit::Error err = Build()) {
    DebugFailed("Build Request", kNotRetrying, err);
    return err;
  }
  Handlers.Sign.Run(*this);
  return Error;
}

kit::Error Request::Send() {
  // One slot per interceptor, empty until its Before has returned something. The destructor below
  // indexes it by the interceptor count at the end of the call, so handlers must not add
  // interceptors while Send runs.
  std::vector<std::any> before(Config.Interceptors.size());
  struct Completion {
    Request& r;
    std::vector<std::any>& before;
    // Runs on every return path of Send. The return value is already made by then, so a Complete
    // handler that changes Error no longer changes what the caller receives.
    ~Completion() {
      r.Handlers.Complete.Run(r);
      for (size_t i = 0; i < r.Config.Interceptors.size(); ++i) {
        const auto& ic = r.Config.Interceptors[i];
        if (ic.After) ic.After(r.MergeRequestInfo(), before[i]);
      }
    }
  } completion{*this, before};

  // Catches an Error left by New or SetReaderBody, and also one left by an earlier failed Send:
  // the caller has to clear it before sending the request again.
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
    // Before hooks run after signing, so they see the signed HTTP request. Each attempt overwrites
    // the slots, which is why After receives the value of the last attempt.
    for (size_t i = 0; i < Config.Interceptors.size(); ++i) {
      const auto& ic = Config.Interceptors[i];
      before[i] = ic.Before ? ic.Before(MergeRequestInfo()) : std::any();
    }
    if (SendRequest().ok()) return {};
    Handlers.Retry.Run(*this);
    Handlers.AfterRetry.Run(*this);
    // Another attempt needs both signals: AfterRetry cleared Error, and Retryable is true. An
    // unset verdict ends the call too. If a handler clears Error without a true verdict, Send
    // returns success.
    if (Error || Retryable != true) return Error;
    if (kit::Error err = PrepareRetry()) {
      // Stores the wrapped error so that the Complete list and After hooks see the same one the
      // caller gets.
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

  // Drops the previous attempt's verdict, which a Retry handler that decides only when none is set
  // would otherwise keep.
  Retryable.reset();
  Handlers.Send.Run(*this);
  if (Error) {
    DebugFailed("Send Request", AttemptText(), Error);
    return Error;
  }
  // Runs before the response is judged, so what it decodes is there for failed answers as well. An
  // Error it sets is tested only after ValidateResponse and then takes the same path.
  Handlers.UnmarshalMeta.Run(*this);
  Handlers.ValidateResponse.Run(*this);
  if (Error) {
    // May replace Error with the decoded one; the log line and the return value below use whatever
    // it leaves.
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
  // ResetBody leaves this field alone when it fails, so clearing it first keeps the old attempt's
  // reader out of the new HTTP request.
  next.body = nullptr;
  HTTPRequest = std::move(next);
  ResetBody();
  if (Error) {
    return nubivoerr::New("SerializationError", "failed to prepare nubivobody for retry", Error);
  }
  return {};
}

// Counts retries, not attempts: with a limit of 3 the first attempt reads "attempt 0/3" and the
// last "attempt 3/3".
std::string Request::AttemptText() const { return fmt::format("attempt {}/{}", RetryCount, MaxRetries()); }

void Request::DebugFailed(std::string_view stage, std::string_view retry_text, const kit::Error& err) {
  if (!nubivo::Matches(Config.LogLevel, nubivo::kLogDebugWithRequestErrors) || !Config.Logger) return;
  nubivo::Log(*Config.Logger, fmt::format("DEBUG: {} {}/{} failed, {}, error {}", stage, ClientInfo.ServiceName,
                                          Operation->Name, retry_text, err.Message()));
}

kit::Context Request::Context() const { return context_ ? *context_ : kit::Background(); }

void Request::SetContext(kit::Context ctx) {
  // The hook extends the context passed in, not the stored one, and its metadata is read from
  // Operation, which must be set by then.
  if (Config.ExtendContextWithMeta) ctx = Config.ExtendContextWithMeta(ctx, HookMetadata());
  context_ = std::move(ctx);
}

custom::RequestMetadata Request::HookMetadata() const {
  custom::RequestMetadata meta;
  meta.ServiceName = ClientInfo.ServiceName;
  meta.Version = ClientInfo.APIVersion;
  meta.Action = Operation->Name;
  // The operation's own method, so it is empty where the POST default applies.
  meta.HttpMethod = Operation->HTTPMethod;
  meta.Region = Config.Region.value_or("");
  return meta;
}

void Request::ApplyOptions(const std::vector<Option>& opts) {
  for (const auto& opt : opts) opt(*this);
}

namespace {

// Set, and not an empty pointer of the forms records are held in.
bool Filled(const std::any& v) {
  if (!v.has_value()) return false;
  // any_cast matches the exact type only: an empty pointer of another type counts as filled.
  if (const auto* p = std::any_cast<std::shared_ptr<Validator>>(&v)) return *p != nullptr;
  if (const auto* j = std::any_cast<nubivoutil::Json>(&v)) return !j->is_null();
  // Only the pointer is tested here; a JSON null behind it still counts as filled.
  if (const auto* p = std::any_cast<std::shared_ptr<nubivoutil::Json>>(&v)) return *p != nullptr;
  return true;
}

}  // namespace

bool Request::ParamsFilled() const { return Filled(Params); }
bool Request::DataFilled() const { return Filled(Data); }

void Request::SetBufferBody(std::string bytes) {
  SetReaderBody(std::make_shared<nubivo::BytesReader>(std::move(bytes)));
}

void Request::SetReaderBody(std::shared_ptr<base::Body> source) {
  // Every body is held as a seeker; one that cannot seek behind the
  // wrapper, whose Seek does nothing.
  if (source && dynamic_cast<nubivo::Seeker*>(source.get()) == nullptr) {
    source = std::make_shared<nubivo::ReaderSeekerCloser>(std::move(source));
  }
  Body = std::move(source);
  if (Body && nubivo::IsReaderSeekable(Body.get())) {
    // A seekable source starts where the caller left it: after 4 of 10 bytes were read, BodyStart
    // is 4. If the position cannot be read, the HTTP request keeps its earlier reader, and Error
    // stops Send before it is used.
    auto start = dynamic_cast<nubivo::Seeker&>(*Body).Seek(0, nubivo::Whence::Current);
    if (!start) {
      Error = nubivoerr::New("SerializationError", "failed to determine start of request nubivobody", start.error());
      return;
    }
    BodyStart = *start;
  } else {
    BodyStart = 0;
  }
  ResetBody();
}

void Request::ResetBody() {
  auto body = GetNextRequestBody();
  if (!body) {
    Error = nubivoerr::New("SerializationError", "failed to reset request nubivobody", body.error());
    return;
  }
  HTTPRequest.body = std::move(*body);
}

kit::Result<std::shared_ptr<OffsetReader>> Request::GetNextRequestBody() {
  // Whoever still reads the previous attempt's reader sees the end of it.
  if (safe_body_) (void)safe_body_->Close();  // never fails
  if (!Body) {
    safe_body_.reset();
    return std::shared_ptr<OffsetReader>();
  }
  auto reader = OffsetReader::New(Body, BodyStart);
  if (!reader) {
    return nubivoerr::New("SerializationError", "failed to get next request nubivobody reader", reader.error());
  }
  // Set before the length is known, so GetBody returns a reader even when no body goes on the
  // wire.
  safe_body_ = *reader;
  auto length = nubivo::SeekerLen(dynamic_cast<nubivo::Seeker&>(*Body));
  if (!length) {
    return nubivoerr::New("SerializationError", "failed to compute request nubivobody size", length.error());
  }
  if (*length == 0) return std::shared_ptr<OffsetReader>();  // no body
  if (*length < 0) {
    // A body of unknown length goes out only with methods that carry one.
    const std::string& m = Operation->HTTPMethod;
    // An empty method is not in this list, so the default POST sends a body of unknown length.
    if (m == "GET" || m == "HEAD" || m == "DELETE") return std::shared_ptr<OffsetReader>();
  }
  return safe_body_;
}

// The current body reader is shared as well: ResetBody on the copy closes the original's reader
// and moves the common source. The two can send one after the other, since Send resets the body
// first, but not at the same time.
Request Request::Copy() const {
  Request c = *this;
  c.Handlers = Handlers.Copy();
  c.Operation = std::make_shared<request::Operation>(*Operation);
  return c;
}

custom::RequestInfo Request::MergeRequestInfo() {
  custom::RequestInfo info;
  if (context_) info.Context = *context_;
  // Request, Response and Metadata point into this live request, so they must not be kept beyond
  // it; Header and URL are taken as they are now.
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
  // A body that cannot be read again is never sent twice.
  if (!nubivo::IsReaderSeekable(Body.get()) && HTTPRequest.body != nullptr) return false;
  if (!Error || Retryable != true) return false;
  // RetryCount holds the retries already made: a limit of 3 lets counts 0, 1 and 2 pass, giving at
  // most four attempts.
  return RetryCount < MaxRetries();
}

kit::Result<std::shared_ptr<OffsetReader>> OffsetReader::New(std::shared_ptr<base::Body> source, int64_t offset) {
  auto* seeker = dynamic_cast<nubivo::Seeker*>(source.get());
  // A null source ends here too, as the cast of a null pointer gives null.
  if (seeker == nullptr) return kit::Error::New("request body cannot seek");
  if (auto pos = seeker->Seek(offset, nubivo::Whence::Start); !pos) return pos.error();
  return std::shared_ptr<OffsetReader>(new OffsetReader(std::move(source)));
}

kit::Result<size_t> OffsetReader::Read(std::span<char> out) {
  std::lock_guard<std::mutex> l(lock_);
  if (closed_) return size_t{0};
  return buf_->Read(out);
}

kit::Result<int64_t> OffsetReader::Seek(int64_t offset, nubivo::Whence whence) {
  std::lock_guard<std::mutex> l(lock_);
  // The cast holds because New, the only way to make a reader, refuses sources without a Seeker.
  return dynamic_cast<nubivo::Seeker&>(*buf_).Seek(offset, whence);
}

kit::Error OffsetReader::Close() {
  std::lock_guard<std::mutex> l(lock_);
  closed_ = true;
  return {};
}

kit::Result<std::shared_ptr<OffsetReader>> OffsetReader::CloseAndCopy(int64_t offset) {
  (void)Close();  // never fails
  // The old reader is closed before New moves the shared source, and its lock is released before
  // New runs.
  std::shared_ptr<base::Body> source;
  {
    std::lock_guard<std::mutex> l(lock_);
    source = buf_;
  }
  return New(std::move(source), offset);
}

// r.host is written only when a default port is dropped; otherwise it stays as it was, usually
// empty.
void SanitizeHostForHeader(base::HttpRequest& r) {
  std::string host = r.host.empty() ? r.url.host : r.host;
  std::string_view port;
  // A colon alone does not prove a port. "[::1]:80" has "]:" and gives "80"; "[::1]" has a bracket
  // but no "]:" and gives none; without brackets the port follows the first colon.
  if (size_t colon = host.find(':'); colon != std::string::npos) {
    if (size_t bracket = host.find("]:"); bracket != std::string::npos) {
      port = std::string_view(host).substr(bracket + 2);
    } else if (host.find(']') == std::string::npos) {
      port = std::string_view(host).substr(colon + 1);
    }
  }
  if (port.empty()) return;
  std::string scheme = r.url.scheme;
  // Lets "HTTPS" match below. The cast to unsigned char is needed because tolower is undefined for
  // negative char values.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool is_default = (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
  if (!is_default) return;
  // For "[::1]:80" the part before "]" is "[::1", and dropping the leading bracket leaves "::1".
  if (size_t bracket = host.find(']'); bracket != std::string::npos) {
    std::string_view name = std::string_view(host).substr(0, bracket);
    if (name.starts_with('[')) name.remove_prefix(1);
    r.host = std::string(name);
  } else {
    r.host = host.substr(0, host.find(':'));
  }
}

void AddToUserAgent(Request& r, std::string_view token) {
  std::string ua = r.HTTPRequest.header.Get("User-Agent");
  ua = ua.empty() ? std::string(token) : ua + " " + std::string(token);
  r.HTTPRequest.header.Set("User-Agent", std::move(ua));
}

}  // namespace request
