/*
 * Translates an encoder program into one x86-64 routine and loads it. Compile emits the prologue,
 * the code of each program instruction behind a label for its index, the epilogue, and then the
 * shared blocks for buffer growth and nesting errors. Short writes, moves and jumps are inline;
 * other work goes through call stubs, by CallInternal, which restores the working registers, or
 * CallAppend, which rereads the buffer record because the callee may have changed it. Between
 * instructions, state lives in the buffer registers, VP, AUX, CNT, FLG and STK. Errors travel as a
 * nonzero code in AX to _error.
 */
#include "brisa/internal/encoder/x86/assembler.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "brisa/internal/encoder/options.h"
#include "brisa/internal/encoder/vars/stack.h"
#include "brisa/internal/encoder/x86/backend.h"
#include "brisa/internal/rt/layout.h"
#include "brisa/internal/rt/type.h"

namespace brisa::x86 {

using ir::Op;
using jit::Imm;
using jit::Operand;
using jit::Ptr;
using jit::Reg;
using jit::Sib;

namespace {

// Register roles.
constexpr const char* RP = "DI";
constexpr const char* RLEN = "SI";
constexpr const char* RCAP = "DX";
constexpr const char* LR = "R9";
constexpr const char* VP = "R10";
constexpr const char* AUX = "R11";
constexpr const char* CNT = "R12";
constexpr const char* FLG = "R13";
constexpr const char* STK = "R15";

// With the 8-byte return address the frame takes 144 bytes, a multiple of 16, so SP stays 16-byte
// aligned at the calls made from the routine if the caller's was at its own.
constexpr int32_t kFrameSize = 136;
// 136 bytes of frame plus the return address put the first argument slot at 144, in the caller's
// frame.
constexpr int64_t kArgBuf = 144;
constexpr int64_t kArgVal = 152;
constexpr int64_t kArgStack = 160;
constexpr int64_t kArgFlags = 168;
// Eight slots of 8 bytes end at 104, below the saved BP at 128.
constexpr int64_t kSaveSlots = 40;

constexpr int kNumSaveSlots = 8;

// The flag bits of FLG.
constexpr int64_t kBitFirstMember = 0;
constexpr int64_t kBitFirstElem = 1;

static_assert(vars::kFlagFirstMember == uint64_t{1} << kBitFirstMember);
static_assert(vars::kFlagFirstElem == uint64_t{1} << kBitFirstElem);
// The record at offset 0 of the stack is the byte offset of the top, and the states start at 8. A
// state at byte offset s thus has x, f, p and q at STK + s + 8, 16, 24 and 32, the numbers that
// SaveState, DropState and kLoad use.
static_assert(offsetof(vars::Stack, sb) == 8);
static_assert(offsetof(vars::State, x) == 0 && offsetof(vars::State, f) == 8);
static_assert(offsetof(vars::State, p) == 16 && offsetof(vars::State, q) == 24);
static_assert(offsetof(types::Bytes, data) == 0 && offsetof(types::Bytes, len) == 8);
static_assert(offsetof(types::Bytes, cap) == 16);
static_assert(offsetof(rt::MapIterator, Key) == 0 && offsetof(rt::MapIterator, Value) == 8);

Operand R(const char* name) { return Reg(name); }
Operand Arg(int64_t off) { return Ptr(Reg("SP"), off); }
// The output position RP + RLEN + k.
Operand Out(int64_t k = 0) { return Sib(Reg(RP), Reg(RLEN), 1, k); }

// The constant vectors of the string check: 16 quotes, 16 backslashes, 16
// bytes of 0x1F.
struct alignas(16) EscapeVectors {
  // PCMPEQB reads these vectors straight from memory, and an SSE memory operand that is not
  // 16-byte aligned faults, hence the alignas.
  char v[48];
};
// Generated code embeds the address of this object, so it has to keep its place for as long as a
// routine can run; a function-local static does.
const EscapeVectors& StringEscapeVectors() {
  static const EscapeVectors e = [] {
    EscapeVectors x;
    std::memset(x.v, '"', 16);
    std::memset(x.v + 16, '\\', 16);
    std::memset(x.v + 32, 0x1F, 16);
    return x;
  }();
  return e;
}

// On a little-endian machine the first character becomes the low byte, so a MOVL of the result
// stores the text in order: "null" is 0x6C6C756E.
uint32_t Le32(const char* s) {
  uint32_t v = 0;
  std::memcpy(&v, s, 4);
  return v;
}

// The registers a call may lose that generated code still needs: the call
// stubs use R12 as scratch, and System V functions keep R13 and R15 but not
// R10, R11 or the buffer registers. A call-out that appends to the buffer
// record is followed by a reload of the buffer registers instead.
#define CALL_LIST "R12", "R10", "R11", "DI", "SI", "DX"
#define APPEND_LIST "R12", "R10", "R11"

}  // namespace

Assembler::Assembler(const ir::Program* prog, std::string name, bool trace)
    : prog_(prog), name_(std::move(name)), trace_(trace) {}

kit::Result<loader::Function> Assembler::Load() {
  Init([this] { Compile(); });
  try {
    return BaseAssembler::Load("encode_" + name_, kFrameSize, 32, std::vector<bool>{true, true, true, false},
                               std::vector<bool>{});
  } catch (const std::runtime_error& e) {
    // An emitter fault: a program this back end cannot translate.
    return kit::Error::New(e.what());
  }
}

void Assembler::Compile() {
  Prologue();
  const std::vector<ir::Instr>& ins = prog_->Instrs();
  for (size_t i = 0; i < ins.size(); i++) {
    // The label carries the program index, which is what jump operands hold.
    Mark(static_cast<int64_t>(i));
    Instr(ins[i]);
    // The trace call follows the instruction's code, so an instruction that jumps away is not
    // traced on that path.
    if (trace_) Trace(static_cast<int64_t>(i));
  }
  // A jump to the index just past the last instruction lands here and leaves with success.
  Mark(static_cast<int64_t>(ins.size()));
  Epilogue();
  Builtins();
}

void Assembler::Prologue() {
  Emit("SUBQ", {Imm(kFrameSize), R("SP")});
  Emit("MOVQ", {R("BP"), Arg(kFrameSize - 8)});
  Emit("LEAQ", {Arg(kFrameSize - 8), R("BP")});
  Emit("MOVQ", {R("AX"), Arg(kArgBuf)});
  Emit("MOVQ", {R("BX"), Arg(kArgVal)});
  Emit("MOVQ", {R("CX"), Arg(kArgStack)});
  // DI arrives with the option bits and becomes RP just below, so this spill has to come before
  // the buffer registers are loaded.
  Emit("MOVQ", {R("DI"), Arg(kArgFlags)});
  Emit("MOVQ", {Ptr(R("AX"), 0), R(RP)});
  Emit("MOVQ", {Ptr(R("AX"), 8), R(RLEN)});
  Emit("MOVQ", {Ptr(R("AX"), 16), R(RCAP)});
  Emit("MOVQ", {R("BX"), R(VP)});
  Emit("MOVQ", {R("CX"), R(STK)});
  // The first SaveState stores these registers, so they need defined values; XORL on the low half
  // clears the upper half as well.
  Emit("XORL", {R(CNT), R(CNT)});
  Emit("XORL", {R(FLG), R(FLG)});
  Emit("XORL", {R(AUX), R(AUX)});
}

void Assembler::Epilogue() {
  Emit("XORL", {R("AX"), R("AX")});
  Link("_error");
  // Output written before an error stays counted.
  Emit("MOVQ", {Arg(kArgBuf), R("CX")});
  // The data pointer and capacity need no write-back: inline code changes just the length, and
  // after a call-out the registers are reread from the record.
  Emit("MOVQ", {R(RLEN), Ptr(R("CX"), 8)});
  Emit("MOVQ", {Imm(0), Arg(kArgBuf)});
  Emit("MOVQ", {Imm(0), Arg(kArgVal)});
  Emit("MOVQ", {Imm(0), Arg(kArgStack)});
  Emit("MOVQ", {Arg(kFrameSize - 8), R("BP")});
  Emit("ADDQ", {Imm(kFrameSize), R("SP")});
  Emit("RET");
}

void Assembler::Builtins() {
  const CallOuts& co = **Stubs();
  // Growth: AX holds the needed length, R9 the return address.
  Link("_more_space");
  Emit("MOVQ", {Arg(kArgBuf), R("CX")});
  Emit("MOVQ", {R(RLEN), Ptr(R("CX"), 8)});
  // R9 is saved too, because it holds the way back to the size check and is about to be
  // overwritten with the stub's address.
  XSave({"R12", "R10", "R11", "R9"});
  // The needed length must leave AX before the record's address goes in; the other order would
  // lose it.
  Emit("MOVQ", {R("AX"), R("BX")});
  Emit("MOVQ", {R("CX"), R("AX")});
  Emit("MOVQ", {Imm(static_cast<int64_t>(co.grow)), R(LR)});
  Rjmp("CALL", R(LR));
  // AX is not among the restored registers, so the growth result is still there for the test
  // below.
  XLoad({"R12", "R10", "R11", "R9"});
  Emit("MOVQ", {Arg(kArgBuf), R("CX")});
  Emit("MOVQ", {Ptr(R("CX"), 0), R(RP)});
  Emit("MOVQ", {Ptr(R("CX"), 8), R(RLEN)});
  Emit("MOVQ", {Ptr(R("CX"), 16), R(RCAP)});
  Emit("TESTQ", {R("AX"), R("AX")});
  Sjmp("JNE", "_error");
  Rjmp("JMP", R(LR));

  Link("_error_too_deep");
  Emit("MOVQ", {Imm(static_cast<int64_t>(kCodeTooDeep)), R("AX")});
  Sjmp("JMP", "_error");
}

// Slots are given out by position from the first one, so a second save before the matching load
// would overwrite the first. The argument loaders passed to the call helpers must therefore not
// save registers or check for room.
void Assembler::XSave(std::initializer_list<const char*> regs) {
  if (regs.size() > kNumSaveSlots) throw std::runtime_error("too many registers to save");
  int64_t i = 0;
  for (const char* r : regs) Emit("MOVQ", {R(r), Arg(kSaveSlots + 8 * i++)});
}

// The list must match the one given to XSave in content and order, since a slot does not record
// which register it holds.
void Assembler::XLoad(std::initializer_list<const char*> regs) {
  if (regs.size() > kNumSaveSlots) throw std::runtime_error("too many registers to load");
  int64_t i = 0;
  for (const char* r : regs) Emit("MOVQ", {Arg(kSaveSlots + 8 * i++), R(r)});
}

template <class Args>
void Assembler::CallInternal(uintptr_t stub, Args&& args) {
  XSave({CALL_LIST});
  args();
  Emit("MOVQ", {Imm(static_cast<int64_t>(stub)), R(LR)});
  Rjmp("CALL", R(LR));
  // AX is outside the list, so the stub's result survives. R9 is not restored, so no value may be
  // kept there across a call.
  XLoad({CALL_LIST});
}

template <class Args>
void Assembler::CallAppend(uintptr_t stub, Args&& args) {
  Emit("MOVQ", {Arg(kArgBuf), R("AX")});
  // The callee appends at the record's length, so the bytes written inline so far have to be
  // counted there first. From here on args may overwrite the buffer registers.
  Emit("MOVQ", {R(RLEN), Ptr(R("AX"), 8)});
  XSave({APPEND_LIST});
  args();
  Emit("MOVQ", {Imm(static_cast<int64_t>(stub)), R(LR)});
  Rjmp("CALL", R(LR));
  XLoad({APPEND_LIST});
  // The call-out may have grown and appended to the record.
  Emit("MOVQ", {Arg(kArgBuf), R("CX")});
  Emit("MOVQ", {Ptr(R("CX"), 0), R(RP)});
  Emit("MOVQ", {Ptr(R("CX"), 8), R(RLEN)});
  Emit("MOVQ", {Ptr(R("CX"), 16), R(RCAP)});
  // The reload comes before this test because _error stores RLEN into the record; otherwise
  // whatever the call left in SI would become the length.
  Emit("TESTQ", {R("AX"), R("AX")});
  Sjmp("JNE", "_error");
}

void Assembler::CheckSize(int64_t k) { CheckSizeReg(nullptr, k); }

void Assembler::CheckSizeReg(const char* reg, int64_t k) {
  // The counter gives every check its own return label, since one program instruction can emit
  // several checks.
  const std::string ret = "_more_space_return_" + std::to_string(x_++);
  if (reg == nullptr) {
    Emit("LEAQ", {Ptr(R(RLEN), k), R("AX")});
  } else {
    Emit("LEAQ", {Sib(R(RLEN), R(reg), 1, k), R("AX")});
  }
  // The jump is taken when the needed length is at most the capacity, compared unsigned. With
  // length 90, k = 21 and capacity 100, AX is 111 and the growth block is asked for 111 bytes.
  Emit("CMPQ", {R(RCAP), R("AX")});
  Sjmp("JLS", ret);
  // LEAQ ret(IP), R9: the growth block returns through R9.
  Byte(std::string_view("\x4C\x8D\x0D", 3));
  Sref(ret, 4);
  Sjmp("JMP", "_more_space");
  Link(ret);
}

// Splits the text into stores of 8, 4, 2 and 1 bytes; 15 bytes go to offsets 0, 8, 12 and 14. It
// checks no room, so the caller has to reserve the whole text first.
void Assembler::AddText(std::string_view s) {
  size_t i = 0;
  for (; s.size() - i >= 8; i += 8) {
    int64_t v;
    std::memcpy(&v, s.data() + i, 8);
    // x86 has no store of a 64-bit immediate to memory, so the eight bytes pass through AX.
    Emit("MOVQ", {Imm(v), R("AX")});
    Emit("MOVQ", {R("AX"), Out(static_cast<int64_t>(i))});
  }
  if (s.size() - i >= 4) {
    Emit("MOVL", {Imm(static_cast<int32_t>(Le32(s.data() + i))), Out(static_cast<int64_t>(i))});
    i += 4;
  }
  if (s.size() - i >= 2) {
    int16_t v;
    std::memcpy(&v, s.data() + i, 2);
    Emit("MOVW", {Imm(v), Out(static_cast<int64_t>(i))});
    i += 2;
  }
  if (s.size() - i >= 1) {
    Emit("MOVB", {Imm(static_cast<int8_t>(s[i])), Out(static_cast<int64_t>(i))});
  }
  // The length moves once at the end because the offsets above count from the start of the text.
  Emit("ADDQ", {Imm(static_cast<int64_t>(s.size())), R(RLEN)});
}

// Room is reserved before the call because the stub gets a bare write position and cannot grow the
// buffer. load names the move that widens the value to 64 bits, with sign or zero extension to
// suit its type.
void Assembler::StoreInt(int64_t room, uintptr_t stub, const char* load) {
  CheckSize(room);
  // The native stub: AX the write position, BX the integer; AX the count.
  CallInternal(stub, [&] {
    Emit("LEAQ", {Out(), R("AX")});
    Emit(load, {Ptr(R(VP), 0), R("BX")});
  });
  Emit("ADDQ", {R("AX"), R(RLEN)});
}

// Pushes CNT, FLG, VP and AUX as x, f, p and q. With a top of 64 they go to STK + 72 up to STK +
// 103 and the top becomes 96.
void Assembler::SaveState() {
  Emit("MOVQ", {Ptr(R(STK), 0), R("CX")});
  Emit("LEAQ", {Ptr(R("CX"), 32), R(LR)});
  Emit("CMPQ", {Imm(static_cast<int64_t>(vars::kMaxStack * vars::kStateSize)), R("CX")});
  // The comparison is unsigned and stops at the limit itself. The new top is still just in R9, so
  // the stack is unchanged when this jump is taken.
  Sjmp("JCC", "_error_too_deep");
  Emit("MOVQ", {R(CNT), Sib(R(STK), R("CX"), 1, 8)});
  Emit("MOVQ", {R(FLG), Sib(R(STK), R("CX"), 1, 16)});
  Emit("MOVQ", {R(VP), Sib(R(STK), R("CX"), 1, 24)});
  Emit("MOVQ", {R(AUX), Sib(R(STK), R("CX"), 1, 32)});
  Emit("MOVQ", {R(LR), Ptr(R(STK), 0)});
}

// count is in bytes. For 64 the registers come from the lower of the two states, and the upper
// one's contents are skipped.
void Assembler::DropState(int64_t count) {
  Emit("MOVQ", {Ptr(R(STK), 0), R("AX")});
  Emit("SUBQ", {Imm(count), R("AX")});
  Emit("MOVQ", {R("AX"), Ptr(R(STK), 0)});
  Emit("MOVQ", {Sib(R(STK), R("AX"), 1, 8), R(CNT)});
  Emit("MOVQ", {Sib(R(STK), R("AX"), 1, 16), R(FLG)});
  Emit("MOVQ", {Sib(R(STK), R("AX"), 1, 24), R(VP)});
  Emit("MOVQ", {Sib(R(STK), R("AX"), 1, 32), R(AUX)});
  // The restored state is wiped after its four loads, so its slots keep no old addresses. AX and
  // X0 are left as they are here for kDrop2.
  Emit("PXOR", {R("X0"), R("X0")});
  Emit("MOVOU", {R("X0"), Sib(R(STK), R("AX"), 1, 8)});
  Emit("MOVOU", {R("X0"), Sib(R(STK), R("AX"), 1, 24)});
}

// target is a program index, resolved against the labels that Compile marks, unlike the named
// labels used within one instruction.
void Assembler::JumpTo(const char* op, int64_t target) { Xjmp(op, target); }

void Assembler::Trace(int64_t pc) {
  const std::vector<ir::Instr>& ins = prog_->Instrs();
  // The last instruction has no successor to report, so a fixed number takes its place.
  const auto next = static_cast<size_t>(pc) + 1 < ins.size() ? static_cast<int64_t>(ins[pc + 1].o) : 30;
  const CallOuts& co = **Stubs();
  CallInternal(co.trace, [&] {
    Emit("MOVQ", {Imm(pc), R("AX")});
    Emit("MOVQ", {Imm(static_cast<int64_t>(ins[pc].o)), R("BX")});
    Emit("MOVQ", {Imm(next), R("CX")});
  });
}

// Emits the code of one instruction. Nothing passes to the next one in AX, BX, CX, R9, the vector
// registers or the flags, so each case may use them as scratch, and a trace call can be placed in
// between.
void Assembler::Instr(const ir::Instr& in) {
  const CallOuts& co = **Stubs();
  // The address is baked into the code as a constant, so both the descriptions and the instruction
  // vector must stay where they are.
  const auto imm_ptr = [](const void* p) { return Imm(static_cast<int64_t>(reinterpret_cast<uintptr_t>(p))); };
  // Call-outs of one value: AX the buffer record, BX the value.
  const auto value_call = [&](uintptr_t stub) { CallAppend(stub, [&] { Emit("MOVQ", {R(VP), R("BX")}); }); };
  const auto value_opts_call = [&](uintptr_t stub) {
    CallAppend(stub, [&] {
      Emit("MOVQ", {R(VP), R("BX")});
      Emit("MOVQ", {Arg(kArgFlags), R("CX")});
    });
  };
  const auto null = [&] {
    CheckSize(4);
    Emit("MOVL", {Imm(static_cast<int32_t>(Le32("null"))), Out()});
    Emit("ADDQ", {Imm(4), R(RLEN)});
  };
  const auto empty = [&](const char* text) {
    // BTQ copies option bit 4 into the carry flag. With the bit set the empty text is written,
    // otherwise null.
    Emit("BTQ", {Imm(4), Arg(kArgFlags)});
    Sjmp("JCS", "_empty_{n}");
    null();
    Sjmp("JMP", "_empty_end_{n}");
    Link("_empty_{n}");
    CheckSize(2);
    int16_t v;
    std::memcpy(&v, text, 2);
    Emit("MOVW", {Imm(v), Out()});
    Emit("ADDQ", {Imm(2), R(RLEN)});
    Link("_empty_end_{n}");
  };
  // A test call-out (AX the instruction, BX the value): jump when it
  // returns non-zero.
  const auto test_call = [&](uintptr_t stub) {
    CallInternal(stub, [&] {
      Emit("MOVQ", {imm_ptr(&in), R("AX")});
      Emit("MOVQ", {R(VP), R("BX")});
    });
    Emit("TESTQ", {R("AX"), R("AX")});
    JumpTo("JNE", in.u);
  };
  switch (in.o) {
    case Op::kNull:
      null();
      return;
    case Op::kEmptyArr:
      empty("[]");
      return;
    case Op::kEmptyObj:
      empty("{}");
      return;
    case Op::kBool:
      Emit("CMPB", {Imm(0), Ptr(R(VP), 0)});
      Sjmp("JEQ", "_false_{n}");
      CheckSize(4);
      Emit("MOVL", {Imm(static_cast<int32_t>(Le32("true"))), Out()});
      Emit("ADDQ", {Imm(4), R(RLEN)});
      Sjmp("JMP", "_end_{n}");
      Link("_false_{n}");
      // Each branch reserves its own room: 4 bytes for true, and 5 for false, which is stored as
      // "fals" and then 'e'.
      CheckSize(5);
      Emit("MOVL", {Imm(static_cast<int32_t>(Le32("fals"))), Out()});
      Emit("MOVB", {Imm('e'), Out(4)});
      Emit("ADDQ", {Imm(5), R(RLEN)});
      Link("_end_{n}");
      return;
    case Op::kI8:
      // For the 8- and 16-bit types the room is exactly the longest text: "-128" takes 4 bytes,
      // "-32768" takes 6, "255" takes 3 and "65535" takes 5.
      StoreInt(4, co.i64toa, "MOVBQSX");
      return;
    case Op::kI16:
      StoreInt(6, co.i64toa, "MOVWQSX");
      return;
    case Op::kI32:
      // This reserves more than the 11 bytes of "-2147483648".
      StoreInt(17, co.i64toa, "MOVLQSX");
      return;
    case Op::kI64:
      StoreInt(21, co.i64toa, "MOVQ");
      return;
    case Op::kU8:
      StoreInt(3, co.u64toa, "MOVBQZX");
      return;
    case Op::kU16:
      StoreInt(5, co.u64toa, "MOVWQZX");
      return;
    case Op::kU32:
      StoreInt(16, co.u64toa, "MOVLQZX");
      return;
    case Op::kU64:
      StoreInt(20, co.u64toa, "MOVQ");
      return;
    case Op::kF32:
      value_opts_call(co.f32);
      return;
    case Op::kF64:
      value_opts_call(co.f64);
      return;
    case Op::kStr:
      // Up to 16 bytes without escapes: one vector load (a std::string's
      // storage always has 16 readable bytes: its local buffer, or a heap
      // buffer of more than 15), one check, one store. Others in the
      // call-out: the interpreter's writer reserves the worst case once
      // and escapes in 16-byte blocks, which beats calling the native quote
      // routine from here in a loop that grows the buffer whenever its room
      // runs out (brisa_encode_backends_bench, States_Plain_Jit: 15.3 ms
      // against 19.4 ms per document, the interpreter at 21 ms in both).
      Emit("MOVQ", {Ptr(R(VP), static_cast<int64_t>(rt::kStringSizeOffset)), R("CX")});
      Emit("CMPQ", {Imm(16), R("CX")});
      Sjmp("JHI", "_str_slow_{n}");
      CheckSize(18);
      // The length is read again because the growth path inside CheckSize overwrites CX. The 18
      // bytes of room are the 16 of the vector store and two quotes.
      Emit("MOVQ", {Ptr(R(VP), static_cast<int64_t>(rt::kStringSizeOffset)), R("CX")});
      Emit("MOVQ", {Ptr(R(VP), static_cast<int64_t>(rt::kStringDataOffset)), R("AX")});
      Emit("MOVOU", {Ptr(R("AX"), 0), R("X0")});
      Emit("MOVQ", {imm_ptr(&StringEscapeVectors()), R("AX")});
      // X1: quotes, X2: backslashes, X3: bytes up to 0x1F.
      Emit("MOVOU", {R("X0"), R("X1")});
      Emit("PCMPEQB", {Ptr(R("AX"), 0), R("X1")});
      Emit("MOVOU", {R("X0"), R("X2")});
      Emit("PCMPEQB", {Ptr(R("AX"), 16), R("X2")});
      // SSE2 has no unsigned byte comparison for "at most", so the minimum with 0x1F is compared
      // with the byte itself: 0x09 stays 0x09 and matches, 0x41 becomes 0x1F and does not. A
      // signed comparison would wrongly catch bytes from 0x80 up.
      Emit("MOVOU", {Ptr(R("AX"), 32), R("X3")});
      Emit("PMINUB", {R("X0"), R("X3")});
      Emit("PCMPEQB", {R("X0"), R("X3")});
      Emit("POR", {R("X2"), R("X1")});
      Emit("POR", {R("X3"), R("X1")});
      Emit("PMOVMSKB", {R("X1"), R("AX")});
      // Only the string's own bytes count: mask (1 << n) - 1.
      Emit("MOVL", {Imm(1), R("BX")});
      // A length of 2 gives the mask 3, 16 gives 0xFFFF and 0 gives 0, so whatever lies in the
      // storage past the string cannot send it to the slow path.
      Emit("SHLL", {R("CX"), R("BX")});
      Emit("SUBL", {Imm(1), R("BX")});
      Emit("TESTL", {R("BX"), R("AX")});
      Sjmp("JNE", "_str_slow_{n}");
      // Nothing was written before this point, so the slow path starts from an unchanged length.
      Emit("MOVB", {Imm('"'), Out()});
      // Sixteen bytes are stored whatever the length. Those past the string lie beyond the final
      // length, where the closing quote and later writes replace them.
      Emit("MOVOU", {R("X0"), Out(1)});
      // Adding the length first puts the closing quote in place. With "ab" at length 10, the
      // opening quote is at 10, the text at 11 and 12, the length becomes 12, the closing quote
      // goes to 13 and the length ends at 14.
      Emit("ADDQ", {R("CX"), R(RLEN)});
      Emit("MOVB", {Imm('"'), Out(1)});
      Emit("ADDQ", {Imm(2), R(RLEN)});
      Sjmp("JMP", "_str_end_{n}");
      Link("_str_slow_{n}");
      value_call(co.str);
      Link("_str_end_{n}");
      return;
    case Op::kBin:
      value_call(co.bin);
      return;
    case Op::kQuote:
      value_call(co.quote);
      return;
    case Op::kNumber:
      value_call(co.number);
      return;
    case Op::kEface:
      CallAppend(co.eface, [&] {
        Emit("MOVQ", {R(VP), R("BX")});
        // The callee gets the same state stack, whose top is kept in memory and is therefore
        // current.
        Emit("MOVQ", {R(STK), R("CX")});
        Emit("MOVQ", {Arg(kArgFlags), R("DI")});
      });
      return;
    case Op::kIface:
      CallAppend(co.iface, [&] { Emit("MOVQ", {imm_ptr(in.p), R("BX")}); });
      return;
    case Op::kByte:
      CheckSize(1);
      Emit("MOVB", {Imm(static_cast<int8_t>(in.u)), Out()});
      Emit("ADDQ", {Imm(1), R(RLEN)});
      return;
    case Op::kText:
      CheckSize(in.u);
      AddText(in.Vs());
      return;
    case Op::kDeref:
      Emit("MOVQ", {Ptr(R(VP), 0), R(VP)});
      return;
    case Op::kIndex:
      // ADDQ takes at most a 32-bit immediate, so the offset goes through AX.
      Emit("MOVQ", {Imm(in.u), R("AX")});
      Emit("ADDQ", {R("AX"), R(VP)});
      return;
    case Op::kLoad:
      // Reads the top state without popping it: with the top at s, x is at s - 24, p at s - 8 and
      // q at s. f, at s - 16, is left out, so FLG keeps its present value.
      Emit("MOVQ", {Ptr(R(STK), 0), R("AX")});
      Emit("MOVQ", {Sib(R(STK), R("AX"), 1, -24), R(CNT)});
      Emit("MOVQ", {Sib(R(STK), R("AX"), 1, -8), R(VP)});
      Emit("MOVQ", {Sib(R(STK), R("AX"), 1, 0), R(AUX)});
      return;
    case Op::kSave:
      SaveState();
      return;
    case Op::kDrop:
      DropState(32);
      return;
    case Op::kDrop2:
      DropState(64);
      // Relies on DropState leaving the new top in AX and X0 at zero. Offset 56 covers p and q of
      // the upper state; its x and f keep their old values until the next save there.
      Emit("MOVOU", {R("X0"), Sib(R(STK), R("AX"), 1, 56)});
      return;
    case Op::kRecurse:
      CallAppend(co.recurse, [&] {
        Emit("MOVQ", {imm_ptr(in.p), R("BX")});
        Emit("MOVQ", {R(VP), R("CX")});
        Emit("MOVQ", {Arg(kArgFlags), R("SI")});
        // The bit is set just in the copy passed on; the option slot of this routine stays as it
        // was.
        if (in.u == 1) Emit("BTSQ", {Imm(63), R("SI")});
        Emit("MOVQ", {R(STK), R("DI")});
      });
      return;
    case Op::kIsNil:
      // Optionals and dynamic values go through their description.
      if (in.p != nullptr && (in.Vk() == rt::Kind::kPointer || in.Vk() == rt::Kind::kInterface)) {
        test_call(co.is_nil);
        return;
      }
      Emit("CMPQ", {Imm(0), Ptr(R(VP), 0)});
      JumpTo("JEQ", in.u);
      return;
    case Op::kIsNilP1:
      if (in.p != nullptr && in.Vk() == rt::Kind::kInterface) {
        test_call(co.is_nil_p1);
        return;
      }
      if (in.p != nullptr && in.Vk() == rt::Kind::kList) {
        // A vector stores pointers instead of a length, so it is empty when begin equals end,
        // whether or not it has storage.
        Emit("MOVQ", {Ptr(R(VP), static_cast<int64_t>(rt::kVectorBeginOffset)), R("AX")});
        Emit("CMPQ", {Ptr(R(VP), static_cast<int64_t>(rt::kVectorEndOffset)), R("AX")});
        JumpTo("JEQ", in.u);
        return;
      }
      Emit("CMPQ", {Imm(0), Ptr(R(VP), 8)});
      JumpTo("JEQ", in.u);
      return;
    case Op::kIsZero1:
      Emit("CMPB", {Imm(0), Ptr(R(VP), 0)});
      JumpTo("JEQ", in.u);
      return;
    case Op::kIsZero2:
      Emit("CMPW", {Imm(0), Ptr(R(VP), 0)});
      JumpTo("JEQ", in.u);
      return;
    case Op::kIsZero4:
      Emit("CMPL", {Imm(0), Ptr(R(VP), 0)});
      JumpTo("JEQ", in.u);
      return;
    case Op::kIsZero8:
      Emit("CMPQ", {Imm(0), Ptr(R(VP), 0)});
      JumpTo("JEQ", in.u);
      return;
    case Op::kIsZeroMap:
      test_call(co.is_zero_map);
      return;
    case Op::kGoto:
      JumpTo("JMP", in.u);
      return;
    case Op::kMapIter:
      CallInternal(co.map_iter, [&] {
        Emit("MOVQ", {imm_ptr(in.p), R("AX")});
        Emit("MOVQ", {R(VP), R("BX")});
        Emit("MOVQ", {Arg(kArgFlags), R("CX")});
      });
      // AUX is assigned after the call helper has finished, because the helper restores R11 from
      // its save slot and would undo an earlier assignment.
      Emit("MOVQ", {R("AX"), R(AUX)});
      Emit("TESTQ", {R("AX"), R("AX")});
      Sjmp("JNE", "_map_iter_ok_{n}");
      // AX is zero here, which would mean success at _error, so a code has to be loaded first.
      Emit("MOVQ", {Imm(static_cast<int64_t>(kCodePending)), R("AX")});
      Sjmp("JMP", "_error");
      Link("_map_iter_ok_{n}");
      return;
    case Op::kMapStop:
      CallInternal(co.map_stop, [&] { Emit("MOVQ", {R(AUX), R("AX")}); });
      // Clearing AUX keeps the address of the stopped iterator out of states saved later.
      Emit("XORL", {R(AUX), R(AUX)});
      return;
    case Op::kMapCheckKey:
      // A null key address marks the end of the map; otherwise VP moves to the key.
      Emit("MOVQ", {Ptr(R(AUX), 0), R("AX")});
      Emit("TESTQ", {R("AX"), R("AX")});
      JumpTo("JEQ", in.u);
      Emit("MOVQ", {R("AX"), R(VP)});
      return;
    case Op::kMapWriteKey:
      // With option bit 0 set, the call-out writes the key and the jump skips the instructions
      // that would write it. With the bit clear, control falls through to them.
      Emit("BTQ", {Imm(0), Arg(kArgFlags)});
      Sjmp("JCC", "_unordered_key_{n}");
      value_call(co.map_key);
      JumpTo("JMP", in.u);
      Link("_unordered_key_{n}");
      return;
    case Op::kMapValueNext:
      // The value's address is read before map_next advances the iterator and replaces it. VP is
      // among the registers saved around the call, so the address survives.
      Emit("MOVQ", {Ptr(R(AUX), 8), R(VP)});
      CallInternal(co.map_next, [&] { Emit("MOVQ", {R(AUX), R("AX")}); });
      return;
    case Op::kSliceLen:
      // CNT holds the end of the elements rather than their count.
      Emit("MOVQ", {Ptr(R(VP), static_cast<int64_t>(rt::kVectorEndOffset)), R(CNT)});
      // This load comes second because it overwrites VP, through which the end was just read.
      Emit("MOVQ", {Ptr(R(VP), static_cast<int64_t>(rt::kVectorBeginOffset)), R(VP)});
      Emit("ORQ", {Imm(int64_t{1} << kBitFirstElem), R(FLG)});
      return;
    case Op::kSliceNext:
      // BTRQ moves the old bit into the carry flag and clears it, so the first pass stays on the
      // first element and later passes step on by one.
      Emit("BTRQ", {Imm(kBitFirstElem), R(FLG)});
      // LEAQ leaves the flags alone, so the conditional move still sees that carry; an ADDQ would
      // destroy it.
      Emit("LEAQ", {Ptr(R(VP), static_cast<int64_t>(in.Vr()->Size)), R("AX")});
      Emit("CMOVQCC", {R("AX"), R(VP)});
      // Elements of 4 bytes from 100 to 108 are visited at 100 and 104, and the loop leaves at
      // 108. For an empty list VP equals the end on the first pass, and the jump is taken at once.
      Emit("CMPQ", {R(CNT), R(VP)});
      JumpTo("JCC", in.u);
      return;
    case Op::kMarshal:
    case Op::kMarshalP:
    case Op::kMarshalText:
    case Op::kMarshalTextP:
      CallAppend(co.marshal, [&] {
        // The four hook instructions share this code, so the call-out gets the whole instruction
        // to tell them apart.
        Emit("MOVQ", {imm_ptr(&in), R("BX")});
        Emit("MOVQ", {R(VP), R("CX")});
        Emit("MOVQ", {Arg(kArgFlags), R("DI")});
      });
      return;
    case Op::kCondSet:
      Emit("ORQ", {Imm(int64_t{1} << kBitFirstMember), R(FLG)});
      return;
    case Op::kCondTestc:
      // Tests and clears in one step: the first member finds the bit set and jumps to in.u, and
      // later ones fall through until kCondSet sets it again.
      Emit("BTRQ", {Imm(kBitFirstMember), R(FLG)});
      JumpTo("JCS", in.u);
      return;
  }
  // The cases above all return, so this is reached just for an opcode without a case; Load turns
  // the exception into its error result.
  throw std::runtime_error("invalid opcode: " + std::to_string(static_cast<int>(in.o)));
}

}  // namespace brisa::x86
