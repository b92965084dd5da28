/*
 * Turns the outcome of a libcurl transfer into an error value that carries a failure class, the
 * method and the URL. The result code and errno are first reduced to a class, the class gives the
 * leading words of the text, and both end in one TransportError. A transfer stopped through a
 * context takes another path: the progress callback makes curl abort, and the context's own error,
 * not curl's code, then decides between time-out and cancellation.
 */
#include "nuvex-sdk/base/transport_error.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

namespace base {

namespace {

// The words the failure classes are known by in error texts.
std::string_view FailureText(TransportFailure f) {
  switch (f) {
    case TransportFailure::kConnectionRefused:
      return "connection refused";
    case TransportFailure::kDial:
      return "cannot connect";
    case TransportFailure::kConnectionReset:
      return "write: connection reset";
    case TransportFailure::kReadReset:
      return "read: connection reset";
    case TransportFailure::kTimeout:
      return "time-out";
    case TransportFailure::kCanceled:
      return "request canceled";
    case TransportFailure::kOther:
      return "transfer failed";
  }
  return "transfer failed";
}

}  // namespace

// The base is initialised before the members, so the text is formatted while op and url still hold
// their values; only then are they moved.
TransportError::TransportError(TransportFailure failure, std::string op, std::string url, std::string detail)
    : ErrorRep(fmt::format("{} \"{}\": {}", op, url, detail)),
      failure_(failure),
      op_(std::move(op)),
      url_(std::move(url)) {}

bool TransportError::Temporary() const {
  return failure_ == TransportFailure::kTimeout || failure_ == TransportFailure::kConnectionReset;
}

kit::Error NewTransportError(TransportFailure failure, std::string op, std::string url, std::string detail) {
  return kit::Error::Make<TransportError>(failure, std::move(op), std::move(url), std::move(detail));
}

TransportFailure TransportFailureFromCurl(CURLcode code, long os_errno) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      // An unknown errno (0) ends as kDial, even if the server did refuse.
      return os_errno == ECONNREFUSED ? TransportFailure::kConnectionRefused : TransportFailure::kDial;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportFailure::kDial;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure::kTimeout;
    case CURLE_SEND_ERROR:
      // errno is not consulted here: every failed send counts as a reset, which Temporary()
      // reports as passing.
      return TransportFailure::kConnectionReset;
    case CURLE_RECV_ERROR:
      return os_errno == ECONNRESET ? TransportFailure::kReadReset : TransportFailure::kOther;
    case CURLE_ABORTED_BY_CALLBACK:
      return TransportFailure::kCanceled;
    default:
      return TransportFailure::kOther;
  }
}

kit::Error TransportErrorFromCurl(CURLcode code, long os_errno, std::string_view method, std::string url,
                                  std::string_view detail) {
  TransportFailure failure = TransportFailureFromCurl(code, os_errno);
  std::string text = fmt::format("{}: {}", FailureText(failure), detail.empty() ? curl_easy_strerror(code) : detail);
  return NewTransportError(failure, std::string(method), std::move(url), std::move(text));
}

// Only the outermost error is looked at; a transport error wrapped in another one gives nullptr.
const TransportError* AsTransportError(const kit::Error& err) { return dynamic_cast<const TransportError*>(err.rep()); }

namespace {

// curl calls this repeatedly during a transfer, so the abort comes at the next call, not at the
// instant the context ends.
int AbortOnceDone(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const kit::Context*>(user)->Err() ? 1 : 0;  // non-zero aborts the transfer
}

}  // namespace

void AbortWhenDone(CURL* c, const kit::Context* ctx) {
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, AbortOnceDone);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<kit::Context*>(ctx));
  // Progress reporting is off by default, and curl would then never call the function set above.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
}

long CurlMillis(kit::Duration d) {
  // The cast drops fractions: 1.9 ms becomes 1, while 0.5 ms becomes 0 and is raised to 1.
  return static_cast<long>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

kit::Error TransportErrorFromContext(const kit::Error& cause, std::string_view method, std::string url) {
  const TransportFailure failure =
      kit::Is(cause, kit::ErrDeadlineExceeded) ? TransportFailure::kTimeout : TransportFailure::kCanceled;
  return NewTransportError(failure, std::string(method), std::move(url), cause.Message());
}

}  // namespace base
