/*
 * Decides whether a failed attempt is worth repeating and whether it counts as throttling.
 * ClassifyAttempt is the outer step: it merges the answer status, the request's own code lists and
 * the verdict on the error into two independent flags. That verdict comes from ShouldRetryError,
 * which judges an SDK error by its code and sometimes its cause, a transport error by its failure
 * kind, and lets other errors be retried. The code tables are constants, so no call affects
 * another.
 */
#include "nubivo-sdk/request/retry.h"

#include <algorithm>
#include <array>

#include "nubivo-sdk/nubivoerr/nubivoerr.h"
#include "platform/http/error.h"

namespace request {

namespace {

constexpr std::array<std::string_view, 4> kRetryableCodes = {"RequestError", "RequestTimeout", "ResponseTimeout",
                                                             "RequestTimeoutException"};
constexpr std::array<std::string_view, 9> kThrottleCodes = {"ProvisionedThroughputExceededException",
                                                            "Throttling",
                                                            "ThrottlingException",
                                                            "RequestLimitExceeded",
                                                            "RequestThrottled",
                                                            "RequestThrottledException",
                                                            "TooManyRequestsException",
                                                            "PriorRequestNotComplete",
                                                            "TransactionInProgressException"};
constexpr std::array<std::string_view, 3> kExpiredCredsCodes = {"ExpiredToken", "ExpiredTokenException",
                                                                "RequestExpired"};
// Errors whose verdict is their cause's.
constexpr std::array<std::string_view, 2> kWrapperCodes = {"SerializationError", "ReadError"};

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view code) {
  return std::find(set.begin(), set.end(), code) != set.end();
}

// A reset or broken pipe while sending; a reset while reading the answer
// is not retried (the request may have been served).
bool IsErrConnectionReset(const kit::Error& err) {
  std::string text = err.Message();
  // Has to come first: a text with "read: connection reset" also contains "connection reset" and
  // would pass the test below.
  if (text.find("read: connection reset") != std::string::npos) return false;
  return text.find("connection reset") != std::string::npos || text.find("broken pipe") != std::string::npos;
}

// Looks through the wrapper codes only; false means no verdict from the cause, and the caller goes
// on to judge the outer code.
bool IsNestedErrorRetryable(const nubivoerr::Error& parent) {
  if (!In(kWrapperCodes, parent.Code())) return false;
  kit::Error cause = parent.OrigErr();
  if (!cause) return false;
  // An SDK cause is settled by its code alone; a cause nested deeper is not looked at.
  if (const auto* sdk = nubivoerr::AsError(cause)) return IsCodeRetryable(sdk->Code());
  // A transport error that is not temporary still gets the text check below.
  if (const auto* t = http::AsTransportError(cause); t && t->Temporary()) return true;
  return IsErrConnectionReset(cause);
}

}  // namespace

bool IsCodeRetryable(std::string_view code) { return In(kRetryableCodes, code) || In(kExpiredCredsCodes, code); }
bool IsCodeThrottle(std::string_view code) { return In(kThrottleCodes, code); }
bool IsCodeExpiredCreds(std::string_view code) { return In(kExpiredCredsCodes, code); }

bool IsErrCode(const kit::Error& err, const std::vector<std::string>& codes) {
  const auto* sdk = nubivoerr::AsError(err);
  if (!sdk) return false;
  std::string code = sdk->Code();
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool ShouldRetryError(const kit::Error& err) {
  if (!err) return true;
  if (const auto* sdk = nubivoerr::AsError(err)) {
    std::string code = sdk->Code();
    if (code == "RequestCanceled") return false;
    if (IsNestedErrorRetryable(*sdk)) return true;
    if (kit::Error cause = sdk->OrigErr()) {
      // "RequestError" is itself a retryable code, so without this veto a cancelled transfer
      // inside one would be sent again. The veto works one way: a retryable cause does not rescue
      // an unlisted outer code.
      if (code == "RequestError" && !ShouldRetryError(cause)) return false;
    }
    return IsCodeRetryable(code);
  }
  // A failed exchange, also when a caller wrapped it in an error of its own.
  if (const auto* t = kit::As<http::TransportError>(err)) {
    // The switch has no default; a value outside the listed kinds falls out of it and is retried.
    switch (t->failure()) {
      case http::TransportFailure::kConnectionRefused:
      case http::TransportFailure::kDial:
      case http::TransportFailure::kTimeout:
      case http::TransportFailure::kConnectionReset:
      case http::TransportFailure::kTls:
      case http::TransportFailure::kOther:
        return true;
      case http::TransportFailure::kReadReset:
      case http::TransportFailure::kCanceled:
      case http::TransportFailure::kTooLarge:  // the same answer would come again
        return false;
    }
    return true;
  }
  // Any other error: a failure without a known cause.
  return true;
}

// Differs from ShouldRetryError only for an empty error, which gives false here; a bare 429 is
// therefore throttled but not retryable.
bool IsErrorRetryable(const kit::Error& err) { return err && ShouldRetryError(err); }

bool IsErrorThrottle(const kit::Error& err) {
  const auto* sdk = nubivoerr::AsError(err);
  return sdk && IsCodeThrottle(sdk->Code());
}

bool IsErrorExpiredCreds(const kit::Error& err) {
  const auto* sdk = nubivoerr::AsError(err);
  return sdk && IsCodeExpiredCreds(sdk->Code());
}

ErrorClass ClassifyAttempt(int status, const kit::Error& err, const std::vector<std::string>& retry_codes,
                           const std::vector<std::string>& throttle_codes) {
  ErrorClass c;
  // Both flags can be set at once: status 503 with code "RequestTimeout" is retryable through the
  // code and throttled through the status.
  c.retryable = IsErrCode(err, retry_codes) || status == 500 || IsErrorRetryable(err);
  c.throttle =
      IsErrCode(err, throttle_codes) || status == 429 || (status >= 502 && status <= 504) || IsErrorThrottle(err);
  return c;
}

}  // namespace request
