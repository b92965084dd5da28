#include "lib/regexutil/regexutil.h"

#include <re2/re2.h>

#include <utility>

#include "kit/errors.h"
#include "kit/quote.h"
#include "kit/unicode.h"
#include "resyntax/prog.h"
#include "resyntax/regexp.h"

namespace regexutil {

namespace {

using resyntax::Op;
using resyntax::Regexp;
using resyntax::RegexpPtr;

// The most texts an or-list holds.
constexpr size_t kMaxOrValues = 100;

// Joins each run of literals in a concatenation into one literal, so that
// the text of a run is seen whole (as a prefix, or as the literal of
// .*L.*).
void JoinLiterals(Regexp* re) {
  for (auto& s : re->sub) JoinLiterals(s.get());
  if (re->op != Op::kConcat) return;
  std::vector<RegexpPtr> joined;
  for (auto& s : re->sub) {
    if (!joined.empty() && s->op == Op::kLiteral && joined.back()->op == Op::kLiteral &&
        (s->flags & resyntax::kFoldCase) == (joined.back()->flags & resyntax::kFoldCase)) {
      joined.back()->runes += s->runes;
    } else {
      joined.push_back(std::move(s));
    }
  }
  if (joined.size() == 1) {
    RegexpPtr only = std::move(joined[0]);
    *re = std::move(*only);
    return;
  }
  re->sub = std::move(joined);
}

// Parses with `.` matching a line feed.
kit::Result<RegexpPtr> ParseRegexp(std::string_view expr) {
  auto re = resyntax::Parse("(?s)" + std::string(expr));
  if (re) JoinLiterals(re->get());
  return re;
}

kit::Result<RegexpPtr> MustParseRegexp(std::string_view expr) {
  auto re = ParseRegexp(expr);
  if (!re)
    return kit::Errorf("BUG: cannot parse already verified regexp {}: {}", kit::Quote(expr), re.error().Message());
  return re;
}

// An empty match stands for "nothing left" throughout the simplification.
bool IsEmpty(const Regexp& re) { return re.op == Op::kEmptyMatch; }

RegexpPtr Empty() { return std::make_unique<Regexp>(); }

RegexpPtr SimplifyExt(RegexpPtr re, bool has_prefix, bool has_suffix) {
  switch (re->op) {
    case Op::kCapture: {
      RegexpPtr sub = SimplifyExt(std::move(re->sub[0]), has_prefix, has_suffix);
      // The group's content stands alone: captures play no part in a match.
      return IsEmpty(*sub) ? Empty() : std::move(sub);
    }
    case Op::kStar:
    case Op::kPlus:
    case Op::kQuest:
    case Op::kRepeat:
      re->sub[0] = SimplifyExt(std::move(re->sub[0]), has_prefix, has_suffix);
      return IsEmpty(*re->sub[0]) ? Empty() : std::move(re);
    case Op::kAlternate:
      for (auto& s : re->sub) s = SimplifyExt(std::move(s), has_prefix, has_suffix);
      return re;
    case Op::kConcat: {
      std::vector<RegexpPtr> kept;
      for (size_t i = 0; i < re->sub.size(); ++i) {
        RegexpPtr s =
            SimplifyExt(std::move(re->sub[i]), has_prefix || !kept.empty(), has_suffix || i + 1 < re->sub.size());
        if (!IsEmpty(*s)) kept.push_back(std::move(s));
      }
      size_t begin = 0;
      size_t end = kept.size();
      if (!has_prefix) {
        while (begin < end && kept[begin]->op == Op::kBeginText) ++begin;
      }
      if (!has_suffix) {
        while (end > begin && kept[end - 1]->op == Op::kEndText) --end;
      }
      if (begin == end) return Empty();
      if (end - begin == 1) return std::move(kept[begin]);
      re->sub.clear();
      for (size_t i = begin; i < end; ++i) re->sub.push_back(std::move(kept[i]));
      return re;
    }
    case Op::kEmptyMatch:
      return Empty();
    default:
      return re;
  }
}

// Simplifies until the printed form stays the same.
kit::Result<RegexpPtr> SimplifyRegexp(RegexpPtr re, bool has_prefix, bool has_suffix) {
  std::string printed = resyntax::ToString(*re);
  for (;;) {
    re = SimplifyExt(std::move(re), has_prefix, has_suffix);
    re = resyntax::Simplify(*re);
    if ((!has_prefix && re->op == Op::kBeginText) || (!has_suffix && re->op == Op::kEndText)) re = Empty();
    std::string next = resyntax::ToString(*re);
    if (next == printed) return re;
    auto parsed = MustParseRegexp(next);
    if (!parsed) return parsed.error();
    re = std::move(*parsed);
    printed = std::move(next);
  }
}

// The literal that the node stands for, when it is one that is not
// case-folded.
bool GetLiteral(const Regexp& re, std::string* out) {
  if (re.op == Op::kCapture) return GetLiteral(*re.sub[0], out);
  if (re.op != Op::kLiteral || (re.flags & resyntax::kFoldCase)) return false;
  out->clear();
  for (char32_t r : re.runes) kit::AppendRune(out, r);
  return true;
}

bool IsDotOp(const Regexp& re, Op op) { return re.op == op && re.sub[0]->op == Op::kAnyChar; }

// L from .*L.* (op kStar) or .+L.+ (op kPlus); empty otherwise.
std::string GetSubstringLiteral(const Regexp& re, Op op) {
  std::string lit;
  if (re.op != Op::kConcat || re.sub.size() != 3) return lit;
  if (!IsDotOp(*re.sub[0], op) || !IsDotOp(*re.sub[2], op) || !GetLiteral(*re.sub[1], &lit)) lit.clear();
  return lit;
}

bool GetOrValues(const Regexp& re, std::vector<std::string>* out);

bool GetConcatOrValues(const Regexp& re, size_t from, std::vector<std::string>* out) {
  if (from == re.sub.size()) {
    out->assign(1, "");
    return true;
  }
  std::vector<std::string> first;
  if (!GetOrValues(*re.sub[from], &first)) return false;
  if (from + 1 == re.sub.size()) {
    *out = std::move(first);
    return true;
  }
  std::vector<std::string> rest;
  if (!GetConcatOrValues(re, from + 1, &rest)) return false;
  if (first.size() * rest.size() > kMaxOrValues) return false;
  out->clear();
  for (const auto& a : first) {
    for (const auto& b : rest) out->push_back(a + b);
  }
  return true;
}

// The texts the node matches, when they can be listed (at most 100); out
// is undefined when they cannot.
bool GetOrValues(const Regexp& re, std::vector<std::string>* out) {
  switch (re.op) {
    case Op::kEmptyMatch:
      out->assign(1, "");
      return true;
    case Op::kLiteral:
      out->assign(1, "");
      return GetLiteral(re, &(*out)[0]);
    case Op::kCharClass: {
      out->clear();
      for (size_t i = 0; i + 1 < re.runes.size(); i += 2) {
        if (re.runes[i + 1] - re.runes[i] + 1 > kMaxOrValues - out->size()) return false;
        for (char32_t r = re.runes[i]; r <= re.runes[i + 1]; ++r) {
          std::string v;
          kit::AppendRune(&v, r);
          out->push_back(std::move(v));
        }
      }
      return true;
    }
    case Op::kCapture:
      return GetOrValues(*re.sub[0], out);
    case Op::kConcat:
      return GetConcatOrValues(re, 0, out);
    case Op::kAlternate: {
      out->clear();
      for (const auto& s : re.sub) {
        std::vector<std::string> vs;
        if (!GetOrValues(*s, &vs) || out->size() + vs.size() > kMaxOrValues) return false;
        for (auto& v : vs) out->push_back(std::move(v));
      }
      return true;
    }
    default:
      return false;
  }
}

// Whether the node holds an assertion that looks at the text before it,
// which a match of the remainder alone, without the prefix, cannot see.
bool LooksBehind(const Regexp& re) {
  switch (re.op) {
    case Op::kBeginText:
    case Op::kBeginLine:
    case Op::kWordBoundary:
    case Op::kNoWordBoundary:
      return true;
    default:
      for (const auto& s : re.sub) {
        if (LooksBehind(*s)) return true;
      }
      return false;
  }
}

void ReplaceAll(std::string* s, std::string_view from, std::string_view to) {
  for (size_t pos = s->find(from); pos != std::string::npos; pos = s->find(from, pos + to.size())) {
    s->replace(pos, from.size(), to);
  }
}

// The (prefix, remainder) pair. A pattern the front end cannot take whole
// is left to the engine as it stands.
kit::Result<std::pair<std::string, std::string>> SimplifyRegex(std::string_view expr, bool keep_anchors) {
  std::pair<std::string, std::string> whole("", std::string(expr));
  auto parsed = ParseRegexp(expr);
  if (!parsed) return whole;
  auto re = SimplifyRegexp(std::move(*parsed), keep_anchors, keep_anchors);
  if (!re) return re.error();
  RegexpPtr tree = std::move(*re);
  if (IsEmpty(*tree)) return std::pair<std::string, std::string>();
  std::string prefix;
  if (GetLiteral(*tree, &prefix)) return std::pair<std::string, std::string>(std::move(prefix), "");
  if (tree->op == Op::kConcat && GetLiteral(*tree->sub[0], &prefix) && !LooksBehind(*tree)) {
    tree->sub.erase(tree->sub.begin());
    RegexpPtr rest;
    if (tree->sub.size() == 1) {
      rest = std::move(tree->sub[0]);
    } else {
      rest = std::move(tree);
    }
    re = SimplifyRegexp(std::move(rest), true, keep_anchors);
    if (!re) return re.error();
    tree = std::move(*re);
    if (IsEmpty(*tree)) return std::pair<std::string, std::string>(std::move(prefix), "");
  } else {
    prefix.clear();
  }
  if (!resyntax::Compile(*tree)) return whole;
  std::string suffix = resyntax::ToString(*tree);
  ReplaceAll(&suffix, "(?:)", "");
  ReplaceAll(&suffix, "(?s:.)", ".");
  return std::pair<std::string, std::string>(std::move(prefix), std::move(suffix));
}

}  // namespace

std::pair<std::string, std::string> SimplifyPromRegex(std::string_view expr) {
  auto r = SimplifyRegex(expr, false);
  return r ? std::move(*r) : std::pair<std::string, std::string>("", std::string(expr));
}

kit::Result<PromRegex> PromRegex::New(std::string_view expr) {
  if (auto parsed = resyntax::Parse(expr); !parsed) return parsed.error();
  RE2::Options opts;
  opts.set_log_errors(false);
  if (RE2 check(expr, opts); !check.ok()) return kit::Errorf("error parsing regexp: {}", check.error());

  auto simplified = SimplifyRegex(expr, false);
  if (!simplified) return simplified.error();
  PromRegex pr;
  pr.expr_ = std::string(expr);
  pr.prefix_ = std::move(simplified->first);
  const std::string& suffix = simplified->second;
  if (auto tree = ParseRegexp(suffix); tree) {
    if (!GetOrValues(**tree, &pr.or_values_)) pr.or_values_.clear();
    pr.is_only_prefix_ = pr.or_values_.size() == 1 && pr.or_values_[0].empty();
    pr.is_suffix_dot_star_ = IsDotOp(**tree, Op::kStar);
    pr.is_suffix_dot_plus_ = IsDotOp(**tree, Op::kPlus);
    pr.substr_dot_star_ = GetSubstringLiteral(**tree, Op::kStar);
    pr.substr_dot_plus_ = GetSubstringLiteral(**tree, Op::kPlus);
  }
  // `.` matches a line feed here too, but for a remainder that is one bare
  // any-character, which is matched as it always has been: without. With
  // no prefix the engine takes the pattern as written: its own rewriting of
  // the printed remainder can lose case-folded branches of an alternation.
  RE2::Options suffix_opts;
  suffix_opts.set_log_errors(false);
  suffix_opts.set_dot_nl(suffix != ".");
  const std::string_view engine_expr = pr.prefix_.empty() && suffix != "." ? expr : std::string_view(suffix);
  auto re = std::make_shared<const RE2>("^(?:" + std::string(engine_expr) + ")$", suffix_opts);
  if (!re->ok()) return kit::Errorf("error parsing regexp: {}", re->error());
  pr.suffix_matcher_ =
      std::make_shared<bytesutil::FastStringMatcher>([re](std::string_view s) { return RE2::FullMatch(s, *re); });
  return pr;
}

bool PromRegex::uses_engine() const {
  return !is_only_prefix_ && !is_suffix_dot_star_ && !is_suffix_dot_plus_ && substr_dot_star_.empty() &&
         substr_dot_plus_.empty() && or_values_.empty();
}

bool PromRegex::MatchString(std::string_view s) const {
  if (is_only_prefix_) return s == prefix_;
  if (!prefix_.empty()) {
    if (!s.starts_with(prefix_)) return false;
    s.remove_prefix(prefix_.size());
  }
  if (is_suffix_dot_star_) return true;
  if (is_suffix_dot_plus_) return !s.empty();
  if (!substr_dot_star_.empty()) return s.find(substr_dot_star_) != std::string_view::npos;
  if (!substr_dot_plus_.empty()) {
    // An occurrence with a byte before it and one after it.
    if (s.size() < substr_dot_plus_.size() + 2) return false;
    return s.substr(1, s.size() - 2).find(substr_dot_plus_) != std::string_view::npos;
  }
  if (or_values_.empty()) return suffix_matcher_->Match(s);
  for (const auto& v : or_values_) {
    if (s == v) return true;
  }
  return false;
}

}  // namespace regexutil
