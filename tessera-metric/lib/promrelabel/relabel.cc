/*
 * Turns a YAML list of rules into checked, precompiled objects and runs them in order over a label
 * list. Parsing fills one plain config per list item; building a rule from it validates the keys,
 * compiles the expressions and sets the flags that later select shortcuts. When applied, a rule
 * first tests its condition and then branches on its action name. Regex replacements go through
 * per-rule caches whose callbacks are the Slow methods, while the Fast methods settle easy inputs
 * before the cache is reached. Labels that become empty stay in the list until the last rule has
 * run.
 */
#include "lib/promrelabel/relabel.h"

#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "kit/errors.h"
#include "kit/forever.h"
#include "kit/quote.h"
#include "kit/unicode.h"
#include "lib/logger/logger.h"

namespace promrelabel {

namespace {

RE2::Options RegexOptions() {
  RE2::Options opts;
  // A bad expression is reported through the returned error, so RE2 need not log it as well.
  opts.set_log_errors(false);
  // Lets "." match a newline, so that ".*" covers a label value of several lines.
  opts.set_dot_nl(true);
  return opts;
}

// The shared expressions of a rule that gives none. Rules hold these very
// objects, and the actions tell "no expression" by identity.
struct Defaults {
  std::shared_ptr<const RE2> original = std::make_shared<const RE2>(".*", RegexOptions());
  std::shared_ptr<const RE2> anchored = std::make_shared<const RE2>("^(.*)$", RegexOptions());
  std::shared_ptr<const regexutil::PromRegex> prom = [] {
    auto re = regexutil::PromRegex::New(".*");
    if (!re) logger::Panicf("BUG: unexpected error: {}", re.error());
    return std::make_shared<const regexutil::PromRegex>(std::move(*re));
  }();
};

const Defaults& GetDefaults() {
  static kit::Forever<Defaults> d;
  return d.value;
}

// These spellings all count as giving no expression. A rule that writes ".*" therefore gets the
// shared "^(.*)$" as its anchored form, and "$1" still means the whole value.
bool IsDefaultRegex(std::string_view re) { return re == ".*" || re == "(.*)" || re == "^(.*)$"; }

// The value of the first label of src named `name`; empty when absent.
std::string_view ValueOf(const LabelList& labels, size_t offset, std::string_view name) {
  for (size_t i = offset; i < labels.size(); ++i) {
    if (labels[i].Name == name) return labels[i].Value;
  }
  // An absent label and a label with an empty value look the same to callers.
  return {};
}

std::string ConcatLabelValues(const LabelList& labels, size_t offset, const std::vector<std::string>& names,
                              std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // The separator is added even around absent labels, which keeps positions fixed: for names a
    // and b with only b="x" and separator ";", the result is ";x".
    if (i > 0) out += separator;
    out += ValueOf(labels, offset, names[i]);
  }
  return out;
}

// Overwrites the first label of that name from offset on, or appends one. An empty value is stored
// like any other; ParsedConfigs removes it after the last rule, which is how a replace rule with
// an empty replacement deletes its target label.
void SetLabelValue(LabelList* labels, size_t offset, std::string_view name, std::string value) {
  for (size_t i = offset; i < labels->size(); ++i) {
    if ((*labels)[i].Name == name) {
      (*labels)[i].Value = std::move(value);
      return;
    }
  }
  labels->push_back({std::string(name), std::move(value)});
}

// Replaces each {{name}} with the value of that label of src.
std::string FillLabelReferences(std::string_view replacement, const LabelList& labels, size_t offset) {
  std::string out;
  for (;;) {
    const size_t open = replacement.find("{{");
    if (open == std::string_view::npos) break;
    const size_t close = replacement.find("}}", open + 2);
    // An unclosed reference ends the scan and the remainder is copied as it stands: with a="1",
    // "{{a}}-{{b" becomes "1-{{b". Inserted values go straight to the output and are not scanned
    // for further references.
    if (close == std::string_view::npos) break;
    out += replacement.substr(0, open);
    out += ValueOf(labels, offset, replacement.substr(open + 2, close - open - 2));
    replacement.remove_prefix(close + 2);
  }
  out += replacement;
  return out;
}

// The cast matters: isalnum is undefined for negative char values, which bytes above 0x7f can be.
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The template with $n, ${n}, $name, ${name} replaced by the groups of a
// match (groups[0] the whole match; a null data() a group that took no
// part) and "$$" by "$".
std::string Expand(std::string_view tmpl, const std::vector<re2::StringPiece>& groups, const RE2& re) {
  std::string out;
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] != '$') {
      out.push_back(tmpl[i++]);
      continue;
    }
    if (i + 1 < tmpl.size() && tmpl[i + 1] == '$') {
      out.push_back('$');
      i += 2;
      continue;
    }
    std::string_view name;
    size_t next = i + 1;
    if (next < tmpl.size() && tmpl[next] == '{') {
      size_t end = next + 1;
      while (end < tmpl.size() && IsNameChar(tmpl[end])) ++end;
      if (end < tmpl.size() && tmpl[end] == '}' && end > next + 1) {
        name = tmpl.substr(next + 1, end - next - 1);
        next = end + 1;
      }
    } else {
      size_t end = next;
      while (end < tmpl.size() && IsNameChar(tmpl[end])) ++end;
      // The longest run of name characters is taken, so "$1_x" asks for a group called "1_x",
      // while "${1}_x" is group 1 followed by "_x".
      name = tmpl.substr(next, end - next);
      next = end;
    }
    // Reached for a "$" with no usable name after it, such as "$-", "${}" or an unclosed "${1".
    // Only the "$" is copied here; the following characters go through the loop as ordinary text.
    if (name.empty()) {
      out.push_back('$');
      ++i;
      continue;
    }
    int n = -1;
    const bool digits =
        std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    // Fewer than nine digits always fit an int, so stoi cannot overflow. A number with a leading
    // zero, such as "01", is looked up as a group name instead.
    if (digits && (name.size() == 1 || name[0] != '0') && name.size() < 9) {
      n = std::stoi(std::string(name));
    } else {
      const auto& named = re.NamedCapturingGroups();
      if (auto it = named.find(std::string(name)); it != named.end()) n = it->second;
    }
    // An unknown name, a number beyond the last group or a group that took no part expands to
    // nothing. With an empty `groups`, every reference does.
    if (n >= 0 && static_cast<size_t>(n) < groups.size() && groups[n].data() != nullptr) {
      out.append(groups[n].data(), groups[n].size());
    }
    i = next;
  }
  return out;
}

// The groups of the anchored expression's match on s; empty when it does
// not match.
std::vector<re2::StringPiece> Submatches(const RE2& re, std::string_view s) {
  // One slot more than the capturing groups, for the whole match at index 0. A successful match
  // thus never yields an empty vector, which lets callers read empty as "no match". The pieces
  // point into s, so s must outlive them.
  std::vector<re2::StringPiece> groups(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  if (!re.Match(s, 0, s.size(), RE2::ANCHOR_BOTH, groups.data(), static_cast<int>(groups.size()))) groups.clear();
  return groups;
}

std::string ChangeCase(std::string_view s, bool upper) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    const size_t n = kit::DecodeRune(s, i, &r);
    // A byte that does not decode is copied unchanged, so invalid input survives the case change.
    if (n == 0) {
      out.push_back(s[i++]);
      continue;
    }
    kit::AppendRune(&out, upper ? kit::ToUpperRune(r) : kit::ToLowerRune(r));
    i += n;
  }
  return out;
}

bool AreEqualLabelValues(const LabelList& labels, size_t offset, const std::vector<std::string>& names) {
  // New already rejects such rules, so this fires only if that check and this action drift apart.
  if (names.size() < 2) logger::Panicf("BUG: expecting at least 2 labelNames; got {}", names.size());
  const std::string_view first = ValueOf(labels, offset, names[0]);
  for (size_t i = 1; i < names.size(); ++i) {
    // Absent labels compare as "", so two absent labels count as equal.
    if (ValueOf(labels, offset, names[i]) != first) return false;
  }
  return true;
}

bool ContainsAllLabelValues(const LabelList& labels, size_t offset, std::string_view target,
                            const std::vector<std::string>& names) {
  const std::string_view t = ValueOf(labels, offset, target);
  for (const auto& n : names) {
    // The empty string is found in any string, so an absent or empty source label counts as
    // contained.
    if (t.find(ValueOf(labels, offset, n)) == std::string_view::npos) return false;
  }
  return true;
}

LabelList Drop(LabelList labels, size_t offset) {
  // Requires offset <= labels.size(); with a larger offset, resize would add empty labels instead
  // of cutting the tail.
  labels.resize(offset);
  return labels;
}

// Which keys each action needs.
struct ActionNeeds {
  std::string_view action;
  bool source;
  bool target;
};
// An action must be listed here to be accepted by New, and also needs a branch in
// ParsedRelabelConfig::Apply. keep and drop are marked as needing no source labels because they
// need them only together with an expression, which New checks once the expression is known.
constexpr ActionNeeds kActions[] = {
    {"replace", false, true},       {"replace_all", true, true},      {"keep_if_equal", true, false},
    {"drop_if_equal", true, false}, {"keep_if_contains", true, true}, {"drop_if_contains", true, true},
    {"keepequal", true, true},      {"dropequal", true, true},        {"keep", false, false},
    {"drop", false, false},         {"hashmod", true, true},          {"labelmap", false, false},
    {"labelmap_all", false, false}, {"labeldrop", false, false},      {"labelkeep", false, false},
    {"graphite", false, false},     {"lowercase", true, true},        {"uppercase", true, true},
};

}  // namespace

std::string_view GetLabelValue(const LabelList& labels, size_t offset, std::string_view name) {
  return ValueOf(labels, offset, name);
}

// Checks the keys first, then compiles the expressions, then derives the flags and caches from the
// stored fields. The object is mutable only inside this function; callers receive it as const,
// which is what allows sharing it.
kit::Result<std::shared_ptr<const ParsedRelabelConfig>> ParsedRelabelConfig::New(const RelabelConfig& rc,
                                                                                 std::string original) {
  auto prc = std::make_shared<ParsedRelabelConfig>();
  prc->rule_original_ = std::move(original);
  prc->action_ = rc.Action.empty() ? "replace" : rc.Action;
  const ActionNeeds* needs = nullptr;
  for (const auto& a : kActions) {
    if (a.action == prc->action_) needs = &a;
  }
  if (needs == nullptr) return kit::Errorf("unknown `action` {}", kit::Quote(prc->action_));
  const std::string& action = prc->action_;
  if (needs->source && rc.SourceLabels.empty()) {
    return kit::Errorf("missing `source_labels` for `action={}`", action);
  }
  if (needs->target && rc.TargetLabel.empty()) return kit::Errorf("missing `target_label` for `action={}`", action);
  if ((action == "keep_if_equal" || action == "drop_if_equal") && rc.SourceLabels.size() < 2) {
    return kit::Errorf("`source_labels` must contain at least two entries for `action={}`; got {}", action,
                       rc.SourceLabels.size());
  }
  // Apply computes the hash modulo this value, so zero would be a division by zero.
  if (action == "hashmod" && rc.Modulus < 1) {
    return kit::Errorf("unexpected `modulus` for `action=hashmod`: {}; must be greater than 0", rc.Modulus);
  }
  if (action == "graphite") {
    if (rc.Match.empty()) return kit::Errorf("missing `match` for `action=graphite`");
    if (rc.Labels.empty()) return kit::Errorf("missing `labels` for `action=graphite`");
    if (!rc.SourceLabels.empty()) return kit::Errorf("`source_labels` cannot be used with `action=graphite`");
    auto gmt = GraphiteMatchTemplate::New(rc.Match);
    if (!gmt) return gmt.error();
    prc->graphite_match_template_ = std::move(*gmt);
    // Labels is a std::map, so the templates are stored, and later applied, in order of target
    // label and not in the order written.
    for (const auto& [target, tmpl] : rc.Labels) {
      prc->graphite_label_rules_.push_back({GraphiteReplaceTemplate::New(tmpl), target});
    }
  } else if (!rc.Match.empty() || !rc.Labels.empty()) {
    return kit::Errorf("`match` and `labels` are used only with `action=graphite`; got `action={}`", action);
  }
  prc->source_labels_ = rc.SourceLabels;
  // value_or separates an absent key from an empty one: `separator: ""` joins values directly, and
  // `replacement: ""` stays empty rather than becoming "$1".
  prc->separator_ = rc.Separator.value_or(";");
  prc->target_label_ = rc.TargetLabel;
  prc->modulus_ = rc.Modulus;
  prc->replacement_ = rc.Replacement.value_or("$1");
  prc->if_ = rc.If;

  const Defaults& d = GetDefaults();
  if (rc.Regex && !IsDefaultRegex(*rc.Regex)) {
    auto prom = regexutil::PromRegex::New(*rc.Regex);
    if (!prom) return kit::Errorf("cannot parse `regex` {}: {}", kit::Quote(*rc.Regex), prom.error());
    prc->regex_ = std::make_shared<const regexutil::PromRegex>(std::move(*prom));
    prc->regex_original_ = std::make_shared<const RE2>(*rc.Regex, RegexOptions());
    // The group makes the anchors cover the whole expression: "a|b" becomes "^(?:a|b)$", whereas
    // "^a|b$" would also match "ax". Being non-capturing, it leaves the rule's own group numbers
    // alone.
    prc->regex_anchored_ = std::make_shared<const RE2>("^(?:" + *rc.Regex + ")$", RegexOptions());
    if (!prc->regex_original_->ok() || !prc->regex_anchored_->ok()) {
      return kit::Errorf("cannot parse `regex` {}: {}", kit::Quote(*rc.Regex), prc->regex_anchored_->error());
    }
    // An empty rest means the expression is just its literal prefix. For default expressions the
    // prefix stays empty and the literal flag false, so the prefix test in ReplaceFullStringFast
    // passes for every input.
    auto [prefix, rest] = regexutil::SimplifyPromRegex(*rc.Regex);
    prc->regex_literal_prefix_ = std::move(prefix);
    prc->regex_is_literal_ = rest.empty();
  } else {
    prc->regex_ = d.prom;
    prc->regex_original_ = d.original;
    prc->regex_anchored_ = d.anchored;
  }
  // Must follow the block above, because HasRegex compares regex_anchored_ with the shared
  // default. Without an expression, keep and drop may omit source labels and act on `if` alone.
  if ((action == "keep" || action == "drop") && prc->HasRegex() && rc.SourceLabels.empty()) {
    return kit::Errorf("missing `source_labels` for `action={}`", action);
  }
  prc->has_capture_group_in_target_label_ = prc->target_label_.find('$') != std::string::npos;
  prc->has_capture_group_in_replacement_ = prc->replacement_.find('$') != std::string::npos;
  prc->has_label_reference_in_replacement_ = prc->replacement_.find("{{") != std::string::npos;
  // The callbacks hold a plain pointer because the object owns them: a shared_ptr would form a
  // cycle and the rule would never be freed. The rule must therefore stay at this address and not
  // be moved into another object.
  const ParsedRelabelConfig* self = prc.get();
  prc->string_replacer_ = std::make_unique<bytesutil::FastStringTransformer>(
      [self](std::string_view s) { return self->ReplaceFullStringSlow(s); });
  prc->submatch_replacer_ = std::make_unique<bytesutil::FastStringTransformer>(
      [self](std::string_view s) { return self->ReplaceStringSubmatchesSlow(s); });
  return std::shared_ptr<const ParsedRelabelConfig>(std::move(prc));
}

// Compares pointers, not expression text, so it relies on New storing the shared default object
// itself.
bool ParsedRelabelConfig::HasRegex() const { return regex_anchored_ != GetDefaults().anchored; }

std::string ParsedRelabelConfig::ExpandCaptureGroups(std::string_view tmpl, std::string_view source) const {
  return Expand(tmpl, Submatches(*regex_anchored_, source), *regex_anchored_);
}

std::string ParsedRelabelConfig::ReplaceFullStringSlow(std::string_view s) const {
  const auto groups = Submatches(*regex_anchored_, s);
  // A string the expression does not match as a whole is returned unchanged, not expanded with
  // empty groups.
  if (groups.empty()) return std::string(s);
  return Expand(replacement_, groups, *regex_anchored_);
}

// Replaces every match of the unanchored expression inside s, including empty ones. With "x*" and
// replacement "-", "abc" becomes "-a-b-c-". With "a*", "ba" becomes "-b-": the empty match at the
// end touches the replaced "a" and adds nothing.
std::string ParsedRelabelConfig::ReplaceStringSubmatchesSlow(std::string_view s) const {
  const RE2& re = *regex_original_;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  std::string out;
  size_t last_end = 0;
  size_t search = 0;
  // The end position is included so that an empty match after the last character is found too.
  while (search <= s.size()) {
    if (!re.Match(s, search, s.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) break;
    const size_t a0 = static_cast<size_t>(groups[0].data() - s.data());
    const size_t a1 = a0 + groups[0].size();
    out += s.substr(last_end, a0 - last_end);
    // An empty match right after the previous match replaces nothing.
    if (a1 > last_end || a0 == 0) out += Expand(replacement_, groups, re);
    last_end = a1;
    uint32_t r;
    // Steps over a whole character so that the next search does not start inside a multi-byte one;
    // the minimum of 1 keeps the loop moving on invalid bytes.
    const size_t width = search < s.size() ? std::max<size_t>(kit::DecodeRune(s, search, &r), 1) : 1;
    if (search + width > a1) {
      search += width;
    } else if (search + 1 > a1) {
      ++search;
    } else {
      search = a1;
    }
  }
  // Copies what follows the last match, or all of s when nothing matched.
  out += s.substr(std::min(last_end, s.size()));
  return out;
}

// Used by labelmap. Tries the cheapest tests first: literal comparison, then prefix, then plain
// prefix removal, and only then the matcher and the cache.
std::string ParsedRelabelConfig::ReplaceFullStringFast(std::string_view s) const {
  const std::string& prefix = regex_literal_prefix_;
  if (HasRegex() && regex_is_literal_ && !has_capture_group_in_replacement_) {
    return s == prefix ? replacement_ : std::string(s);
  }
  if (!s.starts_with(prefix)) return std::string(s);
  if (replacement_ == "$1" && HasRegex()) {
    const std::string& expr = regex_->String();
    // Four is the length of "(.*)" and "(.+)". For "foo_(.*)" with replacement "$1", "foo_x"
    // becomes "x" by cutting the prefix. The "(.+)" form needs at least one more character, so
    // "foo_" alone stays unchanged.
    if (expr.size() == prefix.size() + 4 && expr.starts_with(prefix)) {
      const std::string_view tail = std::string_view(expr).substr(prefix.size());
      if (tail == "(.*)") return std::string(s.substr(prefix.size()));
      if (tail == "(.+)") return s.size() > prefix.size() ? std::string(s.substr(prefix.size())) : std::string(s);
    }
  }
  // Strings that do not match are returned here and so never take up room in the cache.
  if (!regex_->MatchString(s)) return std::string(s);
  return string_replacer_->Transform(s);
}

std::string ParsedRelabelConfig::ReplaceStringSubmatchesFast(std::string_view s) const {
  // A literal that does not occur in s cannot match, so both the regex run and the cache entry are
  // avoided.
  if (HasRegex() && regex_is_literal_ && !has_capture_group_in_replacement_ &&
      s.find(regex_literal_prefix_) == std::string_view::npos) {
    return std::string(s);
  }
  return submatch_replacer_->Transform(s);
}

LabelList ParsedRelabelConfig::Apply(LabelList labels, size_t offset) const {
  if (if_ && !if_->Match(Labels(labels).subspan(offset))) {
    // A failed condition leaves the series untouched, except for keep, where it removes the
    // series: keep retains only what passes both the condition and the expression.
    return action_ == "keep" ? Drop(std::move(labels), offset) : labels;
  }
  const std::string& a = action_;
  // Evaluated on call, against the labels as they are at that moment; actions that do not need the
  // joined value never build it.
  const auto joined = [&] { return ConcatLabelValues(labels, offset, source_labels_, separator_); };
  if (a == "replace") {
    std::string replacement = replacement_;
    if (has_label_reference_in_replacement_) replacement = FillLabelReferences(replacement_, labels, offset);
    const std::string source = joined();
    // Without an expression and with a fixed target name, no matching is needed: "$1" is the whole
    // joined value, and a replacement without "$" is the result itself.
    if (!HasRegex() && !has_capture_group_in_target_label_) {
      if (replacement == "$1") {
        SetLabelValue(&labels, offset, target_label_, source);
        return labels;
      }
      if (!has_capture_group_in_replacement_) {
        SetLabelValue(&labels, offset, target_label_, std::move(replacement));
        return labels;
      }
    }
    if (!regex_->MatchString(source)) return labels;
    // The cache knows only the configured replacement. Once label references have changed the
    // text, the result depends on the series as well as on source, so it is expanded directly. For
    // example, source "host:80" with regex "(.+):(.+)" and replacement "$2" gives "80".
    std::string value =
        replacement == replacement_ ? string_replacer_->Transform(source) : ExpandCaptureGroups(replacement, source);
    std::string name = has_capture_group_in_target_label_ ? ExpandCaptureGroups(target_label_, source) : target_label_;
    SetLabelValue(&labels, offset, name, std::move(value));
    return labels;
  }
  if (a == "replace_all") {
    const std::string v = joined();
    std::string r = ReplaceStringSubmatchesFast(v);
    // Writing only on change means that a rule without a match does not create the target label.
    if (r != v) SetLabelValue(&labels, offset, target_label_, std::move(r));
    return labels;
  }
  if (a == "keep_if_equal" || a == "drop_if_equal") {
    const bool eq = AreEqualLabelValues(labels, offset, source_labels_);
    return eq == (a == "keep_if_equal") ? labels : Drop(std::move(labels), offset);
  }
  if (a == "keep_if_contains" || a == "drop_if_contains") {
    const bool c = ContainsAllLabelValues(labels, offset, target_label_, source_labels_);
    return c == (a == "keep_if_contains") ? labels : Drop(std::move(labels), offset);
  }
  if (a == "keepequal" || a == "dropequal") {
    const bool eq = joined() == ValueOf(labels, offset, target_label_);
    return eq == (a == "keepequal") ? labels : Drop(std::move(labels), offset);
  }
  if (a == "keep" || a == "drop") {
    // Without an expression everything counts as a hit, so keep retains every series that passed
    // `if` and drop removes it.
    const bool hit = !HasRegex() || regex_->MatchString(joined());
    return hit == (a == "keep") ? labels : Drop(std::move(labels), offset);
  }
  if (a == "hashmod") {
    const std::string v = joined();
    const uint64_t h = XXH64(v.data(), v.size(), 0);
    // Stores a decimal from 0 to modulus_ - 1: a hash of 37 with modulus 10 gives "7". The seed is
    // fixed, so equal values always land in the same bucket.
    SetLabelValue(&labels, offset, target_label_, std::to_string(h % modulus_));
    return labels;
  }
  if (a == "labelmap") {
    // The end is fixed before the loop because SetLabelValue may append. With "foo_(.+)", a label
    // foo_foo_x adds foo_x, and that new label is not mapped again to x. The source label stays in
    // the list.
    const size_t end = labels.size();
    for (size_t i = offset; i < end; ++i) {
      std::string name = ReplaceFullStringFast(labels[i].Name);
      if (name != labels[i].Name) SetLabelValue(&labels, offset, name, labels[i].Value);
    }
    return labels;
  }
  if (a == "labelmap_all") {
    // Renames in place, without merging: two names that become equal leave two labels with the
    // same name.
    for (size_t i = offset; i < labels.size(); ++i) labels[i].Name = ReplaceStringSubmatchesFast(labels[i].Name);
    return labels;
  }
  if (a == "labeldrop" || a == "labelkeep") {
    const bool keep_matching = a == "labelkeep";
    size_t w = offset;
    for (size_t i = offset; i < labels.size(); ++i) {
      if (regex_->MatchString(labels[i].Name) != keep_matching) continue;
      // Kept labels slide down over removed ones in their original order; the test avoids moving a
      // label onto itself. `__name__` gets no special treatment, so labelkeep removes it unless
      // the expression matches it.
      if (w != i) labels[w] = std::move(labels[i]);
      ++w;
    }
    labels.resize(w);
    return labels;
  }
  if (a == "graphite") {
    std::vector<std::string> matches;
    // The matched parts are held as separate strings, so a template that overwrites `__name__`
    // does not disturb those that follow.
    if (!graphite_match_template_->Match(&matches, ValueOf(labels, offset, "__name__"))) return labels;
    for (const auto& r : graphite_label_rules_) {
      std::string v;
      r.grt.Expand(&v, matches);
      SetLabelValue(&labels, offset, r.targetLabel, std::move(v));
    }
    return labels;
  }
  if (a == "lowercase" || a == "uppercase") {
    SetLabelValue(&labels, offset, target_label_, ChangeCase(joined(), a == "uppercase"));
    return labels;
  }
  // New admits only the actions in kActions, so this is reached only by one listed there without a
  // branch above.
  logger::Panicf("BUG: unknown `action`: {}", kit::Quote(a));
  return labels;
}

std::string DebugStep::String() const { return fmt::format("rule={}, in={}, out={}", kit::Quote(Rule), In, Out); }

std::string ParsedConfigs::String() const {
  std::string out;
  for (const auto& prc : prcs_) {
    const std::string& text = prc->String();
    std::string item;
    size_t start = 0;
    for (bool first = true;; first = false) {
      const size_t nl = text.find('\n', start);
      const std::string_view line = std::string_view(text).substr(start, nl == std::string::npos ? nl : nl - start);
      if (!first) item.push_back('\n');
      // Continuation lines are indented by two spaces so that they stay within their list item,
      // and blank lines get no trailing spaces: "a: 1\nb: 2" becomes "- a: 1\n  b: 2".
      if (first) {
        item += "- ";
      } else if (!line.empty()) {
        item += "  ";
      }
      item += line;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    out += item;
  }
  return out;
}

LabelList ParsedConfigs::Apply(LabelList labels, size_t offset) const {
  for (const auto& prc : prcs_) {
    labels = prc->Apply(std::move(labels), offset);
    // Nothing left after offset means the series is gone. Stopping here keeps later rules from
    // appending labels and bringing it back.
    if (labels.size() == offset) return labels;
  }
  // Runs even when there are no rules, and only at the end, so rules in between may still match or
  // overwrite an empty label.
  RemoveEmptyLabels(labels, offset);
  return labels;
}

LabelList ParsedConfigs::ApplyDebug(LabelList labels, std::vector<DebugStep>* steps) const {
  std::string in = LabelsToString(labels);
  for (const auto& prc : prcs_) {
    labels = prc->Apply(std::move(labels), 0);
    std::string out = LabelsToString(labels);
    // Recorded before the empty check, so the trace includes the rule that removed the series.
    steps->push_back({prc->String(), in, out});
    in = std::move(out);
    if (labels.empty()) return labels;
  }
  RemoveEmptyLabels(labels, 0);
  std::string out = LabelsToString(labels);
  if (out != in) steps->push_back({"remove empty labels", in, out});
  return labels;
}

// Stops at the first bad rule and returns its error, so a caller gets either the complete list or
// none of it.
kit::Result<ParsedConfigs> ParseRelabelConfigsData(std::string_view yaml) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return kit::Errorf("cannot parse relabel configs: {}", e.what());
  }
  // An empty document is a valid list of no rules, not an error.
  if (!root.IsDefined() || root.IsNull()) return ParsedConfigs();
  if (!root.IsSequence()) return kit::Errorf("cannot parse relabel configs: want a list of rules");
  std::vector<std::shared_ptr<const ParsedRelabelConfig>> prcs;
  for (size_t i = 0; i < root.size(); ++i) {
    const YAML::Node& n = root[i];
    // Rules are numbered from 1 in messages.
    const auto fail = [i](const auto& what) { return kit::Errorf("cannot parse relabel config #{}: {}", i + 1, what); };
    if (!n.IsMap()) return fail("want a map");
    RelabelConfig rc;
    // The `as` conversions below throw on a value of the wrong type; the handler turns that into
    // an error naming the rule.
    try {
      for (const auto& kv : n) {
        const std::string key = kv.first.as<std::string>();
        const YAML::Node& v = kv.second;
        if (key == "if") {
          IfExpression ie;
          if (auto err = ie.UnmarshalYAML(v); err) return fail(err);
          rc.If = std::move(ie);
        } else if (key == "action") {
          rc.Action = v.as<std::string>();
        } else if (key == "source_labels") {
          rc.SourceLabels = v.as<std::vector<std::string>>();
        } else if (key == "separator") {
          rc.Separator = v.as<std::string>();
        } else if (key == "target_label") {
          rc.TargetLabel = v.as<std::string>();
        } else if (key == "regex") {
          rc.Regex = v.as<std::string>();
        } else if (key == "modulus") {
          rc.Modulus = v.as<uint64_t>();
        } else if (key == "replacement") {
          rc.Replacement = v.as<std::string>();
        } else if (key == "match") {
          rc.Match = v.as<std::string>();
        } else if (key == "labels") {
          rc.Labels = v.as<std::map<std::string, std::string>>();
        } else {
          // Unknown keys are refused, so a misspelt key cannot silently fall back to a default.
          return fail(fmt::format("unknown key {}", kit::Quote(key)));
        }
      }
    } catch (const YAML::Exception& e) {
      return fail(e.what());
    }
    // The text kept for String is written again from the parsed node, so comments in the input are
    // not part of it.
    YAML::Emitter out;
    out << n;
    auto prc = ParsedRelabelConfig::New(rc, out.c_str());
    if (!prc) return fail(prc.error());
    prcs.push_back(std::move(*prc));
  }
  return ParsedConfigs(std::move(prcs));
}

}  // namespace promrelabel
