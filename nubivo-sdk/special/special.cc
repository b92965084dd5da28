/*
 * Chooses, by service name, what gets decoded into an output record. Lookup hands back the table's
 * function, and that function inspects the output's type to pick the whole envelope or just its
 * result.
 */
#include "nubivo-sdk/special/special.h"

#include <map>
#include <string>

namespace special {

namespace {

bool HasField(const brisa::rt::TypeRecord* t, std::string_view name) {
  if (t == nullptr || t->Kind() != brisa::rt::Kind::kRecord) return false;
  for (size_t i = 0; i < t->NumField(); ++i) {
    if (t->Field(i).Name == name) return true;
  }
  return false;
}

// Outputs that mirror the envelope get all of it; the others its result.
std::any IotResponse(const response::NubivoResponse& envelope, const protocol::Shape& output) {
  // One matching field is not enough: a record with Result but no ResponseMetadata receives
  // envelope.Result.
  if (HasField(output.Type, "ResponseMetadata") && HasField(output.Type, "Result")) return envelope;
  return envelope.Result;
}

}  // namespace

const ResponseSpecial* Lookup(std::string_view service_name) {
  static const std::map<std::string, ResponseSpecial, std::less<>> kTable = {
      {"iot", IotResponse},
  };
  auto it = kTable.find(service_name);
  return it == kTable.end() ? nullptr : &it->second;
}

}  // namespace special
