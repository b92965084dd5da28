/*
 * Builds the error value of a failed exchange, keeping its parts beside the finished text.
 */
#include "platform/http/error.h"

#include <fmt/format.h>

namespace http {

// The base is initialised before the members, so the text is formatted while op, url and detail
// still hold their values.
TransportError::TransportError(TransportFailure failure, std::string op, std::string url, std::string detail)
    : ErrorRep(fmt::format("{} \"{}\": {}", op, url, detail)),
      failure_(failure),
      op_(std::move(op)),
      url_(std::move(url)),
      detail_(std::move(detail)) {
  // IsFailure looks for this number; kTimeout, for example, is 204.
  kind_ = static_cast<int>(failure);
}

bool TransportError::Temporary() const {
  return failure_ == TransportFailure::kTimeout || failure_ == TransportFailure::kConnectionReset;
}

kit::Error NewTransportError(TransportFailure failure, std::string op, std::string url, std::string detail) {
  return kit::Error::Make<TransportError>(failure, std::move(op), std::move(url), std::move(detail));
}

const TransportError* AsTransportError(const kit::Error& err) { return dynamic_cast<const TransportError*>(err.rep()); }

}  // namespace http
