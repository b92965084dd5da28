// The frame of the machine-code decoder: what every typed decoder shares.
//
// Assembler turns one Program (program.h) into one routine that follows the
// generated code's register convention (brisa/internal/jit/bridge.h):
//
//   arguments  AX text pointer, BX text length, CX start position,
//              DI value pointer, SI work area (Stack), R8 option bits;
//              R9, R10 and R11 (argument words 6 to 8) are not read
//   results    AX the position where decoding ended, BX and CX the error's
//              two words (both 0 on success; TakeError reads them)
//
// Register roles inside the routine: R10 TXT (text base), R12 TXTLEN,
// R11 POS, R15 VAL (the value being decoded), R13 WS (the work area); AX
// and BX carry an error's two words at the error exits and are scratch
// elsewhere; R9 LNK is the register every call goes through; CX, DX, SI,
// DI, R8, X0 and X1 are scratch; X15 reads as zero; R14 (the task record)
// is never named. The frame is kFrameSize bytes below the return address
// (slot offsets below, from SP); the nine argument words' spill slots lie
// above the return address, in the caller's frame.
//
// Calls out of a routine. C++ call-outs and the native scanners are both
// reached through call stubs (brisa/loader/wrap.h), which take the
// arguments in AX, BX, CX, DI, SI, check the stack against the task's limit,
// keep BX, R13 and R15 and may change every other register (R12 included:
// the stack check uses it). The call forms:
//   Call          bare call through LNK; keeps nothing
//   CallInternal  keeps TXT, TXTLEN, POS, WS and VAL (C++ call-outs)
//   Callc         keeps TXT, TXTLEN, WS and VAL; X15 comes back zero
//   CallC         as Callc, and POS too
//   CallSf        a skip routine: AX = &text header, BX = &position cell,
//                 CX = the work area's state machine, DI = option bits;
//                 POS becomes the cell's new value
//   CallVf        a value scanner: AX = &text header, BX = &position cell,
//                 CX = &VSTATE (DI, when the scanner reads options, is the
//                 handler's); POS becomes the cell's new value
// A routine has no stack check of its own: its caller makes sure of the
// room first (the driver, driver.h), and every stub checks again.
//
// Build faults end the build with fixed texts, which Load returns: "invalid
// opcode: N" (no instruction has that number), "unsupported opcode: N
// (name)" (an instruction whose code this build does not emit yet), "too
// many registers to save", "too many registers to load".
//
// Thread safety: an Assembler is built by one task; a loaded routine may
// run in any number of tasks at once, each with its own Stack and target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "brisa/internal/decoder/jitdec/program.h"
#include "brisa/internal/jit/assembler.h"
#include "brisa/internal/native/types/types.h"
#include "brisa/loader/loader.h"
#include "kit/errors.h"

namespace brisa::jitdec {

// The work area of one running decode, handed to the routine in SI.
struct Stack {
  uint64_t sp = 0;  // byte offset of the top of sb (0: empty)
  void* sb[kMaxStackDepth];
  types::StateMachine mm;  // of the native skip routines
  void* vp[kMaxStackDepth];
  char dp[800];  // digit buffer of the number scanner
};
inline constexpr int64_t kStackSb = 8;
inline constexpr int64_t kStackMm = 32776;
inline constexpr int64_t kStackVp = 65552;
inline constexpr int64_t kStackDp = 98320;
inline constexpr int64_t kDigitCap = 800;

// The frame and the argument words, as the loader records them.
inline constexpr int32_t kFrameSize = 280;
inline constexpr int32_t kArgSize = 72;
// Which argument words hold pointers: text, value, work area, string, pointer.
const std::vector<bool>& ArgPointers();

// Frame slots, by offset from SP after the prologue.
namespace slot {
inline constexpr int64_t kOutArgs = 0;  // 80 bytes the call stubs spill into
inline constexpr int64_t kRsave0 = 80;  // six register save slots
inline constexpr int kNumRsave = 6;
inline constexpr int64_t kVstate = 128;  // types::ValueRecord of the value scanners
inline constexpr int64_t kVsKind = 128;
inline constexpr int64_t kVsFloat = 136;
inline constexpr int64_t kVsInt = 144;
inline constexpr int64_t kVsEsc = 152;
inline constexpr int64_t kVsDbuf = 160;
inline constexpr int64_t kVsDcap = 168;
inline constexpr int64_t kSfAx = 176;
inline constexpr int64_t kSfCx = 184;
inline constexpr int64_t kSfSi = 192;
inline constexpr int64_t kSfR8 = 200;
inline constexpr int64_t kSfR9 = 208;
inline constexpr int64_t kCsDi = 216;
inline constexpr int64_t kCsSi = 224;
inline constexpr int64_t kCsR9 = 232;
inline constexpr int64_t kNumQuoted = 240;
inline constexpr int64_t kMismatchType = 248;  // type of the latest mismatch; 0: none
inline constexpr int64_t kSkipRet = 256;
inline constexpr int64_t kMismatchPos = 264;
inline constexpr int64_t kSavedBp = 272;
// Argument words, spilled above the return address.
inline constexpr int64_t kInText = 288;  // with kInTextLen, a types::Text
inline constexpr int64_t kInTextLen = 296;
inline constexpr int64_t kInPos = 304;  // the position cell of native calls
inline constexpr int64_t kInValue = 312;
inline constexpr int64_t kInStack = 320;
inline constexpr int64_t kInFlags = 328;
inline constexpr int64_t kInStr = 336;
inline constexpr int64_t kInStrLen = 344;
inline constexpr int64_t kInPtr = 352;
}  // namespace slot

// An error travels out of generated code as two words: a type word that is
// not zero and a data word that owns the error. Call-outs that make errors
// return BoxError's word; the driver takes the pair back with TakeError,
// exactly once.
uintptr_t BoxError(kit::Error err);
inline constexpr uint64_t kErrorTypeWord = 1;
kit::Error TakeError(uint64_t type_word, uint64_t data_word);

class Assembler : public jit::BaseAssembler {
 public:
  // name is the target type's name; the routine loads as "decode_" + name.
  Assembler(const Program& p, std::string name);

  // Assembles (once) and loads the routine.
  kit::Result<loader::Function> LoadDecoder();

  const std::string& Name() const { return name_; }

  // ---- For the instruction handlers ----
  using Regs = std::initializer_list<jit::Operand>;
  // Stores up to six registers into RSAVE0.. and loads them back.
  void SaveRegs(Regs rs);
  void LoadRegs(Regs rs);
  // The call forms (above); entry is the routine's address.
  void Call(uintptr_t entry);
  void CallInternal(uintptr_t entry);
  void Callc(uintptr_t entry);
  void CallC(uintptr_t entry);
  void CallSf(uintptr_t entry);
  void CallVf(uintptr_t entry);

  // Pointer stores into the target or heap memory. There is no collector
  // to tell, so each is one plain store; the emitters keep their contract
  // so that handlers are written against it: label i names the store
  // ("_no_writeBarrier" + i + "_{n}", so two stores of one instruction
  // that share an i end the build), and rec may not involve AX where the
  // sequence reads AX. WritePtrAX stores AX into rec; WriteRecNotAX stores
  // ptr into rec and ends the build with "rec contains AX!" when rec is
  // based on or indexed by AX. Neither changes a register: the save flags
  // say which registers the caller needs kept, which plain stores always
  // do.
  void WritePtrAX(int64_t i, const jit::Operand& rec, bool save_di);
  void WriteRecNotAX(int64_t i, const jit::Operand& ptr, const jit::Operand& rec, bool save_ax);

 protected:
  // The whole routine: prologue, one block per instruction, the end label
  // and epilogue, the shared exits.
  virtual void Compile();
  void Prologue();
  void Epilogue();
  void Instrs();
  void Instr(const jitdec::Instr& ins);
  void Exits();

 private:
  void OpDebug(const jitdec::Instr& ins);

  using Handler = void (Assembler::*)(const jitdec::Instr&);
  static const Handler* Handlers();

  const Program& p_;
  std::string name_;

  // ---- Pointers, lists, arrays, maps, records and own forms
  // (ops_container.cc, ops_record.cc) ----
 public:
  // Decodes the value at POS with the decoder of the type in `type` into
  // the value whose address is in `target`, on the same text and work
  // area; POS moves past the value. A nested mismatch is recorded as this
  // decoder's own, any other error ends the decode. Neither operand may be
  // AX, BX, CX, DI or SI.
  void DecodeDynamic(const jit::Operand& type, const jit::Operand& target);

 protected:
  // The field number of the key in IN_STR/IN_STRLEN into VS_KIND: the
  // exact name first, then the name without regard to case, else -1 (or
  // "_field_error" under DisallowUnknownFields).
  void FieldLookup(const caching::FieldMap* fm);

 private:
  void OpNil(const jitdec::Instr& ins);
  void OpDeref(const jitdec::Instr& ins);
  void OpIndex(const jitdec::Instr& ins);
  void OpMapInit(const jitdec::Instr& ins);
  void OpArraySkip(const jitdec::Instr& ins);
  void OpArrayClear(const jitdec::Instr& ins);
  void OpArrayClearP(const jitdec::Instr& ins);
  void OpSliceInit(const jitdec::Instr& ins);
  void OpSliceAppend(const jitdec::Instr& ins);
  void OpCheckEmpty(const jitdec::Instr& ins);
  void OpObjectSkip(const jitdec::Instr& ins);
  void OpObjectNext(const jitdec::Instr& ins);
  void OpUnmarshal(const jitdec::Instr& ins);
  void OpUnmarshalP(const jitdec::Instr& ins);
  // The shared sequences of these handlers.
  void CheckErrorWord(std::string_view ok);
  void CheckAddress(std::string_view ok);
  void ErrCellToCX();
  void Pointee(const rt::TypeRecord* pt, std::string_view done);
  void Unmarshal(const rt::TypeRecord* owner, rt::Form form);
  static void AddContainerHandlers(Handler* t);
};

// A frame slot as a memory operand.
jit::Operand Slot(int64_t off);

}  // namespace brisa::jitdec
