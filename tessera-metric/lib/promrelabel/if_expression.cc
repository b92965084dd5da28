/*
 * Turns series selectors into groups of label filters and evaluates them on a label list: a
 * selector matches when every filter of at least one group does. JSON input is first converted to
 * a YAML node, so for an IfExpression both formats share one set of type checks and messages.
 * Parsing builds its result aside and stores it last, so a failure leaves the earlier expression
 * in place.
 */
#include "lib/promrelabel/if_expression.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "brisa/api.h"
#include "kit/errors.h"
#include "kit/quote.h"
#include "lib/logger/logger.h"
#include "lib/promrelabel/selector.h"

namespace promrelabel {

namespace {

// The pattern is compiled here, so `re` is set whenever the operator is "=~" or "!~"; MatchRegexp
// dereferences it without a check.
kit::Result<LabelFilter> NewLabelFilter(const selector::Filter& f) {
  LabelFilter lf;
  lf.label = f.label == "__name__" ? "" : f.label;
  lf.op = f.is_regexp ? (f.is_negative ? "!~" : "=~") : (f.is_negative ? "!=" : "=");
  lf.value = f.value;
  if (f.is_regexp) {
    auto re = regexutil::PromRegex::New(f.value);
    if (!re) return kit::Errorf("cannot parse regexp for {}: {}", f.String(), re.error());
    lf.re = std::move(*re);
  }
  return lf;
}

bool EqualValue(const LabelFilter& f, Labels labels) {
  // For the metric name the first "__name__" decides, and a missing one equals nothing, not even
  // the empty text.
  if (f.label.empty()) {
    for (const auto& l : labels) {
      if (l.Name == "__name__") return l.Value == f.value;
    }
    return false;
  }
  // For other labels any repeated entry may match. `seen` tells a missing label from one with
  // another value: {job=''} holds when job is absent but not when job is "x".
  bool seen = false;
  for (const auto& l : labels) {
    if (l.Name != f.label) continue;
    if (l.Value == f.value) return true;
    seen = true;
  }
  return !seen && f.value.empty();
}

bool MatchRegexp(const LabelFilter& f, Labels labels) {
  bool seen = false;
  for (const auto& l : labels) {
    // Maps "__name__" to the empty label used by the filters. Unlike in EqualValue, every entry of
    // that name is tried, and a missing name is tested as empty text.
    const std::string_view name = l.Name == "__name__" ? std::string_view() : std::string_view(l.Name);
    if (name != f.label) continue;
    if (f.re->MatchString(l.Value)) return true;
    seen = true;
  }
  return !seen && f.re->MatchString("");
}

// Whether a YAML value is a text (quoted, or plain and not a number, a
// boolean or null).
bool IsText(const YAML::Node& n) {
  if (!n.IsScalar()) return false;
  // yaml-cpp tags quoted scalars "!", and FromJSON sets the same tag on JSON strings, so these
  // count as text whatever they contain.
  if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") return true;
  bool b;
  double d;
  // An untagged scalar is text only if it reads as neither boolean nor number: plain `1.5` or
  // `true` is refused, while the quoted forms are accepted.
  return !YAML::convert<bool>::decode(n, b) && !YAML::convert<double>::decode(n, d);
}

// A value in detail, with its kind, for error messages.
std::string Describe(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return "<nil>";
  if (IsText(n)) return kit::Quote(n.Scalar());
  YAML::Emitter out;
  // Flow style keeps nested values in the compact inline form, so a map reads as map{a: b}.
  out << YAML::Flow << n;
  const char* kind = n.IsMap() ? "map" : n.IsSequence() ? "list" : "scalar";
  return fmt::format("{}{}", n.IsScalar() ? "" : kind, out.c_str());
}

// The JSON value as a YAML node, texts tagged as such.
YAML::Node FromJSON(const nlohmann::json& j) {
  if (j.is_string()) {
    YAML::Node n(j.get<std::string>());
    // Without the tag the JSON string "1" would look like a plain number and be refused by IsText.
    n.SetTag("!");
    return n;
  }
  if (j.is_array()) {
    YAML::Node n(YAML::NodeType::Sequence);
    for (const auto& item : j) n.push_back(FromJSON(item));
    return n;
  }
  if (j.is_object()) {
    YAML::Node n(YAML::NodeType::Map);
    for (auto it = j.begin(); it != j.end(); ++it) n[it.key()] = FromJSON(it.value());
    return n;
  }
  if (j.is_null()) return YAML::Node(YAML::NodeType::Null);
  // Numbers and booleans stay untagged, so IsText still sees them as what they are.
  return YAML::Node(j.dump());
}

}  // namespace

// The negative operators are exact complements of the positive ones. With job given as both "b"
// and "a", job!="a" is false, because one entry is equal.
bool LabelFilter::Match(Labels labels) const {
  if (op == "=") return EqualValue(*this, labels);
  if (op == "!=") return !EqualValue(*this, labels);
  if (op == "=~") return MatchRegexp(*this, labels);
  if (op == "!~") return !MatchRegexp(*this, labels);
  logger::Panicf("BUG: unexpected operation for label filter: {}", op);
  return false;
}

kit::Error IfExpressionItem::Parse(std::string_view s) {
  auto e = selector::Parse(s);
  if (!e) return e.error();
  // Valid expressions that are not plain selectors, such as rate(up), are refused here.
  if ((*e)->kind != selector::Expr::Kind::kSelector) {
    return kit::Errorf("expecting series selector; got {}", kit::Quote((*e)->String()));
  }
  std::vector<std::vector<LabelFilter>> lfss;
  for (const auto& g : (*e)->groups) {
    std::vector<LabelFilter> lfs;
    for (const auto& f : g) {
      auto lf = NewLabelFilter(f);
      if (!lf) {
        return kit::Errorf("cannot parse series selector: {}",
                           kit::Errorf("cannot parse {}: {}", (*e)->String(), lf.error()));
      }
      lfs.push_back(std::move(*lf));
    }
    lfss.push_back(std::move(lfs));
  }
  // Reached only once every filter has compiled, so text and groups change together.
  s_ = std::string(s);
  lfss_ = std::move(lfss);
  return {};
}

// An item that was never parsed has no groups and matches nothing, whereas an empty IfExpression
// matches everything.
bool IfExpressionItem::Match(Labels labels) const {
  for (const auto& g : lfss_) {
    bool all = true;
    for (const auto& f : g) {
      if (!f.Match(labels)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

// Writes the text as it was given, not a form rebuilt from the filters.
kit::Result<std::string> IfExpressionItem::MarshalJSON() const { return brisa::CompatConfig.Marshal(s_); }

kit::Error IfExpressionItem::UnmarshalJSON(std::string_view data) {
  std::string s;
  if (auto err = brisa::CompatConfig.Unmarshal(data, &s); err) return err;
  return Parse(s);
}

YAML::Node IfExpressionItem::MarshalYAML() const { return YAML::Node(s_); }

kit::Error IfExpressionItem::UnmarshalYAML(const YAML::Node& node) {
  // The type is checked before parsing, so a number or list is reported as a wrong type and not as
  // a bad selector.
  if (!IsText(node)) return kit::Errorf("cannot unmarshal `if` option: want a text; got {}", Describe(node));
  if (auto err = Parse(node.Scalar()); err) return kit::Errorf("cannot parse `if` series selector: {}", err);
  return {};
}

kit::Error IfExpression::Parse(std::string_view s) {
  IfExpressionItem ie;
  if (auto err = ie.Parse(s); err) return err;
  ies_.assign(1, std::move(ie));
  return {};
}

bool IfExpression::Match(Labels labels) const {
  // No selectors means no condition.
  if (ies_.empty()) return true;
  for (const auto& ie : ies_) {
    if (ie.Match(labels)) return true;
  }
  return false;
}

std::string IfExpression::String() const {
  std::string out;
  for (size_t i = 0; i < ies_.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += ies_[i].String();
  }
  return out;
}

kit::Result<std::string> IfExpression::MarshalJSON() const {
  if (ies_.empty()) return std::string();
  // A single selector is written as a bare text, so a list of one such as ["down"] comes back as
  // "down".
  if (ies_.size() == 1) return ies_[0].MarshalJSON();
  std::vector<std::string> texts;
  for (const auto& ie : ies_) texts.push_back(ie.String());
  return brisa::CompatConfig.Marshal(texts);
}

kit::Error IfExpression::UnmarshalJSON(std::string_view data) {
  // The last argument turns off exceptions; bad input yields a discarded value, tested next.
  const nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded()) return kit::Errorf("cannot parse `match` option from JSON {}: invalid JSON", kit::Quote(data));
  return UnmarshalFromNode(FromJSON(j));
}

YAML::Node IfExpression::MarshalYAML() const {
  if (ies_.empty()) return YAML::Node();
  if (ies_.size() == 1) return ies_[0].MarshalYAML();
  YAML::Node n(YAML::NodeType::Sequence);
  for (const auto& ie : ies_) n.push_back(ie.String());
  return n;
}

kit::Error IfExpression::UnmarshalYAML(const YAML::Node& node) { return UnmarshalFromNode(node); }

kit::Error IfExpression::UnmarshalFromNode(const YAML::Node& node) {
  if (IsText(node)) {
    IfExpressionItem ie;
    if (auto err = ie.Parse(node.Scalar()); err) return kit::Errorf("unexpected `match` option: {}", err);
    ies_.assign(1, std::move(ie));
    return {};
  }
  if (node.IsSequence()) {
    // Items are gathered aside, so a bad one late in the list does not disturb the current
    // selectors. An empty list is accepted and gives an expression that matches everything.
    std::vector<IfExpressionItem> ies;
    for (const auto& item : node) {
      if (!IsText(item)) return kit::Errorf("unexpected `match` item type; got {}; want string", Describe(item));
      IfExpressionItem ie;
      if (auto err = ie.Parse(item.Scalar()); err) return kit::Errorf("unexpected `match` item: {}", err);
      ies.push_back(std::move(ie));
    }
    ies_ = std::move(ies);
    return {};
  }
  return kit::Errorf("unexpected `match` type; got {}; want string or an array of strings", Describe(node));
}

// These overloads let callers hold an optional condition as a pointer and skip the null check.
bool Match(const IfExpression* ie, Labels labels) { return ie == nullptr || ie->Match(labels); }
std::string String(const IfExpression* ie) { return ie == nullptr ? "{}" : ie->String(); }
bool Match(const IfExpressionItem* ie, Labels labels) { return ie == nullptr || ie->Match(labels); }
std::string String(const IfExpressionItem* ie) { return ie == nullptr ? "" : ie->String(); }

}  // namespace promrelabel
