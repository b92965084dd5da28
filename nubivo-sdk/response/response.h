// Answer envelopes of the second-generation SDK.
//
// Every answer of the platform's APIs is one JSON object: a metadata part
// (request id, the call's identity and, on failure, an error code and
// message) and a result part with the call's output. Error answers of some
// gateways come in the simple form {"HTTPCode", "errorcode", "message"}
// instead. The records are described (brisa/describe.h), so output records
// of service clients can hold a ResponseMetadata and the codec decodes
// envelopes with keys matched in any letter case.
//
// Plain values; safe to share once built.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brisa/describe.h"
#include "kit/errors.h"
#include "kit/result.h"

namespace response {

struct Error {
  int64_t CodeN = 0;  // carried, not used for decisions
  std::string Code;   // a non-empty code marks a failure
  std::string Message;
};
BRISA_DESCRIBE_BEGIN(Error, "response.Error")
  BRISA_FIELD(CodeN, "")
  BRISA_FIELD(Code, "")
  BRISA_FIELD(Message, "")
BRISA_DESCRIBE_END()

struct ResponseMetadata {
  std::string RequestId;
  std::string Action;
  std::string Version;
  std::string Service;
  std::string Region;
  // The HTTP status of the answer; set from the exchange whenever the
  // metadata is handed to an output record, whatever the answer said.
  int64_t HTTPCode = 0;
  std::optional<response::Error> Error;
};
BRISA_DESCRIBE_BEGIN(ResponseMetadata, "response.ResponseMetadata")
  BRISA_FIELD(RequestId, "")
  BRISA_FIELD(Action, "")
  BRISA_FIELD(Version, "")
  BRISA_FIELD(Service, "")
  BRISA_FIELD(Region, "")
  BRISA_FIELD(HTTPCode, "")
  BRISA_FIELD(Error, "")
BRISA_DESCRIBE_END()

// A JSON value kept as its text, digit for digit: numbers of any size
// reach the record they are decoded into exactly. Empty text is null.
struct RawMessage {
  std::string Text;

  bool is_null() const;
  kit::Result<std::string> MarshalJSON() const;
  kit::Error UnmarshalJSON(std::string_view data);
};
BRISA_DESCRIBE_OPAQUE(RawMessage, "response.RawMessage")

// The envelope. Result holds the call's output as JSON text.
struct NubivoResponse {
  std::shared_ptr<response::ResponseMetadata> ResponseMetadata;
  RawMessage Result;
};
BRISA_DESCRIBE_BEGIN(NubivoResponse, "response.NubivoResponse")
  BRISA_FIELD(ResponseMetadata, "")
  BRISA_FIELD(Result, "")
BRISA_DESCRIBE_END()

// The simple error form.
struct NubivoSimpleError {
  int64_t HttpCode = 0;
  std::string ErrorCode;
  std::string Message;
};
BRISA_DESCRIBE_BEGIN(NubivoSimpleError, "response.NubivoSimpleError")
  BRISA_FIELD(HttpCode, R"(json:"HTTPCode")")
  BRISA_FIELD(ErrorCode, R"(json:"errorcode")")
  BRISA_FIELD(Message, R"(json:"message")")
BRISA_DESCRIBE_END()

// Decodes an answer body into an envelope / the simple error form. Keys
// match in any letter case and unknown keys are ignored. A body that is not
// JSON or has a member of the wrong type fails with the kind and byte
// position of the fault only: answers carry secret keys, session tokens
// and decrypted data, none of which may reach a log.
kit::Result<NubivoResponse> DecodeEnvelope(std::string_view body);
kit::Result<NubivoSimpleError> DecodeSimpleError(std::string_view body);

}  // namespace response
