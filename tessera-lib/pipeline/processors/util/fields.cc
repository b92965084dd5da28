#include "pipeline/processors/util/fields.h"

namespace procutil {

std::optional<std::string> TakeField(std::vector<proto::LogContent>& contents, std::string_view field) {
  for (auto it = contents.begin(); it != contents.end(); ++it) {
    if (it->Key != field) continue;
    std::string value = std::move(it->Value);
    contents.erase(it);
    return value;
  }
  return std::nullopt;
}

void AddField(std::vector<proto::LogContent>& contents, std::string_view key, std::string_view value,
              const TrimConfig& trim_values, bool allow_empty_values) {
  if (key.empty()) return;
  value = trim_values.Trim(value);
  if (value.empty() && !allow_empty_values) return;
  // Filled in place: no temporary texts to copy and then move.
  proto::LogContent& c = contents.emplace_back();
  c.Key.assign(key);
  c.Value.assign(value);
}

}  // namespace procutil
