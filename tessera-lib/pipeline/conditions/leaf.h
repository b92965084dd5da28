// Shared parts of the leaf kinds. Internal to the package.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/message/event.h"

namespace conditions::internal {

// Whether every entry's field is present and passes test(entry, value).
// Entries are in ascending order of their `field`.
template <class Entry, class Test>
bool CheckFields(const std::vector<Entry>& entries, const message::Event& event, const Test& test) {
  for (const Entry& entry : entries) {
    message::LogValue v = event.GetValueFromLog(entry.field);
    if (v.Err) return false;
    if (!test(entry, v.Value)) return false;
  }
  return true;
}

// "<kind>: map[field:text field:text]", fields in ascending byte order.
template <class Entry, class Text>
std::string MapText(std::string_view kind, const std::vector<Entry>& entries, const Text& text) {
  std::string out = fmt::format("{}: map[", kind);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ' ';
    out += entries[i].field;
    out += ':';
    out += text(entries[i]);
  }
  out += ']';
  return out;
}

// "condition attempted to set '<field>' -> '<value>' and encountered <what>"
kit::Error SetError(std::string_view field, const brisa::Value& value, std::string_view what);

}  // namespace conditions::internal
