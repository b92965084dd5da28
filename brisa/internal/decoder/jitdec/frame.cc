/*
 * Emits what surrounds the instructions of a typed decoder: entry, exit, the loop that hands each
 * instruction to its handler, and the wrappers that save registers around calls. Compile lays
 * these out in order, and the cold bodies queued on the way come out at the end of Exits. At run
 * time an error reaches "_error" as two words in AX and BX and leaves in BX and CX, with the
 * position in AX; the driver turns the words back into a kit::Error with TakeError.
 */
#include "brisa/internal/decoder/jitdec/frame.h"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "brisa/internal/decoder/jitdec/callouts.h"
#include "brisa/internal/encoder/vars/errors.h"
#include "brisa/internal/jit/bridge.h"
#include "brisa/internal/jit/natives.h"
#include "brisa/internal/decoder/jitdec/regs.h"

namespace brisa::jitdec {

// Generated code reaches these fields by constant offsets, so a moved field has to stop the build
// here.
static_assert(offsetof(Stack, sb) == kStackSb);
static_assert(offsetof(Stack, mm) == kStackMm);
static_assert(offsetof(Stack, vp) == kStackVp);
static_assert(offsetof(Stack, at) == kStackAt);
static_assert(offsetof(Stack, dp) == kStackDp);
static_assert(offsetof(Stack, key) == kStackKey);
static_assert(sizeof(Stack) == 131944);
// The value record fills the frame from kVstate up to kSfAx exactly; a larger one would overwrite
// the saved words behind it.
static_assert(sizeof(types::ValueRecord) == slot::kSfAx - slot::kVstate);
static_assert(slot::kVsDcap - slot::kVstate == offsetof(types::ValueRecord, Dcap));

namespace {

using jit::Imm;
using jit::Operand;
using jit::Ptr;
using jit::Reg;

// Registers by role.
using namespace regs;
const Operand kErrT = kAX, kErrV = kBX;
// The task record's word that a refusing call stub sets.
constexpr int64_t kTaskExhausted = offsetof(jit::TaskRecord, exhausted);

}  // namespace

// The first six flags match the words the driver passes: text, length, position, target, stack and
// option bits, of which 0, 3 and 4 are pointers.
const std::vector<bool>& ArgPointers() {
  static const std::vector<bool> ptrs = {true, false, false, true, true, false, true, false, true};
  return ptrs;
}

// Offsets count from SP as the prologue leaves it, so a slot is reachable only while the frame is
// in place.
Operand Slot(int64_t off) { return Ptr(kSP, off); }

// The word owns the heap box: it must reach TakeError or the drop call-out exactly once.
uintptr_t BoxError(kit::Error err) { return reinterpret_cast<uintptr_t>(new kit::Error(std::move(err))); }

kit::Error TakeError(uint64_t type_word, uint64_t data_word) {
  if (type_word == 0) return {};
  // A call-out that its stub refused for want of stack left the nesting
  // code where its box would be.
  if (static_cast<int64_t>(data_word) <= 0) return vars::ErrNestingTooDeep();
  // The box is freed on return although its error is moved out, so the same word cannot be taken
  // twice.
  std::unique_ptr<kit::Error> box(reinterpret_cast<kit::Error*>(data_word));
  return std::move(*box);
}

Assembler::Assembler(const Program& p, std::string name, bool trace) : p_(p), name_(std::move(name)), trace_(trace) {
  Init([this] { Compile(); });
}

kit::Result<loader::Function> Assembler::LoadDecoder() {
  return Load("decode_" + name_, kFrameSize, kArgSize, ArgPointers(), std::vector<bool>{});
}

void Assembler::Compile() {
  Prologue();
  Instrs();
  // A jump to one past the last instruction lands here, on the epilogue, just as falling off the
  // end does.
  Mark(static_cast<int64_t>(p_.size()));
  Epilogue();
  Exits();
}

// The body runs only after all instructions are emitted, so it must not hold references to a
// handler's locals. The counter is kept with it, so that Local goes on numbering for the same
// instruction.
void Assembler::Cold(std::function<void()> body) { cold_.emplace_back(Counter(), std::move(body)); }

// Keeps labels apart when one instruction uses the same helper twice: "_mismatch_kept0_" and then
// "_mismatch_kept1_".
int64_t Assembler::Local() { return locals_[Counter()]++; }

void Assembler::EmitCold() {
  // A cold body may make cold code of its own.
  for (size_t i = 0; i < cold_.size(); i++) {
    // Moved out before it runs: a body that queues another may reallocate cold_, and the size is
    // read again each round to reach the new one.
    auto [n, body] = std::move(cold_[i]);
    AtCounter(n, body);
  }
  cold_.clear();
}

void Assembler::Instrs() {
  for (size_t n = 0; n < p_.size(); n++) {
    Mark(static_cast<int64_t>(n));
    Instr(p_[n]);
    // Sits behind the instruction's code, so one that jumps away is not traced.
    if (trace_) PrintGC(static_cast<int64_t>(n));
  }
}

// There is no collector to force: the mode only traces.
void Assembler::PrintGC(int64_t i) {
  const auto n = static_cast<size_t>(i);
  // The last instruction has no successor and shows kNil1: with three instructions, i = 2 gives n
  // + 1 = 3, which is out of range.
  const int64_t next = n + 1 < p_.size() ? static_cast<int64_t>(p_[n + 1].op()) : static_cast<int64_t>(Op::kNil1);
  Emit("MOVQ", {Imm(i), kAX});
  Emit("MOVQ", {Imm(static_cast<int64_t>(p_[n].op())), kBX});
  Emit("MOVQ", {Imm(next), kCX});
  CallInternal(CallOuts().println.Entry());
}

const Assembler::Handler* Assembler::Handlers() {
  static const std::array<Handler, 256> table = [] {
    std::array<Handler, 256> t;
    // A null entry is how Instr recognizes an opcode without a handler.
    t.fill(nullptr);
    t[static_cast<uint8_t>(Op::kDebug)] = &Assembler::OpDebug;
    // Values, strings, null tests and control (ops_value.cc, ops_control.cc).
    const std::pair<Op, Handler> own[] = {
        {Op::kAny, &Assembler::OpAny},
        {Op::kStr, &Assembler::OpStr},
        {Op::kBin, &Assembler::OpBin},
        {Op::kBool, &Assembler::OpBool},
        {Op::kNum, &Assembler::OpNum},
        {Op::kStrScalar, &Assembler::OpStrScalar},
        {Op::kI8, &Assembler::OpI8},
        {Op::kI16, &Assembler::OpI16},
        {Op::kI32, &Assembler::OpI32},
        {Op::kI64, &Assembler::OpI64},
        {Op::kU8, &Assembler::OpU8},
        {Op::kU16, &Assembler::OpU16},
        {Op::kU32, &Assembler::OpU32},
        {Op::kU64, &Assembler::OpU64},
        {Op::kF32, &Assembler::OpF32},
        {Op::kF64, &Assembler::OpF64},
        {Op::kUnquote, &Assembler::OpUnquote},
        {Op::kIsNull, &Assembler::OpIsNull},
        {Op::kIsNullQuote, &Assembler::OpIsNullQuote},
        {Op::kLspace, &Assembler::OpLspace},
        {Op::kMatchChar, &Assembler::OpMatchChar},
        {Op::kCheckChar, &Assembler::OpCheckChar},
        {Op::kLoad, &Assembler::OpLoad},
        {Op::kSave, &Assembler::OpSave},
        {Op::kDrop, &Assembler::OpDrop},
        {Op::kDrop2, &Assembler::OpDrop2},
        {Op::kRecurse, &Assembler::OpRecurse},
        {Op::kGoto, &Assembler::OpGoto},
        {Op::kSwitch, &Assembler::OpSwitch},
        {Op::kCheckChar0, &Assembler::OpCheckChar0},
        {Op::kDismatchErr, &Assembler::OpDismatchErr},
        {Op::kGoSkip, &Assembler::OpGoSkip},
        {Op::kAdd, &Assembler::OpAdd},
    };
    for (const auto& [op, h] : own) t[static_cast<uint8_t>(op)] = h;
    // Runs last, so it would replace an entry set above for the same opcode.
    AddContainerHandlers(t.data());
    return t;
  }();
  return table.data();
}

void Assembler::Instr(const jitdec::Instr& ins) {
  // The opcode is the top byte of the instruction word: 0x0500000000000000 gives 5.
  const auto op = static_cast<uint8_t>(ins.u >> 56);
  if (const Handler h = Handlers()[op]) {
    (this->*h)(ins);
    return;
  }
  if (op == 0 || op > static_cast<uint8_t>(Op::kSliceEnd)) Fail(fmt::format("invalid opcode: {}", op));
  Fail(fmt::format("unsupported opcode: {} ({})", op, OpName(op)));
}

void Assembler::OpDebug(const jitdec::Instr& /*ins*/) { Byte("\xCC"); }

void Assembler::Prologue() {
  Emit("SUBQ", {Imm(kFrameSize), kSP});
  Emit("MOVQ", {kBP, Slot(slot::kSavedBp)});
  Emit("LEAQ", {Slot(slot::kSavedBp), kBP});
  if (keep_.size() > slot::kNumKeep) Fail("too many registers to keep");
  // Saved before the arguments are moved, since those moves may overwrite registers the caller
  // expects back.
  for (size_t k = 0; k < keep_.size(); k++) Emit("MOVQ", {keep_[k], Slot(slot::kKeep0 + 8 * static_cast<int64_t>(k))});
  const std::pair<Operand, Operand> args[] = {
      {kAX, kTxt}, {kBX, kTxtLen}, {kCX, kPos}, {kDI, kVal}, {kSI, kWs},
  };
  const int64_t spill[] = {slot::kInText, slot::kInTextLen, slot::kInPos, slot::kInValue, slot::kInStack};
  for (size_t k = 0; k < std::size(args); k++) {
    // Each argument is spilled and then copied, one after the other, so no target register may be
    // a source still to be read.
    Emit("MOVQ", {args[k].first, Slot(spill[k])});
    Emit("MOVQ", {args[k].first, args[k].second});
  }
  Emit("MOVQ", {kR8, Slot(slot::kInFlags)});
  // A zero kMismatchType means that no mismatch is recorded; SetMismatch and the epilogue both
  // test for it.
  for (int64_t s : {slot::kInStr, slot::kInStrLen, slot::kInPtr, slot::kMismatchType}) Emit("MOVQ", {Imm(0), Slot(s)});
  Emit("MOVQ", {Imm(kDigitCap), Slot(slot::kVsDcap)});
  Emit("LEAQ", {Ptr(kWs, kStackDp), kAX});
  Emit("MOVQ", {kAX, Slot(slot::kVsDbuf)});
}

void Assembler::Epilogue() {
  // Success shares the error path: with no mismatch both words are zero and control falls through
  // "_error" to the return.
  Emit("XORL", {kErrV, kErrV});
  Emit("MOVQ", {Slot(slot::kMismatchType), kErrT});
  Emit("TESTQ", {kErrT, kErrT});
  Sjmp("JNE", "_kept_error");
  Link("_error");
  // A complete mismatch error still pending when another error leaves is
  // freed here.
  Emit("CMPQ", {Imm(kMismatchErrorWord), Slot(slot::kMismatchType)});
  Sjmp("JNE", "_error_return");
  // When the pending box is itself the error that leaves, dropping it would free what the driver
  // is about to take.
  Emit("CMPQ", {kErrV, Slot(slot::kMismatchPos)});
  Sjmp("JEQ", "_error_return");
  // The drop call overwrites AX and BX, so the error that leaves waits in the frame meanwhile.
  Emit("MOVQ", {kErrT, Slot(slot::kSfAx)});
  Emit("MOVQ", {kErrV, Slot(slot::kSfCx)});
  Emit("MOVQ", {Slot(slot::kMismatchPos), kAX});
  CallInternal(CallOuts().drop.Entry());
  Emit("MOVQ", {Slot(slot::kSfAx), kErrT});
  Emit("MOVQ", {Slot(slot::kSfCx), kErrV});
  Link("_error_return");
  // The order matters: BX must move out before AX goes into it, and AX before the position does.
  Emit("MOVQ", {kErrV, kCX});
  Emit("MOVQ", {kErrT, kBX});
  Emit("MOVQ", {kPos, kAX});
  for (int64_t s : {slot::kInText, slot::kInValue, slot::kInStr, slot::kInPtr}) Emit("MOVQ", {Imm(0), Slot(s)});
  for (size_t k = 0; k < keep_.size(); k++) Emit("MOVQ", {Slot(slot::kKeep0 + 8 * static_cast<int64_t>(k)), keep_[k]});
  Emit("MOVQ", {Slot(slot::kSavedBp), kBP});
  Emit("ADDQ", {Imm(kFrameSize), kSP});
  Emit("RET");

  // A refused call: nothing more is called (each call would be refused
  // too). The entry bridge turns the task's mark into the nesting error; a
  // complete mismatch error still pending leaves with it, so that the
  // driver frees it.
  Link("_stack_exhausted");
  Emit("XORL", {kErrT, kErrT});
  Emit("XORL", {kErrV, kErrV});
  Emit("CMPQ", {Imm(kMismatchErrorWord), Slot(slot::kMismatchType)});
  // Only a complete mismatch error owns a box; a recorded type needs no freeing and is simply left
  // behind.
  Sjmp("JNE", "_error_return");
  Emit("MOVQ", {Imm(kErrorTypeWord), kErrT});
  Emit("MOVQ", {Slot(slot::kMismatchPos), kErrV});
  Sjmp("JMP", "_error_return");
}

// All saves share the same slots from kRsave0 on, 8 bytes each, so they cannot be nested, and
// LoadRegs must get the same registers in the same order.
void Assembler::SaveRegs(Regs rs) {
  if (rs.size() > slot::kNumRsave) Fail("too many registers to save");
  int64_t off = slot::kRsave0;
  for (const Operand& r : rs) {
    Emit("MOVQ", {r, Slot(off)});
    off += 8;
  }
}

void Assembler::LoadRegs(Regs rs) {
  if (rs.size() > slot::kNumRsave) Fail("too many registers to load");
  int64_t off = slot::kRsave0;
  for (const Operand& r : rs) {
    Emit("MOVQ", {Slot(off), r});
    off += 8;
  }
}

// A call stub that finds too little stack marks the task record and
// returns without calling: its result register then holds no result, so
// the routine leaves at once, whatever it called.
void Assembler::Call(uintptr_t entry) {
  // The address travels in kLnk, which therefore cannot carry an argument.
  Emit("MOVQ", {Imm(static_cast<int64_t>(entry)), kLnk});
  Rjmp("CALL", kLnk);
  Emit("CMPQ", {Imm(0), Ptr(jit::Reg("R14"), kTaskExhausted)});
  Sjmp("JNE", "_stack_exhausted");
}

// AX is not among the saved registers, so the call's result is still there after the reload.
void Assembler::CallInternal(uintptr_t entry) {
  SaveRegs({kWs, kVal, kTxt, kTxtLen, kPos});
  Call(entry);
  LoadRegs({kWs, kVal, kTxt, kTxtLen, kPos});
}

// The stubs keep R13 and R15 (System V keeps them) and X15 (they clear it).
void Assembler::Callc(uintptr_t entry) {
  SaveRegs({kTxt, kTxtLen});
  Call(entry);
  LoadRegs({kTxt, kTxtLen});
}

// Unlike Callc, this also restores kPos, for calls that do not hand back a position through the
// frame.
void Assembler::CallC(uintptr_t entry) {
  SaveRegs({kTxt, kTxtLen, kPos});
  Call(entry);
  LoadRegs({kTxt, kTxtLen, kPos});
}

void Assembler::CallSf(uintptr_t entry) {
  Emit("LEAQ", {Slot(slot::kInText), kAX});
  // The callee gets the address of this slot and moves the position through it; Callc does not
  // restore kPos, so it is read back afterwards.
  Emit("MOVQ", {kPos, Slot(slot::kInPos)});
  Emit("LEAQ", {Slot(slot::kInPos), kBX});
  Emit("LEAQ", {Ptr(kWs, kStackMm), kCX});
  Emit("MOVQ", {Slot(slot::kInFlags), kDI});
  Callc(entry);
  Emit("MOVQ", {Slot(slot::kInPos), kPos});
}

void Assembler::CallVf(uintptr_t entry) {
  Emit("LEAQ", {Slot(slot::kInText), kAX});
  Emit("MOVQ", {kPos, Slot(slot::kInPos)});
  Emit("LEAQ", {Slot(slot::kInPos), kBX});
  // Points at the value record in the frame, whose digit buffer and capacity the prologue has set.
  Emit("LEAQ", {Slot(slot::kVstate), kCX});
  Callc(entry);
  Emit("MOVQ", {Slot(slot::kInPos), kPos});
}

// A plain store: save_di has no effect. The label is still defined, so two writes in one
// instruction need different values of i.
void Assembler::WritePtrAX(int64_t i, const Operand& rec, bool /*save_di*/) {
  Link(fmt::format("_no_writeBarrier{}_{{n}}", i));
  Emit("MOVQ", {kAX, rec});
}

void Assembler::WriteRecNotAX(int64_t i, const Operand& ptr, const Operand& rec, bool /*save_ax*/) {
  // Checks both base and index of the target. ptr has to be a register or an immediate, since MOVQ
  // cannot go from memory to memory.
  if (rec.reg == jit::kRegAX || rec.index == jit::kRegAX) Fail("rec contains AX!");
  Link(fmt::format("_no_writeBarrier{}_{{n}}", i));
  Emit("MOVQ", {ptr, rec});
}

}  // namespace brisa::jitdec
