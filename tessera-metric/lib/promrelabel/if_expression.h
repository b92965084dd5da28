// Conditions on label sets, written as series selectors:
// up{job="node",instance=~"10[.].*"}, with `or` between groups of filters
// inside the braces ({a="1" or b="2"}). An IfExpression is a list of such
// selectors, any of which may match; an absent or empty one matches every
// label set.
//
// Parsed expressions are read-only; Match is safe from any number of tasks.
#pragma once

#include <yaml-cpp/yaml.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/result.h"
#include "lib/promrelabel/labels.h"
#include "lib/regexutil/regexutil.h"

namespace promrelabel {

// The labels a condition reads: a list, or the tail of one.
using Labels = std::span<const prompbmarshal::Label>;

// One condition on one label. The metric name is the empty label.
struct LabelFilter {
  std::string label;
  std::string op;  // "=", "!=", "=~" or "!~"
  std::string value;
  std::optional<regexutil::PromRegex> re;  // for "=~" and "!~"

  bool Match(Labels labels) const;
};

// One series selector.
class IfExpressionItem {
 public:
  // On failure the item is left as it was.
  kit::Error Parse(std::string_view s);
  bool Match(Labels labels) const;
  // The text as given to Parse.
  const std::string& String() const { return s_; }
  const std::vector<std::vector<LabelFilter>>& groups() const { return lfss_; }

  kit::Result<std::string> MarshalJSON() const;
  kit::Error UnmarshalJSON(std::string_view data);
  YAML::Node MarshalYAML() const;
  kit::Error UnmarshalYAML(const YAML::Node& node);

 private:
  std::string s_;
  std::vector<std::vector<LabelFilter>> lfss_;
};

class IfExpression {
 public:
  // The expression becomes the one selector of s.
  kit::Error Parse(std::string_view s);
  bool Match(Labels labels) const;
  // The one item's text, or the items' texts joined by ",".
  std::string String() const;
  const std::vector<IfExpressionItem>& items() const { return ies_; }

  // JSON and YAML take one selector text or a list of them. An empty
  // expression marshals to nothing (empty bytes, a null node).
  kit::Result<std::string> MarshalJSON() const;
  kit::Error UnmarshalJSON(std::string_view data);
  YAML::Node MarshalYAML() const;
  kit::Error UnmarshalYAML(const YAML::Node& node);

 private:
  kit::Error UnmarshalFromNode(const YAML::Node& node);

  std::vector<IfExpressionItem> ies_;
};

// An absent expression (nullptr) matches everything and prints "{}"; an
// absent item matches everything and prints "".
bool Match(const IfExpression* ie, Labels labels);
std::string String(const IfExpression* ie);
bool Match(const IfExpressionItem* ie, Labels labels);
std::string String(const IfExpressionItem* ie);

}  // namespace promrelabel
