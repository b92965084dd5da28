#include "nubivo-sdk/request/request.h"

#include "nubivo-sdk/request/retry.h"

namespace request {

namespace {

ErrorClass Classify(const Request& r) {
  return ClassifyAttempt(r.HTTPResponse ? r.HTTPResponse->status : 0, r.Error, r.RetryErrorCodes,
                         r.ThrottleErrorCodes);
}

}  // namespace

bool Request::IsErrorRetryable() const { return Classify(*this).retryable; }
bool Request::IsErrorThrottle() const { return Classify(*this).throttle; }
bool Request::IsErrorExpired() const { return IsErrorExpiredCreds(Error); }

void AddToUserAgent(Request& r, std::string_view token) {
  std::string ua = r.HTTPRequest.header.Get("User-Agent");
  ua = ua.empty() ? std::string(token) : ua + " " + std::string(token);
  r.HTTPRequest.header.Set("User-Agent", std::move(ua));
}

}  // namespace request
