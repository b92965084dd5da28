/*
 * Turns answer bodies into envelope or simple error records through one shared codec
 * configuration, and keeps the result part as trimmed but otherwise untouched JSON text.
 */
#include "nubivo-sdk/response/response.h"

#include "brisa/api.h"

namespace response {

namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // For " {} " the first kept index is 1 and the last 2, so 2 - 1 + 1 = 2 characters remain.
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

bool RawMessage::is_null() const { return Text.empty() || Text == "null"; }

kit::Result<std::string> RawMessage::MarshalJSON() const {
  if (Text.empty()) return std::string("null");
  return Text;
}

kit::Error RawMessage::UnmarshalJSON(std::string_view data) {
  Text.assign(Trim(data));
  return {};
}

kit::Result<NubivoResponse> DecodeEnvelope(std::string_view body) {
  NubivoResponse out;
  if (kit::Error err = brisa::CompatConfig.Unmarshal(body, &out)) return brisa::ErrorWithoutInput(err);
  return out;
}

kit::Result<NubivoSimpleError> DecodeSimpleError(std::string_view body) {
  NubivoSimpleError out;
  if (kit::Error err = brisa::CompatConfig.Unmarshal(body, &out)) return brisa::ErrorWithoutInput(err);
  return out;
}

}  // namespace response
