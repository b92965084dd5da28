// The instruction program a simplified expression tree compiles into: a
// Thompson automaton with one instruction per state. Index 0 is always a
// Fail instruction, so a successor of 0 is a dead end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/result.h"
#include "resyntax/regexp.h"

namespace resyntax {

// Instruction kinds. The values are part of the program's form: a matcher
// that rewrites a program may add kinds of its own from 0x80 up.
enum InstOp : uint8_t {
  kInstAlt = 0,         // successors out and arg
  kInstAltMatch = 1,    // as kInstAlt, one branch leading only to a match
  kInstCapture = 2,     // arg: the capture slot; successor out
  kInstEmptyWidth = 3,  // arg: the EmptyOp bits that must hold; successor out
  kInstMatch = 4,
  kInstFail = 5,
  kInstNop = 6,            // successor out
  kInstRune = 7,           // runes: lo, hi pairs, or one rune; arg bit kFoldCase
  kInstRune1 = 8,          // one rune (or two equal runes), no folding
  kInstRuneAny = 9,        // any rune
  kInstRuneAnyNotNL = 10,  // any rune but the line feed
};

// Assertion bits of kInstEmptyWidth.
enum EmptyOp : uint32_t {
  kEmptyBeginLine = 0x1,
  kEmptyEndLine = 0x2,
  kEmptyBeginText = 0x4,
  kEmptyEndText = 0x8,
  kEmptyWordBoundary = 0x10,
  kEmptyNoWordBoundary = 0x20,
};

struct Inst {
  uint8_t op = kInstFail;
  uint32_t out = 0;
  uint32_t arg = 0;
  std::u32string runes;
};

struct Prog {
  std::vector<Inst> inst;
  uint32_t start = 0;
  int num_cap = 2;  // capture slots, two per group and two for the whole match

  // One line per instruction ("  3*\trune1 \"a\" -> 4"; * marks the start).
  std::string Dump() const;
};

// The largest program Compile makes.
inline constexpr size_t kMaxInst = 200000;

// Compiles a simplified tree (Simplify). A kRepeat left in the tree, or a
// program beyond kMaxInst, gives an error.
kit::Result<Prog> Compile(const Regexp& re);

}  // namespace resyntax
