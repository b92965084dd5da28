// The error exits of the typed decoders. Every exit ends in "_error" with
// the error's two words in AX and BX (frame.h).
#include <fmt/format.h>

#include <string>
#include <utility>

#include "brisa/internal/decoder/jitdec/callouts.h"
#include "brisa/internal/decoder/jitdec/frame.h"
#include "brisa/internal/decoder/jitdec/regs.h"
#include "brisa/internal/jit/natives.h"

namespace brisa::jitdec {

namespace {

using jit::Imm;
using jit::Operand;
using jit::Reg;
using jit::Sib;

using namespace regs;

}  // namespace

const TypedCallOuts& Assembler::CallOuts() {
  kit::Result<const TypedCallOuts*> calls = GetTypedCallOuts();
  if (!calls) Fail(calls.error().Message());
  return **calls;
}

const jit::NativeStubs& Assembler::Natives() {
  kit::Result<const jit::NativeStubs*> n = jit::Natives();
  if (!n) Fail(n.error().Message());
  return **n;
}

// A call-out's BoxError word in AX leaves as the error.
static void LeaveWithBox(Assembler* a) {
  a->Emit("MOVQ", {kAX, kBX});
  a->Emit("MOVQ", {Imm(kErrorTypeWord), kAX});
  a->Sjmp("JMP", "_error");
}

void Assembler::Exits() {
  const TypedCallOuts& c = CallOuts();
  // Texts travel as the frame's text header.
  auto text_args = [this] {
    Emit("MOVQ", {Slot(slot::kInText), kAX});
    Emit("MOVQ", {Slot(slot::kInTextLen), kBX});
  };

  SkipOne();
  SkipKeyValue();

  Link("_type_error");
  CallInternal(c.type.Entry());
  LeaveWithBox(this);

  // The recorded mismatch, at the end ("_kept_error") or when decoding
  // stops early. A complete error that a nested decoder returned is
  // returned as it is.
  for (const auto& [label, word] : {std::pair<std::string, uint64_t>{"_kept_error", kKeptTypeWord},
                                    std::pair<std::string, uint64_t>{"_mismatch_error", kErrorTypeWord}}) {
    Link(label);
    Emit("CMPQ", {Imm(kMismatchErrorWord), Slot(slot::kMismatchType)});
    Sjmp("JNE", label + "_new");
    Emit("MOVQ", {Slot(slot::kMismatchPos), kBX});
    Emit("MOVQ", {Imm(static_cast<int64_t>(word)), kAX});
    Sjmp("JMP", "_error");
    Link(label + "_new");
    text_args();
    Emit("MOVQ", {Slot(slot::kMismatchPos), kCX});
    Emit("MOVQ", {Slot(slot::kMismatchType), kDI});
    CallInternal(c.mismatch.Entry());
    Emit("MOVQ", {kAX, kBX});
    Emit("MOVQ", {Imm(static_cast<int64_t>(word)), kAX});
    Sjmp("JMP", "_error");
  }

  Link("_field_error");
  Emit("MOVQ", {Slot(slot::kInStr), kAX});
  Emit("MOVQ", {Slot(slot::kInStrLen), kBX});
  CallInternal(c.field.Entry());
  LeaveWithBox(this);

  Link("_range_error");
  Emit("MOVQ", {kAX, kCX});
  SliceFrom(Slot(slot::kVsEsc), 0);
  Emit("MOVQ", {kDI, kAX});
  Emit("MOVQ", {kSI, kBX});
  CallInternal(c.value.Entry());
  LeaveWithBox(this);

  Link("_stack_error");
  CallInternal(c.stack.Entry());
  LeaveWithBox(this);

  Link("_base64_error");
  Emit("NEGQ", {kAX});
  Emit("DECQ", {kAX});
  CallInternal(c.base64.Entry());
  LeaveWithBox(this);

  Link("_boxed_error");
  LeaveWithBox(this);

  // The syntax errors; the labels fall through into one another.
  Link("_eof_error");
  Emit("MOVQ", {kTxtLen, kPos});
  Emit("MOVL", {Imm(types::kErrEOF), kBX});
  Sjmp("JMP", "_parsing_error");
  Link("_unquote_error");
  Emit("SUBQ", {Slot(slot::kVsKind), kSI});
  Emit("SUBQ", {kSI, kPos});
  Link("_parsing_error_v");
  Emit("MOVQ", {kAX, kBX});
  Emit("NEGQ", {kBX});
  Sjmp("JMP", "_parsing_error");
  Link("_char_m3_error");
  Emit("SUBQ", {Imm(1), kPos});
  Link("_char_m2_error");
  Emit("SUBQ", {Imm(2), kPos});
  Sjmp("JMP", "_char_0_error");
  Link("_im_error");
  for (int k = 0; k < 3; k++) {
    if (k > 0) Emit("SHRL", {Imm(8), kCX});
    Emit("CMPB", {kCX, Sib(kTxt, kPos, 1, k)});
    Sjmp("JNE", fmt::format("_char_{}_error", k));
  }
  Sjmp("JMP", "_char_3_error");
  Link("_char_4_error");
  Emit("ADDQ", {Imm(1), kPos});
  Link("_char_3_error");
  Emit("ADDQ", {Imm(1), kPos});
  Link("_char_2_error");
  Emit("ADDQ", {Imm(1), kPos});
  Link("_char_1_error");
  Emit("ADDQ", {Imm(1), kPos});
  Link("_char_0_error");
  Emit("MOVL", {Imm(types::kErrInvalidChar), kBX});
  Link("_parsing_error");
  Emit("MOVQ", {kBX, kDI});
  text_args();
  Emit("MOVQ", {kPos, kCX});
  CallInternal(c.wrap.Entry());
  LeaveWithBox(this);

  EmitCold();
}

// The first mismatch recorded is the one reported, as the document-tree
// decoder reports the first failure of a value; later ones are dropped.
void Assembler::SetMismatch(const Operand& pos, const rt::TypeRecord* t) {
  if (!keep_.empty()) Fail("a routine that keeps registers records no mismatch");
  const std::string kept = fmt::format("_mismatch_kept{}_{{n}}", Local());
  // The mismatching value is skipped from here, whichever is reported.
  Emit("MOVQ", {pos, kAX});
  Emit("MOVQ", {kAX, Slot(slot::kSkipFrom)});
  Emit("CMPQ", {Imm(0), Slot(slot::kMismatchType)});
  Sjmp("JNE", kept);
  Emit("MOVQ", {kAX, Slot(slot::kMismatchPos)});
  Emit("MOVQ", {kAX, Slot(slot::kMismatchAt)});
  Emit("MOVQ", {Imm(static_cast<int64_t>(reinterpret_cast<uintptr_t>(t))), kAX});
  Emit("MOVQ", {kAX, Slot(slot::kMismatchType)});
  Link(kept);
}

void Assembler::SetMismatchError(const Operand& box) {
  if (!keep_.empty()) Fail("a routine that keeps registers records no mismatch");
  const int64_t k = Local();
  const std::string record = fmt::format("_mismatch_record{}_{{n}}", k),
                    done = fmt::format("_mismatch_done{}_{{n}}", k);
  Emit("CMPQ", {Imm(0), Slot(slot::kMismatchType)});
  Sjmp("JEQ", record);
  Emit("MOVQ", {box, kAX});
  CallInternal(CallOuts().drop.Entry());
  Sjmp("JMP", done);
  Link(record);
  Emit("MOVQ", {kPos, Slot(slot::kMismatchAt)});
  if (box.kind == jit::OpKind::kMem) {
    Emit("MOVQ", {box, kAX});
    Emit("MOVQ", {kAX, Slot(slot::kMismatchPos)});
  } else {
    Emit("MOVQ", {box, Slot(slot::kMismatchPos)});
  }
  Emit("MOVQ", {Imm(kMismatchErrorWord), Slot(slot::kMismatchType)});
  Link(done);
}

}  // namespace brisa::jitdec
