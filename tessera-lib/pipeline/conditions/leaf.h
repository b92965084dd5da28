// Shared parts of the leaf kinds. Internal to the package.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/message/event.h"
#include "pipeline/conditions/condition.h"

namespace conditions::internal {

// The value of the record's first content whose key is `key`, or null (also
// for an event without a record). Never allocates: fields tested on every
// record are often absent.
inline const std::string* FieldValue(const message::Event& event, std::string_view key) {
  int64_t i = event.IndexOf(key);
  if (i < 0) return nullptr;
  return &event.PbLogWrapper->PbLog()->Contents[static_cast<size_t>(i)].Value;
}

// Whether every entry's field is present and passes test(entry, value).
// Entries are in ascending order of their `field`.
template <class Entry, class Test>
bool CheckFields(const std::vector<Entry>& entries, const message::Event& event, const Test& test) {
  for (const Entry& entry : entries) {
    const std::string* v = FieldValue(event, entry.field);
    if (v == nullptr || !test(entry, std::string_view(*v))) return false;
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

// A leaf kind: entries in ascending order of their `field`, each with its
// test of the field's value and its text form.
template <class Entry>
class Leaf final : public Condition {
 public:
  using Test = bool (*)(const Entry& entry, std::string_view value);
  using Text = std::string (*)(const Entry& entry);

  Leaf(std::string_view kind, std::vector<Entry> entries, Test test, Text text)
      : kind_(kind), entries_(std::move(entries)), test_(test), text_(text) {}

  bool Check(const message::Event& event) const override { return CheckFields(entries_, event, test_); }
  std::string String() const override { return MapText(kind_, entries_, text_); }

 private:
  std::string_view kind_;
  std::vector<Entry> entries_;
  Test test_;
  Text text_;
};

template <class Entry>
ConditionPtr NewLeaf(std::string_view kind, std::vector<Entry> entries, typename Leaf<Entry>::Test test,
                     typename Leaf<Entry>::Text text) {
  return std::make_unique<Leaf<Entry>>(kind, std::move(entries), test, text);
}

// "condition attempted to set '<field>' -> '<value>' and encountered <what>"
kit::Error SetError(std::string_view field, const brisa::Value& value, std::string_view what);

}  // namespace conditions::internal
