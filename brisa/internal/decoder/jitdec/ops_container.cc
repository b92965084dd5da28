// The handlers that write through the container operations: null into
// pointers, maps, lists and dynamic values, pointers followed (the pointee
// made when null), members reached by offset, lists cleared and appended
// to, the rest of fixed arrays cleared or skipped, objects skipped, map
// entries assigned under every key kind, and own forms called.
#include <cstddef>
#include <cstdint>

#include "brisa/internal/decoder/jitdec/callouts.h"
#include "brisa/internal/decoder/jitdec/containers.h"
#include "brisa/internal/decoder/jitdec/frame.h"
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

// Where the call-outs that give an address store their error word.
constexpr int64_t kErrCell = slot::kInPtr;

const ContainerCallOuts& Calls() {
  kit::Result<const ContainerCallOuts*> c = GetContainerCallOuts();
  if (!c) jit::BaseAssembler::Fail(c.error().Message());
  return **c;
}

Operand TypeImm(const rt::TypeRecord* t) { return Imm(static_cast<int64_t>(reinterpret_cast<uintptr_t>(t))); }

}  // namespace

// ---- Shared sequences ----

// After a call-out that returns an error word in AX: one leaves through
// "_boxed_error".
void Assembler::CheckErrorWord() {
  Emit("TESTQ", {kAX, kAX});
  Sjmp("JNE", "_boxed_error");
}

// After a call-out that returns an address in AX, or null with its error
// word in the error cell.
void Assembler::CheckAddress(std::string_view ok) {
  Emit("TESTQ", {kAX, kAX});
  Sjmp("JNE", ok);
  Emit("MOVQ", {Slot(kErrCell), kAX});
  Sjmp("JMP", "_boxed_error");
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
  CallC(Calls().ensure_pointee.Entry());
  CheckAddress(done);
}

// Hands IN_STR/IN_STRLEN to owner's form on the value at BX.
void Assembler::Unmarshal(const rt::TypeRecord* owner, rt::Form form) {
  Emit("MOVQ", {TypeImm(owner), kAX});
  Emit("MOVQ", {Slot(slot::kInStr), kCX});
  Emit("MOVQ", {Slot(slot::kInStrLen), kDI});
  Emit("MOVL", {Imm(static_cast<int64_t>(form)), kSI});
  CallC(Calls().call_unmarshal.Entry());
  // A form's error is kept as the decode's (the first one kept wins), and
  // decoding goes on after the value.
  Emit("TESTQ", {kAX, kAX});
  Sjmp("JEQ", "_unmarshal_done_{n}");
  Emit("MOVQ", {kAX, Slot(kErrCell)});
  SetMismatchError(Slot(kErrCell));
  Link("_unmarshal_done_{n}");
}

// ---- Handlers ----

// nil_1, nil_2, nil_3: the default value of the instruction's type.
void Assembler::OpNil(const jitdec::Instr& ins) {
  Emit("MOVQ", {TypeImm(ins.Vt()), kAX});
  Emit("MOVQ", {kVal, kBX});
  CallC(Calls().reset_value.Entry());
  CheckErrorWord();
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

// The elements past a full array, after their comma: one must follow it
// before the closing bracket.
void Assembler::OpArraySkip(const jitdec::Instr& /*ins*/) {
  Lspace("_array_skip_{n}");
  Emit("CMPB", {Imm(']'), Sib(kTxt, kPos, 1, 0)});
  Sjmp("JEQ", "_char_0_error");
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
  CallC(Calls().clear_bytes.Entry());
}

void Assembler::OpArrayClearP(const jitdec::Instr& ins) {
  RestOfArray(*this, ins);
  Emit("MOVQ", {kBX, kCX});
  Emit("MOVQ", {kVal, kBX});
  Emit("MOVQ", {TypeImm(ins.Vt()->Elem()), kAX});
  CallC(Calls().reset_elements.Entry());
  CheckErrorWord();
}

// The list is emptied; its elements are appended one by one.
void Assembler::OpSliceInit(const jitdec::Instr& ins) {
  Emit("MOVQ", {TypeImm(ins.Vt()), kAX});
  Emit("MOVQ", {kVal, kBX});
  Emit("MOVQ", {kWs, kCX});
  CallC(Calls().start_list.Entry());
}

void Assembler::OpSliceAppend(const jitdec::Instr& ins) {
  Emit("MOVQ", {TypeImm(ins.Vt()), kAX});
  Emit("MOVQ", {kVal, kBX});
  ErrCellToCX();
  Emit("MOVQ", {kWs, kDI});
  CallC(Calls().append_to_list.Entry());
  CheckAddress("_append_done_{n}");
  Emit("MOVQ", {kAX, kVal});
}

void Assembler::OpSliceEnd(const jitdec::Instr& ins) {
  Emit("MOVQ", {TypeImm(ins.Vt()), kAX});
  Emit("MOVQ", {kVal, kBX});
  Emit("MOVQ", {kWs, kCX});
  CallC(Calls().end_list.Entry());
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
  CallC(Calls().clear_list.Entry());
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
  a.CallSf(Assembler::Natives().skip_one.Entry());
  a.Emit("TESTQ", {kAX, kAX});
  a.Sjmp("JMI", "_parsing_error_v");
  a.Emit("LEAQ", {Sib(kTxt, kAX, 1, 0), kDI});
  a.Emit("MOVQ", {kDI, Slot(slot::kInStr)});
  a.Emit("MOVQ", {kPos, kSI});
  a.Emit("SUBQ", {kAX, kSI});
  a.Emit("MOVQ", {kSI, Slot(slot::kInStrLen)});
}
}  // namespace

// The form on the value at VAL, or for a pointer type t (the deref forms)
// on its pointee, made when null.
void Assembler::UnmarshalDeref(const rt::TypeRecord* t, rt::Form form) {
  if (t->Kind() == rt::Kind::kPointer) {
    Pointee(t, "_unmarshal_pointee_{n}");
    Emit("MOVQ", {kAX, kBX});
    Unmarshal(t->Elem(), form);
    return;
  }
  Emit("MOVQ", {kVal, kBX});
  Unmarshal(t, form);
}

// unmarshal, unmarshal_text: the target type's form. The _p forms hold the
// pointer type and call its element's form through the target's address.
void Assembler::OpUnmarshal(const jitdec::Instr& ins) {
  RawValueToInStr(*this);
  UnmarshalDeref(ins.Vt(), rt::Form::kUnmarshalJSON);
}

void Assembler::OpUnmarshalP(const jitdec::Instr& ins) {
  RawValueToInStr(*this);
  Emit("MOVQ", {kVal, kBX});
  Unmarshal(ins.Vt()->Elem(), rt::Form::kUnmarshalJSON);
}

// The text forms get the string's content, unescaped (the opening quote
// has been matched).
void Assembler::OpUnmarshalText(const jitdec::Instr& ins) {
  ReadKey();
  UnmarshalDeref(ins.Vt(), rt::Form::kUnmarshalText);
}

void Assembler::OpUnmarshalTextP(const jitdec::Instr& ins) {
  ReadKey();
  Emit("MOVQ", {kVal, kBX});
  Unmarshal(ins.Vt()->Elem(), rt::Form::kUnmarshalText);
}

// An interface with methods (null has emptied it already, nil_2) decodes
// into the pointer it holds, by the decoder of the pointer's type. One that
// holds no pointer that is set is the unsupported-type error, kept as the
// document-tree decoder keeps it: the value is skipped and decoding goes on.
void Assembler::OpDyn(const jitdec::Instr& ins) {
  Emit("MOVQ", {TypeImm(ins.Vt()), kAX});
  Emit("MOVQ", {kVal, kBX});
  ErrCellToCX();
  CallC(Calls().held_pointer.Entry());
  Emit("TESTQ", {kAX, kAX});
  Sjmp("JEQ", "_dyn_none_{n}");
  DecodeDynamic(kAX, Slot(kErrCell));
  Link("_dyn_end_{n}");
  Cold([this, t = ins.Vt()] {
    Link("_dyn_none_{n}");
    Emit("MOVQ", {TypeImm(t), kAX});
    CallInternal(CallOuts().type.Entry());
    Emit("MOVQ", {kAX, Slot(kErrCell)});
    SetMismatchError(Slot(kErrCell));
    CallSf(Natives().skip_one.Entry());
    Emit("TESTQ", {kAX, kAX});
    Sjmp("JMI", "_parsing_error_v");
    Sjmp("JMP", "_dyn_end_{n}");
  });
}

// ---- Map keys: the key is parsed (POS just past its opening quote), the
// entry found or inserted, and VAL moved to its element. ----

// A number key is read from the key's content as the document-tree
// decoder reads it; content that is no key of the kind is a mismatch naming
// the map, and its key-value pair is skipped.
void Assembler::OpMapKeyNumber(const jitdec::Instr& ins) {
  ParseString();
  Emit("MOVQ", {Slot(slot::kVsInt), kAX});
  Emit("MOVQ", {kAX, Slot(slot::kValueStart)});
  KeyText();
  Emit("MOVQ", {TypeImm(ins.Vt()), kAX});
  Emit("MOVQ", {kVal, kBX});
  Emit("MOVQ", {Slot(slot::kInStr), kCX});
  Emit("MOVQ", {Slot(slot::kInStrLen), kDI});
  Emit("LEAQ", {Slot(kErrCell), kSI});
  CallC(Calls().map_assign.Entry());
  Emit("CMPQ", {Imm(reinterpret_cast<int64_t>(kNoKey)), kAX});
  Sjmp("JEQ", MismatchSkip(ins.Vt(), "", ins.Vi()));
  CheckAddress("_map_key_done_{n}");
  Emit("MOVQ", {kAX, kVal});
}

// String keys, and keys made by the key type's own text form, from the
// key's unescaped content.
void Assembler::OpMapKeyStr(const jitdec::Instr& ins) {
  ReadKey();
  Emit("MOVQ", {TypeImm(ins.Vt()), kAX});
  Emit("MOVQ", {kVal, kBX});
  Emit("MOVQ", {Slot(slot::kInStr), kCX});
  Emit("MOVQ", {Slot(slot::kInStrLen), kDI});
  Emit("LEAQ", {Slot(kErrCell), kSI});
  CallC(ins.op() == Op::kMapKeyStr ? Calls().map_assign_string.Entry() : Calls().map_assign_text.Entry());
  CheckAddress("_map_key_done_{n}");
  Emit("MOVQ", {kAX, kVal});
}

void Assembler::AddContainerHandlers(Handler* t) {
  auto set = [t](Op op, Handler h) { t[static_cast<uint8_t>(op)] = h; };
  set(Op::kNil1, &Assembler::OpNil);
  set(Op::kSliceEnd, &Assembler::OpSliceEnd);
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
  set(Op::kUnmarshalText, &Assembler::OpUnmarshalText);
  set(Op::kUnmarshalTextP, &Assembler::OpUnmarshalTextP);
  set(Op::kDyn, &Assembler::OpDyn);
  set(Op::kStructField, &Assembler::OpStructField);
  for (Op op : {Op::kMapKeyI8, Op::kMapKeyI16, Op::kMapKeyI32, Op::kMapKeyI64, Op::kMapKeyU8, Op::kMapKeyU16,
                Op::kMapKeyU32, Op::kMapKeyU64, Op::kMapKeyF32, Op::kMapKeyF64}) {
    set(op, &Assembler::OpMapKeyNumber);
  }
  for (Op op : {Op::kMapKeyStr, Op::kMapKeyUtext, Op::kMapKeyUtextP}) set(op, &Assembler::OpMapKeyStr);
}

}  // namespace brisa::jitdec
