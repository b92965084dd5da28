/*
 * Parses pattern text into a tree of Regexp nodes by recursive descent, and builds the
 * case-folding table behind SimpleFold. Parser first decodes the whole pattern into runes; then
 * ParseAlternation, ParseConcat and ParseAtom call one another, all advancing the one cursor pos_.
 * Flags travel as a pointer, so a flag group changes what follows it within its own group, while a
 * nested group works on a copy. Classes are gathered as unordered lo, hi pairs, with other cases
 * added, then sorted and merged, and negated only after that. A step that fails returns its error,
 * which the callers pass straight up.
 */
#include <unicode/uchar.h>
#include <unicode/uset.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "kit/quote.h"
#include "kit/unicode.h"
#include "resyntax/regexp.h"

namespace resyntax {

namespace {

kit::Error ParseError(std::string_view what, std::string_view where) {
  return kit::Errorf("error parsing regexp: {}: `{}`", what, where);
}

RegexpPtr NewNode(Op op, uint16_t flags) {
  auto re = std::make_unique<Regexp>();
  re->op = op;
  re->flags = flags;
  return re;
}

// Sorts and merges lo, hi pairs.
std::u32string CleanClass(std::u32string r) {
  std::vector<std::pair<char32_t, char32_t>> ranges;
  for (size_t i = 0; i + 1 < r.size(); i += 2) ranges.emplace_back(r[i], r[i + 1]);
  // Sorting by lo means that each range can only touch or overlap the last one written, so a
  // single pass is enough.
  std::sort(ranges.begin(), ranges.end());
  std::u32string out;
  for (const auto& [lo, hi] : ranges) {
    // The + 1 also joins neighbours: a-c and d-f become a-f.
    if (!out.empty() && lo <= out.back() + 1) {
      // The max matters when a range lies inside the previous one: c-d after a-z must not shorten
      // it to a-d.
      out.back() = std::max(out.back(), hi);
      continue;
    }
    out.push_back(lo);
    out.push_back(hi);
  }
  return out;
}

// Gives the gaps between the ranges of r, which must be sorted and merged as CleanClass leaves
// them. For 0-9 (0x30 to 0x39) the result is 0 to 0x2F and 0x3A to kMaxRune; for an empty class it
// is the full range.
std::u32string NegateClass(const std::u32string& r) {
  std::u32string out;
  // The lowest rune not yet covered by the input or the output.
  char32_t next = 0;
  for (size_t i = 0; i + 1 < r.size(); i += 2) {
    if (r[i] > next) {
      out.push_back(next);
      out.push_back(r[i] - 1);
    }
    next = r[i + 1] + 1;
  }
  // Fails when the last range reached kMaxRune, since next is then one past it and there is no
  // tail to add.
  if (next <= kMaxRune) {
    out.push_back(next);
    out.push_back(kMaxRune);
  }
  return out;
}

// Adds lo..hi and, under case folding, every other case of its runes.
void AddRange(std::u32string* cls, char32_t lo, char32_t hi, bool fold) {
  cls->push_back(lo);
  cls->push_back(hi);
  if (!fold) return;
  // Runes outside 'A'..U+1044F have no other case.
  const char32_t from = std::max<char32_t>(lo, 0x41);
  const char32_t to = std::min<char32_t>(hi, 0x1044F);
  for (char32_t c = from; c <= to; ++c) {
    // Walks the ring of case variants until it is back at c. A rune without variants folds to
    // itself, so the loop body does not run. For a the walk adds A, as a pair of equal bounds.
    for (uint32_t f = SimpleFold(c); f != c; f = SimpleFold(f)) {
      cls->push_back(f);
      cls->push_back(f);
    }
  }
}

// A class name with its runes as a flat list of lo, hi pairs, so "09AZaz" stands for 0-9, A-Z and
// a-z.
struct NamedClass {
  std::string_view name;
  std::u32string ranges;
};

const std::vector<NamedClass>& PerlClasses() {
  // Built on first use and never destroyed, so the reference stays good even while other statics
  // are being torn down. The s class skips U+000B, which the POSIX space class below includes
  // through its \t to \r range.
  static const auto* const classes = new std::vector<NamedClass>{
      {"d", U"09"},
      {"s", std::u32string{U'\t', U'\n', U'\f', U'\r', U' ', U' '}},
      {"w", U"09AZ__az"},
  };
  return *classes;
}

const std::vector<NamedClass>& PosixClasses() {
  static const auto* const classes = new std::vector<NamedClass>{
      {"alnum", U"09AZaz"},
      {"alpha", U"AZaz"},
      {"ascii", std::u32string{0, 0x7F}},
      {"blank", U"\t\t  "},
      {"cntrl", std::u32string{0, 0x1F, 0x7F, 0x7F}},
      {"digit", U"09"},
      {"graph", U"!~"},
      {"lower", U"az"},
      {"print", U" ~"},
      {"punct", U"!/:@[`{~"},
      {"space", U"\t\r  "},
      {"upper", U"AZ"},
      {"word", U"09AZ__az"},
      {"xdigit", U"09AFaf"},
  };
  return *classes;
}

// The code points of a Unicode general category or script; nullopt for an
// unknown name.
std::optional<std::u32string> UnicodeClass(const std::string& name) {
  // Answered here, without asking ICU for a property of that name.
  if (name == "Any") return std::u32string{0, kMaxRune};
  UErrorCode status = U_ZERO_ERROR;
  USet* set = uset_openEmpty();
  bool known = false;
  // One or two characters starting with a capital, such as L or Lu, are tried as a category first.
  // If that finds nothing, the name still goes on to the script lookup.
  const bool category_form = (name.size() == 1 || name.size() == 2) && name[0] >= 'A' && name[0] <= 'Z';
  if (category_form) {
    // The mask property, unlike the plain category one, also has values for groups, so L covers
    // all the letter categories.
    int32_t mask = u_getPropertyValueEnum(UCHAR_GENERAL_CATEGORY_MASK, name.c_str());
    if (mask != UCHAR_INVALID_CODE) {
      uset_applyIntPropertyValue(set, UCHAR_GENERAL_CATEGORY_MASK, mask, &status);
      known = U_SUCCESS(status);
    }
  }
  if (!known) {
    int32_t script = u_getPropertyValueEnum(UCHAR_SCRIPT, name.c_str());
    if (script != UCHAR_INVALID_CODE) {
      // ICU calls do nothing when handed a failed status, so it has to be reset after a failed
      // category attempt and before each item below.
      status = U_ZERO_ERROR;
      uset_applyIntPropertyValue(set, UCHAR_SCRIPT, script, &status);
      known = U_SUCCESS(status);
    }
  }
  std::u32string out;
  if (known) {
    const int32_t n = uset_getItemCount(set);
    for (int32_t i = 0; i < n; ++i) {
      UChar32 lo = 0;
      UChar32 hi = 0;
      status = U_ZERO_ERROR;
      // Zero marks an item that is a range of code points; other results are strings or errors and
      // are left out.
      if (uset_getItem(set, i, &lo, &hi, nullptr, 0, &status) == 0) {
        out.push_back(static_cast<char32_t>(lo));
        out.push_back(static_cast<char32_t>(hi));
      }
    }
  }
  uset_close(set);
  if (!known) return std::nullopt;
  return out;
}

// ASCII only. It decides which runes a group name may hold and which escapes are refused as
// unknown.
bool IsWordRune(uint32_t r) {
  return (r >= '0' && r <= '9') || (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || r == '_';
}

// Gives -1 for a rune that is not a hex digit, which callers test for with a sign check.
int HexValue(uint32_t r) {
  if (r >= '0' && r <= '9') return static_cast<int>(r - '0');
  if (r >= 'a' && r <= 'f') return static_cast<int>(r - 'a' + 10);
  if (r >= 'A' && r <= 'F') return static_cast<int>(r - 'A' + 10);
  return -1;
}

class Parser {
 public:
  // The pattern is held as a view and not copied, so its text must outlive the parser.
  explicit Parser(std::string_view pattern) : whole_(pattern) {}

  kit::Result<RegexpPtr> Run() {
    if (kit::Error err = Decode()) return err;
    // The top level owns this flag word, so a bare (?i) there lasts to the end of the pattern.
    uint16_t flags = 0;
    auto re = ParseAlternation(&flags, 0);
    if (!re) return re;
    if (pos_ < runes_.size()) {
      // Only a stray ')' stops the top-level alternation early.
      return ParseError("unexpected )", whole_);
    }
    return re;
  }

 private:
  kit::Error Decode() {
    for (size_t i = 0; i < whole_.size();) {
      uint32_t r = 0;
      size_t n = kit::DecodeRune(whole_, i, &r);
      if (n == 0) return ParseError("invalid UTF-8", whole_.substr(i));
      runes_.push_back(r);
      // Maps a rune index back to its byte offset, which lets errors quote the original text.
      offsets_.push_back(i);
      i += n;
    }
    // One extra offset for the end, so that Text can take runes_.size() as its upper bound.
    offsets_.push_back(whole_.size());
    return {};
  }

  bool More() const { return pos_ < runes_.size(); }
  // Has no bounds check: call it only after More() or another test has shown that a rune is left.
  uint32_t Peek() const { return runes_[pos_]; }
  // Compares without moving pos_, and is false when too few runes are left.
  bool Lookahead(std::u32string_view s) const {
    if (pos_ + s.size() > runes_.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      if (runes_[pos_ + i] != s[i]) return false;
    }
    return true;
  }
  // The pattern text from rune index a to rune index b.
  std::string_view Text(size_t a, size_t b) const {
    b = std::min(b, runes_.size());
    return whole_.substr(offsets_[a], offsets_[b] - offsets_[a]);
  }
  std::string_view Rest(size_t a) const { return Text(a, runes_.size()); }

  kit::Result<RegexpPtr> ParseAlternation(uint16_t* flags, int depth) {
    // Depth grows by one per nested group. The limit bounds the recursion here and in code that
    // later walks the tree.
    if (depth > 1000) return ParseError("expression nests too deeply", whole_);
    std::vector<RegexpPtr> alts;
    while (true) {
      // The branches share one flag word, so in (?i)a|b the b is folded too.
      auto c = ParseConcat(flags, depth);
      if (!c) return c;
      alts.push_back(std::move(*c));
      if (More() && Peek() == '|') {
        ++pos_;
        continue;
      }
      break;
    }
    // A single branch is returned as it is, so kAlternate nodes have at least two children. An
    // empty branch counts: a| gives a and an empty match.
    if (alts.size() == 1) return std::move(alts[0]);
    auto re = NewNode(Op::kAlternate, *flags);
    re->sub = std::move(alts);
    return re;
  }

  kit::Result<RegexpPtr> ParseConcat(uint16_t* flags, int depth) {
    std::vector<RegexpPtr> items;
    while (More() && Peek() != '|' && Peek() != ')') {
      const size_t start = pos_;
      const uint32_t c = Peek();
      // A brace that does not open a valid count is an ordinary rune: a{,2} falls through to
      // ParseAtom and matches its own text.
      if (c == '*' || c == '+' || c == '?' || (c == '{' && RepeatAhead())) {
        if (items.empty()) return ParseError("missing argument to repetition operator", Text(start, start + 1));
        // Only the last item is wrapped. Each literal rune is an item of its own, so ab* repeats
        // just the b.
        if (kit::Error err = ApplyRepeat(&items.back(), *flags, start)) return err;
        continue;
      }
      if (c == '(' && Lookahead(U"(?") && !Lookahead(U"(?P<") && !Lookahead(U"(?<") && !Lookahead(U"(?:")) {
        // A flag group: (?flags) changes the flags for the rest of the
        // group, (?flags:re) only inside.
        auto group = ParseFlags(flags, depth);
        if (!group) return group.error();
        // Null means that (?flags) was read: the flags have changed, but there is nothing to add
        // to the sequence.
        if (*group) items.push_back(std::move(*group));
        continue;
      }
      auto atom = ParseAtom(flags, depth);
      if (!atom) return atom;
      items.push_back(std::move(*atom));
    }
    // Reached for an empty pattern, group or branch, which match the empty text.
    if (items.empty()) return NewNode(Op::kEmptyMatch, *flags);
    if (items.size() == 1) return std::move(items[0]);
    auto re = NewNode(Op::kConcat, *flags);
    re->sub = std::move(items);
    return re;
  }

  // Whether a valid {n}, {n,} or {n,m} starts here.
  bool RepeatAhead() const {
    // Scans with its own index and leaves pos_ alone, as the brace may turn out to be a literal.
    size_t p = pos_ + 1;
    auto digits = [&] {
      size_t s = p;
      while (p < runes_.size() && runes_[p] >= '0' && runes_[p] <= '9') ++p;
      return p > s;
    };
    if (!digits()) return false;
    if (p < runes_.size() && runes_[p] == ',') {
      ++p;
      digits();
    }
    return p < runes_.size() && runes_[p] == '}';
  }

  int Number() {
    int v = 0;
    while (More() && Peek() >= '0' && Peek() <= '9') {
      // Clamping at each step keeps a long run of digits from overflowing int, while the loop
      // still consumes them all.
      v = std::min(v * 10 + static_cast<int>(Peek() - '0'), 100000);
      ++pos_;
    }
    return v;
  }

  // Replaces *last with a repeat node that holds the old *last as its child. For a brace,
  // RepeatAhead must have succeeded first, because the reads below do not check for the end of the
  // pattern.
  kit::Error ApplyRepeat(RegexpPtr* last, uint16_t flags, size_t start) {
    const uint32_t c = Peek();
    int min = 0;
    // -1 stands for no upper bound: {2,} gives 2 and -1, {2} gives 2 and 2. For *, + and ? the
    // fields keep 0 and -1, so there op alone tells the kinds apart.
    int max = -1;
    Op op = Op::kRepeat;
    if (c == '{') {
      ++pos_;
      min = Number();
      max = min;
      if (Peek() == ',') {
        ++pos_;
        max = (Peek() == '}') ? -1 : Number();
      }
      ++pos_;  // '}'
      // The order test applies only to a bounded max, so {3,2} is refused and {3,} is not.
      if (min > kMaxRepeat || max > kMaxRepeat || (max >= 0 && max < min)) {
        return ParseError("invalid repeat count", Text(start, pos_));
      }
    } else {
      ++pos_;
      op = c == '*' ? Op::kStar : c == '+' ? Op::kPlus : Op::kQuest;
    }
    // The U flag swaps the two meanings: under it a* is non-greedy and a*? is greedy.
    bool nongreedy = (flags & kUngreedy) != 0;
    if (More() && Peek() == '?') {
      ++pos_;
      nongreedy = !nongreedy;
    }
    if (More() && (Peek() == '*' || Peek() == '+' || Peek() == '?' || (Peek() == '{' && RepeatAhead()))) {
      return ParseError("invalid nested repetition operator", Text(start, pos_ + 1));
    }
    // A repetition of a repetition written with a group is fine; one that
    // follows directly is refused above, as is a repeat of nothing.
    auto re = NewNode(op, static_cast<uint16_t>((flags & ~kNonGreedy) | (nongreedy ? kNonGreedy : 0)));
    re->min = min;
    re->max = max;
    // The old node has to move into the child list before *last is overwritten.
    re->sub.push_back(std::move(*last));
    *last = std::move(re);
    return {};
  }

  // Reads (?flags) or (?flags:re); gives the group for the latter and null
  // for the former.
  kit::Result<RegexpPtr> ParseFlags(uint16_t* flags, int depth) {
    const size_t start = pos_;
    pos_ += 2;
    // Changes collect in a copy that is written back only at a closing parenthesis. With a colon
    // the copy serves the inner group and the caller's flags stay as they were.
    uint16_t f = *flags;
    bool negated = false;
    bool any = false;
    while (More()) {
      const uint32_t c = Peek();
      ++pos_;
      switch (c) {
        case 'i':
        case 's':
        case 'm':
        case 'U': {
          const uint16_t bit = c == 'i' ? kFoldCase : c == 's' ? kDotNL : c == 'm' ? kMultiLine : kUngreedy;
          f = negated ? static_cast<uint16_t>(f & ~bit) : static_cast<uint16_t>(f | bit);
          any = true;
          break;
        }
        case '-':
          if (negated) return ParseError("invalid or unsupported Perl syntax", Text(start, pos_));
          negated = true;
          // Requires at least one flag after the minus, so (?i-s) passes and (?i-) is refused.
          any = false;
          break;
        case ')':
          if (negated && !any) return ParseError("invalid or unsupported Perl syntax", Text(start, pos_));
          *flags = f;
          return RegexpPtr();
        case ':': {
          if (negated && !any) return ParseError("invalid or unsupported Perl syntax", Text(start, pos_));
          auto inner = ParseAlternation(&f, depth + 1);
          if (!inner) return inner;
          if (!More() || Peek() != ')') return ParseError("missing closing )", Rest(start));
          ++pos_;
          return inner;
        }
        default:
          return ParseError("invalid or unsupported Perl syntax", Text(start, pos_));
      }
    }
    return ParseError("missing closing )", Rest(start));
  }

  // Parses one item that a repetition may follow. ParseConcat has already dealt with |, ), flag
  // groups and repetition operators, so the default case takes other runes as literals.
  kit::Result<RegexpPtr> ParseAtom(uint16_t* flags, int depth) {
    const size_t start = pos_;
    const uint32_t c = Peek();
    switch (c) {
      case '(': {
        std::string name;
        if (Lookahead(U"(?:")) {
          pos_ += 3;
          // A copy, so a flag change inside the group ends with it.
          uint16_t inner = *flags;
          auto re = ParseAlternation(&inner, depth + 1);
          if (!re) return re;
          // Testing for the end is enough: an alternation that succeeds stops only there or at a
          // closing parenthesis.
          if (!More()) return ParseError("missing closing )", Rest(start));
          ++pos_;
          return re;
        }
        if (Lookahead(U"(?P<") || Lookahead(U"(?<")) {
          pos_ += Lookahead(U"(?P<") ? 4 : 3;
          const size_t name_start = pos_;
          while (More() && Peek() != '>') {
            // This also refuses (?<=x), whose = is not a word rune.
            if (!IsWordRune(Peek())) return ParseError("invalid named capture", Text(start, pos_ + 1));
            ++pos_;
          }
          if (!More() || pos_ == name_start) return ParseError("invalid named capture", Rest(start));
          name = std::string(Text(name_start, pos_));
          ++pos_;
        } else {
          ++pos_;
        }
        auto re = NewNode(Op::kCapture, *flags);
        // Numbered before the body is parsed, so groups count by their opening parenthesis: in
        // (a(b)) the outer one is 1 and the inner one 2.
        re->cap = ++ncap_;
        re->name = std::move(name);
        uint16_t inner = *flags;
        auto sub = ParseAlternation(&inner, depth + 1);
        if (!sub) return sub;
        if (!More()) return ParseError("missing closing )", Rest(start));
        ++pos_;
        re->sub.push_back(std::move(*sub));
        return re;
      }
      case '[':
        return ParseClass(*flags);
      case '.':
        ++pos_;
        // The flag is settled here by the choice of op, as it is for ^ and $ below, so later flag
        // changes do not affect this node.
        return NewNode((*flags & kDotNL) ? Op::kAnyChar : Op::kAnyCharNotNL, *flags);
      case '^':
        ++pos_;
        return NewNode((*flags & kMultiLine) ? Op::kBeginLine : Op::kBeginText, *flags);
      case '$':
        ++pos_;
        return NewNode((*flags & kMultiLine) ? Op::kEndLine : Op::kEndText, *flags);
      case '\\':
        return ParseEscapeAtom(*flags);
      default:
        ++pos_;
        return Literal(c, *flags);
    }
  }

  // A folded literal is stored as the smallest rune of its case ring, so (?i)a and (?i)A give the
  // same node holding A. A rune without other cases, such as 1, drops kFoldCase instead.
  static RegexpPtr Literal(uint32_t r, uint16_t flags) {
    auto re = NewNode(Op::kLiteral, flags);
    if ((flags & kFoldCase) && SimpleFold(r) != r) {
      uint32_t min = r;
      for (uint32_t f = SimpleFold(r); f != r; f = SimpleFold(f)) min = std::min(min, f);
      re->runes.push_back(min);
    } else {
      re->flags = static_cast<uint16_t>(flags & ~kFoldCase);
      re->runes.push_back(r);
    }
    return re;
  }

  RegexpPtr ClassNode(std::u32string ranges, uint16_t flags) {
    auto re = NewNode(Op::kCharClass, flags);
    re->runes = CleanClass(std::move(ranges));
    return re;
  }

  kit::Result<RegexpPtr> ParseEscapeAtom(uint16_t flags) {
    const size_t start = pos_;
    if (pos_ + 1 >= runes_.size()) return ParseError("trailing backslash at end of expression", "");
    const uint32_t c = runes_[pos_ + 1];
    switch (c) {
      case 'A':
        pos_ += 2;
        return NewNode(Op::kBeginText, flags);
      case 'z':
        pos_ += 2;
        return NewNode(Op::kEndText, flags);
      case 'b':
        pos_ += 2;
        return NewNode(Op::kWordBoundary, flags);
      case 'B':
        pos_ += 2;
        return NewNode(Op::kNoWordBoundary, flags);
      case 'Q': {
        pos_ += 2;
        auto re = NewNode(Op::kConcat, flags);
        // Every rune up to \E is literal, including operators and backslashes. The end of the
        // pattern closes the quote as well.
        while (More() && !Lookahead(U"\\E")) {
          re->sub.push_back(Literal(Peek(), flags));
          ++pos_;
        }
        if (More()) pos_ += 2;
        if (re->sub.empty()) return NewNode(Op::kEmptyMatch, flags);
        if (re->sub.size() == 1) return std::move(re->sub[0]);
        return re;
      }
      default:
        break;
    }
    std::u32string cls;
    auto is_class = ParseClassEscape(&cls, flags);
    if (!is_class) return is_class.error();
    if (*is_class) return ClassNode(std::move(cls), flags);
    pos_ = start;
    auto r = ParseRuneEscape();
    if (!r) return r.error();
    return Literal(*r, flags);
  }

  // Reads \d, \D, \s, \S, \w, \W, \pX, \p{Name}, \PX, \P{^Name} into cls
  // (case folded when the flags ask); false, reading nothing, for other
  // escapes.
  kit::Result<bool> ParseClassEscape(std::u32string* cls, uint16_t flags) {
    const size_t start = pos_;
    const uint32_t c = runes_[pos_ + 1];
    const bool fold = (flags & kFoldCase) != 0;
    std::u32string ranges;
    bool negated = false;
    if (c == 'd' || c == 'D' || c == 's' || c == 'S' || c == 'w' || c == 'W') {
      // Setting bit 0x20 turns an ASCII capital into its small letter: D (0x44) becomes d (0x64).
      // Below, a difference from c then means the negated form.
      const char lower = static_cast<char>(c | 0x20);
      for (const auto& pc : PerlClasses()) {
        if (pc.name[0] == lower) ranges = pc.ranges;
      }
      negated = c != static_cast<uint32_t>(lower);
      pos_ += 2;
    } else if (c == 'p' || c == 'P') {
      negated = c == 'P';
      pos_ += 2;
      std::string name;
      if (!More()) return ParseError("invalid character class range", Text(start, pos_));
      if (Peek() == '{') {
        const size_t name_start = pos_ + 1;
        while (More() && Peek() != '}') ++pos_;
        if (!More()) return ParseError("invalid character class range", Rest(start));
        name = std::string(Text(name_start, pos_));
        ++pos_;
      } else {
        name = std::string(Text(pos_, pos_ + 1));
        ++pos_;
      }
      if (!name.empty() && name[0] == '^') {
        // Toggled, not set, so that \P{^Greek} is the same as \p{Greek}.
        negated = !negated;
        name.erase(0, 1);
      }
      auto found = UnicodeClass(name);
      if (!found) return ParseError("invalid character class range", Text(start, pos_));
      ranges = std::move(*found);
    } else {
      return false;
    }
    std::u32string add;
    // Folding must come before negation. Done the other way round, (?i)\P{Lu} would hold a, and
    // folding a would bring A back in.
    for (size_t i = 0; i + 1 < ranges.size(); i += 2) AddRange(&add, ranges[i], ranges[i + 1], fold);
    if (negated) add = NegateClass(CleanClass(std::move(add)));
    // Appended without sorting; callers run CleanClass on the whole list.
    cls->append(add);
    return true;
  }

  // Reads one escaped rune: \a \f \t \n \r \v, octal, \x hh, \x{h...}, or an
  // escaped punctuation character.
  kit::Result<uint32_t> ParseRuneEscape() {
    const size_t start = pos_;
    pos_ += 1;
    const uint32_t c = Peek();
    ++pos_;
    switch (c) {
      case 'a':
        return 7u;
      case 'f':
        return 12u;
      case 't':
        return 9u;
      case 'n':
        return 10u;
      case 'r':
        return 13u;
      case 'v':
        return 11u;
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
        // A lone digit would be a back-reference, which is not supported.
        if (!More() || Peek() < '0' || Peek() > '7') break;
        [[fallthrough]];
      case '0': {
        uint32_t v = c - '0';
        // At most two more digits after the first: \101 gives 1 * 64 + 0 * 8 + 1 = 65, the letter
        // A. A lone \0 gives 0.
        for (int i = 0; i < 2 && More() && Peek() >= '0' && Peek() <= '7'; ++i) {
          v = v * 8 + (Peek() - '0');
          ++pos_;
        }
        return v;
      }
      case 'x': {
        if (!More()) break;
        if (Peek() == '{') {
          ++pos_;
          uint32_t v = 0;
          int digits = 0;
          while (More() && HexValue(Peek()) >= 0) {
            v = v * 16 + static_cast<uint32_t>(HexValue(Peek()));
            // Leaves pos_ on the offending digit, so the closing brace test below fails and the
            // escape is refused.
            if (v > kMaxRune) break;
            ++digits;
            ++pos_;
          }
          if (!More() || Peek() != '}' || digits == 0) break;
          ++pos_;
          return v;
        }
        // Without braces exactly two hex digits are read: \x41 gives 4 * 16 + 1 = 65.
        if (pos_ + 1 >= runes_.size() || HexValue(runes_[pos_]) < 0 || HexValue(runes_[pos_ + 1]) < 0) break;
        uint32_t v = static_cast<uint32_t>(HexValue(runes_[pos_]) * 16 + HexValue(runes_[pos_ + 1]));
        pos_ += 2;
        return v;
      }
      default:
        // Escaped ASCII punctuation stands for itself. Letters, digits and the underscore without
        // a meaning above are errors, as are runes beyond ASCII.
        if (c < 0x80 && !IsWordRune(c)) return c;
        break;
    }
    return ParseError("invalid escape sequence", Text(start, std::min(pos_, runes_.size())));
  }

  kit::Result<RegexpPtr> ParseClass(uint16_t flags) {
    const size_t start = pos_;
    ++pos_;
    bool negated = false;
    if (More() && Peek() == '^') {
      negated = true;
      ++pos_;
    }
    const bool fold = (flags & kFoldCase) != 0;
    std::u32string cls;
    bool first = true;
    while (true) {
      if (!More()) return ParseError("missing closing ]", Rest(start));
      const uint32_t c = Peek();
      // A closing bracket in first place is a literal, so []a] matches ] or a. The same holds
      // after ^, which leaves first set.
      if (c == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      if (c == '[' && Lookahead(U"[:")) {
        // [:name:] or [:^name:]
        size_t p = pos_ + 2;
        while (p + 1 < runes_.size() && !(runes_[p] == ':' && runes_[p + 1] == ']')) ++p;
        // Without a closing :] the bracket is not a class name and is read below as an ordinary
        // rune.
        if (p + 1 < runes_.size()) {
          std::string name(Text(pos_ + 2, p));
          bool neg = false;
          if (!name.empty() && name[0] == '^') {
            neg = true;
            name.erase(0, 1);
          }
          const NamedClass* found = nullptr;
          for (const auto& pc : PosixClasses()) {
            if (pc.name == name) found = &pc;
          }
          if (!found) return ParseError("invalid character class range", Text(pos_, p + 2));
          std::u32string add;
          for (size_t i = 0; i + 1 < found->ranges.size(); i += 2) {
            AddRange(&add, found->ranges[i], found->ranges[i + 1], fold);
          }
          if (neg) add = NegateClass(CleanClass(std::move(add)));
          cls.append(add);
          pos_ = p + 2;
          continue;
        }
      }
      if (c == '\\' && pos_ + 1 < runes_.size()) {
        auto is_class = ParseClassEscape(&cls, flags);
        if (!is_class) return is_class.error();
        if (*is_class) continue;
      }
      const size_t range_start = pos_;
      auto lo = ClassRune();
      if (!lo) return lo.error();
      uint32_t hi = *lo;
      // A minus right before the closing bracket is a literal, so [a-] holds a and the minus.
      if (pos_ + 1 < runes_.size() && Peek() == '-' && runes_[pos_ + 1] != ']') {
        ++pos_;
        auto h = ClassRune();
        if (!h) return h.error();
        hi = *h;
        if (hi < *lo) return ParseError("invalid character class range", Text(range_start, pos_));
      }
      AddRange(&cls, *lo, hi, fold);
    }
    cls = CleanClass(std::move(cls));
    // Negated last, after folding and merging, so (?i)[^a] leaves out both a and A. Negating a
    // class that covers everything gives an empty one, which the compiler treats as no match.
    if (negated) cls = NegateClass(cls);
    return ClassNode(std::move(cls), flags);
  }

  kit::Result<uint32_t> ClassRune() {
    if (!More()) return ParseError("missing closing ]", "");
    if (Peek() == '\\') {
      if (pos_ + 1 >= runes_.size()) return ParseError("trailing backslash at end of expression", "");
      return ParseRuneEscape();
    }
    return runes_[pos_++];
  }

  std::string_view whole_;
  std::vector<uint32_t> runes_;
  // Byte offset of each rune in whole_, plus one entry for the end.
  std::vector<size_t> offsets_;
  size_t pos_ = 0;
  // The number of the latest capture group; the first group gets 1.
  int ncap_ = 0;
};

}  // namespace

kit::Result<RegexpPtr> Parse(std::string_view pattern) { return Parser(pattern).Run(); }

// A deep copy that shares no nodes with the original. A field added to Regexp must be copied here
// as well.
RegexpPtr Regexp::Clone() const {
  auto re = std::make_unique<Regexp>();
  re->op = op;
  re->flags = flags;
  re->runes = runes;
  re->min = min;
  re->max = max;
  re->cap = cap;
  re->name = name;
  for (const auto& s : sub) re->sub.push_back(s->Clone());
  return re;
}

// Gives the next rune in r's case ring, or r itself when it has no other case. Repeated calls come
// back to r, which is what ends the walks in AddRange and Literal. The table is built on the first
// call by a pass over all code points and is kept for good.
uint32_t SimpleFold(uint32_t r) {
  // The orbits: runes joined by the simple case mappings, each member linked
  // to the next larger one and the largest back to the smallest. The Turkic
  // dotted capital I and dotless small i map into the ASCII i orbit one way
  // only and are left out of it, so that (?i)i stays within ASCII.
  static const auto* const next = [] {
    std::vector<uint32_t> parent(kMaxRune + 1);
    for (uint32_t i = 0; i <= kMaxRune; ++i) parent[i] = i;
    auto find = [&](uint32_t x) {
      while (parent[x] != x) x = parent[x] = parent[parent[x]];
      return x;
    };
    auto join = [&](uint32_t a, uint32_t b) {
      a = find(a);
      b = find(b);
      // The smaller root always wins, so the root of a set is its smallest member.
      if (a != b) parent[std::max(a, b)] = std::min(a, b);
    };
    std::vector<uint32_t> involved;
    for (uint32_t r = 0; r <= kMaxRune; ++r) {
      // Surrogates are not characters, and the two Turkic letters are skipped here as sources and
      // below as targets.
      if ((r >= 0xD800 && r <= 0xDFFF) || r == 0x130 || r == 0x131) continue;
      const uint32_t lo = kit::ToLowerRune(r);
      const uint32_t up = kit::ToUpperRune(r);
      if (lo != r && lo != 0x130 && lo != 0x131) {
        join(r, lo);
        involved.push_back(r);
        involved.push_back(lo);
      }
      if (up != r && up != 0x130 && up != 0x131) {
        join(r, up);
        involved.push_back(r);
        involved.push_back(up);
      }
    }
    std::sort(involved.begin(), involved.end());
    // Duplicates would break the rings: with A listed twice, the first A would link to A itself
    // and seem to have no other case.
    involved.erase(std::unique(involved.begin(), involved.end()), involved.end());
    // Members in ascending order per root; then link them in a ring.
    std::vector<std::pair<uint32_t, uint32_t>> by_root;
    for (uint32_t r : involved) by_root.emplace_back(find(r), r);
    std::sort(by_root.begin(), by_root.end());
    auto* ring = new std::vector<std::pair<uint32_t, uint32_t>>();
    for (size_t i = 0; i < by_root.size();) {
      size_t j = i;
      while (j < by_root.size() && by_root[j].first == by_root[i].first) ++j;
      for (size_t k = i; k < j; ++k) {
        // The last member of a group links back to the first, so the pair A, a yields A to a and a
        // to A.
        ring->emplace_back(by_root[k].second, k + 1 < j ? by_root[k + 1].second : by_root[i].second);
      }
      i = j;
    }
    // The groups were ordered by root; the binary search below needs order by rune.
    std::sort(ring->begin(), ring->end());
    return ring;
  }();
  // Pairing r with 0 sorts no later than an entry for r, so the search lands on that entry if
  // there is one.
  auto it = std::lower_bound(next->begin(), next->end(), std::make_pair(r, uint32_t{0}));
  if (it != next->end() && it->first == r) return it->second;
  return r;
}

}  // namespace resyntax
