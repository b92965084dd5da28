/*
 * Turns a parsed Regexp tree into a Prog, a flat array of instructions that name their successors
 * by index. Gen walks the tree, and each operator joins Frags, pieces of program whose exits are
 * still open, by patching those exits once the target index is known. Run closes the remaining
 * exits on a final match instruction and records the entry. The first failure sticks in err_,
 * makes Gen return empty fragments from then on and is reported by Run, so the helpers in between
 * pass no errors around. Dump prints a finished program, one line per instruction.
 */
#include <fmt/format.h>

#include <utility>

#include "kit/unicode.h"
#include "resyntax/prog.h"

namespace resyntax {

namespace {

// A patch: an instruction's successor still to be filled, encoded as
// index * 2 + (0 for out, 1 for arg).
using PatchList = std::vector<uint32_t>;

struct Frag {
  uint32_t i = 0;  // the entry; 0 (the Fail instruction) for no entry
  PatchList out;
  // True when the fragment can match the empty text. Star reads it to choose between a plain loop
  // and Quest around Plus, so the other combinators have to pass it on correctly.
  bool nullable = false;
};

class Compiler {
 public:
  Compiler() {
    prog_.inst.emplace_back();  // 0: Fail
  }

  // Moves prog_ out on success, so a Compiler serves one call.
  kit::Result<Prog> Run(const Regexp& re) {
    Frag f = Gen(re);
    if (err_) return err_;
    uint32_t m = Inst(kInstMatch);
    Patch(f.out, m);
    prog_.start = f.i;
    // Checked again because the match instruction itself may have gone over kMaxInst.
    if (err_) return err_;
    return std::move(prog_);
  }

 private:
  uint32_t Inst(uint8_t op) {
    // The error is only recorded and the instruction still appended, so the returned index is
    // valid for the caller to write to; Gen stops at its next call. The count includes instruction
    // 0.
    if (prog_.inst.size() >= kMaxInst && !err_) err_ = kit::Errorf("error parsing regexp: expression too large");
    prog_.inst.emplace_back();
    prog_.inst.back().op = op;
    return static_cast<uint32_t>(prog_.inst.size() - 1);
  }

  // Points each open exit in l at instruction to. Entry 7, for example, is 3 * 2 + 1 and sets arg
  // of instruction 3, while entry 6 sets its out.
  void Patch(const PatchList& l, uint32_t to) {
    for (uint32_t p : l) {
      auto& in = prog_.inst[p >> 1];
      if (p & 1) {
        in.arg = to;
      } else {
        in.out = to;
      }
    }
  }

  static PatchList Join(PatchList a, const PatchList& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  Frag Nop() {
    uint32_t i = Inst(kInstNop);
    return {i, {i << 1}, true};
  }

  Frag Empty(uint32_t op) {
    uint32_t i = Inst(kInstEmptyWidth);
    prog_.inst[i].arg = op;
    return {i, {i << 1}, true};
  }

  Frag Cap(uint32_t slot) {
    uint32_t i = Inst(kInstCapture);
    prog_.inst[i].arg = slot;
    // One more than the highest slot used: group 1 takes slots 2 and 3, which raises num_cap to at
    // least 4.
    if (static_cast<int>(slot) + 1 > prog_.num_cap) prog_.num_cap = static_cast<int>(slot) + 1;
    return {i, {i << 1}, true};
  }

  Frag Rune(std::u32string runes, uint16_t flags) {
    uint32_t i = Inst(kInstRune);
    // This reference holds only until the next Inst call, which may reallocate the vector.
    auto& in = prog_.inst[i];
    uint32_t f = flags & kFoldCase;
    // Folding stays on only for a single rune that has another case. Longer input is a list of lo,
    // hi pairs, to which the parser has already added the other cases.
    if (runes.size() != 1 || SimpleFold(runes[0]) == runes[0]) f = 0;
    in.arg = f;
    // A lone rune is a literal and an equal pair is a class of one rune, so [a], held as {a, a},
    // gets the same op as the literal a. A folded single rune stays kInstRune.
    if ((f == 0 && runes.size() == 1) || (runes.size() == 2 && runes[0] == runes[1])) {
      in.op = kInstRune1;
    } else if (runes == std::u32string{0, kMaxRune}) {
      in.op = kInstRuneAny;
    } else if (runes == std::u32string{0, 9, 11, kMaxRune}) {
      in.op = kInstRuneAnyNotNL;
    }
    in.runes = std::move(runes);
    return {i, {i << 1}, false};
  }

  Frag Cat(Frag a, Frag b) {
    // A part that cannot match makes the whole sequence unable to match.
    if (a.i == 0 || b.i == 0) return {};
    Patch(a.out, b.i);
    return {a.i, std::move(b.out), a.nullable && b.nullable};
  }

  Frag Alt(Frag a, Frag b) {
    if (a.i == 0) return b;
    if (b.i == 0) return a;
    uint32_t i = Inst(kInstAlt);
    prog_.inst[i].out = a.i;
    prog_.inst[i].arg = b.i;
    return {i, Join(std::move(a.out), b.out), a.nullable || b.nullable};
  }

  // An alternation with one branch into a (the preferred one unless
  // nongreedy); the other branch is left open in *skip.
  uint32_t Choice(const Frag& a, bool nongreedy, PatchList* skip) {
    uint32_t i = Inst(kInstAlt);
    if (nongreedy) {
      prog_.inst[i].arg = a.i;
      *skip = {i << 1};
    } else {
      prog_.inst[i].out = a.i;
      *skip = {(i << 1) | 1};
    }
    return i;
  }

  Frag Quest(Frag a, bool nongreedy) {
    PatchList out;
    uint32_t i = Choice(a, nongreedy, &out);
    // Both the skipping branch and the end of a stay open, and both lead to whatever follows.
    return {i, Join(std::move(out), a.out), true};
  }

  // A loop back from a's end to its entry; the fragment's exit is the loop's
  // way out.
  Frag Loop(Frag a, bool nongreedy) {
    PatchList out;
    uint32_t i = Choice(a, nongreedy, &out);
    // The body's exits return to the choice, which then decides between another round and leaving.
    Patch(a.out, i);
    return {i, std::move(out), a.nullable};
  }

  Frag Star(Frag a, bool nongreedy) {
    // A nullable body would loop without consuming: (x+)? instead.
    if (a.nullable) return Quest(Plus(std::move(a), nongreedy), nongreedy);
    // A star matches the empty text whatever its body, which the choice
    // that encloses it must know to order its branches.
    Frag loop = Loop(std::move(a), nongreedy);
    loop.nullable = true;
    return loop;
  }

  Frag Plus(Frag a, bool nongreedy) {
    // Entering at the body instead of at the choice is what forces the first pass.
    const uint32_t entry = a.i;
    const bool nullable = a.nullable;
    Frag l = Loop(std::move(a), nongreedy);
    return {entry, std::move(l.out), nullable};
  }

  Frag Gen(const Regexp& re) {
    if (err_) return {};
    const bool nongreedy = (re.flags & kNonGreedy) != 0;
    switch (re.op) {
      case Op::kNoMatch:
        return {};
      case Op::kEmptyMatch:
        return Nop();
      case Op::kLiteral: {
        if (re.runes.empty()) return Nop();
        Frag f;
        // Each rune gets its own instruction. The first fragment is assigned, not joined, because
        // Cat with the empty f would give no match.
        for (size_t j = 0; j < re.runes.size(); ++j) {
          Frag r = Rune(re.runes.substr(j, 1), re.flags);
          f = j == 0 ? std::move(r) : Cat(std::move(f), std::move(r));
        }
        return f;
      }
      case Op::kCharClass:
        // An empty class matches nothing, unlike an empty literal, which matches the empty text.
        if (re.runes.empty()) return {};
        return Rune(re.runes, re.flags);
      case Op::kAnyCharNotNL:
        return Rune({0, 9, 11, kMaxRune}, 0);
      case Op::kAnyChar:
        return Rune({0, kMaxRune}, 0);
      case Op::kBeginLine:
        return Empty(kEmptyBeginLine);
      case Op::kEndLine:
        return Empty(kEmptyEndLine);
      case Op::kBeginText:
        return Empty(kEmptyBeginText);
      case Op::kEndText:
        return Empty(kEmptyEndText);
      case Op::kWordBoundary:
        return Empty(kEmptyWordBoundary);
      case Op::kNoWordBoundary:
        return Empty(kEmptyNoWordBoundary);
      case Op::kCapture: {
        Frag open = Cap(static_cast<uint32_t>(2 * re.cap));
        Frag body = Gen(*re.sub[0]);
        Frag close = Cap(static_cast<uint32_t>(2 * re.cap + 1));
        return Cat(Cat(std::move(open), std::move(body)), std::move(close));
      }
      case Op::kStar:
        return Star(Gen(*re.sub[0]), nongreedy);
      case Op::kPlus:
        return Plus(Gen(*re.sub[0]), nongreedy);
      case Op::kQuest:
        return Quest(Gen(*re.sub[0]), nongreedy);
      case Op::kRepeat:
        // Counted repeats must be rewritten with the other operators before the tree gets here.
        err_ = kit::Errorf("error parsing regexp: counted repetition left for the compiler");
        return {};
      case Op::kConcat: {
        if (re.sub.empty()) return Nop();
        Frag f = Gen(*re.sub[0]);
        for (size_t j = 1; j < re.sub.size(); ++j) f = Cat(std::move(f), Gen(*re.sub[j]));
        return f;
      }
      case Op::kAlternate: {
        // Starts as no match, which Alt drops, so a|b|c is built as (a|b)|c with the branches in
        // written order.
        Frag f;
        for (const auto& s : re.sub) f = Alt(std::move(f), Gen(*s));
        return f;
      }
    }
    return {};
  }

  Prog prog_;
  kit::Error err_;
};

// Null for an op without a name, which Dump then prints in hex.
const char* OpName(uint8_t op) {
  switch (op) {
    case kInstAlt:
      return "alt";
    case kInstAltMatch:
      return "altmatch";
    case kInstCapture:
      return "cap";
    case kInstEmptyWidth:
      return "empty";
    case kInstMatch:
      return "match";
    case kInstFail:
      return "fail";
    case kInstNop:
      return "nop";
    case kInstRune:
      return "rune";
    case kInstRune1:
      return "rune1";
    case kInstRuneAny:
      return "any";
    case kInstRuneAnyNotNL:
      return "anynotnl";
    default:
      return nullptr;
  }
}

}  // namespace

kit::Result<Prog> Compile(const Regexp& re) { return Compiler().Run(re); }

std::string Prog::Dump() const {
  std::string out;
  for (size_t i = 0; i < inst.size(); ++i) {
    const auto& in = inst[i];
    // A star marks the start. For the pattern a, instruction 1 prints as 1*, a tab and rune1 "a"
    // -> 2.
    out += fmt::format("{}{}\t", i, i == start ? "*" : "");
    const char* name = OpName(in.op);
    if (name == nullptr) {
      out += fmt::format("op{:#x} {:#x} -> {}", in.op, in.arg, in.out);
    } else if (in.op == kInstAlt || in.op == kInstAltMatch) {
      out += fmt::format("{} -> {}, {}", name, in.out, in.arg);
    } else if (in.op == kInstRune || in.op == kInstRune1) {
      std::string runes;
      // Classes print as their bare bounds, so a-z shows as az.
      for (char32_t r : in.runes) kit::AppendRune(&runes, r);
      out += fmt::format("{} \"{}\"{} -> {}", name, runes, (in.arg & kFoldCase) ? "/i" : "", in.out);
    } else if (in.op == kInstMatch || in.op == kInstFail) {
      out += name;
    } else if (in.op == kInstCapture || in.op == kInstEmptyWidth) {
      out += fmt::format("{} {} -> {}", name, in.arg, in.out);
    } else {
      out += fmt::format("{} -> {}", name, in.out);
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace resyntax
