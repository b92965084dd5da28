// The native scanning routines and their entry points.
//
// Every hot loop of the codec (quoting, unquoting, HTML escaping, number
// formatting, skipping and validating values, UTF-8 checks, field-name
// lookup) is one of these routines. Each routine exists in two builds with
// identical results: one using AVX2 (32 bytes at a time) and one using only
// SSE2 (16 bytes at a time, the x86-64 baseline). The build is chosen once,
// on first use, from the processor's features and BRISA_MODE (brisa/internal/cpu):
// after that the table never changes.
//
// Conventions (all routines): text is (pointer, length) or a const Text*;
// positions are byte indexes; a negative result -c means failure with
// types::ParsingError c. Skip routines move *p past what they consumed, or
// to the offending byte on failure (to the text's length for kErrEOF).
// The routines keep no state: any number of threads may call them at once.
// They never read outside [text, text + length).
//
// The signatures are plain C-compatible function types (System V
// convention), so that generated machine code can call the raw entry
// addresses (Addr) directly.
#pragma once

#include <atomic>
#include <cstdint>

#include "brisa/internal/native/types/types.h"

namespace brisa::native {

using types::StateMachine;
using types::Text;
using types::ValueRecord;

// Writes the shortest decimal text that reads back as the same double:
// plain notation when 1e-6 <= |v| < 1e21 (0.000001, 100000000000000000000,
// 1.5), else d[.ddd]e+X / d[.ddd]e-X with the exponent in as few digits as
// needed (1e+21, 1e-7, 1.5e-7); '-' first for negatives. Zero of either sign
// writes "0"; NaN and infinities write nothing. Needs 32 bytes of room.
// Returns the bytes written.
using F64toaFn = int64_t (*)(char* out, double v);
// The same rules for the shortest digits of a float.
using F32toaFn = int64_t (*)(char* out, float v);
// Decimal text, '-' first for negatives. Needs 32 bytes of room.
using I64toaFn = int64_t (*)(char* out, int64_t v);
using U64toaFn = int64_t (*)(char* out, uint64_t v);

// Writes the JSON string body of s[0..n) (no surrounding quotes) into out,
// never more than *room bytes: 0x00-0x1F as \u00XX except \t \n \r, '"' as
// \", '\\' as \\; every other byte unchanged. With types::kQuoteDouble each
// escape is escaped once more (\\t, \\u0001, \\\", \\\\). On return *room
// holds the bytes written. Result >= 0: all input consumed; else
// ~consumed (= -(consumed+1)): the room ran out; an escape is never split.
using QuoteFn = int64_t (*)(const char* s, int64_t n, char* out, int64_t* room, uint64_t flags);
// Copies JSON text replacing '&', '<', '>', U+2028 and U+2029 by \u0026,
// \u003c, \u003e, \u2028, \u2029; same room protocol as QuoteFn.
using HTMLEscapeFn = int64_t (*)(const char* s, int64_t n, char* out, int64_t* room);
// Unescapes a JSON string body (\" \\ \/ \b \f \n \r \t \uXXXX with
// surrogate pairs to UTF-8) into out (room for n bytes is enough). Returns
// the bytes written, or -code with *ep = the offending index (relative to
// s). types::kUnquoteReplaceBad writes U+FFFD for a \u escape that gives no
// valid character (an unpaired surrogate) instead of failing;
// types::kUnquoteDouble undoes two levels of escaping.
using UnquoteFn = int64_t (*)(const char* s, int64_t n, char* out, int64_t* ep, uint64_t flags);

// Index of the first byte at or after p that is not space, tab, LF or CR;
// n when there is none.
using LspaceFn = int64_t (*)(const char* s, int64_t n, int64_t p);

// Index of the first byte at or after p inside a string body that the
// plain copy cannot take: '"', '\\' or a control byte (0x00-0x1F); n when
// there is none. Bytes >= 0x80 are not stops.
using StringStopFn = int64_t (*)(const char* s, int64_t n, int64_t p);

// Scans one value, or one separator or closing bracket, at p into *v (kinds
// in types::ValueKind) and returns the position after it (the error
// position when v->Vt < 0). Arrays and objects are only opened (kind 5/6).
// With types::kFlagRawNumber a number is checked but not converted (Ep its
// start, kind 8 or 9 by its form), so no number of valid form fails.
using ValueFn = int64_t (*)(const char* s, int64_t n, int64_t p, ValueRecord* v, uint64_t flags);
// *p is just after an opening quote: finds the closing quote; kind 7 with
// Iv = *p on entry and Ep = the first backslash (-1: none); *p after the
// closing quote. Control bytes fail; with types::kFlagValidateString so do
// invalid UTF-8 sequences.
using VstringFn = void (*)(const Text* s, int64_t* p, ValueRecord* v, uint64_t flags);
// Parses a number at *p: _vnumber any number (kind 9 with Iv and Dv for an
// integer that fits 64 bits, else kind 8 with Dv), _vsigned a signed and
// _vunsigned an unsigned 64-bit integer (kind 9, Iv). Ep = the number's
// start. "-0" is integer 0 with Dv -0.0 for _vnumber, 0 for _vsigned, and
// malformed for _vunsigned. Fractions or exponents given to the integer
// scanners, and "-0" to _vunsigned, fail with kErrInvalidNumber, values out
// of range with kErrIntegerOverflow, numbers beyond the double range with
// kErrFloatInfinity.
using VnumberFn = void (*)(const Text* s, int64_t* p, ValueRecord* v);

// Skips one value (white space before it allowed) with full validation of
// strings, escapes, numbers, literals and nesting (more than 4096 open
// containers fail with kErrRecurseExceedMax). Returns the value's start, or
// -code. types::kFlagValidateString also checks UTF-8 inside strings.
using SkipOneFn = int64_t (*)(const Text* s, int64_t* p, StateMachine* m, uint64_t flags);
// Skips one value by its brackets, string quotes (honouring backslashes)
// and scalar bytes without validating content: -kErrEOF when the text ends
// inside the value, -kErrInvalidChar for a byte that cannot start or
// continue a value.
using SkipOneFastFn = int64_t (*)(const Text* s, int64_t* p);
// Where a scan for a container's end stands when the text ends before it:
// the open brackets, and whether the next byte is in a string and follows
// a backslash there.
struct ContainerScan {
  int64_t depth = 0;
  bool in_string = false;
  bool escaped = false;
};
// Scans s[i, n) for the end of a container by its brackets and string
// quotes (honouring backslashes in strings), as SkipOneFastFn does, going
// on from *st (a fresh state with s[i] the opening bracket). Returns the
// index after the closing bracket, or -1 with *st the state at n: a scan of
// the bytes that follow, from n, goes on where this one stopped.
using SkipContainerFn = int64_t (*)(const char* s, int64_t n, int64_t i, ContainerScan* st);
// Skips one number; same result convention as SkipOneFastFn.
using SkipNumberFn = int64_t (*)(const Text* s, int64_t* p);

// Records in m->Vt[m->Sp++] the index of every byte from *p on that is not
// part of valid UTF-8, moving *p forward. Returns non-zero when it stopped
// because the list is full (*p is where to resume after emptying it).
using ValidateUTF8Fn = int64_t (*)(const Text* s, int64_t* p, StateMachine* m);
// 0 when the whole text is valid UTF-8, else the index of the first
// invalid byte plus one.
using ValidateUTF8FastFn = int64_t (*)(const Text* s);

// Looks a key of at most 32 bytes up in a field-name table (the layout of
// the decoder's normal field map: 33 five-byte group headers, the exact key
// area from byte 165 and the lower-case key area from low_offset): exact
// match among keys of its length first, else its ASCII-lower-case form
// against the lower-case keys. Returns the field index or -1.
using LookupSmallKeyFn = int64_t (*)(const Text* key, const Text* table, int64_t low_offset);

// One build's routines.
struct Routines {
  F64toaFn f64toa;
  F32toaFn f32toa;
  I64toaFn i64toa;
  U64toaFn u64toa;
  QuoteFn quote;
  HTMLEscapeFn html_escape;
  UnquoteFn unquote;
  LspaceFn lspace;
  ValueFn value;
  VstringFn vstring;
  VnumberFn vnumber;
  VnumberFn vsigned;
  VnumberFn vunsigned;
  SkipOneFn skip_one;
  SkipOneFn skip_array;   // after '[' (or after a ',' inside it); the ']' included
  SkipOneFn skip_object;  // after '{'; the '}' included
  SkipNumberFn skip_number;
  SkipOneFastFn skip_one_fast;
  SkipContainerFn skip_container;
  SkipOneFn validate_one;
  ValidateUTF8Fn validate_utf8;
  ValidateUTF8FastFn validate_utf8_fast;
  LookupSmallKeyFn lookup_small_key;
  StringStopFn string_stop;
};

enum class Build { kAVX2, kSSE };

// The routines of one build, regardless of the selection (tests compare
// the builds). Calling the AVX2 build on a processor without AVX2 faults.
const Routines& RoutinesOf(Build b);

// The selected build and its routines. The first call selects (reading the
// CPU features and BRISA_MODE once); invalid BRISA_MODE stops the process.
Build Selected();
namespace detail {
extern std::atomic<const Routines*> g_bound;
const Routines& SelectSlow();
}  // namespace detail
inline const Routines& Bound() {
  const Routines* r = detail::g_bound.load(std::memory_order_acquire);
  return r != nullptr ? *r : detail::SelectSlow();
}

// Raw entry addresses of the selected build, for generated code.
inline uintptr_t Addr(auto fn) { return reinterpret_cast<uintptr_t>(fn); }

// Thin entry points through the selected build.
inline int64_t F64toa(char* out, double v) { return Bound().f64toa(out, v); }
inline int64_t F32toa(char* out, float v) { return Bound().f32toa(out, v); }
inline int64_t I64toa(char* out, int64_t v) { return Bound().i64toa(out, v); }
inline int64_t U64toa(char* out, uint64_t v) { return Bound().u64toa(out, v); }
inline int64_t Quote(const char* s, int64_t n, char* out, int64_t* room, uint64_t flags) {
  return Bound().quote(s, n, out, room, flags);
}
inline int64_t HTMLEscape(const char* s, int64_t n, char* out, int64_t* room) {
  return Bound().html_escape(s, n, out, room);
}
inline int64_t Unquote(const char* s, int64_t n, char* out, int64_t* ep, uint64_t flags) {
  return Bound().unquote(s, n, out, ep, flags);
}
inline int64_t Lspace(const char* s, int64_t n, int64_t p) { return Bound().lspace(s, n, p); }
inline int64_t StringStop(const char* s, int64_t n, int64_t p) { return Bound().string_stop(s, n, p); }
inline int64_t Value(const char* s, int64_t n, int64_t p, ValueRecord* v, uint64_t flags) {
  return Bound().value(s, n, p, v, flags);
}
inline void Vstring(const Text* s, int64_t* p, ValueRecord* v, uint64_t flags) { Bound().vstring(s, p, v, flags); }
inline void Vnumber(const Text* s, int64_t* p, ValueRecord* v) { Bound().vnumber(s, p, v); }
inline void Vsigned(const Text* s, int64_t* p, ValueRecord* v) { Bound().vsigned(s, p, v); }
inline void Vunsigned(const Text* s, int64_t* p, ValueRecord* v) { Bound().vunsigned(s, p, v); }
inline int64_t SkipOne(const Text* s, int64_t* p, StateMachine* m, uint64_t flags) {
  return Bound().skip_one(s, p, m, flags);
}
inline int64_t SkipArray(const Text* s, int64_t* p, StateMachine* m, uint64_t flags) {
  return Bound().skip_array(s, p, m, flags);
}
inline int64_t SkipObject(const Text* s, int64_t* p, StateMachine* m, uint64_t flags) {
  return Bound().skip_object(s, p, m, flags);
}
inline int64_t SkipNumber(const Text* s, int64_t* p) { return Bound().skip_number(s, p); }
inline int64_t SkipOneFast(const Text* s, int64_t* p) { return Bound().skip_one_fast(s, p); }
inline int64_t SkipContainer(const char* s, int64_t n, int64_t i, ContainerScan* st) {
  return Bound().skip_container(s, n, i, st);
}
inline int64_t ValidateOne(const Text* s, int64_t* p, StateMachine* m, uint64_t flags) {
  return Bound().validate_one(s, p, m, flags);
}
inline int64_t ValidateUTF8(const Text* s, int64_t* p, StateMachine* m) { return Bound().validate_utf8(s, p, m); }
inline int64_t ValidateUTF8Fast(const Text* s) { return Bound().validate_utf8_fast(s); }
inline int64_t LookupSmallKey(const Text* key, const Text* table, int64_t low_offset) {
  return Bound().lookup_small_key(key, table, low_offset);
}

}  // namespace brisa::native
