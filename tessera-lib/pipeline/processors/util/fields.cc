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
  contents.emplace_back(std::string(key), std::string(value));
}

}  // namespace procutil
