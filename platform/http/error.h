// Failures of an HTTP exchange itself (no whole answer was read), in the
// classes that callers tell apart: retry decisions, time-outs, refusals.
//
// A TransportError carries its class twice: failure() for a caller that
// holds the error itself (AsTransportError, kit::As), and as the error's
// kind, so IsFailure finds the class anywhere in a cause chain
// ("send request fail: POST ...: time-out: ...").
//
// Values are immutable; safe to share between threads.
#pragma once

#include <string>

#include "kit/errors.h"

namespace http {

enum class TransportFailure : int {
  kConnectionRefused = 200,  // the server refused the connection
  kDial,                     // the connection could not be set up (name lookup, route)
  kConnectionReset,          // reset or broken pipe while sending the request
  kReadReset,                // reset while reading the answer: the request may have been served
  kTimeout,                  // the exchange (or setting up its connection) timed out
  kCanceled,                 // the caller's context ended the exchange
  kTooLarge,                 // the answer's body is over the caller's cap
  kTls,                      // TLS hand-shake or certificate verification failed
  kOther,                    // any other transport failure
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
  // The text after the URL.
  const std::string& detail() const { return detail_; }
  // A passing condition (time-out, reset while sending).
  bool Temporary() const;

 private:
  TransportFailure failure_;
  std::string op_, url_, detail_;
};

kit::Error NewTransportError(TransportFailure failure, std::string op, std::string url, std::string detail);

// The transport error that `err` itself is, or nullptr.
const TransportError* AsTransportError(const kit::Error& err);

// Whether a transport failure of class `f` appears in err's chain.
inline bool IsFailure(const kit::Error& err, TransportFailure f) { return kit::IsKind(err, static_cast<int>(f)); }

}  // namespace http
