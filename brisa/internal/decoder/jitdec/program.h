// The machine-code decoder's instruction set and programs.
//
// The first time a type is decoded, the compiler (compiler.h) turns its
// description into a Program: a flat list of instructions for an abstract
// machine that reads one JSON value at the input position and stores it
// into the value at the value pointer. The assembler walks the list once and
// emits the machine code of each instruction through the handler of its
// opcode. The machine's state is the input position, the value pointer and
// the decoder stack of saved value pointers (4096 entries).
//
// An instruction is two machine words: `u` packs the opcode (bits 56-63), a
// byte operand (bits 48-55, a character) and a signed 48-bit integer operand
// (bits 0-47: a jump target, a byte offset, a size or a count); `p` is the
// pointer operand (a type description, a field map or a table of jump
// targets). Jump targets are instruction numbers; the program's length is
// its end.
//
// C++ targets. Strings and lists are read in place, scalars are stored in
// place; every other write into a target is a call-out to the container
// operations of the target's description (rt/type.h), so the instructions
// that write carry the description of the value they write to. Where that
// description differs from the element type that a pointer operand would
// otherwise name, the operand is the one the call-out needs:
//   str, unquote, num  string type      string_ops()->assign
//   bin                list type        list_ops()->resize, then the bytes
//   nil_1              pointer or map   ops().assign_default (reset / clear)
//   nil_2              interface type   ops().assign_default (null)
//   nil_3              list type        ops().assign_default (empty list)
//   check_empty        list type        list_ops()->clear
//   slice_init         list type        list_ops()->clear, then as slice_append
//   slice_append       list type        list_ops()->append_default; the value
//                                       pointer moves to the new element
//   deref              pointer type     pointer_ops()->ensure (a raw pointer
//                                       cannot allocate: deref, null = type error)
//   array_clear        array type       the rest of the array, [value pointer,
//                                       saved array address + size), zero bytes
//   array_clear_p      array type       the same, assign_default per element of
//                                       Elem() (elements whose default is not
//                                       all zero bytes)
//   map_key_*          map type         map_ops()->insert_or_assign with the
//                                       decoded key; the value pointer moves
//                                       to the element slot
//   unmarshal,         target type T    T's UnmarshalJSON / UnmarshalText form
//   unmarshal_text                      on the value pointer; for a pointer T
//                                       the pointee (ensure) gets T->Elem()'s
//   unmarshal_p,       pointer type P   P->Elem()'s form on the value pointer
//   unmarshal_text_p
//   map_init           (none)           a C++ map always exists: nothing to make
// Call-outs are noexcept and report failure by their result (rt::OpStatus,
// a null address or a kit::Error); generated code turns a failure into the
// decode's error.
//
// Programs are built by one compiler on one thread and are read-only
// afterwards; the field maps and switch tables they point to live as long as
// the program or whoever holds the shared field maps (FieldMaps()).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "brisa/internal/caching/field_map.h"
#include "brisa/internal/rt/type.h"

namespace brisa::jitdec {

enum class Op : uint8_t {
  kAny = 1,
  kDyn = 2,
  kStr = 3,
  kBin = 4,
  kBool = 5,
  kNum = 6,
  kI8 = 7,
  kI16 = 8,
  kI32 = 9,
  kI64 = 10,
  kU8 = 11,
  kU16 = 12,
  kU32 = 13,
  kU64 = 14,
  kF32 = 15,
  kF64 = 16,
  kUnquote = 17,
  kNil1 = 18,
  kNil2 = 19,
  kNil3 = 20,
  kDeref = 21,
  kIndex = 22,
  kIsNull = 23,
  kIsNullQuote = 24,
  kMapInit = 25,
  kMapKeyI8 = 26,
  kMapKeyI16 = 27,
  kMapKeyI32 = 28,
  kMapKeyI64 = 29,
  kMapKeyU8 = 30,
  kMapKeyU16 = 31,
  kMapKeyU32 = 32,
  kMapKeyU64 = 33,
  kMapKeyF32 = 34,
  kMapKeyF64 = 35,
  kMapKeyStr = 36,
  kMapKeyUtext = 37,
  kMapKeyUtextP = 38,
  kArraySkip = 39,
  kArrayClear = 40,
  kArrayClearP = 41,
  kSliceInit = 42,
  kSliceAppend = 43,
  kObjectSkip = 44,
  kObjectNext = 45,
  kStructField = 46,
  kUnmarshal = 47,
  kUnmarshalP = 48,
  kUnmarshalText = 49,
  kUnmarshalTextP = 50,
  kLspace = 51,
  kMatchChar = 52,
  kCheckChar = 53,
  kLoad = 54,
  kSave = 55,
  kDrop = 56,
  kDrop2 = 57,
  kRecurse = 58,
  kGoto = 59,
  kSwitch = 60,
  kCheckChar0 = 61,
  kDismatchErr = 62,
  kGoSkip = 63,
  kAdd = 64,
  kCheckEmpty = 65,
  kDebug = 66,  // one breakpoint byte; never emitted by the compiler
  kStrScalar = 67,
  kSliceEnd = 68,
};

// The opcode's entry in the 256-entry name table ("any", "map_key_utext_p",
// ...), or "<invalid>" where the entry is empty: 0, 40, 41 and 69 to 255.
std::string_view OpName(uint8_t op);
std::string_view OpName(Op op);

// The decoder stack's depth: nesting depths from here on cannot be decoded.
inline constexpr int64_t kMaxStackDepth = 4096;
// The range of the integer operand.
inline constexpr int64_t kMinInt48 = -(int64_t{1} << 47);
inline constexpr int64_t kMaxInt48 = (int64_t{1} << 47) - 1;

// A program that cannot be built: "int48 out of range" or "type nesting too
// deep". Thrown by the builders below and caught by the compiler, which
// returns it as its error; it never leaves this package.
class ProgramFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Instr {
  uint64_t u = 0;
  const void* p = nullptr;

  // Packs an instruction; throws ProgramFault("int48 out of range") when
  // `i` does not fit 48 signed bits.
  static Instr New(Op op, int64_t i, uint8_t b, const void* p);

  Op op() const { return static_cast<Op>(u >> 56); }
  // The byte operand.
  uint8_t Vb() const { return static_cast<uint8_t>(u >> 48); }
  // The integer operand, sign-extended.
  int64_t Vi() const { return static_cast<int64_t>(u << 16) >> 16; }
  const rt::TypeRecord* Vt() const { return static_cast<const rt::TypeRecord*>(p); }
  const caching::FieldMap* Vf() const { return static_cast<const caching::FieldMap*>(p); }
  // `switch`'s table: Vi() jump targets.
  std::span<const int64_t> Vs() const { return {static_cast<const int64_t*>(p), static_cast<size_t>(Vi())}; }

  // Whether the integer operand is a jump target.
  bool IsBranch() const;
  // One line of a listing: the name in 18 columns and the operands.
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

  // The field maps of the program's `struct_field` instructions. Generated
  // code embeds their addresses, so whoever keeps the code keeps these.
  const std::vector<std::shared_ptr<caching::FieldMap>>& FieldMaps() const { return maps_; }

  // ---- Builders (the compiler's) ----
  // The number the next instruction gets.
  int64_t PC() const { return static_cast<int64_t>(ins_.size()); }
  // Appends one instruction and returns its number.
  int64_t Append(Op op, int64_t i = 0, uint8_t b = 0, const void* p = nullptr);
  int64_t Add(Op op) { return Append(op); }
  int64_t Int(Op op, int64_t i) { return Append(op, i); }
  int64_t Char(Op op, char c) { return Append(op, 0, static_cast<uint8_t>(c)); }
  int64_t Rtt(Op op, const rt::TypeRecord* t) { return Append(op, 0, 0, t); }
  // A forward jump, to be pinned once the code it skips is appended.
  int64_t Branch(Op op, char c = 0, const void* p = nullptr) { return Append(op, 0, static_cast<uint8_t>(c), p); }
  // Points the jump of instruction i at the next instruction, keeping its
  // opcode and byte operand.
  void Pin(int64_t i);
  void Rel(const std::vector<int64_t>& is) {
    for (int64_t i : is) Pin(i);
  }
  // Throws ProgramFault("type nesting too deep") when depth n cannot be
  // held by the decoder stack.
  static void Tag(int64_t n);

  // A new field map for n fields, kept by the program.
  caching::FieldMap* NewFieldMap(size_t n);
  // A new zeroed table of n jump targets, kept by the program; it never
  // moves.
  int64_t* NewTable(size_t n);

  // A listing for debugging: "L_<n>:" before jump targets, each
  // instruction indented by a tab, a final "\tend".
  std::string Disassemble() const;

 private:
  std::vector<Instr> ins_;
  std::vector<std::shared_ptr<caching::FieldMap>> maps_;
  std::deque<std::vector<int64_t>> tables_;  // never moves its elements
};

}  // namespace brisa::jitdec
