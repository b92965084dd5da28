/*
 * Sorts libcurl's result codes into transport failure classes and builds the matching error value.
 * TransportErrorFromCurl settles the class first, puts the words for it before the detail and
 * passes both on, so the text and the class of an error agree. The system's errno only refines
 * failed connects and failed reads.
 */
#include "platform/http/curl_error.h"

#include <cerrno>

#include <fmt/format.h>

namespace http {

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
    case TransportFailure::kTooLarge:
      return "answer too large";
    case TransportFailure::kTls:
      return "tls";
    case TransportFailure::kOther:
      return "transfer failed";
  }
  // Reached only by a value that is no enumerator; with no default above, a compiler can warn when
  // a new class has no words.
  return "transfer failed";
}

}  // namespace

TransportFailure TransportFailureFromCurl(CURLcode code, long os_errno) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return os_errno == ECONNREFUSED ? TransportFailure::kConnectionRefused : TransportFailure::kDial;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportFailure::kDial;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure::kTimeout;
    case CURLE_SEND_ERROR:
      // Unlike a failed read, a failed send is classed as a reset whatever errno says, and so
      // counts as temporary in TransportError::Temporary.
      return TransportFailure::kConnectionReset;
    case CURLE_RECV_ERROR:
      return os_errno == ECONNRESET ? TransportFailure::kReadReset : TransportFailure::kOther;
    case CURLE_ABORTED_BY_CALLBACK:
      return TransportFailure::kCanceled;
    case CURLE_FILESIZE_EXCEEDED:
      // The max_body cap of Conn::Do does not come through here: it ends the transfer with a write
      // error, which Do turns into kTooLarge itself.
      return TransportFailure::kTooLarge;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return TransportFailure::kTls;
    default:
      return TransportFailure::kOther;
  }
}

kit::Error TransportErrorFromCurl(CURLcode code, long os_errno, std::string_view method, std::string url,
                                  std::string_view detail) {
  TransportFailure failure = TransportFailureFromCurl(code, os_errno);
  // The detail is copied into the text here, so the caller's error buffer need not outlive the
  // call.
  std::string text = fmt::format("{}: {}", FailureText(failure), detail.empty() ? curl_easy_strerror(code) : detail);
  return NewTransportError(failure, std::string(method), std::move(url), std::move(text));
}

}  // namespace http
