// The contains and regexp kinds: text tests on a field's value.
#include "pipeline/conditions/condition.h"
#include "pipeline/conditions/extract.h"
#include "pipeline/conditions/leaf.h"
#include "regex/regex.h"

namespace conditions {

namespace {

struct ContainsEntry {
  std::string field;
  std::string s;
};

// Holds the compiled pattern, so a record's check only matches and never compiles.
struct RegexpEntry {
  std::string field;
  regex::Regex r;
};

// The configured text of a field, which must be text.
kit::Result<const std::string*> Text(const std::string& field, const brisa::Value& value) {
  // Points into the configured value, so the caller must copy or use the text while that value
  // lives.
  const std::string* s = value.if_string();
  if (s == nullptr) {
    return internal::SetError(field, value,
                              fmt::format("unexpected type '{}', only strings are allowed", TypeName(value)));
  }
  return s;
}

}  // namespace

kit::Result<ConditionPtr> NewContainsCondition(const std::map<std::string, brisa::Value>& fields) {
  std::vector<ContainsEntry> entries;
  entries.reserve(fields.size());
  // The map walks its keys in ascending order, which gives the entries the order that Leaf
  // expects.
  for (const auto& [field, value] : fields) {
    auto s = Text(field, value);
    if (!s) return s.error();
    entries.push_back({field, **s});
  }
  // Leaf keeps plain function pointers, so these lambdas cannot capture; all they need must sit in
  // the entry. An empty configured text is found in every value, but the field must still be
  // present.
  return internal::NewLeaf<ContainsEntry>(
      "contains", std::move(entries),
      [](const ContainsEntry& e, std::string_view v) { return v.find(e.s) != std::string_view::npos; },
      [](const ContainsEntry& e) { return e.s; });
}

kit::Result<ConditionPtr> NewRegexpCondition(const std::map<std::string, brisa::Value>& fields) {
  std::vector<RegexpEntry> entries;
  entries.reserve(fields.size());
  for (const auto& [field, value] : fields) {
    auto s = Text(field, value);
    if (!s) return s.error();
    auto r = regex::Compile(**s);
    // One bad pattern fails the whole condition when it is built, so no partly working condition
    // is returned.
    if (!r) return internal::SetError(field, value, fmt::format("uncompilable value '{}'", **s));
    entries.push_back({field, std::move(*r)});
  }
  return internal::NewLeaf<RegexpEntry>(
      "regexp", std::move(entries), [](const RegexpEntry& e, std::string_view v) { return e.r.MatchString(v); },
      [](const RegexpEntry& e) { return e.r.String(); });
}

}  // namespace conditions
