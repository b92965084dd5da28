#include "ombra/detect/extension/extension.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "kit/quote.h"
#include "resyntax/regexp.h"

namespace extension {

namespace {

// Every mode's empty instance; filled once, only read afterwards.
const std::map<std::string, ExtenderPtr, std::less<>>& Registry() {
  static const auto* const registry = new std::map<std::string, ExtenderPtr, std::less<>>{
      {"literal", std::make_shared<ExtenderLiteral>()},
      {"character_set", std::make_shared<ExtenderCharacterSet>()},
      {"regexp", std::make_shared<ExtenderRegexp>()},
      {"boundary", std::make_shared<ExtenderBoundary>()},
      {"escaped_string", std::make_shared<ExtenderEscapedString>()},
  };
  return *registry;
}

// The character-set macros; filled once, only read afterwards.
const std::map<std::string, std::string, std::less<>>& Macros() {
  static const auto* const macros = new std::map<std::string, std::string, std::less<>>{
      {"$alphabets", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
      {"$numbers", "0123456789"},
      {"$kvconnection", "sS\\'\"` :=\u662F\u4E3A\uFF1Au["},
  };
  return *macros;
}

// The connector macro, and its letters that a forward run gives back.
constexpr std::string_view kKvConnection = "$kvconnection";
constexpr std::string_view kKvConnectionLetters = "sSu";

kit::Result<Link> NewLink(int direction, int64_t min_len, int64_t max_len, bool in_value, bool check_lengths) {
  if (check_lengths) {
    if (min_len < 0) return kit::Errorf("min_length should be non-negative integer but {} is given", min_len);
    if (max_len < min_len) {
      return kit::Errorf("max_length ({}) should not be smaller than min_length ({})", max_len, min_len);
    }
  }
  return Link{direction == kBackward ? kBackward : kForward, min_len, max_len, in_value};
}

// The window a link reads: [pos, pos + max) forward, [pos - max, pos)
// backward, clipped to the text; empty for a negative maximum. `pos` lies
// in the text (0 to its size). Inlined: every link's step begins with it.
[[gnu::always_inline]] inline std::string_view Window(std::string_view text, int64_t pos, const Link& link) {
  const int64_t n = static_cast<int64_t>(text.size());
  const int64_t max = std::max<int64_t>(link.max_len, 0);
  if (link.backward()) {
    const int64_t lo = pos > max ? pos - max : 0;
    return std::string_view(text.data() + lo, static_cast<size_t>(pos - lo));
  }
  const int64_t hi = n - pos > max ? pos + max : n;
  return std::string_view(text.data() + pos, static_cast<size_t>(hi - pos));
}

bool Outside(std::string_view text, int64_t pos) { return pos < 0 || pos > static_cast<int64_t>(text.size()); }

std::string JoinValues(const std::vector<std::string>& values) {
  std::string joined;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) joined += '|';
    joined += values[i];
  }
  return joined;
}

// The first byte of a text extra value; nullopt when the key is missing,
// not a text, or empty.
std::optional<char> ExtraByte(const io::Extra* extra, const char* key) {
  if (extra == nullptr) return std::nullopt;
  auto it = extra->find(key);
  if (it == extra->end()) return std::nullopt;
  const std::string* s = it->second.if_string();
  if (s == nullptr || s->empty()) return std::nullopt;
  return (*s)[0];
}

bool ExtraTrue(const io::Extra* extra, const char* key) {
  if (extra == nullptr) return false;
  auto it = extra->find(key);
  if (it == extra->end()) return false;
  const bool* b = it->second.if_bool();
  return b != nullptr && *b;
}

// A window as the pattern engine reads it: every byte that is not part of
// a whole UTF-8 character inside the window reads as U+FFFD, so that a
// negated class sees the half of a character that a window cut off, or the
// lone lead byte of a character next to the position, as a character
// outside its set. `at[i]` is the window offset of offset i of `text`
// (with one entry past the end); lengths stay counted in the window's bytes.
struct ReadWindow {
  std::string text;
  std::vector<uint32_t> at;
};

// Whether every byte of `window` is part of a whole UTF-8 character in it.
bool WholeCharacters(std::string_view window) {
  for (size_t i = 0; i < window.size();) {
    if (static_cast<uint8_t>(window[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t r = 0;
    const size_t len = kit::DecodeRune(window, i, &r);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

ReadWindow ReadAsCharacters(std::string_view window) {
  ReadWindow out;
  out.text.reserve(window.size() * 3);
  out.at.reserve(window.size() * 3 + 1);
  for (size_t i = 0; i < window.size();) {
    uint32_t r = 0;
    const size_t len = static_cast<uint8_t>(window[i]) < 0x80 ? 1 : kit::DecodeRune(window, i, &r);
    if (len == 0) {
      out.text += "\xEF\xBF\xBD";
      out.at.insert(out.at.end(), 3, static_cast<uint32_t>(i));
      ++i;
      continue;
    }
    out.text.append(window.substr(i, len));
    for (size_t k = 0; k < len; ++k) out.at.push_back(static_cast<uint32_t>(i));
    i += len;
  }
  out.at.push_back(static_cast<uint32_t>(window.size()));
  return out;
}

// The leftmost-first match of `re` in `window` read as characters, in
// window offsets.
std::optional<ombrautil::MatchSpan> FindInWindow(const re2::RE2& re, std::string_view window) {
  if (WholeCharacters(window)) return ombrautil::FindRE2(re, window);
  const ReadWindow read = ReadAsCharacters(window);
  auto m = ombrautil::FindRE2(re, read.text);
  if (!m) return std::nullopt;
  // Matches begin and end at whole characters of the read text; a
  // replacement character stands for one byte.
  return ombrautil::MatchSpan{read.at[m->start], read.at[m->end]};
}

// How many escape bytes stand directly before offset q.
int64_t EscapesBefore(std::string_view text, int64_t q, char escape) {
  int64_t k = 0;
  while (q - k - 1 >= 0 && text[static_cast<size_t>(q - k - 1)] == escape) ++k;
  return k;
}

}  // namespace

kit::Result<ExtenderPtr> NewExtender(std::string_view mode, int direction, const std::vector<std::string>& values,
                                     int64_t min_len, int64_t max_len, bool in_value, const io::Extra* extra,
                                     PatternStore* patterns) {
  const auto& registry = Registry();
  auto it = registry.find(mode);
  if (it == registry.end()) return kit::Errorf("extender (mode={}) does not exist", mode);
  return it->second->New(direction, values, min_len, max_len, in_value, extra, patterns);
}

// literal

kit::Result<ExtenderPtr> ExtenderLiteral::New(int direction, const std::vector<std::string>& values, int64_t min_len,
                                              int64_t max_len, bool in_value, const io::Extra* /*extra*/,
                                              PatternStore* /*patterns*/) const {
  auto link = NewLink(direction, min_len, max_len, in_value, true);
  if (!link) return link.error();
  return ExtenderPtr(std::make_shared<ExtenderLiteral>(*link, values));
}

Extent ExtenderLiteral::Extend(std::string_view text, int64_t pos) const {
  if (Outside(text, pos)) return {false, pos};
  const std::string_view window = Window(text, pos, link_);
  for (const auto& v : values_) {
    if (v.size() > window.size()) continue;
    if (link_.backward()) {
      if (window.substr(window.size() - v.size()) == v) return {true, pos - static_cast<int64_t>(v.size())};
    } else if (window.substr(0, v.size()) == v) {
      return {true, pos + static_cast<int64_t>(v.size())};
    }
  }
  return {false, pos};
}

// escaped_string

kit::Result<ExtenderPtr> ExtenderEscapedString::New(int direction, const std::vector<std::string>& /*values*/,
                                                    int64_t min_len, int64_t max_len, bool in_value,
                                                    const io::Extra* extra, PatternStore* /*patterns*/) const {
  auto link = NewLink(direction, min_len, max_len, in_value, false);
  if (!link) return link.error();
  const char escape = ExtraByte(extra, "escape_character").value_or('\\');
  const char wrap = ExtraByte(extra, "wrapping_character").value_or('"');
  return ExtenderPtr(std::make_shared<ExtenderEscapedString>(*link, escape, wrap));
}

Extent ExtenderEscapedString::Extend(std::string_view text, int64_t pos) const {
  if (Outside(text, pos)) return {false, pos};
  const int64_t n = static_cast<int64_t>(text.size());
  const int64_t max = std::max<int64_t>(link_.max_len, 0);
  if (link_.backward()) {
    if (pos >= n || text[static_cast<size_t>(pos)] != wrap_) return {false, 0};
    const int64_t lo = std::max<int64_t>(0, pos - max - 1);
    int64_t p = pos;
    while (p > lo) {
      const size_t at = text.substr(0, static_cast<size_t>(p)).rfind(wrap_);
      if (at == std::string_view::npos || static_cast<int64_t>(at) < lo) return {false, 0};
      const auto q = static_cast<int64_t>(at);
      if (EscapesBefore(text, q, escape_) % 2 == 0) return {true, q + 1};
      p = q;
    }
    return {false, 0};
  }
  if (pos == 0 || text[static_cast<size_t>(pos - 1)] != wrap_) return {false, 0};
  const int64_t limit = std::min(n, pos + max + 1);
  int64_t p = pos;
  while (p < limit) {
    const size_t at = text.substr(0, static_cast<size_t>(limit)).find(wrap_, static_cast<size_t>(p));
    if (at == std::string_view::npos) return {false, 0};
    const auto q = static_cast<int64_t>(at);
    // An odd run of escapes escapes the wrap byte; an even one (zero
    // included) escapes only itself, and the string ends here.
    if (EscapesBefore(text, q, escape_) % 2 == 0) return {true, q};
    p = q + 1;
  }
  return {false, 0};
}

// boundary

kit::Result<ExtenderPtr> ExtenderBoundary::New(int direction, const std::vector<std::string>& values, int64_t min_len,
                                               int64_t max_len, bool in_value, const io::Extra* /*extra*/,
                                               PatternStore* /*patterns*/) const {
  auto link = NewLink(direction, min_len, max_len, in_value, false);
  if (!link) return link.error();
  const std::string joined = JoinValues(values);
  auto fwd = ombrautil::CompileRE2("^(" + joined + ")");
  if (!fwd) return fwd.error();
  auto bwd = ombrautil::CompileRE2("(" + joined + ")$");
  if (!bwd) return bwd.error();
  return ExtenderPtr(std::make_shared<ExtenderBoundary>(*link, values, std::move(*fwd), std::move(*bwd)));
}

ExtenderBoundary::ExtenderBoundary(Link link, std::vector<std::string> values, ombrautil::RE2Ptr fwd,
                                   ombrautil::RE2Ptr bwd)
    : link_(link), values_(std::move(values)), fwd_re_(std::move(fwd)), bwd_re_(std::move(bwd)) {
  if (link_.max_len != 1) return;
  // A one-byte window holds a whole character only below 0x80; above, it
  // reads as U+FFFD whatever the byte.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const std::string_view window(&c, 1);
    const auto m = FindInWindow(link_.backward() ? *bwd_re_ : *fwd_re_, window);
    const size_t covered = !m ? 0 : link_.backward() ? window.size() - m->start : m->end;
    one_byte_[static_cast<size_t>(b)] = static_cast<int8_t>(covered);
  }
  // Unless the link may cover nothing, the one byte beside the position is
  // one the pattern takes (or the text ends there).
  if (link_.LengthOK(0)) return;
  ByteSet takes;
  for (int b = 0; b < 256; ++b) {
    if (one_byte_[static_cast<size_t>(b)] == 1 && link_.LengthOK(1)) takes.Add(static_cast<uint8_t>(b));
  }
  leading_ = {takes};
  leading_exact_ = true;
}

Extent ExtenderBoundary::ExtendWindow(std::string_view text, int64_t pos) const {
  if (Outside(text, pos)) return {false, pos};
  const std::string_view window = Window(text, pos, link_);
  if (link_.backward()) {
    if (pos == 0) return {true, 0};
    const auto m = FindInWindow(*bwd_re_, window);
    const int64_t covered = m ? static_cast<int64_t>(window.size() - m->start) : 0;
    return {link_.LengthOK(covered), pos - covered};
  }
  if (pos == static_cast<int64_t>(text.size())) return {true, pos};
  const auto m = FindInWindow(*fwd_re_, window);
  const int64_t covered = m ? static_cast<int64_t>(m->end) : 0;
  return {link_.LengthOK(covered), pos + covered};
}

// character_set

void ExtenderCharacterSet::AddUnit(std::string_view unit) {
  if (unit.size() == 1) {
    single_set_.Add(static_cast<uint8_t>(unit[0]));
    return;
  }
  units_ = true;
  forward_set_[static_cast<uint8_t>(unit.front())].emplace_back(unit);
  backward_set_[static_cast<uint8_t>(unit.back())].emplace_back(unit);
  unit_first_.Add(static_cast<uint8_t>(unit.front()));
  unit_last_.Add(static_cast<uint8_t>(unit.back()));
}

kit::Result<ExtenderPtr> ExtenderCharacterSet::New(int direction, const std::vector<std::string>& values,
                                                   int64_t min_len, int64_t max_len, bool in_value,
                                                   const io::Extra* /*extra*/, PatternStore* /*patterns*/) const {
  auto out = std::make_shared<ExtenderCharacterSet>();
  out->values_ = values;
  for (const auto& v : values) {
    if (v.size() >= 3 && v.front() == '&' && v.back() == '&') {
      out->AddUnit(std::string_view(v).substr(1, v.size() - 2));
      continue;
    }
    std::string_view chars = v;
    if (!v.empty() && v[0] == '$') {
      auto it = Macros().find(v);
      if (it == Macros().end()) continue;
      chars = it->second;
      if (v == kKvConnection) {
        for (char c : kKvConnectionLetters) out->give_back_.Add(static_cast<uint8_t>(c));
      }
    }
    for (size_t i = 0; i < chars.size();) {
      uint32_t r = 0;
      const size_t len = kit::DecodeRune(chars, i, &r);
      if (len == 0 || r == 0xFFFD) break;
      out->AddUnit(chars.substr(i, len));
      i += len;
    }
  }
  auto link = NewLink(direction, min_len, max_len, in_value, true);
  if (!link) return link.error();
  out->link_ = *link;
  // A run of single bytes that succeeds holds at least min_length of them
  // (a give-back only shortens it), and exactly that many when the bounds
  // are equal.
  if (!out->units_ && min_len > 0) {
    out->leading_.assign(std::min<size_t>(kMaxLeading, static_cast<size_t>(min_len)), out->single_set_);
    out->leading_exact_ = min_len == max_len && static_cast<size_t>(min_len) <= kMaxLeading;
  }
  return ExtenderPtr(std::move(out));
}

Extent ExtenderCharacterSet::Extend(std::string_view text, int64_t pos) const {
  if (Outside(text, pos)) return {false, pos};
  const std::string_view window = Window(text, pos, link_);
  size_t covered = 0;
  if (link_.backward()) {
    // With single bytes only, the run is the members before the position.
    if (!units_) covered = single_set_.SpanBack(window);
    while (units_ && covered < window.size()) {
      const size_t end = window.size() - covered;  // the run's start so far
      const auto c = static_cast<uint8_t>(window[end - 1]);
      size_t step = single_set_.Has(c) ? 1 : 0;
      if (!unit_last_.Has(c)) {
        if (step == 0) break;
        ++covered;
        continue;
      }
      for (const auto& u : backward_set_[c]) {
        if (u.size() <= end && u.size() > step && window.substr(end - u.size(), u.size()) == u) step = u.size();
      }
      if (step == 0) break;
      covered += step;
    }
    const auto l = static_cast<int64_t>(covered);
    return {link_.LengthOK(l), pos - l};
  }
  if (!units_) covered = single_set_.Span(window);
  while (units_ && covered < window.size()) {
    const auto c = static_cast<uint8_t>(window[covered]);
    size_t step = single_set_.Has(c) ? 1 : 0;
    if (!unit_first_.Has(c)) {
      if (step == 0) break;
      ++covered;
      continue;
    }
    for (const auto& u : forward_set_[c]) {
      if (covered + u.size() <= window.size() && u.size() > step && window.substr(covered, u.size()) == u) {
        step = u.size();
      }
    }
    if (step == 0) break;
    covered += step;
  }
  // The letters of a connector belong after the key word ("passwords: ",
  // "user's="), never before the value: a forward connector run
  // that ends in them gives them back to the link after it.
  while (covered > 0 && give_back_.Has(static_cast<uint8_t>(window[covered - 1]))) --covered;
  const auto l = static_cast<int64_t>(covered);
  return {link_.LengthOK(l), pos + l};
}

// regexp

namespace {

// The class and bounds of a pattern that is one character class repeated
// greedily ([a-z]{2,5}, [0-9]+, [xy]*, [ab]?, or the class alone); none
// for any other.
template <class Run>
std::optional<Run> ClassRunOf(const std::string& pattern) {
  auto parsed = resyntax::Parse(pattern);
  if (!parsed) return std::nullopt;
  const resyntax::Regexp* r = parsed->get();
  while (r->op == resyntax::Op::kCapture && r->sub.size() == 1) r = r->sub[0].get();
  Run run;
  const resyntax::Regexp* cls = r;
  switch (r->op) {
    case resyntax::Op::kCharClass:
      run.min = 1;
      run.max = 1;
      break;
    case resyntax::Op::kStar:
    case resyntax::Op::kPlus:
    case resyntax::Op::kQuest:
    case resyntax::Op::kRepeat:
      if ((r->flags & (resyntax::kNonGreedy | resyntax::kUngreedy)) != 0 || r->sub.size() != 1) return std::nullopt;
      cls = r->sub[0].get();
      run.min = r->op == resyntax::Op::kPlus ? 1 : r->op == resyntax::Op::kRepeat ? r->min : 0;
      run.max = r->op == resyntax::Op::kQuest ? 1 : r->op == resyntax::Op::kRepeat ? r->max : -1;
      break;
    default:
      return std::nullopt;
  }
  if (cls->op != resyntax::Op::kCharClass || (cls->flags & resyntax::kFoldCase) != 0) return std::nullopt;
  for (size_t i = 0; i + 1 < cls->runes.size(); i += 2) {
    for (char32_t c = cls->runes[i]; c <= cls->runes[i + 1] && c < 0x80; ++c) run.ascii.Add(static_cast<uint8_t>(c));
    if (cls->runes[i + 1] >= 0x80) run.wide.emplace_back(std::max<char32_t>(cls->runes[i], 0x80), cls->runes[i + 1]);
  }
  return run;
}

// The bytes every match of a node begins with (or, read `backward`, ends
// with), offset by offset, up to `most` offsets: sets[k] the bytes a match
// may have at offset k from its start (from its end going left, the last
// byte at offset 0), every match being at least as long as the list;
// `fixed` when every match is exactly that long, so that what follows in a
// concatenation (what precedes, backward) lines up after it. Only ASCII
// runes are followed: a node that may match another rune, or a stretch of
// any length, ends the list there.
struct Lead {
  std::vector<ByteSet> sets;
  bool fixed = true;
};

// The bytes a literal rune of a node with `flags` matches: the rune, or
// folded every member of its orbit; none when one lies above 0x7F.
std::optional<ByteSet> LiteralBytes(char32_t r, uint16_t flags) {
  ByteSet set;
  char32_t member = r;
  do {
    if (member >= 0x80) return std::nullopt;
    set.Add(static_cast<uint8_t>(member));
    member = (flags & resyntax::kFoldCase) != 0 ? static_cast<char32_t>(resyntax::SimpleFold(member)) : r;
  } while (member != r);
  return set;
}

// The bytes a class matches; none when it is folded or holds a rune above
// 0x7F.
std::optional<ByteSet> ClassBytes(const resyntax::Regexp& re) {
  if ((re.flags & resyntax::kFoldCase) != 0) return std::nullopt;
  ByteSet set;
  for (size_t i = 0; i + 1 < re.runes.size(); i += 2) {
    if (re.runes[i + 1] >= 0x80) return std::nullopt;
    for (char32_t c = re.runes[i]; c <= re.runes[i + 1]; ++c) set.Add(static_cast<uint8_t>(c));
  }
  return set;
}

Lead LeadOf(const resyntax::Regexp& re, size_t most, bool backward) {
  Lead out;
  const auto open = [&out] {
    out.fixed = false;
    return out;
  };
  switch (re.op) {
    case resyntax::Op::kEmptyMatch:
    case resyntax::Op::kBeginLine:
    case resyntax::Op::kEndLine:
    case resyntax::Op::kBeginText:
    case resyntax::Op::kEndText:
    case resyntax::Op::kWordBoundary:
    case resyntax::Op::kNoWordBoundary:
      return out;  // no byte
    case resyntax::Op::kLiteral:
      for (size_t i = 0; i < re.runes.size(); ++i) {
        if (out.sets.size() == most) return open();
        const auto set = LiteralBytes(re.runes[backward ? re.runes.size() - 1 - i : i], re.flags);
        if (!set) return open();
        out.sets.push_back(*set);
      }
      return out;
    case resyntax::Op::kCharClass: {
      if (out.sets.size() == most) return open();
      const auto set = ClassBytes(re);
      if (!set) return open();
      out.sets.push_back(*set);
      return out;
    }
    case resyntax::Op::kCapture:
      return re.sub.size() == 1 ? LeadOf(*re.sub[0], most, backward) : open();
    case resyntax::Op::kConcat:
      for (size_t i = 0; i < re.sub.size(); ++i) {
        const auto& sub = re.sub[backward ? re.sub.size() - 1 - i : i];
        Lead l = LeadOf(*sub, most - out.sets.size(), backward);
        out.sets.insert(out.sets.end(), l.sets.begin(), l.sets.end());
        if (!l.fixed) return open();
      }
      return out;
    case resyntax::Op::kAlternate: {
      if (re.sub.empty()) return open();
      out = LeadOf(*re.sub[0], most, backward);
      for (size_t i = 1; i < re.sub.size(); ++i) {
        const Lead l = LeadOf(*re.sub[i], most, backward);
        out.fixed = out.fixed && l.fixed && l.sets.size() == out.sets.size();
        out.sets.resize(std::min(out.sets.size(), l.sets.size()));
        for (size_t k = 0; k < out.sets.size(); ++k) out.sets[k].AddAll(l.sets[k]);
      }
      return out;
    }
    case resyntax::Op::kPlus:
      if (re.sub.size() != 1) return open();
      out = LeadOf(*re.sub[0], most, backward);
      return open();
    case resyntax::Op::kRepeat: {
      if (re.sub.size() != 1 || re.min <= 0) return open();
      const Lead l = LeadOf(*re.sub[0], most, backward);
      if (!l.fixed) {
        out.sets = l.sets;
        return open();
      }
      for (int i = 0; i < re.min; ++i) {
        for (const ByteSet& set : l.sets) {
          if (out.sets.size() == most) return open();
          out.sets.push_back(set);
        }
      }
      out.fixed = re.max == re.min;
      return out;
    }
    case resyntax::Op::kNoMatch:
    case resyntax::Op::kAnyCharNotNL:
    case resyntax::Op::kAnyChar:
    case resyntax::Op::kStar:
    case resyntax::Op::kQuest:
      break;
  }
  return open();
}

// The sequences of byte sets whose union a node matches, or none when it
// may match a rune above 0x7F, holds an assertion or a repetition of more
// than one count, or takes more than kBuildSeqs sequences or sequences
// longer than kMaxLeading. Sequences of one length that differ at one
// offset at most are kept as one.
using Seq = std::vector<ByteSet>;
constexpr size_t kBuildSeqs = 64;

void MergeSeqs(std::vector<Seq>* seqs) {
  for (size_t i = 0; i < seqs->size(); ++i) {
    for (size_t j = i + 1; j < seqs->size();) {
      Seq& a = (*seqs)[i];
      const Seq& b = (*seqs)[j];
      size_t differ = 0;
      size_t at = 0;
      for (size_t k = 0; a.size() == b.size() && k < a.size() && differ < 2; ++k) {
        if (!(a[k] == b[k])) {
          ++differ;
          at = k;
        }
      }
      if (a.size() != b.size() || differ > 1) {
        ++j;
        continue;
      }
      if (differ == 1) a[at].AddAll(b[at]);
      seqs->erase(seqs->begin() + static_cast<std::ptrdiff_t>(j));
      j = i + 1;  // a grew: the ones passed may merge with it now
    }
  }
}

std::optional<std::vector<Seq>> Joined(const std::vector<Seq>& left, const std::vector<Seq>& right) {
  if (left.size() * right.size() > kBuildSeqs) return std::nullopt;
  std::vector<Seq> out;
  for (const Seq& a : left) {
    for (const Seq& b : right) {
      if (a.size() + b.size() > Extender::kMaxLeading) return std::nullopt;
      Seq& seq = out.emplace_back(a);
      seq.insert(seq.end(), b.begin(), b.end());
    }
  }
  MergeSeqs(&out);
  return out;
}

std::optional<std::vector<Seq>> SeqsOf(const resyntax::Regexp& re) {
  switch (re.op) {
    case resyntax::Op::kEmptyMatch:
      return std::vector<Seq>{Seq{}};
    case resyntax::Op::kLiteral: {
      if (re.runes.size() > Extender::kMaxLeading) return std::nullopt;
      Seq seq;
      for (char32_t r : re.runes) {
        const auto set = LiteralBytes(r, re.flags);
        if (!set) return std::nullopt;
        seq.push_back(*set);
      }
      return std::vector<Seq>{std::move(seq)};
    }
    case resyntax::Op::kCharClass: {
      const auto set = ClassBytes(re);
      if (!set) return std::nullopt;
      return std::vector<Seq>{Seq{*set}};
    }
    case resyntax::Op::kCapture:
      if (re.sub.size() != 1) return std::nullopt;
      return SeqsOf(*re.sub[0]);
    case resyntax::Op::kConcat: {
      std::vector<Seq> out{Seq{}};
      for (const auto& sub : re.sub) {
        auto part = SeqsOf(*sub);
        if (!part) return std::nullopt;
        auto joined = Joined(out, *part);
        if (!joined) return std::nullopt;
        out = std::move(*joined);
      }
      return out;
    }
    case resyntax::Op::kAlternate: {
      std::vector<Seq> out;
      for (const auto& sub : re.sub) {
        auto part = SeqsOf(*sub);
        if (!part || out.size() + part->size() > kBuildSeqs) return std::nullopt;
        out.insert(out.end(), part->begin(), part->end());
        MergeSeqs(&out);
      }
      return out;
    }
    case resyntax::Op::kRepeat: {
      if (re.sub.size() != 1 || re.min != re.max || re.min < 0) return std::nullopt;
      auto part = SeqsOf(*re.sub[0]);
      if (!part) return std::nullopt;
      std::vector<Seq> out{Seq{}};
      for (int i = 0; i < re.min; ++i) {
        auto joined = Joined(out, *part);
        if (!joined) return std::nullopt;
        out = std::move(*joined);
      }
      return out;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// A run of one class, min to max bytes (max -1: any number), between two
// sequences of classes (either may be empty), all ASCII.
struct FramedRun {
  Seq before;
  ByteSet run;
  int64_t min = 0;
  int64_t max = -1;
  Seq after;

  // The length of the match picked at the window's start (backward: of the
  // longest ending at its end), or -1: the run as long as it may be, given
  // back byte by byte until the sequence on its far side holds.
  int64_t Match(std::string_view w, bool backward) const {
    const size_t b = before.size();
    const size_t a = after.size();
    const auto least = static_cast<size_t>(min);
    if (w.size() < b + a + least) return -1;
    const size_t room = w.size() - b - a;
    const size_t most = max < 0 ? room : std::min(room, static_cast<size_t>(max));
    if (!backward) {
      if (!At(before, w.data())) return -1;
      for (size_t c = run.Span(w.substr(b, most)) + 1; c-- > least;) {
        if (At(after, w.data() + b + c)) return static_cast<int64_t>(b + c + a);
      }
      return -1;
    }
    if (!At(after, w.data() + w.size() - a)) return -1;
    for (size_t c = run.SpanBack(w.substr(w.size() - a - most, most)) + 1; c-- > least;) {
      if (At(before, w.data() + w.size() - a - c - b)) return static_cast<int64_t>(b + c + a);
    }
    return -1;
  }

  static bool At(const Seq& seq, const char* p) {
    for (size_t k = 0; k < seq.size(); ++k) {
      if (!seq[k].Has(static_cast<uint8_t>(p[k]))) return false;
    }
    return true;
  }
};

namespace {

// Adds the bytes a match of a node may begin with (read backward: end
// with) to `set`, a superset: every byte above 0x7F where the node may
// match a rune beyond ASCII, every byte where it may match any rune or
// letters of any case of a class; whether the node may match the empty
// text (an assertion counts as empty).
bool AddFirstBytes(const resyntax::Regexp& re, bool backward, ByteSet* set) {
  const auto add = [set](uint8_t lo, uint8_t hi) {
    for (int b = lo; b <= hi; ++b) set->Add(static_cast<uint8_t>(b));
  };
  switch (re.op) {
    case resyntax::Op::kNoMatch:
      return false;
    case resyntax::Op::kEmptyMatch:
    case resyntax::Op::kBeginLine:
    case resyntax::Op::kEndLine:
    case resyntax::Op::kBeginText:
    case resyntax::Op::kEndText:
    case resyntax::Op::kWordBoundary:
    case resyntax::Op::kNoWordBoundary:
      return true;
    case resyntax::Op::kLiteral: {
      if (re.runes.empty()) return true;
      const char32_t r = backward ? re.runes.back() : re.runes.front();
      if (const auto bytes = LiteralBytes(r, re.flags)) {
        set->AddAll(*bytes);
      } else {
        add(0, 0xFF);
      }
      return false;
    }
    case resyntax::Op::kCharClass:
      if ((re.flags & resyntax::kFoldCase) != 0) {
        add(0, 0xFF);
        return false;
      }
      for (size_t i = 0; i + 1 < re.runes.size(); i += 2) {
        if (re.runes[i] < 0x80)
          add(static_cast<uint8_t>(re.runes[i]), static_cast<uint8_t>(std::min<char32_t>(re.runes[i + 1], 0x7F)));
        if (re.runes[i + 1] >= 0x80) add(0x80, 0xFF);
      }
      return false;
    case resyntax::Op::kAnyChar:
    case resyntax::Op::kAnyCharNotNL:
      add(0, 0xFF);
      return false;
    case resyntax::Op::kCapture:
    case resyntax::Op::kPlus:
      return AddFirstBytes(*re.sub[0], backward, set);
    case resyntax::Op::kStar:
    case resyntax::Op::kQuest:
      AddFirstBytes(*re.sub[0], backward, set);
      return true;
    case resyntax::Op::kRepeat:
      return AddFirstBytes(*re.sub[0], backward, set) || re.min == 0;
    case resyntax::Op::kConcat:
      for (size_t i = 0; i < re.sub.size(); ++i) {
        if (!AddFirstBytes(*re.sub[backward ? re.sub.size() - 1 - i : i], backward, set)) return false;
      }
      return true;
    case resyntax::Op::kAlternate: {
      bool empty = false;
      for (const auto& sub : re.sub) empty = AddFirstBytes(*sub, backward, set) || empty;
      return empty;
    }
  }
  add(0, 0xFF);
  return true;
}

// The framed run of a pattern that is a concatenation of one greedy
// repetition of an ASCII class and pieces of one sequence each around it;
// none for any other.
std::shared_ptr<const FramedRun> FramedRunOf(const std::string& pattern) {
  auto parsed = resyntax::Parse(pattern);
  if (!parsed) return nullptr;
  const resyntax::Regexp* r = parsed->get();
  while (r->op == resyntax::Op::kCapture && r->sub.size() == 1) r = r->sub[0].get();
  if (r->op != resyntax::Op::kConcat) return nullptr;
  auto out = std::make_shared<FramedRun>();
  bool seen = false;
  for (const auto& sub : r->sub) {
    const resyntax::Regexp& s = *sub;
    // A count of one number is a sequence; the run repeats a varying count.
    const bool repeat = s.op == resyntax::Op::kStar || s.op == resyntax::Op::kPlus || s.op == resyntax::Op::kQuest ||
                        (s.op == resyntax::Op::kRepeat && s.min != s.max);
    if (!seen && repeat && s.sub.size() == 1 && s.sub[0]->op == resyntax::Op::kCharClass &&
        (s.flags & (resyntax::kNonGreedy | resyntax::kUngreedy)) == 0) {
      const auto set = ClassBytes(*s.sub[0]);
      if (!set) return nullptr;
      out->run = *set;
      out->min = s.op == resyntax::Op::kPlus ? 1 : s.op == resyntax::Op::kRepeat ? s.min : 0;
      out->max = s.op == resyntax::Op::kQuest ? 1 : s.op == resyntax::Op::kRepeat ? s.max : -1;
      seen = true;
      continue;
    }
    const auto seqs = SeqsOf(s);
    if (!seqs || seqs->size() != 1) return nullptr;
    Seq& side = seen ? out->after : out->before;
    side.insert(side.end(), (*seqs)[0].begin(), (*seqs)[0].end());
    if (side.size() > Extender::kMaxLeading) return nullptr;
  }
  if (!seen) return nullptr;
  return out;
}

}  // namespace

// masks[k][b] holds bit j when sequence j of the pattern takes byte b at
// offset k: a stretch matches when the masks of its bytes share a bit.
struct ClassSequences {
  std::vector<std::array<uint8_t, 256>> masks;

  // Whether the masks.size() bytes from p match.
  bool Holds(const char* p) const {
    uint8_t m = 0xFF;
    for (size_t k = 0; k < masks.size(); ++k) m &= masks[k][static_cast<uint8_t>(p[k])];
    return m != 0;
  }
};

namespace {

// The sequences of a pattern whose matches all have one length of 1 to
// kMaxLeading bytes, all ASCII, and are those of at most eight sequences of
// byte sets; none for any other.
std::shared_ptr<const ClassSequences> ClassSequencesOf(const std::string& pattern) {
  auto parsed = resyntax::Parse(pattern);
  if (!parsed) return nullptr;
  const auto seqs = SeqsOf(**parsed);
  if (!seqs || seqs->empty() || seqs->size() > 8) return nullptr;
  const size_t len = (*seqs)[0].size();
  if (len == 0) return nullptr;
  auto out = std::make_shared<ClassSequences>();
  out->masks.assign(len, {});
  for (size_t j = 0; j < seqs->size(); ++j) {
    const Seq& seq = (*seqs)[j];
    if (seq.size() != len) return nullptr;
    for (size_t k = 0; k < len; ++k) {
      for (int b = 0; b < 256; ++b) {
        if (seq[k].Has(static_cast<uint8_t>(b))) out->masks[k][static_cast<size_t>(b)] |= static_cast<uint8_t>(1u << j);
      }
    }
  }
  return out;
}

}  // namespace

bool ExtenderRegexp::ClassRun::Has(char32_t r) const {
  if (r < 0x80) return ascii.Has(static_cast<uint8_t>(r));
  auto it =
      std::upper_bound(wide.begin(), wide.end(), r, [](char32_t x, const auto& range) { return x < range.first; });
  return it != wide.begin() && r <= std::prev(it)->second;
}

int64_t ExtenderRegexp::RunLength(std::string_view window) const {
  const ClassRun& run = *run_;
  const bool backward = link_.backward();
  const size_t n = window.size();
  const int64_t max = run.max < 0 ? std::numeric_limits<int64_t>::max() : run.max;
  int64_t chars = 0;
  size_t covered = 0;
  while (covered < n && chars < max) {
    // The next character: forward at `covered`, backward the one that
    // ends `covered` bytes before the window's end.
    size_t at = backward ? n - 1 - covered : covered;
    const auto c = static_cast<uint8_t>(window[at]);
    if (c < 0x80) {
      // A stretch of members, ASCII and so one character each, spanned on
      // the set's table (which holds no byte above 0x7F).
      const size_t room = static_cast<size_t>(std::min<int64_t>(max - chars, static_cast<int64_t>(n - covered)));
      const size_t k =
          backward ? run.ascii.SpanBack(window.substr(at + 1 - room, room)) : run.ascii.Span(window.substr(at, room));
      if (k == 0) break;
      covered += k;
      chars += static_cast<int64_t>(k);
      // Stopped short by an ASCII byte outside the class: the run ends.
      if (k < room && static_cast<uint8_t>(window[backward ? n - 1 - covered : covered]) < 0x80) break;
      continue;
    }
    if (backward) {
      while (at > 0 && n - covered - at < 4 && (static_cast<uint8_t>(window[at]) & 0xC0) == 0x80) --at;
    }
    uint32_t decoded = 0;
    const size_t len = kit::DecodeRune(window, at, &decoded);
    if (len == 0 || (backward && at + len != n - covered)) return -1;
    if (!run.Has(decoded)) break;
    covered += len;
    ++chars;
  }
  return chars >= run.min ? static_cast<int64_t>(covered) : 0;
}

struct PatternStore::Forms {
  std::shared_ptr<const ClassSequences> sequences;  // null: read by the automata
  std::shared_ptr<const FramedRun> framed;          // null: read by the automata
  std::shared_ptr<const fastregexp::Regexp> fwd_fast;
  std::shared_ptr<const fastregexp::Regexp> fwd_first;    // null: RE2 answers
  std::shared_ptr<const fastregexp::Regexp> bwd_longest;  // null: RE2 answers
  ombrautil::RE2Ptr fwd_re;
  ombrautil::RE2Ptr bwd_re;
};

PatternStore::PatternStore() = default;
PatternStore::~PatternStore() = default;

namespace {

kit::Result<std::shared_ptr<const PatternStore::Forms>> CompileForms(const std::string& joined) {
  const std::string fwd = "^(" + joined + ")";
  const std::string bwd = "(" + joined + ")$";
  auto forms = std::make_shared<PatternStore::Forms>();
  auto fwd_fast = fastregexp::Compile(fwd);
  if (!fwd_fast) return kit::Errorf("fastregexp.Compile(): {}", fwd_fast.error());
  if (auto bwd_fast = fastregexp::Compile(bwd); !bwd_fast) {
    return kit::Errorf("fastregexp.Compile(): {}", bwd_fast.error());
  }
  auto fwd_re = ombrautil::CompileRE2(fwd);
  if (!fwd_re) return fwd_re.error();
  auto bwd_re = ombrautil::CompileRE2(bwd);
  if (!bwd_re) return bwd_re.error();
  forms->sequences = ClassSequencesOf(joined);
  if (!forms->sequences) forms->framed = FramedRunOf(joined);
  forms->fwd_fast = std::move(*fwd_fast);
  forms->fwd_re = std::move(*fwd_re);
  forms->bwd_re = std::move(*bwd_re);
  // RE2's answers on the anchored automata; a pattern they cannot read
  // (an assertion inside it) is left to RE2.
  if (auto first = fastregexp::CompileAnchored(fwd, fastregexp::Pick::kFirst)) forms->fwd_first = std::move(*first);
  if (auto longest = fastregexp::CompileAnchored(bwd, fastregexp::Pick::kLongest, true)) {
    forms->bwd_longest = std::move(*longest);
  }
  return std::shared_ptr<const PatternStore::Forms>(std::move(forms));
}

}  // namespace

kit::Result<std::shared_ptr<const PatternStore::Forms>> PatternStore::Get(const std::string& joined) {
  if (auto it = forms_.find(joined); it != forms_.end()) return it->second;
  auto forms = CompileForms(joined);
  if (!forms) return forms.error();
  forms_.emplace(joined, *forms);
  return forms;
}

kit::Result<ExtenderPtr> ExtenderRegexp::New(int direction, const std::vector<std::string>& values, int64_t min_len,
                                             int64_t max_len, bool in_value, const io::Extra* extra,
                                             PatternStore* patterns) const {
  auto out = std::make_shared<ExtenderRegexp>();
  out->values_ = values;
  const std::string joined = JoinValues(values);
  auto forms = patterns != nullptr ? patterns->Get(joined) : CompileForms(joined);
  if (!forms) return forms.error();
  auto link = NewLink(direction, min_len, max_len, in_value, true);
  if (!link) return link.error();
  out->link_ = *link;
  out->sequences_ = (*forms)->sequences;
  out->framed_ = (*forms)->framed;
  out->fwd_fast_re_ = (*forms)->fwd_fast;
  out->fwd_first_ = (*forms)->fwd_first;
  out->bwd_longest_ = (*forms)->bwd_longest;
  out->fwd_re_ = (*forms)->fwd_re;
  out->bwd_re_ = (*forms)->bwd_re;
  out->use_fast_re_ = ExtraTrue(extra, "use_fast_regexp_engine");
  out->run_ = ClassRunOf<ClassRun>(joined);
  // The forms read straight answer as RE2 does, but not with the earliest
  // match end.
  if (out->link_.backward() || !out->use_fast_re_) {
    out->read_ = out->run_         ? Read::kRun
                 : out->sequences_ ? Read::kSequences
                 : out->framed_    ? Read::kFramed
                                   : Read::kWalk;
  }
  const bool backward = out->link_.backward();
  // A walk whose first byte can begin no match answers 0 bytes; worth a
  // test before the walk where some bytes cannot.
  if (out->read_ == Read::kWalk && (backward || !out->use_fast_re_)) {
    if (auto parsed = resyntax::Parse(joined)) {
      ByteSet first;
      AddFirstBytes(**parsed, backward, &first);
      for (int b = 0; b < 256 && !out->gate_; ++b) {
        if (!first.Has(static_cast<uint8_t>(b))) out->gate_ = first;
      }
    }
  }
  // A link that may cover nothing, or a forward one that answers with an
  // earliest match end, lets no byte be required of the stretch.
  if (out->link_.min_len > 0 && (backward || !out->use_fast_re_)) {
    if (auto parsed = resyntax::Parse(backward ? "(" + joined + ")$" : "^(" + joined + ")")) {
      const size_t most = std::min<size_t>(kMaxLeading, static_cast<size_t>(out->link_.max_len));
      Lead lead = LeadOf(**parsed, most, backward);
      out->leading_ = std::move(lead.sets);
      out->leading_exact_ = lead.fixed && !out->leading_.empty();
    }
  }
  return ExtenderPtr(std::move(out));
}

Extent ExtenderRegexp::Extend(std::string_view text, int64_t pos) const {
  if (Outside(text, pos)) return {false, pos};
  const std::string_view window = Window(text, pos, link_);
  const bool backward = link_.backward();
  int64_t covered = 0;
  switch (read_) {
    case Read::kRun:
      // Greedy: the run as long as the class and the bound let it be, or no
      // match when it is shorter than the repetition's minimum.
      covered = RunLength(window);
      if (covered < 0) return Walk(window, pos);
      break;
    case Read::kSequences: {
      // Every match is as long as the sequences: forward the first by
      // priority, backward the longest, is any match that fits the window.
      const size_t len = sequences_->masks.size();
      const bool holds =
          window.size() >= len && sequences_->Holds(backward ? window.data() + window.size() - len : window.data());
      covered = holds ? static_cast<int64_t>(len) : 0;
      break;
    }
    case Read::kFramed:
      covered = std::max<int64_t>(framed_->Match(window, backward), 0);
      break;
    case Read::kWalk:
      if (gate_ && !window.empty() && !gate_->Has(static_cast<uint8_t>(backward ? window.back() : window.front()))) {
        break;
      }
      return Walk(window, pos);
  }
  return {link_.LengthOK(covered), backward ? pos - covered : pos + covered};
}

Extent ExtenderRegexp::Walk(std::string_view window, int64_t pos) const {
  if (link_.backward()) {
    // RE2's leftmost match that ends at the position starts where the
    // longest match read backward from the position ends.
    const int got = bwd_longest_ ? bwd_longest_->MatchAnchored(window) : fastregexp::kNotAscii;
    int64_t covered = std::max(got, 0);
    if (got == fastregexp::kNotAscii) {
      const auto m = ombrautil::FindRE2(*bwd_re_, window);
      covered = m ? static_cast<int64_t>(window.size() - m->start) : 0;
    }
    return {link_.LengthOK(covered), pos - covered};
  }
  int64_t covered = 0;
  if (use_fast_re_) {
    covered = fwd_fast_re_->MatchIndex(window, true, true);
  } else if (const int got = fwd_first_ ? fwd_first_->MatchAnchored(window) : fastregexp::kNotAscii;
             got != fastregexp::kNotAscii) {
    covered = std::max(got, 0);
  } else if (const auto m = ombrautil::FindRE2(*fwd_re_, window)) {
    covered = static_cast<int64_t>(m->end);
  }
  return {link_.LengthOK(covered), pos + covered};
}

}  // namespace extension
