// Relabel rules: an ordered list of rules, each an action under an optional
// series-selector condition, rewriting the label list of a series.
//
// A label list is given with an offset: the labels before it belong to the
// caller and are neither read nor changed; the tail from it on is the
// series. Removing the series cuts the list back to the offset; new labels
// are appended. Rules are read-only once built and may be applied by any
// number of tasks at once, each on its own list.
#pragma once

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/result.h"
#include "lib/bytesutil/bytesutil.h"
#include "lib/promrelabel/graphite.h"
#include "lib/promrelabel/if_expression.h"
#include "lib/promrelabel/labels.h"
#include "lib/regexutil/regexutil.h"

namespace promrelabel {

// One rule as configured. Absent keys take their defaults: separator ";",
// regex "(.*)" (the shared defaults), replacement "$1", action "replace".
struct RelabelConfig {
  std::optional<IfExpression> If;
  std::string Action;
  std::vector<std::string> SourceLabels;
  std::optional<std::string> Separator;
  std::string TargetLabel;
  std::optional<std::string> Regex;
  uint64_t Modulus = 0;
  std::optional<std::string> Replacement;
  std::string Match;                          // graphite: the name template
  std::map<std::string, std::string> Labels;  // graphite: target label -> replace template
};

// A built rule.
class ParsedRelabelConfig {
 public:
  // Validates the rule: the action is known, hashmod has a modulus, the
  // actions that need source or target labels have them, graphite has its
  // templates.
  static kit::Result<std::shared_ptr<const ParsedRelabelConfig>> New(const RelabelConfig& rc, std::string original);

  // The rule as written.
  const std::string& String() const { return rule_original_; }

  LabelList Apply(LabelList labels, size_t offset) const;

 private:
  std::string ReplaceFullStringFast(std::string_view s) const;
  std::string ReplaceStringSubmatchesFast(std::string_view s) const;
  std::string ReplaceFullStringSlow(std::string_view s) const;
  std::string ReplaceStringSubmatchesSlow(std::string_view s) const;
  // Template expanded with the anchored expression's match on source, when
  // it matches.
  std::string ExpandCaptureGroups(std::string_view tmpl, std::string_view source) const;
  bool HasRegex() const;

  std::string rule_original_;
  std::vector<std::string> source_labels_;
  std::string separator_;
  std::string target_label_;
  std::shared_ptr<const RE2> regex_anchored_;
  uint64_t modulus_ = 0;
  std::string replacement_;
  std::string action_;
  std::optional<IfExpression> if_;
  std::optional<GraphiteMatchTemplate> graphite_match_template_;
  std::vector<GraphiteLabelRule> graphite_label_rules_;
  std::shared_ptr<const regexutil::PromRegex> regex_;
  std::shared_ptr<const RE2> regex_original_;
  std::string regex_literal_prefix_;  // what every whole match starts with
  bool regex_is_literal_ = false;     // the expression is that literal alone
  bool has_capture_group_in_target_label_ = false;
  bool has_capture_group_in_replacement_ = false;
  bool has_label_reference_in_replacement_ = false;
  std::unique_ptr<bytesutil::FastStringTransformer> string_replacer_;
  std::unique_ptr<bytesutil::FastStringTransformer> submatch_replacer_;
};

// One line of a trace: the rule, and the label set before and after it.
struct DebugStep {
  std::string Rule;
  std::string In;
  std::string Out;
  // rule="...", in=..., out=...
  std::string String() const;
};

class ParsedConfigs {
 public:
  ParsedConfigs() = default;
  explicit ParsedConfigs(std::vector<std::shared_ptr<const ParsedRelabelConfig>> prcs) : prcs_(std::move(prcs)) {}

  size_t Len() const { return prcs_.size(); }
  // The rules as one YAML list.
  std::string String() const;
  // Runs the rules in order; a rule that removes the series ends the list.
  // Labels left with an empty name or value are removed at the end.
  LabelList Apply(LabelList labels, size_t offset) const;
  // Apply with offset 0, and a step for each rule that ran (and one for the
  // removal of empty labels when that changed anything).
  LabelList ApplyDebug(LabelList labels, std::vector<DebugStep>* steps) const;

 private:
  std::vector<std::shared_ptr<const ParsedRelabelConfig>> prcs_;
};

// Reads a YAML list of rules.
kit::Result<ParsedConfigs> ParseRelabelConfigsData(std::string_view yaml);

// The value of the first label named `name`, or "".
std::string_view GetLabelValue(const LabelList& labels, size_t offset, std::string_view name);

}  // namespace promrelabel
