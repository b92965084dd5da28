#include "brisa/internal/decoder/jitdec/value_decoder.h"

#include <cstddef>
#include <mutex>
#include <string>

#include "brisa/internal/decoder/consts/options.h"
#include "brisa/internal/decoder/jitdec/driver.h"
#include "brisa/internal/decoder/jitdec/program.h"
#include "brisa/internal/decoder/jitdec/values.h"
#include "brisa/internal/jit/bridge.h"
#include "brisa/internal/jit/natives.h"
#include "brisa/internal/decoder/jitdec/regs.h"

namespace brisa::jitdec {

// The level stack's places in the work area.
inline constexpr int64_t kLevelSp = kStackMm + static_cast<int64_t>(offsetof(types::StateMachine, Sp));
inline constexpr int64_t kLevelState = kStackMm + static_cast<int64_t>(offsetof(types::StateMachine, Vt));
inline constexpr int64_t kLevelSlot = kStackVp;
static_assert(offsetof(types::StateMachine, Sp) == 0 && offsetof(types::StateMachine, Vt) == 8);
static_assert(types::kMaxStack == kMaxStackDepth);
static_assert(sizeof(Value*) == 8);

namespace {

using jit::Imm;
using jit::Operand;
using jit::Ptr;
using jit::Reg;
using jit::Sib;

using namespace regs;

// Level states.
constexpr int64_t kSValue = 1;        // a value is expected
constexpr int64_t kSArrayNext = 2;    // an array whose last element is complete
constexpr int64_t kSArrayFirst = 3;   // an array just opened
constexpr int64_t kSObjectNext = 4;   // an object whose last member is complete
constexpr int64_t kSObjectFirst = 5;  // an object just opened
constexpr int64_t kSObjectColon = 6;  // a key has been read
constexpr int64_t kSObjectKey = 7;    // an object after ','
// State sets as bit masks over the state number.
constexpr int64_t kMaskValueStart = (1 << kSValue) | (1 << kSArrayFirst);
constexpr int64_t kMaskKey = (1 << kSObjectFirst) | (1 << kSObjectKey);
constexpr int64_t kMaskObjectEnd = (1 << kSObjectNext) | (1 << kSObjectFirst);

// Frame locals (the typed decoders' scratch slots, unused here).
constexpr int64_t kLocStart = slot::kSfAx;  // a value's first byte, for its error position
constexpr int64_t kLocCode = slot::kSfCx;   // an escaped key's error code
constexpr int64_t kLocToken = slot::kSfSi;  // the first byte of the token being scanned

// Space, tab, line feed and carriage return, as bits over the byte value.
constexpr int64_t kSpaceMask = 0x100002600;

// The scanner's flag that returns separators and closing brackets as kinds.
constexpr int64_t kScanSeparators = 31;

class ValueDecoder : public Assembler {
 public:
  // The caller's text, length, work area and target come back as they
  // went in.
  ValueDecoder() : Assembler(Empty(), "value") { KeepRegs({kTxt, kTxtLen, kWs, kVal}); }

 protected:
  void Compile() override {
    kit::Result<const ValueCallOuts*> calls = GetValueCallOuts();
    if (!calls) Fail(calls.error().Message());
    kit::Result<const jit::NativeStubs*> natives = jit::Natives();
    if (!natives) Fail(natives.error().Message());
    c_ = *calls;
    n_ = *natives;
    Prologue();
    Body();
    Link("_value_done");
    Epilogue();
    Exits();
  }

 private:
  static const Program& Empty() {
    static const Program p;
    return p;
  }

  Operand State(const Operand& idx) { return Sib(kWs, idx, 8, kLevelState); }
  Operand SlotOf(const Operand& idx, int64_t d = 0) { return Sib(kWs, idx, 8, kLevelSlot + d); }

  // CX := the top level's index, DX := its state.
  void Top() {
    Emit("MOVQ", {Ptr(kWs, kLevelSp), kCX});
    Emit("MOVQ", {State(kCX), kDX});
  }
  // Jumps to label unless the state in DX is in mask.
  void UnlessIn(int64_t mask, std::string_view label) {
    Emit("MOVL", {Imm(mask), kSI});
    Emit("BTQ", {kDX, kSI});
    Sjmp("JCC", label);
  }
  // Fails with code at the position in DI.
  void FailAt(int64_t code) {
    Emit("MOVQ", {Imm(code), kAX});
    Sjmp("JMP", "_value_fail_at");
  }
  // Pops the top level (index in CX): AX := its slot, cleared in the array.
  void Pop() {
    Emit("MOVQ", {SlotOf(kCX), kAX});
    Emit("MOVQ", {Imm(0), SlotOf(kCX)});
    Emit("DECQ", {kCX});
    Emit("MOVQ", {kCX, Ptr(kWs, kLevelSp)});
  }
  // Pushes a level in state st with the slot in AX; the position just past
  // the byte that caused it is the error position when the stack is full.
  void Push(int64_t st) {
    Emit("MOVQ", {Ptr(kWs, kLevelSp), kCX});
    Emit("INCQ", {kCX});
    Emit("CMPQ", {Imm(kMaxStackDepth), kCX});
    Sjmp("JGE", "_value_too_deep");
    Emit("MOVQ", {kCX, Ptr(kWs, kLevelSp)});
    Emit("MOVQ", {Imm(st), State(kCX)});
    Emit("MOVQ", {kAX, SlotOf(kCX)});
  }
  // A value whose first byte is in DI: the top level must take a value;
  // it is popped and AX holds the slot the value goes into.
  void TakeValue() {
    Top();
    UnlessIn(kMaskValueStart, "_value_bad_at");
    Pop();
  }
  void Next() { Sjmp("JMP", "_value_next"); }

  void Body() {
    // The root level: its slot is the target.
    Emit("MOVQ", {Imm(0), Ptr(kWs, kLevelSp)});
    Emit("MOVQ", {Imm(kSValue), Ptr(kWs, kLevelState)});
    Emit("MOVQ", {kVal, Ptr(kWs, kLevelSlot)});

    Link("_value_next");
    Emit("MOVQ", {Ptr(kWs, kLevelSp), kCX});
    Emit("TESTQ", {kCX, kCX});
    Sjmp("JMI", "_value_complete");
    // White space is skipped here; a 0x00 byte ends the input.
    Link("_value_space");
    Emit("CMPQ", {kTxtLen, kPos});
    Sjmp("JGE", "_value_eof");
    Emit("MOVBLZX", {Sib(kTxt, kPos, 1, 0), kAX});
    Emit("CMPL", {Imm(' '), kAX});
    Sjmp("JHI", "_value_scan");
    Emit("MOVQ", {Imm(kSpaceMask), kDX});
    Emit("BTQ", {kAX, kDX});
    Sjmp("JCC", "_value_not_space");
    Emit("INCQ", {kPos});
    Sjmp("JMP", "_value_space");
    Link("_value_not_space");
    Emit("TESTL", {kAX, kAX});
    Sjmp("JNE", "_value_scan");
    Emit("INCQ", {kPos});
    Sjmp("JMP", "_value_eof");
    // The structural characters are taken here, without the scanner.
    Link("_value_scan");
    const std::pair<char, const char*> structural[] = {
        {',', "_value_comma"},      {':', "_value_colon"}, {'{', "_value_object"},
        {'}', "_value_object_end"}, {'[', "_value_array"}, {']', "_value_array_end"},
    };
    for (const auto& [ch, label] : structural) {
      Emit("CMPL", {Imm(ch), kAX});
      Sjmp("JEQ", std::string(label) + "_byte");
    }
    Emit("MOVQ", {kPos, Slot(kLocToken)});
    Emit("MOVQ", {kTxt, kAX});
    Emit("MOVQ", {kTxtLen, kBX});
    Emit("MOVQ", {kPos, kCX});
    Emit("LEAQ", {Slot(slot::kVstate), kDI});
    Emit("MOVQ", {Slot(slot::kInFlags), kSI});
    Emit("BTSQ", {Imm(kScanSeparators), kSI});
    Callc(n_->value.Entry());
    Emit("MOVQ", {kAX, kPos});
    Emit("MOVQ", {Slot(slot::kVsKind), kAX});
    Emit("TESTQ", {kAX, kAX});
    Sjmp("JMI", "_value_scan_error");
    const std::pair<int64_t, const char*> kinds[] = {
        {types::kVEOF, "_value_eof"},
        {types::kVNull, "_value_null"},
        {types::kVTrue, "_value_true"},
        {types::kVFalse, "_value_false"},
        {types::kVArray, "_value_array"},
        {types::kVObject, "_value_object"},
        {types::kVString, "_value_string"},
        {types::kVDouble, "_value_number"},
        {types::kVInteger, "_value_number"},
        {types::kVKeySep, "_value_colon"},
        {types::kVElemSep, "_value_comma"},
        {types::kVArrayEnd, "_value_array_end"},
        {types::kVObjectEnd, "_value_object_end"},
    };
    for (const auto& [kind, label] : kinds) {
      Emit("CMPQ", {Imm(kind), kAX});
      Sjmp("JEQ", label);
    }
    CallInternal(c_->invalid_value_type.Entry());  // never returns
    Emit("UD2");

    Scalars();
    Containers();
    Strings();
    Numbers();
    Ends();
  }

  void Scalars() {
    Link("_value_null");
    Emit("LEAQ", {Ptr(kPos, -4), kDI});
    TakeValue();
    CallInternal(c_->set_null.Entry());
    Next();

    Link("_value_true");
    Emit("LEAQ", {Ptr(kPos, -4), kDI});
    TakeValue();
    Emit("MOVL", {Imm(1), kBX});
    CallInternal(c_->set_bool.Entry());
    Next();

    Link("_value_false");
    Emit("LEAQ", {Ptr(kPos, -5), kDI});
    TakeValue();
    Emit("XORL", {kBX, kBX});
    CallInternal(c_->set_bool.Entry());
    Next();
  }

  void Containers() {
    // '[': the top level becomes the array, and a level for its first
    // element is pushed (dropped again by a ']' right after).
    Link("_value_array_byte");
    Emit("INCQ", {kPos});
    Link("_value_array");
    Emit("LEAQ", {Ptr(kPos, -1), kDI});
    Top();
    UnlessIn(kMaskValueStart, "_value_bad_at");
    Emit("MOVQ", {Imm(kSArrayNext), State(kCX)});
    Emit("MOVQ", {SlotOf(kCX), kAX});
    CallInternal(c_->new_array.Entry());
    Push(kSArrayFirst);
    Next();

    Link("_value_object_byte");
    Emit("INCQ", {kPos});
    Link("_value_object");
    Emit("LEAQ", {Ptr(kPos, -1), kDI});
    Top();
    UnlessIn(kMaskValueStart, "_value_bad_at");
    Emit("MOVQ", {Imm(kSObjectFirst), State(kCX)});
    Emit("MOVQ", {SlotOf(kCX), kAX});
    CallInternal(c_->new_object.Entry());
    Next();

    Link("_value_colon_byte");
    Emit("INCQ", {kPos});
    Link("_value_colon");
    Emit("LEAQ", {Ptr(kPos, -1), kDI});
    Top();
    Emit("CMPQ", {Imm(kSObjectColon), kDX});
    Sjmp("JNE", "_value_bad_at");
    Emit("MOVQ", {Imm(kSValue), State(kCX)});
    Emit("MOVQ", {Imm(kSObjectNext), Sib(kWs, kCX, 8, kLevelState - 8)});
    Next();

    Link("_value_comma_byte");
    Emit("INCQ", {kPos});
    Link("_value_comma");
    Emit("LEAQ", {Ptr(kPos, -1), kDI});
    Top();
    Emit("CMPQ", {Imm(kSObjectNext), kDX});
    Sjmp("JNE", "_value_comma_array");
    Emit("MOVQ", {Imm(kSObjectKey), State(kCX)});
    Next();
    Link("_value_comma_array");
    Emit("CMPQ", {Imm(kSArrayNext), kDX});
    Sjmp("JNE", "_value_bad_at");
    Emit("MOVQ", {SlotOf(kCX), kAX});
    CallInternal(c_->append_element.Entry());
    Push(kSValue);
    Next();
  }

  void Ends() {
    Link("_value_array_end_byte");
    Emit("INCQ", {kPos});
    Link("_value_array_end");
    Emit("LEAQ", {Ptr(kPos, -1), kDI});
    Top();
    Emit("CMPQ", {Imm(kSArrayNext), kDX});
    Sjmp("JEQ", "_value_pop_one");
    Emit("CMPQ", {Imm(kSArrayFirst), kDX});
    Sjmp("JNE", "_value_bad_at");
    // "[]": the element level and the array's own go; the placeholder
    // element is dropped.
    Emit("MOVQ", {Imm(0), SlotOf(kCX)});
    Emit("DECQ", {kCX});
    Pop();
    CallInternal(c_->empty_array.Entry());
    Next();

    Link("_value_object_end_byte");
    Emit("INCQ", {kPos});
    Link("_value_object_end");
    Emit("LEAQ", {Ptr(kPos, -1), kDI});
    Top();
    UnlessIn(kMaskObjectEnd, "_value_bad_at");
    Link("_value_pop_one");
    Pop();
    Next();
  }

  // A string: b (the record's integer word) is its first body byte, and
  // POS - b - 1 its body's length.
  void Strings() {
    Link("_value_string");
    Emit("MOVQ", {Slot(slot::kVsInt), kSI});
    Emit("LEAQ", {Ptr(kSI, -1), kDI});
    Emit("MOVQ", {kDI, Slot(kLocStart)});
    Top();
    UnlessIn(kMaskKey, "_value_string_value");
    // A key: a level for its value is pushed, its slot the member's.
    Emit("MOVQ", {SlotOf(kCX), kAX});
    StringArgs();
    Emit("CMPQ", {Imm(-1), Slot(slot::kVsEsc)});
    Sjmp("JNE", "_value_key_escaped");
    CallInternal(c_->key.Entry());
    Sjmp("JMP", "_value_key_slot");
    Link("_value_key_escaped");
    UnquoteFlags();
    Emit("LEAQ", {Slot(kLocCode), kSI});
    CallInternal(c_->escaped_key.Entry());
    Emit("TESTQ", {kAX, kAX});
    Sjmp("JEQ", "_value_key_failed");
    Link("_value_key_slot");
    Push(kSObjectColon);
    Next();
    Link("_value_key_failed");
    Emit("MOVQ", {Slot(kLocCode), kAX});
    Emit("NEGQ", {kAX});
    Emit("MOVQ", {Slot(kLocStart), kDI});
    Sjmp("JMP", "_value_fail_at");

    Link("_value_string_value");
    UnlessIn(kMaskValueStart, "_value_bad_at");
    Pop();
    StringArgs();
    Emit("CMPQ", {Imm(-1), Slot(slot::kVsEsc)});
    Sjmp("JNE", "_value_string_escaped");
    CallInternal(c_->set_string.Entry());
    Next();
    Link("_value_string_escaped");
    UnquoteFlags();
    CallInternal(c_->set_escaped.Entry());
    Emit("TESTQ", {kAX, kAX});
    Sjmp("JEQ", "_value_next");
    Emit("NEGQ", {kAX});
    Emit("MOVQ", {Slot(kLocStart), kDI});
    Sjmp("JMP", "_value_fail_at");
  }

  // BX := the body's address, CX := its length (AX, the slot or the map,
  // is kept).
  void StringArgs() {
    Emit("MOVQ", {Slot(slot::kVsInt), kSI});
    Emit("LEAQ", {Sib(kTxt, kSI, 1, 0), kBX});
    Emit("MOVQ", {kPos, kCX});
    Emit("SUBQ", {kSI, kCX});
    Emit("DECQ", {kCX});
  }
  // DI := the unquote flags: bad \u escapes are replaced unless the
  // options ask for their errors.
  void UnquoteFlags() {
    Emit("MOVL", {Imm(static_cast<int64_t>(types::kUnquoteReplaceBad)), kDI});
    Emit("XORL", {kDX, kDX});
    Emit("MOVQ", {Slot(slot::kInFlags), kSI});
    Emit("BTQ", {Imm(2), kSI});  // UseUnicodeErrors
    Emit("CMOVQCS", {kDX, kDI});
  }

  void Numbers() {
    Link("_value_number");
    Emit("MOVQ", {Slot(slot::kVsEsc), kDI});  // the number's first byte
    Emit("MOVQ", {kAX, Slot(kLocCode)});      // its kind
    TakeValue();
    Emit("MOVQ", {Slot(slot::kInFlags), kSI});
    Emit("BTQ", {Imm(1), kSI});  // UseNumber
    Sjmp("JCC", "_value_number_binary");
    Emit("LEAQ", {Sib(kTxt, kDI, 1, 0), kBX});
    Emit("MOVQ", {kPos, kCX});
    Emit("SUBQ", {kDI, kCX});
    CallInternal(c_->set_number.Entry());
    Next();
    Link("_value_number_binary");
    Emit("BTQ", {Imm(0), kSI});  // UseInt64
    Sjmp("JCC", "_value_number_float");
    Emit("CMPQ", {Imm(types::kVInteger), Slot(kLocCode)});
    Sjmp("JNE", "_value_number_float");
    Emit("MOVQ", {Slot(slot::kVsInt), kBX});
    CallInternal(c_->set_int64.Entry());
    Next();
    Link("_value_number_float");
    Emit("MOVQ", {Slot(slot::kVsFloat), kBX});
    CallInternal(c_->set_float64.Entry());
    Next();

    // The exits.
    Link("_value_complete");
    Emit("MOVQ", {Imm(0), Ptr(kWs, kLevelSlot)});
    Sjmp("JMP", "_value_done");
    // A scanner error at the scanner's position, but a string's bad
    // escape at its opening quote.
    Link("_value_scan_error");
    Emit("NEGQ", {kAX});
    Emit("MOVQ", {kPos, kDI});
    Emit("CMPQ", {Imm(types::kErrInvalidEscape), kAX});
    Sjmp("JEQ", "_value_escape_error");
    Emit("CMPQ", {Imm(types::kErrInvalidUnicode), kAX});
    Sjmp("JNE", "_value_fail_at");
    Link("_value_escape_error");
    Emit("MOVQ", {Slot(kLocToken), kDI});
    Sjmp("JMP", "_value_fail_at");
    Link("_value_eof");
    Emit("MOVQ", {kPos, kDI});
    FailAt(types::kErrEOF);
    Link("_value_too_deep");
    Emit("MOVQ", {kPos, kDI});
    FailAt(types::kErrRecurseExceedMax);
    Link("_value_bad_at");
    FailAt(types::kErrInvalidChar);
    // AX the code, DI the position: the target is reset, and the code
    // leaves through the typed decoders' error exit as the type word.
    Link("_value_fail_at");
    Emit("MOVQ", {kDI, kPos});
    Emit("MOVQ", {kAX, Slot(kLocCode)});
    Emit("MOVQ", {kVal, kAX});
    CallInternal(c_->set_null.Entry());
    Emit("MOVQ", {Slot(kLocCode), kAX});
    Emit("XORL", {kBX, kBX});
    Sjmp("JMP", "_error");
  }

  const ValueCallOuts* c_ = nullptr;
  const jit::NativeStubs* n_ = nullptr;
};

}  // namespace

const kit::Result<loader::Function>& ValueDecoderRoutine() {
  static std::once_flag once;
  static kit::Result<loader::Function>* made = nullptr;
  std::call_once(once, [] {
    static auto* a = new ValueDecoder;  // the routine lives for the process
    made = new kit::Result<loader::Function>(a->LoadDecoder());
  });
  return *made;
}

ValueDecoded DecodeValue(std::string_view text, int64_t pos, Value* target, Stack* stack, uint64_t flags) {
  const kit::Result<loader::Function>& f = ValueDecoderRoutine();
  if (!f) return {pos, types::kErrOK, f.error()};
  if (kit::Error err = EnsureStack(kDecodeStackReserve)) return {pos, types::kErrOK, err};
  jit::Regs regs;
  regs.i[0] = reinterpret_cast<uintptr_t>(text.data());
  regs.i[1] = text.size();
  regs.i[2] = static_cast<uint64_t>(pos);
  regs.i[3] = reinterpret_cast<uintptr_t>(target);
  regs.i[4] = reinterpret_cast<uintptr_t>(stack);
  regs.i[5] = flags;
  kit::Error bridge = jit::Call(*f, &regs);
  return {static_cast<int64_t>(regs.i[0]), static_cast<types::ParsingError>(regs.i[1]), bridge};
}

}  // namespace brisa::jitdec
