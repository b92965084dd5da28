// The decoded answer of a failed log-service request.
//
// Every non-200 answer of the request core comes back as a kit::Error whose
// representation is a quillapi::Error; callers find it with
//   if (const auto* qe = kit::As<quillapi::Error>(err)) ... qe->HTTPCode ...
// Its text is the record as compact JSON, all four keys always present:
//   {"httpCode":403,"errorCode":"...","errorMessage":"...","requestID":"..."}
//
// A value record, immutable once made; safe to share between threads.
#pragma once

#include <cstdint>
#include <string>

#include "brisa/describe.h"
#include "kit/errors.h"

namespace quillapi {

struct ErrorRecord {
  int32_t HTTPCode = 0;  // the answer's status; 0 when its body was unreadable or not decodable
  std::string ErrorCode;
  std::string ErrorMessage;
  std::string RequestID;
};
BRISA_DESCRIBE_BEGIN(ErrorRecord, "quillapi.Error")
  BRISA_FIELD(HTTPCode, R"(json:"httpCode")")
  BRISA_FIELD(ErrorCode, R"(json:"errorCode")")
  BRISA_FIELD(ErrorMessage, R"(json:"errorMessage")")
  BRISA_FIELD(RequestID, R"(json:"requestID")")
BRISA_DESCRIBE_END()

class Error final : public kit::ErrorRep, public ErrorRecord {
 public:
  explicit Error(ErrorRecord rec);

  // The JSON text (the encoder's error text if encoding fails).
  std::string Message() const override { return message_; }
  std::string String() const { return message_; }
};

// A kit::Error holding a quillapi::Error of `rec`.
kit::Error NewError(ErrorRecord rec);

// The record's compact JSON text, or the encoder's error text.
std::string ErrorJSON(const ErrorRecord& rec);

}  // namespace quillapi
