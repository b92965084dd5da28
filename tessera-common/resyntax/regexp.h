// The pattern front end shared by the detection library and the metrics
// library: a parser of Perl-style patterns (non-capturing groups, flags,
// non-greedy repetition, \A, \z, \b, \d, \s, \w, POSIX and Unicode classes)
// into an expression tree, a simplifier that expands counted repetition, a
// printer, and a compiler into an instruction program (prog.h).
//
// The dialect is the one rule files are written for: patterns are UTF-8, `^`
// and `$` hold at the text's ends unless the pattern turns on multi-line
// mode, `.` does not match a line feed unless the `s` flag is set, negated
// classes may match a line feed. Back-references and look-around are
// refused. The tree is a plain value: every function here is safe from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/result.h"

namespace resyntax {

enum class Op : uint8_t {
  kNoMatch,         // matches nothing
  kEmptyMatch,      // matches the empty text
  kLiteral,         // the runes in order
  kCharClass,       // one rune of the ranges (lo, hi pairs)
  kAnyCharNotNL,    // any rune but the line feed
  kAnyChar,         // any rune
  kBeginLine,       // (?m)^
  kEndLine,         // (?m)$
  kBeginText,       // \A, or ^ outside multi-line mode
  kEndText,         // \z, or $ outside multi-line mode
  kWordBoundary,    // \b (ASCII word bytes)
  kNoWordBoundary,  // \B
  kCapture,         // a capturing group
  kStar,            // sub*
  kPlus,            // sub+
  kQuest,           // sub?
  kRepeat,          // sub{min,max}; max -1 means unbounded
  kConcat,
  kAlternate,
};

// Flags of a node, as in effect where it was parsed.
enum Flag : uint16_t {
  kFoldCase = 1 << 0,   // (?i): a literal matches every case of its runes
  kNonGreedy = 1 << 1,  // a repetition prefers fewer
  kDotNL = 1 << 2,      // (?s)
  kMultiLine = 1 << 3,  // (?m)
  kUngreedy = 1 << 4,   // (?U): swaps the meaning of the trailing ?
};

struct Regexp;
using RegexpPtr = std::unique_ptr<Regexp>;

// One node of the expression tree. A kLiteral with kFoldCase holds each rune
// as the smallest member of its case-folding orbit.
struct Regexp {
  Op op = Op::kEmptyMatch;
  uint16_t flags = 0;
  std::vector<RegexpPtr> sub;
  std::u32string runes;  // kLiteral: the runes; kCharClass: sorted lo, hi pairs
  int min = 0;           // kRepeat
  int max = 0;           // kRepeat; -1: unbounded
  int cap = 0;           // kCapture: the group's number, from 1
  std::string name;      // kCapture: the group's name, if any

  RegexpPtr Clone() const;
};

// The largest count of a counted repetition.
inline constexpr int kMaxRepeat = 1000;

// Parses a pattern. Errors read "error parsing regexp: <what>: `<where>`".
kit::Result<RegexpPtr> Parse(std::string_view pattern);

// A copy of the tree with counted repetitions expanded into concatenations,
// stars, pluses and quests, so that no kRepeat is left.
RegexpPtr Simplify(const Regexp& re);

// The tree as pattern text that parses back into an equivalent tree.
std::string ToString(const Regexp& re);

// The next member of r's case-folding orbit (the runes that the simple
// upper- and lower-case mappings join), wrapping from the largest member to
// the smallest; r itself when it has no other case.
uint32_t SimpleFold(uint32_t r);

// The largest code point.
inline constexpr uint32_t kMaxRune = 0x10FFFF;

}  // namespace resyntax
