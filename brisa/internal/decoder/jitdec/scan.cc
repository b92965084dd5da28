// Skipping, white space, expected characters and scalar parsing in the
// typed decoders: the native scanners do the reading, the code here acts on
// what they report.
#include <fmt/format.h>

#include <string>

#include "brisa/internal/decoder/jitdec/frame.h"
#include "brisa/internal/jit/natives.h"
#include "brisa/internal/decoder/jitdec/regs.h"

namespace brisa::jitdec {

namespace {

using jit::Imm;
using jit::Operand;
using jit::Ptr;
using jit::Reg;
using jit::Sib;

using namespace regs;

// The bytes that stop a plain string body, 16 of each for the inline
// vector test: the quote, the backslash, and the largest control byte.
alignas(16) constexpr uint8_t kStopBytes[48] = {'"',  '"',  '"',  '"',  '"',  '"',  '"',  '"',  '"',  '"',  '"',  '"',
                                                '"',  '"',  '"',  '"',  '\\', '\\', '\\', '\\', '\\', '\\', '\\', '\\',
                                                '\\', '\\', '\\', '\\', '\\', '\\', '\\', '\\', 0x1F, 0x1F, 0x1F, 0x1F,
                                                0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F};
// The 16-byte blocks of a body tested inline before the native stop scan
// takes over: one holds most keys and short values whole; more would grow
// the code of every string for little more.
constexpr int64_t kInlineStopBlocks = 1;
static_assert(kInlineStopBlocks > 0, "the straight path of a string ends in an inline block");

// Tab, line feed, carriage return and space, as bits over the byte value.
constexpr int64_t kSpaceMask = 0x100002600;
// White-space bytes tested inline before the native skipper takes over.
constexpr int kInlineSpaces = 4;

}  // namespace

void Assembler::LoadLabel(std::string_view label) {
  Byte("\x4C\x8D\x0D");  // LEAQ label(IP), R9
  Sref(label, 4);
}

void Assembler::LoadInstr(int64_t n) {
  Byte("\x4C\x8D\x0D");
  Xref(n, 4);
}

void Assembler::CheckEof(int64_t d) {
  if (d == 1) {
    Emit("CMPQ", {kTxtLen, kPos});
    Sjmp("JCC", "_eof_error");
    return;
  }
  Emit("LEAQ", {Ptr(kPos, d), kAX});
  Emit("CMPQ", {kTxtLen, kAX});
  Sjmp("JHI", "_eof_error");
}

void Assembler::Lspace(std::string_view suffix) {
  const std::string done = "_lspace" + std::string(suffix);
  const std::string more = "_lspace_more" + std::string(suffix);
  Emit("CMPQ", {kTxtLen, kPos});
  Sjmp("JCC", "_eof_error");
  // No byte above the space is white space: that one test is the whole
  // straight path, and the rest is cold code.
  Emit("CMPB", {Imm(' '), Sib(kTxt, kPos, 1, 0)});
  Sjmp("JLS", more);
  Link(done);
  Cold([this, done, more] {
    Link(more);
    Emit("MOVQ", {Imm(kSpaceMask), kDX});
    for (int k = 0; k < kInlineSpaces; k++) {
      if (k > 0) {
        Emit("ADDQ", {Imm(1), kPos});
        Emit("CMPQ", {kTxtLen, kPos});
        Sjmp("JCC", "_eof_error");
      }
      Emit("MOVBLZX", {Sib(kTxt, kPos, 1, 0), kAX});
      Emit("CMPL", {Imm(' '), kAX});
      Sjmp("JHI", done);
      Emit("BTQ", {kAX, kDX});
      Sjmp("JCC", done);
    }
    Emit("MOVQ", {kTxt, kAX});
    Emit("MOVQ", {kTxtLen, kBX});
    Emit("MOVQ", {kPos, kCX});
    Callc(Natives().lspace.Entry());
    Emit("TESTQ", {kAX, kAX});
    Sjmp("JMI", "_parsing_error_v");
    Emit("CMPQ", {kTxtLen, kAX});
    Sjmp("JCC", "_eof_error");
    Emit("MOVQ", {kAX, kPos});
    Sjmp("JMP", done);
  });
}

void Assembler::MatchChar(char c) {
  CheckEof(1);
  Emit("CMPB", {Imm(static_cast<uint8_t>(c)), Sib(kTxt, kPos, 1, 0)});
  Sjmp("JNE", "_char_0_error");
  Emit("ADDQ", {Imm(1), kPos});
}

void Assembler::SkipOne() {
  Link("_skip_one");
  Emit("MOVQ", {Slot(slot::kSkipFrom), kPos});
  CallSf(Natives().skip_one.Entry());
  Emit("TESTQ", {kAX, kAX});
  Sjmp("JMI", "_parsing_error_v");
  Emit("MOVQ", {Slot(slot::kSkipRet), kLnk});
  Rjmp("JMP", kLnk);
}

void Assembler::SkipKeyValue() {
  const uintptr_t skip = Natives().skip_one.Entry();
  Link("_skip_key_value");
  Emit("MOVQ", {Slot(slot::kSkipFrom), kPos});
  CallSf(skip);
  Emit("TESTQ", {kAX, kAX});
  Sjmp("JMI", "_parsing_error_v");
  Lspace("_global_1");
  Emit("CMPB", {Imm(':'), Sib(kTxt, kPos, 1, 0)});
  Sjmp("JNE", "_char_0_error");
  Emit("ADDQ", {Imm(1), kPos});
  Lspace("_global_2");
  CallSf(skip);
  Emit("TESTQ", {kAX, kAX});
  Sjmp("JMI", "_parsing_error_v");
  Emit("MOVQ", {Slot(slot::kSkipRet), kLnk});
  Rjmp("JMP", kLnk);
}

// The body is found by the plain-copy stop scan: at a backslash the scan
// goes on past the escaped byte (the escapes themselves are checked when
// the body is unescaped), at the closing quote the body ends. A control
// byte or the end of the text leaves it to the string scanner, which
// reports them; so does a check of each string's UTF-8 here (Decode checks
// the whole text once and then passes no such bit).
void Assembler::ParseString() {
  const int64_t k = Local();
  const std::string scan = fmt::format("_string_scan{}_{{n}}", k), done = fmt::format("_string_done{}_{{n}}", k),
                    next = fmt::format("_string_next{}_{{n}}", k), esc = fmt::format("_string_esc{}_{{n}}", k),
                    first = fmt::format("_string_first{}_{{n}}", k), found = fmt::format("_string_found{}_{{n}}", k),
                    rest = fmt::format("_string_rest{}_{{n}}", k);
  // The straight path is a body whose closing quote lies in the first
  // blocks and that has no escape; validated strings, longer bodies and
  // escapes go through cold code.
  Emit("MOVQ", {Slot(slot::kInFlags), kDI});
  Emit("BTQ", {Imm(5), kDI});  // ValidateString
  Sjmp("JCS", scan);
  Emit("MOVQ", {Imm(-1), Slot(slot::kVsEsc)});
  Emit("MOVQ", {kPos, kCX});
  // The first blocks of the body are tested here, without a call: AX gets
  // the first stop byte's index. A block is read only where the text has
  // all its 16 bytes.
  Emit("MOVQ", {Imm(static_cast<int64_t>(reinterpret_cast<uintptr_t>(kStopBytes))), kDX});
  for (int64_t b = 0; b < kInlineStopBlocks; b++) {
    Emit("LEAQ", {Ptr(kPos, 16 * (b + 1)), kAX});
    Emit("CMPQ", {kTxtLen, kAX});
    Sjmp("JHI", next);
    Emit("MOVOU", {Sib(kTxt, kPos, 1, 16 * b), kX0});
    Emit("MOVOU", {Ptr(kDX, 0), kX1});
    Emit("PCMPEQB", {kX0, kX1});
    Emit("MOVOU", {Ptr(kDX, 16), kX2});
    Emit("PCMPEQB", {kX0, kX2});
    Emit("POR", {kX2, kX1});
    // A byte is a control byte where min(byte, 0x1F) is the byte itself.
    Emit("MOVOU", {Ptr(kDX, 32), kX2});
    Emit("PMINUB", {kX0, kX2});
    Emit("PCMPEQB", {kX0, kX2});
    Emit("POR", {kX2, kX1});
    Emit("PMOVMSKB", {kX1, kAX});
    Emit("TESTL", {kAX, kAX});
    // No stop byte in the last block: the rest is scanned by the native
    // routine from its end.
    const bool last = b + 1 == kInlineStopBlocks;
    const std::string none = last ? rest : fmt::format("_string_block{}_{}_{{n}}", k, b);
    Sjmp("JEQ", none);
    Emit("BSFL", {kAX, kAX});
    Emit("LEAQ", {Sib(kPos, kAX, 1, 16 * b), kAX});
    if (last) break;
    Sjmp("JMP", found);
    Link(none);
    Emit("LEAQ", {Ptr(kPos, 16 * (b + 1)), kCX});
  }
  Link(found);
  Emit("CMPQ", {kTxtLen, kAX});
  Sjmp("JGE", scan);
  Emit("MOVBLZX", {Sib(kTxt, kAX, 1, 0), kDX});
  Emit("CMPL", {Imm('\\'), kDX});
  Sjmp("JEQ", esc);
  Emit("CMPL", {Imm('"'), kDX});
  Sjmp("JNE", scan);
  Emit("MOVQ", {kPos, Slot(slot::kVsInt)});
  Emit("LEAQ", {Ptr(kAX, 1), kPos});
  Link(done);
  Cold([this, scan, done, next, esc, first, found, rest] {
    Link(rest);
    Emit("LEAQ", {Ptr(kPos, 16 * kInlineStopBlocks), kCX});
    Link(next);
    Emit("MOVQ", {kTxt, kAX});
    Emit("MOVQ", {kTxtLen, kBX});
    CallC(Natives().string_stop.Entry());
    Sjmp("JMP", found);
    Link(esc);
    Emit("CMPQ", {Imm(-1), Slot(slot::kVsEsc)});
    Sjmp("JNE", first);
    Emit("MOVQ", {kAX, Slot(slot::kVsEsc)});
    Link(first);
    Emit("LEAQ", {Ptr(kAX, 2), kCX});
    Emit("CMPQ", {kTxtLen, kCX});
    Sjmp("JLT", next);
    Link(scan);
    Emit("MOVQ", {Slot(slot::kInFlags), kDI});
    CallVf(Natives().vstring.Entry());
    CheckErr(nullptr, "", -1);
    Sjmp("JMP", done);
  });
}

void Assembler::ParseNumber(const rt::TypeRecord* vt, std::string_view pin, int64_t pin2) {
  Emit("MOVQ", {kPos, Slot(slot::kValueStart)});
  CallVf(Natives().vnumber.Entry());
  CheckErr(vt, pin, pin2);
}

void Assembler::ParseSigned(const rt::TypeRecord* vt, std::string_view pin, int64_t pin2) {
  Emit("MOVQ", {kPos, Slot(slot::kValueStart)});
  CallVf(Natives().vsigned.Entry());
  CheckErr(vt, pin, pin2);
}

// An unsigned value refuses the literal -0 as an invalid number (a syntax
// error at its sign), as the document-tree decoder does; any other number
// it cannot take is a mismatch.
void Assembler::ParseUnsigned(const rt::TypeRecord* vt, std::string_view pin, int64_t pin2) {
  Emit("MOVQ", {kPos, Slot(slot::kValueStart)});
  CallVf(Natives().vunsigned.Entry());
  if (pin2 == -1) {
    const std::string other = fmt::format("_not_minus_zero{}_{{n}}", Local());
    Emit("CMPQ", {Imm(-static_cast<int64_t>(types::kErrInvalidNumber)), Slot(slot::kVsKind)});
    Sjmp("JNE", other);
    Emit("MOVQ", {Slot(slot::kValueStart), kCX});
    Emit("LEAQ", {Ptr(kCX, 2), kDX});
    Emit("CMPQ", {kTxtLen, kDX});
    Sjmp("JHI", other);
    Emit("CMPW", {Imm(0x302D), Sib(kTxt, kCX, 1, 0)});  // "-0"
    Sjmp("JNE", other);
    Emit("CMPQ", {kTxtLen, kDX});
    Sjmp("JEQ", "_minus_zero" + other);
    // A digit, '.', 'e' or 'E' after it makes another number.
    Emit("MOVBLZX", {Sib(kTxt, kCX, 1, 2), kAX});
    Emit("ORL", {Imm(0x20), kAX});  // 'E' as 'e'
    Emit("CMPL", {Imm('e'), kAX});
    Sjmp("JEQ", other);
    Emit("MOVBLZX", {Sib(kTxt, kCX, 1, 2), kAX});
    Emit("CMPL", {Imm('.'), kAX});
    Sjmp("JEQ", other);
    Emit("SUBL", {Imm('0'), kAX});
    Emit("CMPL", {Imm(9), kAX});
    Sjmp("JLS", other);
    Link("_minus_zero" + other);
    Emit("MOVQ", {kCX, kPos});
    Emit("MOVQ", {Imm(-static_cast<int64_t>(types::kErrInvalidNumber)), kAX});
    Sjmp("JMP", "_parsing_error_v");
    Link(other);
  }
  CheckErr(vt, pin, pin2);
}

// Any negative kind is a mismatch when a type is given: the skip that
// follows validates the value, so text that is not JSON at all still ends
// in the skip's syntax error.
void Assembler::CheckErr(const rt::TypeRecord* vt, std::string_view pin, int64_t pin2) {
  Emit("MOVQ", {Slot(slot::kVsKind), kAX});
  Emit("TESTQ", {kAX, kAX});
  if (vt == nullptr) {
    Sjmp("JMI", "_parsing_error_v");
    return;
  }
  Sjmp("JMI", MismatchSkip(vt, pin, pin2));
}

// A mismatch is cold code: it records the mismatch and leaves through a
// skip, which comes back at pin (or program instruction pin2).
std::string Assembler::MismatchSkip(const rt::TypeRecord* vt, std::string_view pin, int64_t pin2) {
  const std::string bad = fmt::format("_check_err{}_{{n}}", Local());
  Cold([this, vt, bad, pin = std::string(pin), pin2] {
    Link(bad);
    Emit("MOVQ", {Slot(slot::kValueStart), kBX});
    if (pin2 == -1) {
      SetMismatch(kBX, vt);
      LoadLabel(pin);
      Emit("MOVQ", {kLnk, Slot(slot::kSkipRet)});
      Sjmp("JMP", "_skip_one");
    } else {
      Emit("SUBQ", {Imm(1), kBX});  // the key's opening quote
      SetMismatch(kBX, vt);
      LoadInstr(pin2);
      Emit("MOVQ", {kLnk, Slot(slot::kSkipRet)});
      Sjmp("JMP", "_skip_key_value");
    }
  });
  return bad;
}

}  // namespace brisa::jitdec
