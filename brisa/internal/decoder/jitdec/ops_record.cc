// Object keys: their text, and the record-key lookup of `struct_field`
// (the key's hash and the exact probe of the record's field map inline,
// then the case-insensitive lookup, then the unknown-field policy).
#include <cstddef>
#include <string>

#include "brisa/internal/caching/field_map.h"
#include "brisa/internal/decoder/jitdec/callouts.h"
#include "brisa/internal/decoder/jitdec/containers.h"
#include "brisa/internal/decoder/jitdec/frame.h"
#include "brisa/internal/rt/describe.h"
#include "brisa/internal/rt/layout.h"
#include "brisa/internal/decoder/jitdec/regs.h"
#include "brisa/internal/jit/natives.h"

namespace brisa::jitdec {

namespace {

using jit::Imm;
using jit::Operand;
using jit::Ptr;
using jit::Reg;

using namespace regs;

// Holds the key buffer's address for the unescaping call.
constexpr int64_t kKeyCell = slot::kInPtr;
// Holds a key shorter than 8 bytes as one word (its first byte lowest),
// from the hash to the probe's comparison; no call comes between.
constexpr int64_t kKeyWordCell = slot::kSfCx;
// A string's buffer holds at least this many bytes, however short its
// content: the probe reads the first 8 bytes of a name shorter than that.
constexpr size_t kShortRoom = 8;

// The slot layout of the field map, read in place by the probe.
struct EntryLayout {
  int64_t size, id, name_data, name_size, hash;
};

EntryLayout Layout() {
  static const EntryLayout l = [] {
    caching::FieldEntry e;
    const auto at = [&e](const void* m) {
      return static_cast<int64_t>(static_cast<const char*>(m) - reinterpret_cast<const char*>(&e));
    };
    const int64_t name = at(&e.Name);
    return EntryLayout{static_cast<int64_t>(sizeof e), at(&e.ID), name + static_cast<int64_t>(rt::kStringDataOffset),
                       name + static_cast<int64_t>(rt::kStringSizeOffset), at(&e.Hash)};
  }();
  return l;
}

Operand AddrImm(const void* p) { return Imm(static_cast<int64_t>(reinterpret_cast<uintptr_t>(p))); }

}  // namespace

void Assembler::KeyText() {
  SliceFrom(Slot(slot::kVsInt), -1);
  Emit("CMPQ", {Imm(-1), Slot(slot::kVsEsc)});
  Sjmp("JNE", "_key_escaped_{n}");
  Emit("MOVQ", {kDI, Slot(slot::kInStr)});
  Emit("MOVQ", {kSI, Slot(slot::kInStrLen)});
  Link("_key_done_{n}");
  Cold([this] {
    Link("_key_escaped_{n}");
    Emit("LEAQ", {Ptr(kWs, kStackKey), kAX});
    Emit("MOVQ", {kAX, Slot(kKeyCell)});
    UnquoteOnce(rt::TypeOf<std::string>(), Slot(kKeyCell));
    Emit("MOVQ", {Ptr(kWs, kStackKey + static_cast<int64_t>(rt::kStringDataOffset)), kAX});
    Emit("MOVQ", {kAX, Slot(slot::kInStr)});
    Emit("MOVQ", {Ptr(kWs, kStackKey + static_cast<int64_t>(rt::kStringSizeOffset)), kAX});
    Emit("MOVQ", {kAX, Slot(slot::kInStrLen)});
    Sjmp("JMP", "_key_done_{n}");
  });
}

void Assembler::ReadKey() {
  ParseString();
  KeyText();
}

// POS is just past the key's opening quote; VS_KIND gets its field number,
// or -1 for a key of no field.
void Assembler::OpStructField(const jitdec::Instr& ins) {
  ReadKey();
  FieldLookup(ins.Vf(), ins.Vi());
}

// R8 := caching::KeyHash of the key in IN_STR/IN_STRLEN, computed as
// caching::StrHash spells it out. Uses AX, CX, DX, SI, DI, R9.
void Assembler::KeyHashToR8() {
  const auto mix = [this] {
    Emit("XORQ", {kDX, kAX});
    Emit("IMULQ", {kR9, kAX});
    Emit("MOVQ", {kAX, kDX});
    Emit("SHRQ", {Imm(29), kDX});
    Emit("XORQ", {kDX, kAX});
  };
  Emit("MOVQ", {Slot(slot::kInStr), kSI});
  Emit("MOVQ", {Slot(slot::kInStrLen), kCX});
  Emit("MOVQ", {Imm(static_cast<int64_t>(caching::kStrHashMul)), kR9});
  Emit("MOVQ", {kCX, kAX});
  Emit("IMULQ", {kR9, kAX});
  Link("_hash8_{n}");
  Emit("CMPQ", {Imm(8), kCX});
  Sjmp("JCS", "_hash_tail_{n}");
  Emit("MOVQ", {Ptr(kSI, 0), kDX});
  mix();
  Emit("ADDQ", {Imm(8), kSI});
  Emit("SUBQ", {Imm(8), kCX});
  Sjmp("JMP", "_hash8_{n}");
  // The last bytes, zero-extended: the first of them ends in the low byte.
  // A key of 8 bytes or more has them as the top of its last 8 bytes, read
  // at once; a shorter one is read byte by byte.
  Link("_hash_tail_{n}");
  Emit("TESTQ", {kCX, kCX});
  Sjmp("JEQ", "_hash_done_{n}");
  Emit("CMPQ", {Imm(8), Slot(slot::kInStrLen)});
  Sjmp("JCS", "_hash_short_{n}");
  Emit("MOVQ", {jit::Sib(kSI, kCX, 1, -8), kDX});
  Emit("SHLQ", {Imm(3), kCX});
  Emit("NEGQ", {kCX});
  Emit("ADDQ", {Imm(64), kCX});
  Emit("SHRQ", {kCX, kDX});
  Sjmp("JMP", "_hash_last_{n}");
  // A key shorter than 8 bytes is read with one load where the text holds
  // 8 bytes from its start (the key is followed by its closing quote at
  // least), else byte by byte. Either way the word is kept for the probe's
  // comparison.
  Link("_hash_short_{n}");
  Emit("MOVQ", {kSI, kDI});
  Emit("SUBQ", {kTxt, kDI});
  Emit("ADDQ", {Imm(8), kDI});
  Emit("CMPQ", {kTxtLen, kDI});
  Sjmp("JHI", "_hash_bytes_{n}");
  Emit("MOVQ", {Ptr(kSI, 0), kDX});
  Emit("SHLQ", {Imm(3), kCX});
  Emit("NEGQ", {kCX});
  Emit("ADDQ", {Imm(64), kCX});
  Emit("SHLQ", {kCX, kDX});
  Emit("SHRQ", {kCX, kDX});
  Sjmp("JMP", "_hash_word_{n}");
  Link("_hash_bytes_{n}");
  Emit("XORL", {kDX, kDX});
  Link("_hash_byte_{n}");
  Emit("MOVBQZX", {jit::Sib(kSI, kCX, 1, -1), kDI});
  Emit("SHLQ", {Imm(8), kDX});
  Emit("ORQ", {kDI, kDX});
  Emit("DECQ", {kCX});
  Sjmp("JNE", "_hash_byte_{n}");
  Link("_hash_word_{n}");
  Emit("MOVQ", {kDX, Slot(kKeyWordCell)});
  Link("_hash_last_{n}");
  mix();
  Link("_hash_done_{n}");
  Emit("MOVL", {Imm(1), kDX});
  Emit("TESTQ", {kAX, kAX});
  Emit("CMOVQEQ", {kDX, kAX});
  Emit("MOVQ", {kAX, kR8});
}

void Assembler::FieldLookup(const caching::FieldMap* fm, int64_t end) {
  kit::Result<const ContainerCallOuts*> calls = GetContainerCallOuts();
  if (!calls) Fail(calls.error().Message());
  const EntryLayout l = Layout();
  const auto n = static_cast<int64_t>(fm->N());
  if (n > 0) {
    const caching::FieldEntry* base = &fm->At(0);
    for (size_t i = 0; i < fm->N(); i++) {
      const std::string& name = fm->At(i).Name;
      if (name.size() < kShortRoom && name.capacity() + 1 < kShortRoom) Fail("field name buffer too small");
    }
    KeyHashToR8();
    // DX := the first slot to probe (FieldMap::Home); DI := the end of the
    // slots. N is twice the number of names, so an empty slot ends every
    // probe.
    Emit("MOVL", {kR8, kDX});
    Emit("IMULQ", {Imm(n), kDX, kDX});
    Emit("SHRQ", {Imm(32), kDX});
    Emit("IMULQ", {Imm(l.size), kDX, kDX});
    Emit("MOVQ", {AddrImm(base), kDI});
    Emit("ADDQ", {kDI, kDX});
    Emit("ADDQ", {Imm(n * l.size), kDI});
    Link("_field_probe_{n}");
    Emit("MOVQ", {Ptr(kDX, l.hash), kAX});
    Emit("TESTQ", {kAX, kAX});
    Sjmp("JEQ", "_field_fold_{n}");
    Emit("CMPQ", {kR8, kAX});
    Sjmp("JNE", "_field_next_{n}");
    Emit("MOVQ", {Ptr(kDX, l.name_size), kCX});
    Emit("CMPQ", {Slot(slot::kInStrLen), kCX});
    Sjmp("JNE", "_field_next_{n}");
    // The bytes: a name of 8 bytes or more 8 at a time, its last bytes as
    // its last 8; a shorter one as one word, against the key's word that
    // the hash kept (a name's buffer holds at least kShortRoom bytes).
    Emit("MOVQ", {Ptr(kDX, l.name_data), kAX});
    Emit("CMPQ", {Imm(8), kCX});
    Sjmp("JCS", "_field_short_{n}");
    Emit("MOVQ", {Slot(slot::kInStr), kSI});
    Link("_field_cmp8_{n}");
    Emit("MOVQ", {Ptr(kSI, 0), kBX});
    Emit("CMPQ", {Ptr(kAX, 0), kBX});
    Sjmp("JNE", "_field_next_{n}");
    Emit("ADDQ", {Imm(8), kSI});
    Emit("ADDQ", {Imm(8), kAX});
    Emit("SUBQ", {Imm(8), kCX});
    Emit("CMPQ", {Imm(8), kCX});
    Sjmp("JCC", "_field_cmp8_{n}");
    Emit("TESTQ", {kCX, kCX});
    Sjmp("JEQ", "_field_found_{n}");
    Emit("MOVQ", {jit::Sib(kSI, kCX, 1, -8), kBX});
    Emit("CMPQ", {jit::Sib(kAX, kCX, 1, -8), kBX});
    Sjmp("JNE", "_field_next_{n}");
    Sjmp("JMP", "_field_found_{n}");
    Link("_field_short_{n}");
    Emit("TESTQ", {kCX, kCX});
    Sjmp("JEQ", "_field_found_{n}");
    Emit("MOVQ", {Ptr(kAX, 0), kBX});
    Emit("SHLQ", {Imm(3), kCX});
    Emit("NEGQ", {kCX});
    Emit("ADDQ", {Imm(64), kCX});
    Emit("SHLQ", {kCX, kBX});
    Emit("SHRQ", {kCX, kBX});
    Emit("CMPQ", {Slot(kKeyWordCell), kBX});
    Sjmp("JNE", "_field_next_{n}");
    Link("_field_found_{n}");
    Emit("MOVQ", {Ptr(kDX, l.id), kAX});
    Emit("MOVQ", {kAX, Slot(slot::kVsKind)});
    Sjmp("JMP", "_field_end_{n}");
    Link("_field_next_{n}");
    Emit("ADDQ", {Imm(l.size), kDX});
    Emit("CMPQ", {kDI, kDX});
    Sjmp("JNE", "_field_probe_{n}");
    Emit("MOVQ", {AddrImm(base), kDX});
    Sjmp("JMP", "_field_probe_{n}");
  }
  Link("_field_fold_{n}");
  Emit("MOVQ", {AddrImm(fm), kAX});
  Emit("MOVQ", {Slot(slot::kInStr), kBX});
  Emit("MOVQ", {Slot(slot::kInStrLen), kCX});
  CallC((*calls)->field_fold.Entry());
  Emit("MOVQ", {kAX, Slot(slot::kVsKind)});
  Emit("TESTQ", {kAX, kAX});
  Sjmp("JPL", "_field_end_{n}");
  Emit("MOVQ", {Slot(slot::kInFlags), kAX});
  Emit("BTQ", {Imm(3), kAX});  // DisallowUnknownFields
  Sjmp("JCS", "_field_unknown_{n}");
  Link("_field_end_{n}");
  Cold([this, end] { UnknownField(end); });
}

// An unknown field under DisallowUnknownFields ends its record (POS is just
// past the key): the unknown-field error is kept as a mismatch is, the
// rest of the record is skipped, and decoding goes on at program
// instruction end, the record's end. The error replaces the one the record
// itself kept before (recorded where the record began, the top entry of
// the decoder stack, or later); one kept before the record stays the
// decode's, and the unknown field's is dropped.
void Assembler::UnknownField(int64_t end) {
  const jit::NativeStubs& natives = Natives();
  Link("_field_unknown_{n}");
  Emit("CMPQ", {Imm(0), Slot(slot::kMismatchType)});
  Sjmp("JEQ", "_field_keep_{n}");
  Emit("MOVQ", {Ptr(kWs, 0), kCX});
  Emit("MOVQ", {Sib(kWs, kCX, 1, kStackAt - 8), kCX});
  Emit("CMPQ", {kCX, Slot(slot::kMismatchAt)});
  Sjmp("JLT", "_field_keep_{n}");
  Emit("CMPQ", {Imm(kMismatchErrorWord), Slot(slot::kMismatchType)});
  Sjmp("JNE", "_field_clear_{n}");
  Emit("MOVQ", {Slot(slot::kMismatchPos), kAX});
  CallInternal(CallOuts().drop.Entry());
  Link("_field_clear_{n}");
  Emit("MOVQ", {Imm(0), Slot(slot::kMismatchType)});
  Link("_field_keep_{n}");
  Emit("MOVQ", {Slot(slot::kInStr), kAX});
  Emit("MOVQ", {Slot(slot::kInStrLen), kBX});
  CallInternal(CallOuts().field.Entry());
  Emit("MOVQ", {kAX, Slot(kKeyCell)});
  SetMismatchError(Slot(kKeyCell));
  // The rest: this field's value, then "}" or "," and the other pairs.
  Lspace("_unknown_colon_{n}");
  MatchChar(':');
  CallSf(natives.skip_one.Entry());
  Emit("TESTQ", {kAX, kAX});
  Sjmp("JMI", "_parsing_error_v");
  Lspace("_unknown_next_{n}");
  Emit("CMPB", {Imm('}'), Sib(kTxt, kPos, 1, 0)});
  Sjmp("JNE", "_unknown_more_{n}");
  Emit("ADDQ", {Imm(1), kPos});
  Xjmp("JMP", end);
  Link("_unknown_more_{n}");
  MatchChar(',');
  CallSf(natives.skip_object.Entry());
  Emit("TESTQ", {kAX, kAX});
  Sjmp("JMI", "_parsing_error_v");
  Xjmp("JMP", end);
}

}  // namespace brisa::jitdec
