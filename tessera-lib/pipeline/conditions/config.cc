/*
 * Fills condition settings from configuration values, turning nested maps and lists into one flat
 * map with dotted keys, and copies settings as whole trees, nested sections included.
 */
#include "pipeline/conditions/config.h"

#include <string_view>

namespace conditions {

namespace {

void Flatten(const std::string& key, const brisa::Value& v, std::map<std::string, brisa::Value>& out) {
  // An empty list or map adds no key at all.
  if (const auto* list = v.if_array()) {
    for (size_t i = 0; i < list->size(); ++i) Flatten(key + "." + std::to_string(i), (*list)[i], out);
    return;
  }
  if (const auto* map = v.if_object()) {
    for (const auto& [k, e] : *map) Flatten(key + "." + k, e, out);
    return;
  }
  out.insert_or_assign(key, v);
}

}  // namespace

kit::Error Fields::Unpack(const brisa::Value& raw) {
  const auto* map = raw.if_object();
  if (map == nullptr) return kit::Error::New("wrong type, expect a map of text to values");
  std::map<std::string, brisa::Value> out;
  for (const auto& [k, v] : *map) Flatten(k, v, out);
  // Replaces what an earlier call stored instead of adding to it.
  fields = std::move(out);
  return {};
}

Config::Config(const Config& other)
    : Equals(other.Equals),
      Contains(other.Contains),
      Regexp(other.Regexp),
      Range(other.Range),
      Length(other.Length),
      HasFields(other.HasFields),
      OR(other.OR),
      AND(other.AND),
      NOT(other.NOT ? std::make_unique<Config>(*other.NOT) : nullptr) {}

Config& Config::operator=(const Config& other) {
  // The copy is complete before the old contents go, so assigning a section from its own NOT child
  // works.
  if (this != &other) *this = Config(other);
  return *this;
}

}  // namespace conditions
