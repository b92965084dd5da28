// The encoder's instruction set and programs.
//
// The first time a type is encoded, the compiler (encoder/compiler.h) turns
// its description into a Program: a flat list of instructions that writes
// the JSON text of one value of that type. The interpreter (encoder/vm)
// runs it; a machine-code back end translates it once into a native
// function. Both must write the same bytes for the same program, value and
// options.
//
// Registers: `p` is the address of the value the next instruction works on
// (always the address of a value of the type the instruction expects, never
// a copy of it), `x` the number of list elements left, `q` the map iterator
// in use, `f` the private flags. `save`/`load`/`drop` keep {x, f, p, q} on
// the encoding's state stack (vars::Stack).
//
// C++ layouts. Strings are read in place (std::string: data pointer at 0,
// length at 8; brisa::Number and string-described types share it) and so
// are lists (std::vector: begin at 0, end at 8). Where the value layout of
// a kind is not a plain word, the instruction carries the value's type in
// its `p` operand and the back end goes through the type's description:
//   - `is_nil` with a type: a pointer of the std::optional form (absent when
//     disengaged), or a dynamic value (brisa::Value: absent when it holds
//     null); without a type: the first machine word is 0 (raw, unique and
//     shared pointers, a list's storage pointer);
//   - `is_nil_p1` with a type: a list (no elements: begin == end) or a
//     dynamic value (holds null); without: the second word (a string's
//     length) is 0;
//   - `is_zero_map` (type always given): the map has no entries (a C++ map
//     is never absent);
//   - `slice_len` (list type always given): x = element count, p = begin.
// A std::optional pointee lives inside the optional, so the compiler emits
// no `deref` for it.
//
// Programs are immutable once compiled and shared by all threads.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "brisa/internal/rt/type.h"

namespace brisa::ir {

enum class Op : uint8_t {
  kNull = 1,
  kEmptyArr = 2,
  kEmptyObj = 3,
  kBool = 4,
  kI8 = 5,
  kI16 = 6,
  kI32 = 7,
  kI64 = 8,
  kU8 = 9,
  kU16 = 10,
  kU32 = 11,
  kU64 = 12,
  kF32 = 13,
  kF64 = 14,
  kStr = 15,
  kBin = 16,
  kQuote = 17,
  kNumber = 18,
  kEface = 19,
  kIface = 20,
  kByte = 21,
  kText = 22,
  kDeref = 23,
  kIndex = 24,
  kLoad = 25,
  kSave = 26,
  kDrop = 27,
  kDrop2 = 28,
  kRecurse = 29,
  kIsNil = 30,
  kIsNilP1 = 31,
  kIsZero1 = 32,
  kIsZero2 = 33,
  kIsZero4 = 34,
  kIsZero8 = 35,
  kIsZeroMap = 36,
  kGoto = 37,
  kMapIter = 38,
  kMapStop = 39,
  kMapCheckKey = 40,
  kMapWriteKey = 41,
  kMapValueNext = 42,
  kSliceLen = 43,
  kSliceNext = 44,
  kMarshal = 45,
  kMarshalP = 46,
  kMarshalText = 47,
  kMarshalTextP = 48,
  kCondSet = 49,
  kCondTestc = 50,
};

inline constexpr int kNumOps = 51;

// Readable bytes after every text operand.
inline constexpr size_t kTextPadding = 32;

// The opcode's name ("null", "slice_next", ...), or "<invalid>".
std::string_view OpName(Op op);
std::string_view OpName(uint8_t op);

// The operand of the marshal instructions: the type and the form record
// (the "table") through which it offers the JSON or text form. A
// machine-code back end may use the type alone.
struct TypAndTab {
  const rt::TypeRecord* vt = nullptr;
  const rt::FormRecord* itab = nullptr;
};

struct Instr {
  Op o = Op::kNull;
  int64_t u = 0;
  const void* p = nullptr;

  Op op() const { return o; }
  int64_t Vi() const { return u; }
  int64_t I64() const { return u; }
  uint8_t Byte() const { return static_cast<uint8_t>(u); }
  std::string_view Vs() const { return {static_cast<const char*>(p), static_cast<size_t>(u)}; }
  const rt::TypeRecord* Vr() const { return static_cast<const rt::TypeRecord*>(p); }
  rt::Kind Vk() const { return Vr()->Kind(); }
  uint8_t Vf() const { return Vr()->KindFlags; }
  uintptr_t Vlen() const { return Vr()->Size; }
  bool Vp2() const { return u == 1; }
  const TypAndTab& Vtab() const { return *static_cast<const TypAndTab*>(p); }

  // Whether u is a jump target (30 to 37, 40, 41, 44 and 50).
  bool IsBranch() const;
  // One line of a listing: the name in 18 columns and the operand.
  std::string Disassemble() const;
};

class Program {
 public:
  Program() = default;
  Program(Program&&) noexcept = default;
  Program& operator=(Program&&) noexcept = default;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  const std::vector<Instr>& Instrs() const { return ins_; }
  size_t size() const { return ins_.size(); }
  const Instr& operator[](size_t i) const { return ins_[i]; }

  // ---- Builders (the compiler's) ----
  // The index of the next instruction.
  int64_t PC() const { return static_cast<int64_t>(ins_.size()); }
  void Add(Op op) { ins_.push_back({op, 0, nullptr}); }
  // `byte` '"', op, `byte` '"': a value's text as a quoted key.
  void Key(Op op);
  void Int(Op op, int64_t n) { ins_.push_back({op, n, nullptr}); }
  // A text operand, kept by the program and followed by kTextPadding
  // readable bytes, so back ends may copy it in whole vectors.
  void Str(Op op, std::string_view text);
  void Rtt(Op op, const rt::TypeRecord* vt) { ins_.push_back({op, 0, vt}); }
  void Vp(Op op, const rt::TypeRecord* vt, bool flag) { ins_.push_back({op, flag ? 1 : 0, vt}); }
  void Vtab(Op op, const rt::TypeRecord* vt, const rt::FormRecord* tab);
  // A branch to be pinned later; returns its index.
  int64_t Branch(Op op, const rt::TypeRecord* vt = nullptr) {
    ins_.push_back({op, 0, vt});
    return PC() - 1;
  }
  // Points the jump of instruction i at the next instruction.
  void Pin(int64_t i) { ins_[static_cast<size_t>(i)].u = PC(); }
  void Rel(const std::vector<int64_t>& is) {
    for (int64_t i : is) Pin(i);
  }

  // A listing for debugging: labels "L_<n>:" before jump targets, each
  // instruction indented by a tab, a final "\tend".
  std::string Disassemble() const;

 private:
  std::vector<Instr> ins_;
  std::deque<std::string> texts_;  // never moves its elements
  std::deque<TypAndTab> tabs_;
};

}  // namespace brisa::ir
