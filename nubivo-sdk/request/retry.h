// What the retry decision of a failed attempt rests on: the error classes
// (retryable, throttled, expired credentials) of SDK, transport and other
// errors, and the classification of one attempt from its answer status,
// its error and the request's own code lists.
//
// Pure functions over immutable values; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/errors.h"

namespace request {

// Present and worth another attempt.
bool IsErrorRetryable(const kit::Error& err);
// An SDK error whose code says the service is throttling.
bool IsErrorThrottle(const kit::Error& err);
// An SDK error whose code says the credentials or the signature expired.
bool IsErrorExpiredCreds(const kit::Error& err);

bool IsCodeRetryable(std::string_view code);  // retryable or expired credentials
bool IsCodeThrottle(std::string_view code);
bool IsCodeExpiredCreds(std::string_view code);

// An SDK error whose code equals one of `codes` exactly.
bool IsErrCode(const kit::Error& err, const std::vector<std::string>& codes);

// The general verdict on an error; no error counts as retryable (a failure
// without a known cause).
bool ShouldRetryError(const kit::Error& err);

struct ErrorClass {
  bool retryable = false;
  bool throttle = false;
  friend bool operator==(const ErrorClass&, const ErrorClass&) = default;
};

// One failed attempt: `status` is the answer's HTTP status (0 when no
// answer was read), `err` the attempt's error, the code lists the
// request's own additions. A 500 is retryable, 429 and 502 to 504 are
// throttling; otherwise the error decides.
ErrorClass ClassifyAttempt(int status, const kit::Error& err, const std::vector<std::string>& retry_codes = {},
                           const std::vector<std::string>& throttle_codes = {});

}  // namespace request
