// The control opcodes: white space, expected characters, the decoder
// stack, nested decoders, jumps and field switches; and the null tests
// that every nullable value starts with.
#include <cstdint>

#include "brisa/internal/decoder/jitdec/callouts.h"
#include "brisa/internal/decoder/jitdec/frame.h"
#include "brisa/internal/decoder/jitdec/regs.h"

namespace brisa::jitdec {

namespace {

using jit::Imm;
using jit::Operand;
using jit::Ptr;
using jit::Reg;
using jit::Sib;

using namespace regs;

// "null" as a little-endian word.
constexpr int64_t kNullWord = 0x6C6C756E;
// The decoder stack's size in bytes.
constexpr int64_t kStackBytes = 8 * kMaxStackDepth;

}  // namespace

// Only the four letters are tested: what follows is the next
// instruction's business.
void Assembler::OpIsNull(const jitdec::Instr& ins) {
  Emit("LEAQ", {Ptr(kPos, 4), kAX});
  Emit("CMPQ", {kTxtLen, kAX});
  Sjmp("JHI", "_not_null_{n}");
  Emit("CMPL", {Imm(kNullWord), Sib(kTxt, kPos, 1, 0)});
  Emit("CMOVQEQ", {kAX, kPos});
  Xjmp("JEQ", ins.Vi());
  Link("_not_null_{n}");
}

void Assembler::OpIsNullQuote(const jitdec::Instr& ins) {
  Emit("LEAQ", {Ptr(kPos, 5), kAX});
  Emit("CMPQ", {kTxtLen, kAX});
  Sjmp("JHI", "_not_null_quote_{n}");
  Emit("CMPL", {Imm(kNullWord), Sib(kTxt, kPos, 1, 0)});
  Sjmp("JNE", "_not_null_quote_{n}");
  Emit("CMPB", {Imm('"'), Sib(kTxt, kPos, 1, 4)});
  Emit("CMOVQEQ", {kAX, kPos});
  Xjmp("JEQ", ins.Vi());
  Link("_not_null_quote_{n}");
}

void Assembler::OpLspace(const jitdec::Instr&) { Lspace("_{n}"); }

void Assembler::OpMatchChar(const jitdec::Instr& ins) { MatchChar(static_cast<char>(ins.Vb())); }

void Assembler::OpCheckChar(const jitdec::Instr& ins) {
  CheckEof(1);
  Emit("LEAQ", {Ptr(kPos, 1), kAX});
  Emit("CMPB", {Imm(ins.Vb()), Sib(kTxt, kPos, 1, 0)});
  Emit("CMOVQEQ", {kAX, kPos});
  Xjmp("JEQ", ins.Vi());
}

void Assembler::OpCheckChar0(const jitdec::Instr& ins) {
  CheckEof(1);
  Emit("CMPB", {Imm(ins.Vb()), Sib(kTxt, kPos, 1, 0)});
  Xjmp("JEQ", ins.Vi());
}

void Assembler::OpAdd(const jitdec::Instr& ins) { Emit("ADDQ", {Imm(ins.Vi()), kPos}); }

void Assembler::OpGoto(const jitdec::Instr& ins) { Xjmp("JMP", ins.Vi()); }

void Assembler::OpLoad(const jitdec::Instr&) {
  Emit("MOVQ", {Ptr(kWs, 0), kAX});
  Emit("MOVQ", {Sib(kWs, kAX, 1, 0), kVal});
}

void Assembler::OpSave(const jitdec::Instr&) {
  Emit("MOVQ", {Ptr(kWs, 0), kCX});
  Emit("CMPQ", {Imm(kStackBytes), kCX});
  Sjmp("JCC", "_stack_error");
  WriteRecNotAX(0, kVal, Sib(kWs, kCX, 1, kStackSb), false);
  Emit("MOVQ", {kPos, Sib(kWs, kCX, 1, kStackAt)});
  Emit("ADDQ", {Imm(8), kCX});
  Emit("MOVQ", {kCX, Ptr(kWs, 0)});
}

// The pops clear what they pop, so that the work area keeps no stale
// pointer.
void Assembler::OpDrop(const jitdec::Instr&) {
  Emit("MOVQ", {Ptr(kWs, 0), kAX});
  Emit("SUBQ", {Imm(8), kAX});
  Emit("MOVQ", {Sib(kWs, kAX, 1, kStackSb), kVal});
  Emit("MOVQ", {kAX, Ptr(kWs, 0)});
  Emit("XORL", {kBX, kBX});
  Emit("MOVQ", {kBX, Sib(kWs, kAX, 1, kStackSb)});
}

void Assembler::OpDrop2(const jitdec::Instr&) {
  Emit("MOVQ", {Ptr(kWs, 0), kAX});
  Emit("SUBQ", {Imm(16), kAX});
  Emit("MOVQ", {Sib(kWs, kAX, 1, kStackSb), kVal});
  Emit("MOVQ", {kAX, Ptr(kWs, 0)});
  Emit("PXOR", {kX0, kX0});
  Emit("MOVOU", {kX0, Sib(kWs, kAX, 1, kStackSb)});
}

// The nested decoder runs on the same work area, above this one's
// entries, so the stack's limit counts the nesting of both. An error it
// kept (a mismatch, an unknown field that ended a record) becomes one this
// decode keeps; any other error ends the decode.
void Assembler::OpRecurse(const jitdec::Instr& ins) {
  DecodeDynamic(Imm(static_cast<int64_t>(reinterpret_cast<uintptr_t>(ins.Vt()))), kVal);
}

void Assembler::DecodeDynamic(const Operand& type, const Operand& target) {
  Emit("MOVQ", {type, kCX});
  Emit("MOVQ", {target, kDI});
  Emit("MOVQ", {kPos, Slot(slot::kInPos)});
  Emit("LEAQ", {Slot(slot::kInText), kAX});
  Emit("LEAQ", {Slot(slot::kInPos), kBX});
  Emit("MOVQ", {kWs, kSI});
  Emit("MOVQ", {Slot(slot::kInFlags), kR8});
  CallC(CallOuts().decode_nested.Entry());
  Emit("MOVQ", {Slot(slot::kInPos), kPos});
  Emit("TESTQ", {kAX, kAX});
  Sjmp("JEQ", "_decode_dynamic_end_{n}");
  Sjmp("JMI", "_boxed_error");
  Emit("BTQ", {Imm(0), kAX});
  Sjmp("JCC", "_boxed_error");
  Emit("MOVQ", {kAX, kBX});
  Emit("ANDQ", {Imm(-2), kBX});
  SetMismatchError(kBX);
  Link("_decode_dynamic_end_{n}");
}

// A table of 32-bit distances from its own start, placed in the code.
void Assembler::OpSwitch(const jitdec::Instr& ins) {
  const std::span<const int64_t> targets = ins.Vs();
  Emit("MOVQ", {Slot(slot::kVsKind), kAX});
  Emit("CMPQ", {Imm(static_cast<int64_t>(targets.size())), kAX});
  Sjmp("JCC", "_default_{n}");
  Byte("\x48\x8D\x3D");  // LEAQ _switch_table_{n}(IP), DI
  Sref("_switch_table_{n}", 4);
  Emit("MOVLQSX", {Sib(kDI, kAX, 4, 0), kAX});
  Emit("ADDQ", {kDI, kAX});
  Rjmp("JMP", kAX);
  Link("_switch_table_{n}");
  for (size_t i = 0; i < targets.size(); i++) Xref(targets[i], -4 * static_cast<int64_t>(i));
  Link("_default_{n}");
}

// Met only by a value of the wrong JSON type: cold code, which goes on to
// the next instruction (its skip). Traced code keeps it in place, for its
// line after the instruction.
void Assembler::OpDismatchErr(const jitdec::Instr& ins) {
  if (trace_) {
    SetMismatch(kPos, ins.Vt());
    return;
  }
  Sjmp("JMP", "_dismatch_{n}");
  const int64_t next = Counter();
  Cold([this, t = ins.Vt(), next] {
    Link("_dismatch_{n}");
    SetMismatch(kPos, t);
    Xjmp("JMP", next);
  });
}

void Assembler::OpGoSkip(const jitdec::Instr& ins) {
  LoadInstr(ins.Vi());
  Emit("MOVQ", {kLnk, Slot(slot::kSkipRet)});
  Sjmp("JMP", "_skip_one");
}

}  // namespace brisa::jitdec
