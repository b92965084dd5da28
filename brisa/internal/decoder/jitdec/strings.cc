// Range checks, slicing and string stores of the typed decoders.
#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "brisa/internal/decoder/jitdec/callouts.h"
#include "brisa/internal/decoder/jitdec/frame.h"
#include "brisa/internal/rt/describe.h"
#include "brisa/internal/decoder/jitdec/regs.h"

namespace brisa::jitdec {

namespace {

using jit::Imm;
using jit::Operand;
using jit::Ptr;
using jit::Reg;
using jit::Sib;

using namespace regs;

// The finite float32 limits, read by the range check through their
// addresses.
alignas(4) const uint32_t kF32Max = 0x7F7FFFFF;
alignas(4) const uint32_t kF32Min = 0xFF7FFFFF;

int64_t Word(const void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

void Assembler::RangeSignedCX(int64_t min, int64_t max, const std::string& bad) {
  Emit("MOVQ", {Slot(slot::kVsInt), kCX});
  Emit("CMPQ", {Imm(min), kCX});
  Sjmp("JLT", bad);
  Emit("CMPQ", {Imm(max), kCX});
  Sjmp("JGT", bad);
}

void Assembler::RangeUnsignedCX(uint64_t max, const std::string& bad) {
  Emit("MOVQ", {Slot(slot::kVsInt), kCX});
  Emit("TESTQ", {kCX, kCX});
  Sjmp("JMI", bad);
  Emit("MOVQ", {Imm(static_cast<int64_t>(max)), kDX});
  Emit("CMPQ", {kDX, kCX});
  Sjmp("JHI", bad);
}

void Assembler::RangeSingleX0(const std::string& bad) {
  Emit("CVTSD2SS", {Slot(slot::kVsFloat), kX0});
  Emit("MOVQ", {Imm(Word(&kF32Max)), kCX});
  Emit("UCOMISS", {Ptr(kCX, 0), kX0});
  Sjmp("JHI", bad);
  Emit("MOVQ", {Imm(Word(&kF32Min)), kCX});
  // Below the limit, or unordered (NaN): the carry is set.
  Emit("UCOMISS", {Ptr(kCX, 0), kX0});
  Sjmp("JCS", bad);
}

void Assembler::SliceFrom(const Operand& p, int64_t d) {
  Emit("MOVQ", {p, kSI});
  SliceFromR(kSI, d);
}

void Assembler::SliceFromR(const Operand& p, int64_t d) {
  Emit("LEAQ", {Sib(kTxt, p, 1, 0), kDI});
  Emit("NEGQ", {p});
  Emit("LEAQ", {Sib(kPos, p, 1, d), kSI});
}

// DI, SI: the body; the call-outs take (type, target, body, length).
static void StringArgs(Assembler* a, const rt::TypeRecord* t, const Operand& target) {
  a->Emit("MOVQ", {kDI, kCX});
  a->Emit("MOVQ", {kSI, kDI});
  a->Emit("MOVQ", {target, kBX});
  a->Emit("MOVQ", {Imm(Word(t)), kAX});
}

// Unescapes the body in DI, SI into target; double undoes two levels of
// escapes. Bad \u escapes become U+FFFD unless the options ask for their
// errors.
static void StoreEscaped(Assembler* a, const rt::TypeRecord* t, const Operand& target, bool dbl,
                         std::string_view done) {
  const int64_t base = dbl ? static_cast<int64_t>(types::kUnquoteDouble) : 0;
  StringArgs(a, t, target);
  a->Emit("MOVL", {Imm(base | static_cast<int64_t>(types::kUnquoteReplaceBad)), kSI});
  a->Emit("MOVL", {Imm(base), kDX});
  a->Emit("MOVQ", {Slot(slot::kInFlags), kR8});
  a->Emit("BTQ", {Imm(2), kR8});  // UseUnicodeErrors
  a->Emit("CMOVQCS", {kDX, kSI});
  a->Emit("LEAQ", {Slot(slot::kVsKind), kR8});
  a->CallC(Assembler::CallOuts().assign_escaped.Entry());
  a->Emit("TESTQ", {kAX, kAX});
  a->Sjmp("JEQ", done);
  a->Sjmp("JPL", "_boxed_error");
  // The fault's position is the body's start plus its index.
  a->Emit("MOVQ", {kPos, kSI});
  a->Emit("SUBQ", {Slot(slot::kVsInt), kSI});
  a->Sjmp("JMP", "_unquote_error");
}

static void StorePlain(Assembler* a, const rt::TypeRecord* t, const Operand& target) {
  StringArgs(a, t, target);
  a->CallC(Assembler::CallOuts().assign_string.Entry());
  a->Emit("TESTQ", {kAX, kAX});
  a->Sjmp("JNE", "_boxed_error");
}

void Assembler::UnquoteOnce(const rt::TypeRecord* t, const Operand& target) {
  SliceFrom(Slot(slot::kVsInt), -1);
  Emit("CMPQ", {Imm(-1), Slot(slot::kVsEsc)});
  Sjmp("JNE", "_unquote_once_escaped_{n}");
  StorePlain(this, t, target);
  Link("_unquote_once_end_{n}");
  Cold([this, t, target] {
    Link("_unquote_once_escaped_{n}");
    StoreEscaped(this, t, target, false, "_unquote_once_end_{n}");
  });
}

void Assembler::UnquoteTwice(const rt::TypeRecord* t, const Operand& target) {
  // The body must end in the escaped closing quote.
  Emit("CMPQ", {Imm(-1), Slot(slot::kVsEsc)});
  Sjmp("JEQ", "_eof_error");
  Emit("CMPB", {Imm('\\'), Sib(kTxt, kPos, 1, -3)});
  Sjmp("JNE", "_char_m3_error");
  Emit("CMPB", {Imm('"'), Sib(kTxt, kPos, 1, -2)});
  Sjmp("JNE", "_char_m2_error");
  SliceFrom(Slot(slot::kVsInt), -3);
  // The trailing backslash the only one: nothing to unescape.
  Emit("MOVQ", {Slot(slot::kVsInt), kAX});
  Emit("ADDQ", {kSI, kAX});
  Emit("CMPQ", {kAX, Slot(slot::kVsEsc)});
  Sjmp("JNE", "_unquote_twice_escaped_{n}");
  StorePlain(this, t, target);
  Link("_unquote_twice_end_{n}");
  Cold([this, t, target] {
    Link("_unquote_twice_escaped_{n}");
    StoreEscaped(this, t, target, true, "_unquote_twice_end_{n}");
  });
}

}  // namespace brisa::jitdec
