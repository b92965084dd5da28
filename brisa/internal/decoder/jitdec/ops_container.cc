// The handlers that write through the container operations: null into
// pointers, maps, lists and dynamic values, pointers followed (the pointee
// made when null), members reached by offset, lists cleared and appended
// to, the rest of fixed arrays cleared or skipped, objects skipped, map
// entries assigned, own forms called, and other types' decoders called on
// the same input.
#include <cstddef>

#include "brisa/internal/decoder/jitdec/containers.h"
#include "brisa/internal/decoder/jitdec/frame.h"
#include "brisa/internal/jit/natives.h"

namespace brisa::jitdec {

namespace {

using jit::Imm;
using jit::Operand;
using jit::Ptr;
using jit::Reg;
using jit::Sib;

const Operand kAX = Reg("AX"), kBX = Reg("BX"), kCX = Reg("CX"), kDI = Reg("DI"), kSI = Reg("SI");
const Operand kTxt = Reg("R10"), kTxtLen = Reg("R12"), kPos = Reg("R11"), kVal = Reg("R15"), kWs = Reg("R13");

// Where the call-outs that give an address store their error word.
constexpr int64_t kErrCell = slot::kSfR8;
// The call record of DecodeNested, in the value-scan record's place.
constexpr int64_t kNested = slot::kVstate;
static_assert(sizeof(NestedCall) <= slot::kSfAx - slot::kVstate);

const ContainerCallOuts& Calls() {
  kit::Result<const ContainerCallOuts*> c = GetContainerCallOuts();
  if (!c) jit::BaseAssembler::Fail(c.error().Message());
  return **c;
}

const jit::NativeStubs& Natives() {
  kit::Result<const jit::NativeStubs*> n = jit::Natives();
  if (!n) jit::BaseAssembler::Fail(n.error().Message());
  return **n;
}

Operand TypeImm(const rt::TypeRecord* t) { return Imm(static_cast<int64_t>(reinterpret_cast<uintptr_t>(t))); }

}  // namespace

// ---- Shared sequences ----

// After a call-out that returns an error word in AX: none goes on at ok,
// one leaves through "_error".
void Assembler::CheckErrorWord(std::string_view ok) {
  Emit("TESTQ", {kAX, kAX});
  Sjmp("JEQ", ok);
  Emit("MOVQ", {kAX, kBX});
  Emit("MOVL", {Imm(kErrorTypeWord), kAX});
  Sjmp("JMP", "_error");
  Link(ok);
}

// After a call-out that returns an address in AX, or null with its error
// word in the error cell.
void Assembler::CheckAddress(std::string_view ok) {
  Emit("TESTQ", {kAX, kAX});
  Sjmp("JNE", ok);
  Emit("MOVQ", {Slot(kErrCell), kBX});
  Emit("MOVL", {Imm(kErrorTypeWord), kAX});
  Sjmp("JMP", "_error");
  Link(ok);
}

void Assembler::ErrCellToCX() { Emit("LEAQ", {Slot(kErrCell), kCX}); }

// AX := the pointee of the pointer at VAL (of pointer type pt), made when
// null. A one-word pointer that is set is followed without a call.
void Assembler::Pointee(const rt::TypeRecord* pt, std::string_view done) {
  if (!pt->Indirect()) {
    Emit("MOVQ", {Ptr(kVal, 0), kAX});
    Emit("TESTQ", {kAX, kAX});
    Sjmp("JNE", done);
  }
  Emit("MOVQ", {TypeImm(pt), kAX});
  Emit("MOVQ", {kVal, kBX});
  ErrCellToCX();
  CallInternal(Calls().ensure_pointee.Entry());
  CheckAddress(done);
}

// Hands IN_STR/IN_STRLEN to owner's form on the value at BX.
void Assembler::Unmarshal(const rt::TypeRecord* owner, rt::Form form) {
  Emit("MOVQ", {TypeImm(owner), kAX});
  Emit("MOVQ", {Slot(slot::kInStr), kCX});
  Emit("MOVQ", {Slot(slot::kInStrLen), kDI});
  Emit("MOVL", {Imm(static_cast<int64_t>(form)), kSI});
  CallInternal(Calls().call_unmarshal.Entry());
  CheckErrorWord("_unmarshal_done_{n}");
}

void Assembler::DecodeDynamic(const Operand& type, const Operand& target) {
  Emit("MOVQ", {type, kBX});
  Emit("MOVQ", {target, kCX});
  Emit("MOVQ", {kPos, Slot(kNested + offsetof(NestedCall, pos))});
  Emit("MOVQ", {Slot(slot::kInFlags), kAX});
  Emit("MOVQ", {kAX, Slot(kNested + offsetof(NestedCall, flags))});
  Emit("MOVQ", {Imm(0), Slot(kNested + offsetof(NestedCall, mismatch_type))});
  Emit("LEAQ", {Slot(slot::kInText), kAX});
  Emit("MOVQ", {kWs, kDI});
  Emit("LEAQ", {Slot(kNested), kSI});
  CallInternal(Calls().decode_nested.Entry());
  Emit("MOVQ", {Slot(kNested + offsetof(NestedCall, pos)), kPos});
  CheckErrorWord("_nested_ok_{n}");
  Emit("MOVQ", {Slot(kNested + offsetof(NestedCall, mismatch_type)), kAX});
  Emit("TESTQ", {kAX, kAX});
  Sjmp("JEQ", "_nested_end_{n}");
  Emit("MOVQ", {kAX, Slot(slot::kMismatchType)});
  Emit("MOVQ", {Slot(kNested + offsetof(NestedCall, mismatch_pos)), kAX});
  Emit("MOVQ", {kAX, Slot(slot::kMismatchPos)});
  Link("_nested_end_{n}");
}

// ---- Handlers ----

// nil_1, nil_2, nil_3: the default value of the instruction's type.
void Assembler::OpNil(const jitdec::Instr& ins) {
  Emit("MOVQ", {TypeImm(ins.Vt()), kAX});
  Emit("MOVQ", {kVal, kBX});
  CallInternal(Calls().reset_value.Entry());
  CheckErrorWord("_nil_done_{n}");
}

void Assembler::OpDeref(const jitdec::Instr& ins) {
  Pointee(ins.Vt(), "_deref_{n}");
  Emit("MOVQ", {kAX, kVal});
}

void Assembler::OpIndex(const jitdec::Instr& ins) {
  Emit("MOVQ", {Imm(ins.Vi()), kAX});
  Emit("ADDQ", {kAX, kVal});
}

// A C++ map always exists: the value pointer already addresses it.
void Assembler::OpMapInit(const jitdec::Instr& /*ins*/) {}

void Assembler::OpArraySkip(const jitdec::Instr& /*ins*/) {
  CallSf(Natives().skip_array.Entry());
  Emit("TESTQ", {kAX, kAX});
  Sjmp("JMI", "_parsing_error_v");
}

// BX := the bytes from the value pointer to the end of the array whose
// start is the top of the decoder stack and whose size is vi.
namespace {
void RestOfArray(Assembler& a, const jitdec::Instr& ins) {
  a.Emit("MOVQ", {Imm(ins.Vi()), kBX});
  a.Emit("MOVQ", {Ptr(kWs, 0), kAX});
  a.Emit("MOVQ", {Sib(kWs, kAX, 1, 0), kAX});
  a.Emit("SUBQ", {kVal, kAX});
  a.Emit("ADDQ", {kAX, kBX});
}
}  // namespace

void Assembler::OpArrayClear(const jitdec::Instr& ins) {
  RestOfArray(*this, ins);
  Emit("MOVQ", {kVal, kAX});
  CallInternal(Calls().clear_bytes.Entry());
}

void Assembler::OpArrayClearP(const jitdec::Instr& ins) {
  RestOfArray(*this, ins);
  Emit("MOVQ", {kBX, kCX});
  Emit("MOVQ", {kVal, kBX});
  Emit("MOVQ", {TypeImm(ins.Vt()->Elem()), kAX});
  CallInternal(Calls().reset_elements.Entry());
  CheckErrorWord("_array_clear_done_{n}");
}

// The list is emptied; its elements are appended one by one.
void Assembler::OpSliceInit(const jitdec::Instr& ins) {
  Emit("MOVQ", {TypeImm(ins.Vt()), kAX});
  Emit("MOVQ", {kVal, kBX});
  CallInternal(Calls().clear_list.Entry());
}

void Assembler::OpSliceAppend(const jitdec::Instr& ins) {
  Emit("MOVQ", {TypeImm(ins.Vt()), kAX});
  Emit("MOVQ", {kVal, kBX});
  ErrCellToCX();
  CallInternal(Calls().append_to_list.Entry());
  CheckAddress("_append_done_{n}");
  Emit("MOVQ", {kAX, kVal});
}

// Right after '[': "]" gives an empty list and jumps past the elements.
void Assembler::OpCheckEmpty(const jitdec::Instr& ins) {
  if (ins.Vb() != ']') Fail("only implement check empty array here!");
  Emit("CMPQ", {kTxtLen, kPos});
  Sjmp("JGE", "_eof_error");
  Emit("CMPB", {Imm(']'), Sib(kTxt, kPos, 1, 0)});
  Sjmp("JNE", "_not_empty_array_{n}");
  Emit("INCQ", {kPos});
  Emit("MOVQ", {TypeImm(ins.Vt()), kAX});
  Emit("MOVQ", {kVal, kBX});
  CallInternal(Calls().clear_list.Entry());
  Xjmp("JMP", ins.Vi());
  Link("_not_empty_array_{n}");
}

void Assembler::OpObjectSkip(const jitdec::Instr& /*ins*/) {
  CallSf(Natives().skip_object.Entry());
  Emit("TESTQ", {kAX, kAX});
  Sjmp("JMI", "_parsing_error_v");
}

void Assembler::OpObjectNext(const jitdec::Instr& /*ins*/) {
  CallSf(Natives().skip_one.Entry());
  Emit("TESTQ", {kAX, kAX});
  Sjmp("JMI", "_parsing_error_v");
}

// The JSON own form gets the value's exact bytes, which the skipper finds:
// from its first byte (white space before it skipped) to POS.
namespace {
void RawValueToInStr(Assembler& a) {
  a.CallSf(Natives().skip_one.Entry());
  a.Emit("TESTQ", {kAX, kAX});
  a.Sjmp("JMI", "_parsing_error_v");
  a.Emit("LEAQ", {Sib(kTxt, kAX, 1, 0), kDI});
  a.Emit("MOVQ", {kDI, Slot(slot::kInStr)});
  a.Emit("MOVQ", {kPos, kSI});
  a.Emit("SUBQ", {kAX, kSI});
  a.Emit("MOVQ", {kSI, Slot(slot::kInStrLen)});
}
}  // namespace

// unmarshal: the target type's form; a pointer target's pointee (made
// when null) gets the element's form.
void Assembler::OpUnmarshal(const jitdec::Instr& ins) {
  RawValueToInStr(*this);
  const rt::TypeRecord* t = ins.Vt();
  if (t->Kind() == rt::Kind::kPointer) {
    Pointee(t, "_unmarshal_pointee_{n}");
    Emit("MOVQ", {kAX, kBX});
    Unmarshal(t->Elem(), rt::Form::kUnmarshalJSON);
    return;
  }
  Emit("MOVQ", {kVal, kBX});
  Unmarshal(t, rt::Form::kUnmarshalJSON);
}

// unmarshal_p: the form through the target's address (the instruction
// holds the pointer type).
void Assembler::OpUnmarshalP(const jitdec::Instr& ins) {
  RawValueToInStr(*this);
  Emit("MOVQ", {kVal, kBX});
  Unmarshal(ins.Vt()->Elem(), rt::Form::kUnmarshalJSON);
}

void Assembler::AddContainerHandlers(Handler* t) {
  auto set = [t](Op op, Handler h) { t[static_cast<uint8_t>(op)] = h; };
  set(Op::kNil1, &Assembler::OpNil);
  set(Op::kNil2, &Assembler::OpNil);
  set(Op::kNil3, &Assembler::OpNil);
  set(Op::kDeref, &Assembler::OpDeref);
  set(Op::kIndex, &Assembler::OpIndex);
  set(Op::kMapInit, &Assembler::OpMapInit);
  set(Op::kArraySkip, &Assembler::OpArraySkip);
  set(Op::kArrayClear, &Assembler::OpArrayClear);
  set(Op::kArrayClearP, &Assembler::OpArrayClearP);
  set(Op::kSliceInit, &Assembler::OpSliceInit);
  set(Op::kSliceAppend, &Assembler::OpSliceAppend);
  set(Op::kCheckEmpty, &Assembler::OpCheckEmpty);
  set(Op::kObjectSkip, &Assembler::OpObjectSkip);
  set(Op::kObjectNext, &Assembler::OpObjectNext);
  set(Op::kUnmarshal, &Assembler::OpUnmarshal);
  set(Op::kUnmarshalP, &Assembler::OpUnmarshalP);
}

}  // namespace brisa::jitdec
