// Error values of the second-generation SDK: a machine-readable code, a
// message and the errors that caused it; a failed service call adds the
// HTTP status and the service's request id.
//
// They travel as kit::Error values, so callers print them, wrap them and
// search their causes like any other error; AsError, AsBatched and
// AsRequestFailure give the SDK view of an error value itself (not of its
// causes). The full text of an SDK error is its String():
//   <code>: <message>
//   \t<extra>                       (request failures: status and request id)
//   caused by: <cause text>          (causes joined by line feeds)
//
// Values are immutable after construction and safe to share between
// threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/errors.h"

namespace nubivoerr {

class Error {
 public:
  virtual ~Error() = default;
  virtual std::string Code() const = 0;
  virtual std::string Message() const = 0;
  // The cause; empty when there is none.
  virtual kit::Error OrigErr() const = 0;
  // The full text form.
  virtual std::string String() const = 0;
};

class BatchedErrors : public virtual Error {
 public:
  // All causes, in order.
  virtual std::vector<kit::Error> OrigErrs() const = 0;
};

class RequestFailure : public virtual Error {
 public:
  virtual std::string RequestID() const = 0;
  virtual int StatusCode() const = 0;
  virtual std::vector<kit::Error> OrigErrs() const = 0;
};

// An error with a code and a message; `cause` (when set) is its only cause.
kit::Error New(std::string code, std::string message, kit::Error cause = {});
// An error with several causes (empty ones are kept out).
kit::Error NewBatchError(std::string code, std::string message, std::vector<kit::Error> errs);
// A failed request around an SDK error (a plain error is taken as the
// message of code "UnknownError"). With `simple` its text is the code only.
kit::Error NewRequestFailure(kit::Error err, int status_code, std::string request_id, bool simple = false);

// An error value carrying an SDK error of the caller's own type (its text
// is sdk->String()); kit::Is and kit::As search `causes`.
kit::Error FromError(std::shared_ptr<const Error> sdk, const std::vector<kit::Error>& causes = {});

// The common text form: "<code>: <message>", then "\n\t<extra>" when extra
// is not empty, then "\ncaused by: <cause text>" when a cause is given.
std::string SprintError(std::string_view code, std::string_view message, std::string_view extra,
                        const kit::Error& cause);

// The SDK view of `err` itself, or nullptr when it is not an SDK error of
// that kind.
const Error* AsError(const kit::Error& err);
const BatchedErrors* AsBatched(const kit::Error& err);
const RequestFailure* AsRequestFailure(const kit::Error& err);

// The code of `err` as an SDK error, or "" when it is not one.
std::string CodeOf(const kit::Error& err);
// The message of `err` as an SDK error, or its whole text when it is not one.
std::string MessageOf(const kit::Error& err);

}  // namespace nubivoerr
