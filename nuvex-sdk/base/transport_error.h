// Failures of the HTTP exchange itself (no answer was read), in the classes
// that retry decisions tell apart. libcurl's result codes are mapped to them
// here and nowhere else.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "kit/context.h"
#include "kit/duration.h"
#include "kit/errors.h"

namespace base {

enum class TransportFailure {
  kConnectionRefused,  // the server refused the connection
  kDial,               // the connection could not be set up (name lookup, route)
  kConnectionReset,    // reset or broken pipe while sending the request
  kReadReset,          // reset while reading the answer: the request may have been served
  kTimeout,            // the exchange timed out
  kCanceled,           // the caller cancelled the request
  kOther,              // any other transport failure
};

// The error value of a failed exchange. Its text reads
//   <op> "<url>": <detail>
// where op is the HTTP method.
class TransportError final : public kit::ErrorRep {
 public:
  TransportError(TransportFailure failure, std::string op, std::string url, std::string detail);

  TransportFailure failure() const { return failure_; }
  const std::string& op() const { return op_; }
  const std::string& url() const { return url_; }
  // A passing condition (time-out, reset while sending).
  bool Temporary() const;

 private:
  TransportFailure failure_;
  std::string op_, url_;
};

kit::Error NewTransportError(TransportFailure failure, std::string op, std::string url, std::string detail);

// The class of a libcurl result; `os_errno` is CURLINFO_OS_ERRNO (0 when
// unknown).
TransportFailure TransportFailureFromCurl(CURLcode code, long os_errno);

// The error value of a failed libcurl transfer of `method` to `url`;
// `detail` is the transfer's error buffer (curl's own text when empty).
kit::Error TransportErrorFromCurl(CURLcode code, long os_errno, std::string_view method, std::string url,
                                  std::string_view detail);

// Makes the transfer of handle `c` stop once `ctx` is done (cancelled or
// past its deadline) instead of running to its end; curl then answers
// CURLE_ABORTED_BY_CALLBACK. `ctx` must outlive the transfer.
void AbortWhenDone(CURL* c, const kit::Context* ctx);

// A time limit as libcurl's millisecond options take it: at least 1 ms, as
// 0 would mean no limit.
long CurlMillis(kit::Duration d);

// The error of a transfer that AbortWhenDone stopped: a time-out when the
// context's deadline passed, a cancellation otherwise; `cause` is ctx.Err().
kit::Error TransportErrorFromContext(const kit::Error& cause, std::string_view method, std::string url);

// The transport error that `err` itself is, or nullptr.
const TransportError* AsTransportError(const kit::Error& err);

}  // namespace base
