// The record of one call of the second-generation SDK: its handler lists,
// the HTTP request being built and sent, the latest answer, the input and
// output records and the call's state. Handlers see the request and report
// only through its fields.
//
// A request belongs to one task at a time; nothing in it is locked.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/duration.h"
#include "kit/errors.h"
#include "nubivo-sdk/request/handlers.h"
#include "nuvex-sdk/base/http.h"
#include "nuvex-sdk/base/transport.h"

namespace request {

class Request {
 public:
  request::Handlers Handlers;
  base::HttpRequest HTTPRequest;
  // The answer of the latest attempt; none before the first answer.
  std::shared_ptr<base::HttpResponse> HTTPResponse;
  std::any Params;  // the operation's input record
  std::any Data;    // the output record the decoding handlers fill
  // The call's current error; handlers report through it.
  kit::Error Error;
  std::string RequestID;
  int RetryCount = 0;
  // The retry verdict of the latest attempt; unset until a handler decides.
  std::optional<bool> Retryable;
  kit::Duration RetryDelay{};
  // Extra codes that count as retryable or throttling for this request.
  std::vector<std::string> RetryErrorCodes;
  std::vector<std::string> ThrottleErrorCodes;

  // Whether the latest attempt's failure is worth another attempt: the
  // request's own retry codes, a 500 answer, or the error's class.
  bool IsErrorRetryable() const;
  // Whether it says the service is throttling: the request's own throttle
  // codes, a 429 or 502 to 504 answer, or the error's class.
  bool IsErrorThrottle() const;
  // Whether the error says the credentials or the signature expired.
  bool IsErrorExpired() const;
};

// Appends `token` to the request's User-Agent header, after one blank when
// the header already has a value.
void AddToUserAgent(Request& r, std::string_view token);

}  // namespace request
