/*
 * Takes a parser's source value out of a record's content list and appends the parsed fields to
 * it. The source is reached through TakeField, which searches by key, or TakeSource, which is
 * given a position; AddField then adds the results. FieldKeys lays out the key texts beforehand,
 * so that adding a field can copy them by fixed-size moves.
 */
#include "pipeline/processors/util/fields.h"

#include <algorithm>
#include <set>

namespace procutil {

std::optional<std::string> TakeField(std::vector<proto::LogContent>& contents, std::string_view field) {
  for (auto it = contents.begin(); it != contents.end(); ++it) {
    if (it->Key != field) continue;
    // Moved out before the erase, which shifts the later contents down over this one.
    std::string value = std::move(it->Value);
    contents.erase(it);
    return value;
  }
  return std::nullopt;
}

std::string_view TakeSource(std::vector<proto::LogContent>& contents, size_t at, bool keep_source, Kept kept,
                            std::string& held) {
  std::string& value = contents[at].Value;
  if (keep_source && kept == Kept::kInPlace) return value;
  if (keep_source) {
    held = value;
  } else {
    held = std::move(value);
    contents.erase(contents.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return held;
}

FieldKeys::FieldKeys(const std::vector<std::string>& keys) {
  std::set<std::string_view> seen;
  for (const std::string& key : keys) {
    if (!key.empty() && !seen.insert(key).second) distinct_ = false;
    // A 3-byte key gets 16 bytes and a 20-byte key 21, so each key has a zero after it and at
    // least kRoom readable bytes. The slot stores an offset, since room_ may reallocate as it
    // grows.
    const size_t room = std::max(FieldText::kRoom + 1, key.size() + 1);
    slots_.push_back(Slot{room_.size(), key.size(), room});
    room_.append(key);
    room_.append(room - key.size(), '\0');
  }
}

void AddField(std::vector<proto::LogContent>& contents, std::string_view key, std::string_view value,
              const TrimConfig& trim_values, bool allow_empty_values) {
  AddField(contents, FieldText(key), FieldText(value), trim_values, allow_empty_values);
}

// Flattened: the texts' copies are inlined into the field's construction.
[[gnu::flatten]] void AddField(std::vector<proto::LogContent>& contents, FieldText key, FieldText value,
                               const TrimConfig& trim_values, bool allow_empty_values) {
  if (key.text().empty()) return;
  const std::string_view text = trim_values.Trim(value.text());
  if (text.empty() && !allow_empty_values) return;
  // Built in place: no temporary texts to copy and then move. The trimmed
  // text lies where the value did.
  contents.emplace_back(key, FieldText(text, value.end()));
}

}  // namespace procutil
