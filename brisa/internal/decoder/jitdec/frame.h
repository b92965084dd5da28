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
//   CallInternal  keeps TXT, TXTLEN, POS, WS and VAL, even across a
//                 routine that changes WS and VAL
//   Callc         keeps TXT, TXTLEN, WS and VAL; X15 comes back zero
//   CallC         as Callc, and POS too: the form of the typed decoders'
//                 C++ call-outs, whose stubs keep WS and VAL themselves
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
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brisa/internal/decoder/jitdec/program.h"
#include "brisa/internal/encoder/vars/env.h"
#include "brisa/internal/rt/type.h"
#include "brisa/internal/jit/assembler.h"
#include "brisa/internal/native/types/types.h"
#include "brisa/loader/loader.h"
#include "kit/errors.h"

namespace brisa::jit {
struct NativeStubs;
}  // namespace brisa::jit

namespace brisa::jitdec {

struct TypedCallOuts;

// The work area of one running decode, handed to the routine in SI.
struct Stack {
  uint64_t sp = 0;  // byte offset of the top of sb (0: empty)
  void* sb[kMaxStackDepth];
  types::StateMachine mm;  // of the native skip routines
  void* vp[kMaxStackDepth];
  // Where each entry of sb was saved: the text position just inside the
  // container it holds (a record's unknown field, under
  // DisallowUnknownFields, tells by it which kept error the record made).
  int64_t at[kMaxStackDepth];
  char dp[800];     // digit buffer of the number scanner
  std::string key;  // an object key with escapes, unescaped
  // The lists being decoded, innermost last: how many elements each had
  // before (decoded over in place, as far as the JSON array goes) and how
  // many the array gave so far.
  struct ListMark {
    void* list = nullptr;
    int64_t had = 0;
    int64_t got = 0;
  };
  std::vector<ListMark> lists;
};
inline constexpr int64_t kStackSb = 8;
inline constexpr int64_t kStackMm = 32776;
inline constexpr int64_t kStackVp = 65552;
inline constexpr int64_t kStackAt = 98320;
inline constexpr int64_t kStackDp = 131088;
inline constexpr int64_t kDigitCap = 800;
inline constexpr int64_t kStackKey = 131888;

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
// Where the value being parsed starts, kept across the scanner's call.
inline constexpr int64_t kValueStart = kSfSi;
inline constexpr int64_t kSfR8 = 200;
inline constexpr int64_t kSfR9 = 208;
inline constexpr int64_t kCsDi = 216;
inline constexpr int64_t kCsSi = 224;
inline constexpr int64_t kCsR9 = 232;
// Where the shared skips ("_skip_one", "_skip_key_value") start.
inline constexpr int64_t kSkipFrom = kCsR9;
inline constexpr int64_t kNumQuoted = 240;
inline constexpr int64_t kMismatchType = 248;  // type of the first mismatch; 0: none
inline constexpr int64_t kSkipRet = 256;
inline constexpr int64_t kMismatchPos = 264;
// Where the kept error was recorded: the position of the mismatching value,
// or where the text stood when a complete error was kept. Over the first
// keep slot, which only routines that record no errors use (KeepRegs).
inline constexpr int64_t kMismatchAt = 200;
inline constexpr int64_t kSavedBp = 272;
// Where a routine that keeps some of its caller's registers (KeepRegs)
// parks them: up to four words, over the skip-call slots that such a
// routine does not use.
inline constexpr int64_t kKeep0 = 200;
inline constexpr int kNumKeep = 4;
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
// The type word of an error the routine kept and ran to its end with (a
// mismatch, an own form's failure, an unknown field): a caller that decodes
// on goes on after the value, as it does after a mismatch of its own.
inline constexpr uint64_t kKeptTypeWord = 3;
// MISMATCH_TYPE holding this word means MISMATCH_POS holds a complete
// mismatch error (a BoxError word) that a nested decoder returned; the
// routine's end returns that very error.
inline constexpr uint64_t kMismatchErrorWord = 2;
kit::Error TakeError(uint64_t type_word, uint64_t data_word);

class Assembler : public jit::BaseAssembler {
 public:
  // name is the target type's name; the routine loads as "decode_" + name.
  // With trace (by default when BRISA_SYNC_GC is set), the code prints one
  // line on standard error after each instruction (PrintlnWrapper).
  Assembler(const Program& p, std::string name, bool trace = vars::SyncGC());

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

  // The C++ call-outs (callouts.h) and the native routines' stubs; each
  // ends the build when they cannot load.
  static const TypedCallOuts& CallOuts();
  static const jit::NativeStubs& Natives();

  // Code off the straight path: body is emitted after the routine's exits,
  // in the same frame, so that the code run for the common input stays
  // dense (a record's fields one after another in as few cache lines as
  // may be). The body jumps back by label; its "{n}" labels are those of
  // the instruction that made it.
  void Cold(std::function<void()> body);

  // ---- Error exits (exits.cc) ----
  // Every routine carries the exit blocks once, after its epilogue; code
  // leaves through them by jumping to their labels with:
  //   "_type_error"      AX = a type: the unsupported-type error
  //   "_field_error"     IN_STR/IN_STRLEN = the key: the unknown-field error
  //   "_range_error"     AX = the target type, VS_ESC = the number's start,
  //                      POS = its end: the value error with the number's text
  //   "_stack_error"     the decoder stack is full: the nesting error
  //   "_base64_error"    AX = -(i + 1): corrupt base64 at body offset i
  //   "_boxed_error"     AX = a BoxError word (a failed container call-out)
  //   "_eof_error"       the syntax error code 1 at the input's length
  //   "_unquote_error"   AX = -code, SI = POS - the body's start, VS_KIND =
  //                      the error's index in the body
  //   "_parsing_error_v" AX = -code: the syntax error at POS
  //   "_parsing_error"   BX = code: the syntax error at POS
  //   "_char_m3_error", "_char_m2_error", "_char_0_error" ... "_char_4_error":
  //                      code 2 at POS - 3, POS - 2, POS + 0 ... POS + 4
  //   "_im_error"        CX = four expected bytes (the first in the low
  //                      byte): code 2 at the first of the first three that
  //                      differs from the input at POS, else at POS + 3
  // The normal end turns a recorded mismatch into the mismatch error at
  // MISMATCH_POS and leaves with it as kept ("_kept_error"); code that
  // stops early with it jumps to "_mismatch_error".
  //
  // Records a mismatch of type t at the position in pos (a register other
  // than AX, or a slot) unless one is recorded already: the first record
  // wins. Either way the shared skips start at pos (slot::kSkipFrom). Uses
  // AX.
  void SetMismatch(const jit::Operand& pos, const rt::TypeRecord* t);
  // Records a complete mismatch error, a BoxError word in box (a register
  // other than AX, or a slot), which the routine's end returns as it is;
  // when a mismatch is recorded already, the box is freed instead.
  void SetMismatchError(const jit::Operand& box);

  // ---- Skipping and scalar parsing (scan.cc) ----
  // R9 := the address of a label or of the code of program instruction n.
  void LoadLabel(std::string_view label);
  void LoadInstr(int64_t n);
  // Fails with "_eof_error" unless d more bytes are left at POS; d > 1 uses
  // AX.
  void CheckEof(int64_t d);
  // Skips white space (tab, line feed, carriage return, space: one byte
  // inline, then four in cold code, longer runs through the native
  // skipper); POS ends on a byte that is not white space, and white space
  // up to the end is "_eof_error". The end label is "_lspace" + suffix.
  // Uses AX, DX and the call scratch.
  void Lspace(std::string_view suffix);
  // The byte at POS must be c ("_char_0_error"); it is consumed.
  void MatchChar(char c);
  // The shared skips, entered by jump: "_skip_one" skips the value at
  // slot::kSkipFrom, "_skip_key_value" the key string there, its
  // colon and its value; both continue at SKIP_RET with POS after what they
  // skipped, and fail with the skip routine's syntax error.
  void SkipOne();
  void SkipKeyValue();
  // Scans the string whose opening quote POS is just past into VSTATE
  // (VS_INT its body's start, VS_ESC its first backslash or -1); POS ends
  // after the closing quote. A bad string is the syntax error at POS.
  void ParseString();
  // Parses a number at POS into VSTATE (VS_FLOAT, VS_INT, VS_ESC its
  // start). A value that is no number of the form is a mismatch of vt: it is
  // skipped and decoding resumes at label pin (pin2 -1), or, for a map key
  // whose quote POS is just past, the key-value pair is skipped and decoding
  // resumes at program instruction pin2. Invalid JSON while skipping is the
  // syntax error.
  void ParseNumber(const rt::TypeRecord* vt, std::string_view pin, int64_t pin2);
  void ParseSigned(const rt::TypeRecord* vt, std::string_view pin, int64_t pin2);
  void ParseUnsigned(const rt::TypeRecord* vt, std::string_view pin, int64_t pin2);
  // The tail of the four: without vt a failed scan is the syntax error.
  void CheckErr(const rt::TypeRecord* vt, std::string_view pin, int64_t pin2);
  // The label of cold code that records a mismatch of vt for the value
  // just scanned and skips it (its key-value pair with pin2), resuming as
  // the four do.
  std::string MismatchSkip(const rt::TypeRecord* vt, std::string_view pin, int64_t pin2);

  // ---- Range checks, slicing and strings (strings.cc) ----
  // CX := VS_INT; a number outside [min, max] (signed) or above max
  // (unsigned) goes to the label bad (a MismatchSkip).
  void RangeSignedCX(int64_t min, int64_t max, const std::string& bad);
  void RangeUnsignedCX(uint64_t max, const std::string& bad);
  // X0 := VS_FLOAT as a float32; a float32 beyond the finite range (NaN
  // included) goes to bad.
  void RangeSingleX0(const std::string& bad);
  // DI := TXT + start, SI := POS - start + d, for start in p (SliceFromR:
  // a register, which it negates).
  void SliceFrom(const jit::Operand& p, int64_t d);
  void SliceFromR(const jit::Operand& p, int64_t d);
  // After ParseString: assigns the string's body, unescaped, to the string
  // of type t whose address is in target (a register other than AX, BX,
  // CX, DI, SI, R8, or a slot) through t's assign call-out. UnquoteTwice
  // takes a body that is itself a quoted string ending in \" (the string
  // field option) and assigns its inner value. A bad escape is
  // "_unquote_error"; a failed assignment "_boxed_error".
  void UnquoteOnce(const rt::TypeRecord* t, const jit::Operand& target);
  void UnquoteTwice(const rt::TypeRecord* t, const jit::Operand& target);

 protected:
  // The whole routine: prologue, one block per instruction, the end label
  // and epilogue, the shared exits.
  virtual void Compile();
  void Prologue();
  void Epilogue();
  // Registers the routine gives back as it got them (at most four, parked
  // from slot::kKeep0 by the prologue and reloaded by the epilogue); set
  // before the build.
  void KeepRegs(std::vector<jit::Operand> rs) { keep_ = std::move(rs); }
  void Instrs();
  void Instr(const jitdec::Instr& ins);
  // The shared exits, then the cold code (EmitCold): the end of every
  // routine.
  void Exits();
  void EmitCold();

 private:
  void OpDebug(const jitdec::Instr& ins);

  using Handler = void (Assembler::*)(const jitdec::Instr&);
  static const Handler* Handlers();

  // Opcode handlers: values and strings (ops_value.cc), control and null
  // tests (ops_control.cc).
  void OpAny(const jitdec::Instr& ins);
  void OpStr(const jitdec::Instr& ins);
  void OpUnquote(const jitdec::Instr& ins);
  void OpBin(const jitdec::Instr& ins);
  void OpBool(const jitdec::Instr& ins);
  void OpNum(const jitdec::Instr& ins);
  void OpStrScalar(const jitdec::Instr& ins);
  void OpSliceEnd(const jitdec::Instr& ins);
  // After ReadKey: the content in IN_STR/IN_STRLEN read as a value of t
  // (the string option's scalars, or a brisa::Number's text) into VAL; a
  // mismatch is recorded at the position in NUM_QUOTED (the opening
  // quote), another failure kept as the decode's error.
  void QuotedScalar(const rt::TypeRecord* t);
  void OpI8(const jitdec::Instr& ins);
  void OpI16(const jitdec::Instr& ins);
  void OpI32(const jitdec::Instr& ins);
  void OpI64(const jitdec::Instr& ins);
  void OpU8(const jitdec::Instr& ins);
  void OpU16(const jitdec::Instr& ins);
  void OpU32(const jitdec::Instr& ins);
  void OpU64(const jitdec::Instr& ins);
  void OpF32(const jitdec::Instr& ins);
  void OpF64(const jitdec::Instr& ins);
  void OpIsNull(const jitdec::Instr& ins);
  void OpIsNullQuote(const jitdec::Instr& ins);
  void OpLspace(const jitdec::Instr& ins);
  void OpMatchChar(const jitdec::Instr& ins);
  void OpCheckChar(const jitdec::Instr& ins);
  void OpCheckChar0(const jitdec::Instr& ins);
  void OpAdd(const jitdec::Instr& ins);
  void OpLoad(const jitdec::Instr& ins);
  void OpSave(const jitdec::Instr& ins);
  void OpDrop(const jitdec::Instr& ins);
  void OpDrop2(const jitdec::Instr& ins);
  void OpRecurse(const jitdec::Instr& ins);
  // Decodes the value at POS into target (a register or slot holding the
  // address) with the decoder of the type in type (a register other than
  // CX's sources, or an immediate), on this work area; an error that
  // decoder kept is kept here, any other ends the decode.
  void DecodeDynamic(const jit::Operand& type, const jit::Operand& target);
  void OpGoto(const jitdec::Instr& ins);
  void OpSwitch(const jitdec::Instr& ins);
  void OpDismatchErr(const jitdec::Instr& ins);
  void OpGoSkip(const jitdec::Instr& ins);
  // A number for one more group of labels of the current instruction
  // (SetMismatch, ParseString, ...: names "_x" + k + "_{n}"): 0, 1, ... at
  // each instruction, so that a program of any length writes few label
  // families, each of which the assembler looks up by name.
  int64_t Local();
  // The debugging mode's line after instruction i (the next one's opcode:
  // nil_1 after the last).
  void PrintGC(int64_t i);
  // The integer opcodes' shape.
  void IntOp(const rt::TypeRecord* t, bool sign, int width, std::string_view end);

  const Program& p_;
  std::string name_;
  bool trace_;
  std::vector<jit::Operand> keep_;
  // How many label groups each instruction has made so far (Local).
  std::unordered_map<int64_t, int64_t> locals_;
  // The cold bodies made so far, each with the instruction counter it was
  // made under.
  std::vector<std::pair<int64_t, std::function<void()>>> cold_;

  // ---- Pointers, lists, arrays, maps, records and own forms
  // (ops_container.cc, ops_record.cc) ----
 protected:
  // After ParseString: IN_STR/IN_STRLEN := the string's body, unescaped
  // into the work area's key buffer when it has escapes (a bad escape is
  // "_unquote_error"), else in place in the input.
  void KeyText();
  // ParseString, then KeyText: IN_STR/IN_STRLEN := the content of the
  // string at POS (its opening quote consumed); POS ends after it.
  void ReadKey();
  // The field number of the key in IN_STR/IN_STRLEN into VS_KIND: the
  // exact name first, then the name without regard to case, else -1; under
  // DisallowUnknownFields an unknown key ends the record (UnknownField),
  // whose end is program instruction end.
  void FieldLookup(const caching::FieldMap* fm, int64_t end);
  void UnknownField(int64_t end);
  void KeyHashToR8();

 private:
  void OpNil(const jitdec::Instr& ins);
  void OpDyn(const jitdec::Instr& ins);
  void OpDeref(const jitdec::Instr& ins);
  void OpIndex(const jitdec::Instr& ins);
  void OpMapInit(const jitdec::Instr& ins);
  void OpMapKeyNumber(const jitdec::Instr& ins);
  void OpMapKeyStr(const jitdec::Instr& ins);
  void OpArraySkip(const jitdec::Instr& ins);
  void OpArrayClear(const jitdec::Instr& ins);
  void OpArrayClearP(const jitdec::Instr& ins);
  void OpSliceInit(const jitdec::Instr& ins);
  void OpSliceAppend(const jitdec::Instr& ins);
  void OpCheckEmpty(const jitdec::Instr& ins);
  void OpObjectSkip(const jitdec::Instr& ins);
  void OpObjectNext(const jitdec::Instr& ins);
  void OpStructField(const jitdec::Instr& ins);
  void OpUnmarshal(const jitdec::Instr& ins);
  void OpUnmarshalP(const jitdec::Instr& ins);
  void OpUnmarshalText(const jitdec::Instr& ins);
  void OpUnmarshalTextP(const jitdec::Instr& ins);
  // The shared sequences of these handlers.
  void CheckErrorWord();
  void CheckAddress(std::string_view ok);
  void ErrCellToCX();
  void Pointee(const rt::TypeRecord* pt, std::string_view done);
  void Unmarshal(const rt::TypeRecord* owner, rt::Form form);
  void UnmarshalDeref(const rt::TypeRecord* t, rt::Form form);
  static void AddContainerHandlers(Handler* t);
};

// A frame slot as a memory operand.
jit::Operand Slot(int64_t off);

}  // namespace brisa::jitdec
