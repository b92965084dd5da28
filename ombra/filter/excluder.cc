#include "ombra/filter/excluder.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

#include "ombra/internal/util/expand.h"
#include "resyntax/regexp.h"

namespace filter {

namespace {

// Every mode's empty instance; filled once, only read afterwards.
const std::map<std::string, ExcluderPtr, std::less<>>& Registry() {
  static const auto* const registry = new std::map<std::string, ExcluderPtr, std::less<>>{
      {"contain", std::make_shared<ExcluderContain>()},
      {"suffix_of", std::make_shared<ExcluderSuffixOf>()},
      {"regexp", std::make_shared<ExcluderRegexp>()},
      {"equal", std::make_shared<ExcluderEqual>()},
  };
  return *registry;
}

// The variants of every value; a text may stand more than once.
std::vector<std::string> ExpandAll(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    for (auto& w : ombrautil::ExpandWord(v)) out.push_back(std::move(w));
  }
  return out;
}

// The span [start, end) of text; false when it lies outside the text.
inline bool SpanOf(std::string_view text, int64_t start, int64_t end, std::string_view* span) {
  if (start < 0 || end < start || end > static_cast<int64_t>(text.size())) return false;
  // In the text, as just tested: no second test of the bounds.
  *span = std::string_view(text.data() + start, static_cast<size_t>(end - start));
  return true;
}

}  // namespace

kit::Result<ExcluderPtr> NewExcluder(std::string_view mode, const std::vector<std::string>& values) {
  const auto& registry = Registry();
  auto it = registry.find(mode);
  if (it == registry.end()) return kit::Errorf("excluder (mode={}) does not exist", mode);
  return it->second->New(values);
}

ExcluderSuffixOf::ExcluderSuffixOf(std::vector<std::string> references) : references_(std::move(references)) {
  std::vector<std::string> reversed;
  for (const std::string& r : references_) {
    if (r.empty()) {
      has_empty_ = true;
    } else if (r.find('\xFF') != std::string::npos) {
      with_ff_.push_back(r);
    } else {
      reversed.emplace_back(r.rbegin(), r.rend());
    }
  }
  if (reversed.empty()) return;
  darts::Darts builder;
  auto built = builder.Build(std::move(reversed));
  // The keys hold no 0xFF and there is one at least: only growth past
  // 32-bit positions could fail, and then the references go compared one
  // by one.
  if (built) {
    reversed_ = std::move(built->Trie);
    return;
  }
  for (const std::string& r : references_) {
    if (!r.empty() && r.find('\xFF') == std::string::npos) with_ff_.push_back(r);
  }
}

bool ExcluderSuffixOf::Exclude(std::string_view text, int64_t /*start*/, int64_t end) const {
  if (end > static_cast<int64_t>(text.size())) return false;
  if (has_empty_ && end >= 0) return true;
  if (end <= 0) return false;
  const auto size = static_cast<int64_t>(reversed_.Base.size());
  if (size > 0) {
    const int32_t* const base = reversed_.Base.data();
    const int32_t* const check = reversed_.Check.data();
    int64_t b = base[0];
    for (int64_t k = end - 1;; --k) {
      // A reference ends here: its bytes, read backwards, led to this node.
      if (k < end - 1 && b >= 0 && b < size && check[b] == b && base[b] < 0) return true;
      if (k < 0) break;
      const int64_t p = b + static_cast<uint8_t>(text[static_cast<size_t>(k)]) + 1;
      if (p < 0 || p >= size || check[p] != b) break;
      b = base[p];
    }
  }
  for (const std::string& r : with_ff_) {
    const auto n = static_cast<int64_t>(r.size());
    if (end >= n && text.substr(static_cast<size_t>(end - n), r.size()) == r) return true;
  }
  return false;
}

kit::Result<ExcluderPtr> ExcluderSuffixOf::New(const std::vector<std::string>& values) const {
  return ExcluderPtr(std::make_shared<ExcluderSuffixOf>(ExpandAll(values)));
}

ExcluderContain::ExcluderContain(std::vector<std::string> references) {
  std::vector<std::string> words;
  for (auto& r : references) {
    if (r.empty()) {
      has_empty_ = true;
    } else if (r.find('\xFF') != std::string::npos) {
      one_by_one_.push_back(std::move(r));
    } else {
      words.push_back(std::move(r));
    }
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  // The build fails only without a word, or with a byte it cannot hold.
  machine_built_ = words.size() > 1 && machine_.Build(words).ok();
  if (!machine_built_) one_by_one_.insert(one_by_one_.end(), words.begin(), words.end());
  shortest_ = SIZE_MAX;
  for (const auto& w : words) shortest_ = std::min(shortest_, w.size());
  for (const auto& r : one_by_one_) shortest_ = std::min(shortest_, r.size());
  if (!machine_built_) return;
  std::array<bool, 256> in_all;
  in_all.fill(true);
  for (const auto& w : words) {
    std::array<bool, 256> in_word{};
    for (char c : w) in_word[static_cast<uint8_t>(c)] = true;
    for (size_t b = 0; b < in_all.size(); ++b) in_all[b] = in_all[b] && in_word[b];
  }
  for (size_t b = 0; b < in_all.size() && common_count_ < kMostCommon; ++b) {
    if (in_all[b]) common_[common_count_++] = static_cast<char>(b);
  }
}

bool ExcluderContain::Exclude(std::string_view text, int64_t start, int64_t end) const {
  std::string_view span;
  if (!SpanOf(text, start, end, &span)) return false;
  if (has_empty_) return true;
  if (span.size() < shortest_) return false;
  // Every word of the machine is a reference: the first one found answers.
  // A span that lacks a byte every word holds holds none of them.
  if (machine_built_) {
    bool may_hold = true;
    for (size_t i = 0; i < common_count_ && may_hold; ++i) may_hold = span.find(common_[i]) != std::string_view::npos;
    if (may_hold && machine_.Contains(span)) return true;
  }
  for (const auto& r : one_by_one_) {
    // A lone byte is one byte search, without the comparing of a word.
    if ((r.size() == 1 ? span.find(r[0]) : span.find(r)) != std::string_view::npos) return true;
  }
  return false;
}

kit::Result<ExcluderPtr> ExcluderContain::New(const std::vector<std::string>& values) const {
  return ExcluderPtr(std::make_shared<ExcluderContain>(ExpandAll(values)));
}

bool ExcluderEqual::Exclude(std::string_view text, int64_t start, int64_t end) const {
  std::string_view span;
  if (!SpanOf(text, start, end, &span)) return false;
  for (const auto& r : references_) {
    if (span == r) return true;
  }
  return false;
}

kit::Result<ExcluderPtr> ExcluderEqual::New(const std::vector<std::string>& values) const {
  return ExcluderPtr(std::make_shared<ExcluderEqual>(ExpandAll(values)));
}

namespace {

// The bytes a match of `r` can begin with: ASCII bytes in `ascii`, any byte
// above 0x7F as `beyond`. Whether `r` can match while consuming nothing
// (an assertion counts as such) is the answer; a node this reading does not
// know sets every byte.
struct FirstBytes {
  std::array<bool, 128> ascii{};
  bool beyond = false;

  void All() {
    ascii.fill(true);
    beyond = true;
  }
  void AddRune(char32_t r, bool fold) {
    if (r >= 0x80) {
      beyond = true;
      return;
    }
    ascii[r] = true;
    if (!fold) return;
    // Folded ASCII letters also match the other case, and some of them
    // runes beyond ASCII (K: U+212A, S: U+017F).
    if (r >= 'a' && r <= 'z') ascii[r - 'a' + 'A'] = true;
    if (r >= 'A' && r <= 'Z') ascii[r - 'A' + 'a'] = true;
    beyond = true;
  }
  bool Add(const resyntax::Regexp& r) {
    using resyntax::Op;
    const bool fold = (r.flags & resyntax::kFoldCase) != 0;
    switch (r.op) {
      case Op::kNoMatch:
        return false;
      case Op::kEmptyMatch:
      case Op::kBeginLine:
      case Op::kEndLine:
      case Op::kBeginText:
      case Op::kEndText:
      case Op::kWordBoundary:
      case Op::kNoWordBoundary:
        return true;
      case Op::kLiteral:
        if (r.runes.empty()) return true;
        AddRune(r.runes[0], fold);
        return false;
      case Op::kCharClass:
        for (size_t i = 0; i + 1 < r.runes.size(); i += 2) {
          if (r.runes[i + 1] >= 0x80) beyond = true;
          for (char32_t c = r.runes[i]; c <= r.runes[i + 1] && c < 0x80; ++c) AddRune(c, fold);
        }
        return false;
      case Op::kCapture:
        return r.sub.size() != 1 || Add(*r.sub[0]);
      case Op::kStar:
      case Op::kQuest:
        for (const auto& sub : r.sub) Add(*sub);
        return true;
      case Op::kPlus:
        return r.sub.size() != 1 || Add(*r.sub[0]);
      case Op::kRepeat: {
        const bool empty = r.sub.size() != 1 || Add(*r.sub[0]);
        return empty || r.min == 0;
      }
      case Op::kConcat:
        for (const auto& sub : r.sub) {
          if (!Add(*sub)) return false;
        }
        return true;
      case Op::kAlternate: {
        bool empty = false;
        for (const auto& sub : r.sub) empty = Add(*sub) || empty;
        return empty;
      }
      default:
        All();
        return true;
    }
  }
};

}  // namespace

ExcluderRegexp::ExcluderRegexp(std::vector<std::string> references, ombrautil::RE2Ptr re)
    : references_(std::move(references)), re_(std::move(re)) {
  auto parsed = resyntax::Parse(re_->pattern());
  if (!parsed) return;
  FirstBytes first;
  if (first.Add(**parsed)) return;
  first_known_ = true;
  first_ = first.ascii;
  first_beyond_ascii_ = first.beyond;
}

bool ExcluderRegexp::Exclude(std::string_view text, int64_t start, int64_t end) const {
  std::string_view span;
  if (!SpanOf(text, start, end, &span)) return false;
  if (first_known_) {
    const bool may_begin = std::any_of(span.begin(), span.end(), [&](char ch) {
      const auto c = static_cast<uint8_t>(ch);
      return c >= 0x80 ? first_beyond_ascii_ : first_[c];
    });
    if (!may_begin) return false;
  }
  return ombrautil::FindRE2(*re_, span).has_value();
}

kit::Result<ExcluderPtr> ExcluderRegexp::New(const std::vector<std::string>& values) const {
  std::string pattern = "(";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) pattern += '|';
    pattern += values[i];
  }
  pattern += ')';
  auto re = ombrautil::CompileRE2(pattern);
  if (!re) return re.error();
  return ExcluderPtr(std::make_shared<ExcluderRegexp>(values, std::move(*re)));
}

}  // namespace filter
