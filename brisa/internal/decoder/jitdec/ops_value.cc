// The value opcodes: dynamic values, strings, byte lists, literals, number
// texts, integers and floats. The program has skipped the white space
// before the value and handled a JSON null.
#include <cstdint>
#include <string>

#include "brisa/internal/decoder/jitdec/callouts.h"
#include "brisa/internal/decoder/jitdec/frame.h"
#include "brisa/internal/decoder/jitdec/value_decoder.h"
#include "brisa/internal/jit/natives.h"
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

// "true", and "alse" (false without its f), as little-endian words.
constexpr int64_t kTrueWord = 0x65757274;
constexpr int64_t kAlseWord = 0x65736C61;

int64_t Word(const void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

// brisa::Value targets go to the generic value decoder, which keeps TXT,
// TXTLEN, WS and VAL and returns the position in AX and a syntax error's
// code in BX.
void Assembler::OpAny(const jitdec::Instr& /*ins*/) {
  const kit::Result<loader::Function>& f = ValueDecoderRoutine();
  if (!f) Fail(f.error().Message());
  Emit("MOVQ", {kTxt, kAX});
  Emit("MOVQ", {kTxtLen, kBX});
  Emit("MOVQ", {kPos, kCX});
  Emit("MOVQ", {kVal, kDI});
  Emit("MOVQ", {kWs, kSI});
  Emit("MOVQ", {Slot(slot::kInFlags), kR8});
  Emit("MOVQ", {kPos, Slot(slot::kValueStart)});
  Call(f->Entry());
  Emit("MOVQ", {kAX, kPos});
  Emit("TESTQ", {kBX, kBX});
  Sjmp("JEQ", "_any_done_{n}");
  // A refusal with no mismatch before it is named by the back end
  // (backend.h). After a mismatch, which is the first failure of the text
  // and the one reported, a value the dynamic value cannot hold (a number
  // beyond the double range) is passed over, left null as the value
  // decoder leaves it, and decoding goes on, as the document-tree decoder
  // does; broken text inside it still fails the skip.
  Emit("CMPQ", {Imm(0), Slot(slot::kMismatchType)});
  Sjmp("JEQ", "_parsing_error");
  Emit("MOVQ", {Slot(slot::kValueStart), kAX});
  Emit("MOVQ", {kAX, Slot(slot::kSkipFrom)});
  LoadLabel("_any_done_{n}");
  Emit("MOVQ", {kLnk, Slot(slot::kSkipRet)});
  Sjmp("JMP", "_skip_one");
  Link("_any_done_{n}");
}

void Assembler::OpStr(const jitdec::Instr& ins) {
  ParseString();
  UnquoteOnce(ins.Vt(), kVal);
}

void Assembler::OpUnquote(const jitdec::Instr& ins) {
  CheckEof(2);
  Emit("CMPB", {Imm('\\'), Sib(kTxt, kPos, 1, 0)});
  Sjmp("JNE", "_char_0_error");
  Emit("CMPB", {Imm('"'), Sib(kTxt, kPos, 1, 1)});
  Sjmp("JNE", "_char_1_error");
  Emit("ADDQ", {Imm(2), kPos});
  ParseString();
  UnquoteTwice(ins.Vt(), kVal);
}

// The body is base64 as it stands: a backslash is no base64 byte.
// A byte list from the base64 text of a string's content (escapes
// resolved). Text that is no base64 is a mismatch at the opening quote;
// the list is left as it was and decoding goes on.
void Assembler::OpBin(const jitdec::Instr& ins) {
  ParseString();
  Emit("MOVQ", {Slot(slot::kVsInt), kAX});
  Emit("SUBQ", {Imm(1), kAX});
  Emit("MOVQ", {kAX, Slot(slot::kNumQuoted)});
  KeyText();
  Emit("MOVQ", {Slot(slot::kInStr), kCX});
  Emit("MOVQ", {Slot(slot::kInStrLen), kDI});
  Emit("MOVQ", {kVal, kBX});
  Emit("MOVQ", {Imm(Word(ins.Vt())), kAX});
  CallC(CallOuts().decode_bin.Entry());
  Emit("TESTQ", {kAX, kAX});
  Sjmp("JEQ", "_bin_end_{n}");
  Sjmp("JPL", "_boxed_error");
  SetMismatch(Slot(slot::kNumQuoted), rt::TypeOf<std::vector<uint8_t>>());
  Link("_bin_end_{n}");
}

void Assembler::OpBool(const jitdec::Instr& /*ins*/) {
  Emit("LEAQ", {Ptr(kPos, 4), kAX});
  Emit("CMPQ", {kTxtLen, kAX});
  Sjmp("JHI", "_eof_error");
  Emit("CMPB", {Imm('f'), Sib(kTxt, kPos, 1, 0)});
  Sjmp("JEQ", "_false_{n}");
  Emit("CMPL", {Imm(kTrueWord), Sib(kTxt, kPos, 1, 0)});
  Sjmp("JEQ", "_bool_true_{n}");
  SetMismatch(kPos, rt::TypeOf<bool>());
  LoadLabel("_end_{n}");
  Emit("MOVQ", {kLnk, Slot(slot::kSkipRet)});
  Sjmp("JMP", "_skip_one");
  Link("_bool_true_{n}");
  Emit("MOVQ", {kAX, kPos});
  Emit("MOVB", {Imm(1), Ptr(kVal, 0)});
  Sjmp("JMP", "_end_{n}");
  Link("_false_{n}");
  Emit("ADDQ", {Imm(1), kAX});
  Emit("ADDQ", {Imm(1), kPos});
  Emit("CMPQ", {kTxtLen, kAX});
  Sjmp("JHI", "_eof_error");
  Emit("MOVL", {Imm(kAlseWord), kCX});
  Emit("CMPL", {kCX, Sib(kTxt, kPos, 1, 0)});
  Sjmp("JNE", "_im_error");
  Emit("MOVQ", {kAX, kPos});
  Emit("MOVB", {Imm(0), Ptr(kVal, 0)});
  Link("_end_{n}");
}

// A number's text, bare or quoted, into a number-string target.
// A number's text; quoted, the whole content must be one number.
void Assembler::OpNum(const jitdec::Instr& ins) {
  kit::Result<const jit::NativeStubs*> natives = jit::Natives();
  if (!natives) Fail(natives.error().Message());
  Emit("MOVQ", {kPos, Slot(slot::kValueStart)});
  Emit("CMPB", {Imm('"'), Sib(kTxt, kPos, 1, 0)});
  Sjmp("JEQ", "_num_quoted_{n}");
  Cold([this, t = ins.Vt()] {
    Link("_num_quoted_{n}");
    Emit("MOVQ", {kPos, Slot(slot::kNumQuoted)});
    Emit("ADDQ", {Imm(1), kPos});
    ReadKey();
    QuotedScalar(t);
    Sjmp("JMP", "_num_end_{n}");
  });
  Emit("LEAQ", {Slot(slot::kInText), kAX});
  Emit("MOVQ", {kPos, Slot(slot::kInPos)});
  Emit("LEAQ", {Slot(slot::kInPos), kBX});
  Callc((*natives)->skip_number.Entry());
  Emit("MOVQ", {Slot(slot::kInPos), kPos});
  Emit("TESTQ", {kAX, kAX});
  Sjmp("JPL", "_num_next_{n}");
  SetMismatch(Slot(slot::kValueStart), ins.Vt());
  LoadLabel("_num_end_{n}");
  Emit("MOVQ", {kLnk, Slot(slot::kSkipRet)});
  Sjmp("JMP", "_skip_one");
  Link("_num_next_{n}");
  SliceFromR(kAX, 0);
  Emit("MOVQ", {kDI, kCX});
  Emit("MOVQ", {kSI, kDI});
  Emit("MOVQ", {kVal, kBX});
  Emit("MOVQ", {Imm(Word(ins.Vt())), kAX});
  CallC(CallOuts().assign_string.Entry());
  Emit("TESTQ", {kAX, kAX});
  Sjmp("JNE", "_boxed_error");
  Link("_num_end_{n}");
}

// The string option on a scalar: POS is just past the opening quote.
void Assembler::OpStrScalar(const jitdec::Instr& ins) {
  Emit("LEAQ", {Ptr(kPos, -1), kAX});
  Emit("MOVQ", {kAX, Slot(slot::kNumQuoted)});
  ReadKey();
  QuotedScalar(ins.Vt());
}

void Assembler::QuotedScalar(const rt::TypeRecord* t) {
  Emit("MOVQ", {Imm(Word(t)), kAX});
  Emit("MOVQ", {kVal, kBX});
  Emit("MOVQ", {Slot(slot::kInStr), kCX});
  Emit("MOVQ", {Slot(slot::kInStrLen), kDI});
  CallC(CallOuts().quoted_scalar.Entry());
  Emit("TESTQ", {kAX, kAX});
  Sjmp("JEQ", "_quoted_done_{n}");
  Emit("BTQ", {Imm(0), kAX});
  Sjmp("JCC", "_quoted_failed_{n}");
  // The first mismatch recorded is the one reported.
  Emit("CMPQ", {Imm(0), Slot(slot::kMismatchType)});
  Sjmp("JNE", "_quoted_done_{n}");
  Emit("SUBQ", {Imm(static_cast<int64_t>(kQuotedMismatchBit)), kAX});
  Emit("MOVQ", {kAX, Slot(slot::kMismatchType)});
  Emit("MOVQ", {Slot(slot::kNumQuoted), kAX});
  Emit("MOVQ", {kAX, Slot(slot::kMismatchPos)});
  Emit("MOVQ", {kAX, Slot(slot::kMismatchAt)});
  Sjmp("JMP", "_quoted_done_{n}");
  Link("_quoted_failed_{n}");
  Emit("MOVQ", {kAX, Slot(slot::kInPtr)});
  SetMismatchError(Slot(slot::kInPtr));
  Link("_quoted_done_{n}");
}

void Assembler::IntOp(const rt::TypeRecord* t, bool sign, int width, std::string_view end) {
  if (sign) {
    ParseSigned(t, end, -1);
  } else {
    ParseUnsigned(t, end, -1);
  }
  if (width == 8) {
    Emit("MOVQ", {Slot(slot::kVsInt), kAX});
    Emit("MOVQ", {kAX, Ptr(kVal, 0)});
  } else {
    const int bits = 8 * width;
    // A number the width cannot hold is a mismatch, as a value of another
    // type is: decoding goes on after it.
    const std::string bad = MismatchSkip(t, end, -1);
    if (sign) {
      RangeSignedCX(-(int64_t{1} << (bits - 1)), (int64_t{1} << (bits - 1)) - 1, bad);
    } else {
      RangeUnsignedCX((uint64_t{1} << bits) - 1, bad);
    }
    const char* store = width == 1 ? "MOVB" : width == 2 ? "MOVW" : "MOVL";
    Emit(store, {kCX, Ptr(kVal, 0)});
  }
  Link(end);
}

void Assembler::OpI8(const jitdec::Instr&) { IntOp(rt::TypeOf<int8_t>(), true, 1, "_i8_end_{n}"); }
void Assembler::OpI16(const jitdec::Instr&) { IntOp(rt::TypeOf<int16_t>(), true, 2, "_i16_end_{n}"); }
void Assembler::OpI32(const jitdec::Instr&) { IntOp(rt::TypeOf<int32_t>(), true, 4, "_i32_end_{n}"); }
void Assembler::OpI64(const jitdec::Instr&) { IntOp(rt::TypeOf<int64_t>(), true, 8, "_i64_end_{n}"); }
void Assembler::OpU8(const jitdec::Instr&) { IntOp(rt::TypeOf<uint8_t>(), false, 1, "_u8_end_{n}"); }
void Assembler::OpU16(const jitdec::Instr&) { IntOp(rt::TypeOf<uint16_t>(), false, 2, "_u16_end_{n}"); }
void Assembler::OpU32(const jitdec::Instr&) { IntOp(rt::TypeOf<uint32_t>(), false, 4, "_u32_end_{n}"); }
void Assembler::OpU64(const jitdec::Instr&) { IntOp(rt::TypeOf<uint64_t>(), false, 8, "_u64_end_{n}"); }

void Assembler::OpF32(const jitdec::Instr&) {
  ParseNumber(rt::TypeOf<float>(), "_f32_end_{n}", -1);
  RangeSingleX0(MismatchSkip(rt::TypeOf<float>(), "_f32_end_{n}", -1));
  Emit("MOVSS", {kX0, Ptr(kVal, 0)});
  Link("_f32_end_{n}");
}

void Assembler::OpF64(const jitdec::Instr&) {
  ParseNumber(rt::TypeOf<double>(), "_f64_end_{n}", -1);
  Emit("MOVSD", {Slot(slot::kVsFloat), kX0});
  Emit("MOVSD", {kX0, Ptr(kVal, 0)});
  Link("_f64_end_{n}");
}

}  // namespace brisa::jitdec
