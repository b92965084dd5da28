// Records shared by the native scanning routines and their callers: the
// parsing error codes, the value-scan record, the explicit stack of the
// validating scanners, and the text record through which routines take their
// input.
//
// Everything here is plain data with a fixed layout: generated machine code
// passes these records to the routines by address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brisa::types {

// Error code of a native routine; a failing routine returns its negation.
enum ParsingError : uint64_t {
  kErrOK = 0,
  kErrEOF = 1,
  kErrInvalidChar = 2,
  kErrInvalidEscape = 3,
  kErrInvalidUnicode = 4,
  kErrIntegerOverflow = 5,
  kErrInvalidNumber = 6,
  kErrRecurseExceedMax = 7,
  kErrFloatInfinity = 8,
  kErrMismatch = 9,
  kErrInvalidUTF8 = 10,
};

// "ok", "eof", ... for codes below 11, else "unknown error <code>".
std::string ParsingErrorMessage(uint64_t code);
// "json: error when parsing input: " followed by the message.
std::string ParsingErrorText(uint64_t code);

// Kinds of a ValueRecord filled by the value scanners. A negative kind is a
// negated ParsingError.
enum ValueKind : int64_t {
  kVEOF = 1,
  kVNull = 2,
  kVTrue = 3,
  kVFalse = 4,
  kVArray = 5,       // '[' consumed
  kVObject = 6,      // '{' consumed
  kVString = 7,      // Iv = index of the first content byte, Ep = first backslash or -1
  kVDouble = 8,      // Dv
  kVInteger = 9,     // Iv (and Dv = the same value as a double)
  kVKeySep = 10,     // ':'
  kVElemSep = 11,    // ','
  kVArrayEnd = 12,   // ']'
  kVObjectEnd = 13,  // '}'
};

// The value-scan record of _value, _vstring, _vnumber, _vsigned and
// _vunsigned: six machine words. Dbuf/Dcap are filled by the caller (a
// scratch buffer for long numbers; may be null/0).
struct ValueRecord {
  int64_t Vt = 0;   // kind, or a negated ParsingError
  double Dv = 0;    // float value
  int64_t Iv = 0;   // integer value (or a string's first content index)
  int64_t Ep = -1;  // error position, or a string's first escape (-1: none)
  char* Dbuf = nullptr;
  int64_t Dcap = 0;
};
static_assert(sizeof(ValueRecord) == 48);

// Nesting limit of the validating scanners and capacity of the invalid-byte
// list of _validate_utf8.
inline constexpr int64_t kMaxStack = 4096;
// The stack a recursive step leaves for what runs below it (one level's
// calls, error texts, an allocation): a document nested within kMaxStack
// may still be too deep for the stack its caller runs on (a pooled task's is
// small), and then fails as one nested too deep.
inline constexpr size_t kStackReserve = 64 * 1024;

// The explicit stack of open containers used by the validating skip
// routines, and the list of invalid byte positions of _validate_utf8.
struct StateMachine {
  int64_t Sp = 0;
  int64_t Vt[kMaxStack];
};

// Takes a state machine from the process-wide pool (a new one is zeroed);
// give it back with FreeStateMachine. Both are safe from any thread.
StateMachine* NewStateMachine();
void FreeStateMachine(StateMachine* sm);

// Input text as the routines take it: a pointer and a length. The first two
// words of a std::string have this layout too, so a const std::string* may
// be passed where a const Text* is expected (checked in brisa/internal/rt/layout.h).
struct Text {
  const char* p = nullptr;
  int64_t n = 0;

  Text() = default;
  Text(const char* ptr, int64_t len) : p(ptr), n(len) {}
  explicit Text(std::string_view s) : p(s.data()), n(static_cast<int64_t>(s.size())) {}
  std::string_view view() const { return {p, static_cast<size_t>(n)}; }
};
static_assert(sizeof(Text) == 16);

// Option bits the scanners understand (the decoder's own option bits where
// they coincide).
// Check that every string is valid UTF-8 (failing with kErrInvalidUTF8).
inline constexpr uint64_t kFlagValidateString = 0x20;
// The value scanner checks a number's grammar only and converts nothing
// (the decoders' UseNumber bit).
inline constexpr uint64_t kFlagRawNumber = 0x2;

// Flags of _quote.
inline constexpr uint64_t kQuoteDouble = 0x1;  // escape once more, for a string inside a string
// Flags of _unquote.
inline constexpr uint64_t kUnquoteDouble = 0x1;      // undo two levels of escaping
inline constexpr uint64_t kUnquoteReplaceBad = 0x2;  // bad \u escapes become U+FFFD

}  // namespace brisa::types
