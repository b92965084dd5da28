/*
 * Implements the label list: edits in place, sorting, removal of repeated or internal names, and
 * the text, JSON and YAML forms. Names may repeat, and the operations differ in which repeat they
 * honour: Get and Set work on the first, ToMap and RemoveDuplicates on the last. Both writers go
 * through ToMap, so their output has unique, ordered names. Both readers collect into a local map
 * and hand it to InitFromMap only once the whole input has been accepted, which is why a failed
 * read leaves the list as it was.
 */
#include "lib/promutils/labels.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "brisa/api.h"
#include "kit/quote.h"
#include "lib/bytesutil/bytesutil.h"

namespace promutils {
namespace {

// Compares names only, so labels that share a name count as equal and only a stable sort keeps
// their order.
bool NameLess(const prompbmarshal::Label& a, const prompbmarshal::Label& b) { return a.Name < b.Name; }

// The labels that stay keep their relative order.
void RemoveWithPrefix(std::vector<prompbmarshal::Label>& labels, std::string_view prefix) {
  std::erase_if(labels, [prefix](const prompbmarshal::Label& l) { return l.Name.starts_with(prefix); });
}

}  // namespace

std::string Labels::Get(std::string_view name) const {
  for (const auto& l : Labels) {
    if (l.Name == name) return l.Value;
  }
  return std::string();
}

// src must be a different list: inserting a vector's own range into itself is undefined.
void Labels::AddFrom(const promutils::Labels* src) {
  if (src != nullptr) Labels.insert(Labels.end(), src->Labels.begin(), src->Labels.end());
}

// An empty value does not delete the label; an existing one keeps its old value. Later repeats of
// the name are left alone too.
void Labels::Set(std::string_view name, std::string_view value) {
  if (name.empty() || value.empty()) return;
  for (auto& l : Labels) {
    if (l.Name == name) {
      l.Value = std::string(value);
      return;
    }
  }
  Add(std::string(name), std::string(value));
}

void Labels::InitFromMap(const std::map<std::string, std::string>& m) {
  Labels.clear();
  for (const auto& [k, v] : m) Add(k, v);
  Sort();
}

std::map<std::string, std::string> Labels::ToMap() const {
  std::map<std::string, std::string> m;
  // Assignment overwrites, so the last label of a repeated name wins; emplace would keep the
  // first.
  for (const auto& l : Labels) m[l.Name] = l.Value;
  return m;
}

std::string Labels::String() const {
  size_t n = 2;
  // The 4 covers '=', two quotes and a comma, and the initial 2 the braces. {a="b",c="d"} reserves
  // 2 + 6 + 6 = 14 for 13 characters, as the first label has no comma. Escapes can exceed the
  // estimate; the string then just grows.
  for (const auto& l : Labels) n += l.Name.size() + l.Value.size() + 4;
  std::string out;
  out.reserve(n);
  out += '{';
  for (size_t i = 0; i < Labels.size(); i++) {
    if (i > 0) out += ',';
    out += Labels[i].Name;
    out += '=';
    out += kit::Quote(Labels[i].Value);
  }
  out += '}';
  return out;
}

void SortByName(std::vector<prompbmarshal::Label>& labels) {
  if (!std::is_sorted(labels.begin(), labels.end(), NameLess)) std::sort(labels.begin(), labels.end(), NameLess);
}

void Labels::Sort() { SortByName(Labels); }

void Labels::SortStable() {
  if (!std::is_sorted(Labels.begin(), Labels.end(), NameLess)) {
    std::stable_sort(Labels.begin(), Labels.end(), NameLess);
  }
}

// Sorts, then compacts in place, with kept as the index of the last label retained. For b=1, a=1,
// b=2 the sort gives a=1, b=1, b=2; b=2 then overwrites b=1 and the list shrinks to two. The list
// ends up sorted even when no name repeats.
void Labels::RemoveDuplicates() {
  if (Labels.size() < 2) return;
  // Must be stable: "came last" is judged by position, and an unstable sort could swap labels of
  // one name and keep the wrong value.
  SortStable();
  auto same = [](const prompbmarshal::Label& a, const prompbmarshal::Label& b) { return a.Name == b.Name; };
  if (std::adjacent_find(Labels.begin(), Labels.end(), same) == Labels.end()) return;
  size_t kept = 0;
  for (size_t i = 1; i < Labels.size(); i++) {
    if (Labels[i].Name == Labels[kept].Name) {
      Labels[kept] = std::move(Labels[i]);
    } else if (++kept != i) {
      // Reached only when a gap has opened; the test against i avoids moving a label onto itself.
      Labels[kept] = std::move(Labels[i]);
    }
  }
  Labels.resize(kept + 1);
}

void Labels::RemoveMetaLabels() { RemoveWithPrefix(Labels, "__meta_"); }
void Labels::RemoveLabelsWithDoubleUnderscorePrefix() { RemoveWithPrefix(Labels, "__"); }

void Labels::InternStrings() {
  for (auto& l : Labels) {
    l.Name = bytesutil::InternString(l.Name);
    l.Value = bytesutil::InternString(l.Value);
  }
}

kit::Result<std::string> Labels::MarshalJSON() const { return brisa::CompatConfig.Marshal(ToMap()); }

kit::Error Labels::UnmarshalJSON(std::string_view text) {
  // The false turns exceptions off, so malformed or empty text comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return kit::Errorf("cannot parse labels from JSON {}: invalid JSON", kit::Quote(text));
  if (!j.is_object()) return kit::Errorf("cannot parse labels from JSON {}: want an object", kit::Quote(text));
  std::map<std::string, std::string> m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) {
      return kit::Errorf("cannot parse labels from JSON: the value of {} is not a string", kit::Quote(it.key()));
    }
    m[it.key()] = it.value().get<std::string>();
  }
  InitFromMap(m);
  return {};
}

YAML::Node Labels::MarshalYAML() const {
  YAML::Node n(YAML::NodeType::Map);
  for (const auto& [k, v] : ToMap()) n[k] = v;
  return n;
}

kit::Error Labels::UnmarshalYAML(const YAML::Node& node) {
  if (!node.IsMap()) return kit::Errorf("cannot parse labels from YAML: want a mapping of strings");
  std::map<std::string, std::string> m;
  for (const auto& kv : node) {
    // Numbers and booleans are scalars and are taken as their text, unlike in JSON, where a value
    // must be a string. A key with no value is null, not a scalar, and is refused.
    if (!kv.second.IsScalar()) {
      return kit::Errorf("cannot parse labels from YAML: the value of {} is not a string",
                         kit::Quote(kv.first.Scalar()));
    }
    m[kv.first.Scalar()] = kv.second.Scalar();
  }
  InitFromMap(m);
  return {};
}

size_t Len(const Labels* l) { return l == nullptr ? 0 : l->Len(); }
std::string String(const Labels* l) { return l == nullptr ? "{}" : l->String(); }
kit::Result<std::string> MarshalJSON(const Labels* l) {
  return l == nullptr ? kit::Result<std::string>(std::string("{}")) : l->MarshalJSON();
}

Labels NewLabelsFromMap(const std::map<std::string, std::string>& m) {
  Labels l;
  l.InitFromMap(m);
  return l;
}

}  // namespace promutils
