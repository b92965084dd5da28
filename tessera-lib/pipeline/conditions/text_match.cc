// The contains and regexp kinds: text tests on a field's value.
#include "pipeline/conditions/condition.h"
#include "pipeline/conditions/extract.h"
#include "pipeline/conditions/leaf.h"
#include "regex/regex.h"

namespace conditions {

namespace {

constexpr std::string_view kOnlyStrings = "only strings are allowed";

kit::Error NotText(const std::string& field, const brisa::Value& value) {
  return internal::SetError(field, value, fmt::format("unexpected type '{}', {}", TypeName(value), kOnlyStrings));
}

class Contains final : public Condition {
 public:
  struct Entry {
    std::string field;
    std::string s;
  };
  explicit Contains(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  bool Check(const message::Event& event) const override {
    return internal::CheckFields(entries_, event, [](const Entry& e, std::string_view v) {
      return v.find(e.s) != std::string_view::npos;
    });
  }
  std::string String() const override {
    return internal::MapText("contains", entries_, [](const Entry& e) -> const std::string& { return e.s; });
  }

 private:
  std::vector<Entry> entries_;
};

class Regexp final : public Condition {
 public:
  struct Entry {
    std::string field;
    regex::Regex r;
  };
  explicit Regexp(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  bool Check(const message::Event& event) const override {
    return internal::CheckFields(entries_, event,
                                 [](const Entry& e, std::string_view v) { return e.r.MatchString(v); });
  }
  std::string String() const override {
    return internal::MapText("regexp", entries_, [](const Entry& e) -> const std::string& { return e.r.String(); });
  }

 private:
  std::vector<Entry> entries_;
};

}  // namespace

kit::Result<ConditionPtr> NewContainsCondition(const std::map<std::string, brisa::Value>& fields) {
  std::vector<Contains::Entry> entries;
  entries.reserve(fields.size());
  for (const auto& [field, value] : fields) {
    const std::string* s = value.if_string();
    if (s == nullptr) return NotText(field, value);
    entries.push_back({field, *s});
  }
  return ConditionPtr(std::make_unique<Contains>(std::move(entries)));
}

kit::Result<ConditionPtr> NewRegexpCondition(const std::map<std::string, brisa::Value>& fields) {
  std::vector<Regexp::Entry> entries;
  entries.reserve(fields.size());
  for (const auto& [field, value] : fields) {
    const std::string* s = value.if_string();
    if (s == nullptr) return NotText(field, value);
    auto r = regex::Compile(*s);
    if (!r) {
      return internal::SetError(field, value, fmt::format("uncompilable value '{}'", *s));
    }
    entries.push_back({field, std::move(*r)});
  }
  return ConditionPtr(std::make_unique<Regexp>(std::move(entries)));
}

}  // namespace conditions
