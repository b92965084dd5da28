// Answer envelopes of the second-generation SDK.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>

namespace response {

struct Error {
  int64_t CodeN = 0;
  std::string Code;
  std::string Message;
};

struct ResponseMetadata {
  std::string RequestId;
  std::string Action;
  std::string Version;
  std::string Service;
  std::string Region;
  std::optional<response::Error> Error;
};

// What the caller's own decoding hooks receive.
struct NubivoResponse {
  std::shared_ptr<response::ResponseMetadata> ResponseMetadata;
  std::any Result;
};

}  // namespace response
