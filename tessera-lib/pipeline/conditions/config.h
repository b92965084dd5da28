// The configuration of one condition: a `when` section.
//
//   when:
//     and:
//       - equals: {status: 200}
//       - range: {latency: {gte: 10, lt: 20}}
//       - not: {has_fields: [error]}
//
// The first kind given decides the condition (condition.h); the others of
// the same section are ignored. Field maps of the leaf kinds are flattened
// when they are read, so nested maps and lists become dotted keys:
// {response: {code: 200}} and {response.code: 200} are the same map.
//
// Plain values, filled by the configuration reader; no thread safety.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brisa/describe.h"
#include "brisa/value.h"
#include "kit/errors.h"

namespace conditions {

// The field map of one leaf kind: flattened key to a scalar configuration
// value (an integer, a float, a bool or text).
struct Fields {
  std::map<std::string, brisa::Value> fields;

  // Fills `fields` from a configuration value, which must be a map of text
  // to values (else "wrong type, expect ..."). Lists flatten under
  // "key.<index>", maps under "key.<entry key>", at every depth; when two
  // paths flatten to the same key the later one wins.
  kit::Error Unpack(const brisa::Value& raw);
};
BRISA_DESCRIBE_BEGIN(Fields, "conditions.Fields")
  BRISA_PRIVATE_FIELD(fields)
BRISA_DESCRIBE_END()

struct Config {
  std::optional<Fields> Equals;
  std::optional<Fields> Contains;
  std::optional<Fields> Regexp;
  std::optional<Fields> Range;
  std::optional<Fields> Length;
  std::optional<std::vector<std::string>> HasFields;
  std::vector<Config> OR;
  std::vector<Config> AND;
  std::unique_ptr<Config> NOT;

  Config() = default;
  Config(const Config& other);
  Config& operator=(const Config& other);
  Config(Config&&) noexcept = default;
  Config& operator=(Config&&) noexcept = default;
};
BRISA_DESCRIBE_BEGIN(Config, "conditions.Config")
  BRISA_FIELD(Equals, R"(config:"equals")")
  BRISA_FIELD(Contains, R"(config:"contains")")
  BRISA_FIELD(Regexp, R"(config:"regexp")")
  BRISA_FIELD(Range, R"(config:"range")")
  BRISA_FIELD(Length, R"(config:"length")")
  BRISA_FIELD(HasFields, R"(config:"has_fields")")
  BRISA_FIELD(OR, R"(config:"or")")
  BRISA_FIELD(AND, R"(config:"and")")
  BRISA_FIELD(NOT, R"(config:"not")")
BRISA_DESCRIBE_END()

}  // namespace conditions
