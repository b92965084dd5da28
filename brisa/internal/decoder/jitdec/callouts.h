// The C++ call-outs of the typed decoders, reached through call stubs
// (frame.h). Each takes integer and pointer words only.
//
// Results: the error call-outs return a BoxError word (drop frees one). The
// string and byte-list call-outs return 0 on success, a positive BoxError
// word when the target's container operation failed, or a negative result
// for bad text: -code of a bad escape (the index of the fault, relative to
// the body, stored in *ep), or -(i + 1) for bad base64 at offset i. A
// refused call (too little stack) comes back as -7, the nesting code.
//
// Thread safety: loaded once for the process; every call-out touches only
// the values it is given.
#pragma once

#include <cstdint>

#include "brisa/internal/decoder/jitdec/frame.h"
#include "brisa/internal/native/types/types.h"
#include "brisa/internal/rt/type.h"
#include "brisa/loader/loader.h"
#include "kit/result.h"

namespace brisa::jitdec {

// Assigns body[0..n) to the string s of type t.
uintptr_t AssignString(const rt::TypeRecord* t, void* s, const char* body, int64_t n) noexcept;
// Unescapes body[0..n) (flags as for the native unquote routine) and
// assigns the result to s; s is left as it was on failure.
int64_t AssignEscaped(const rt::TypeRecord* t, void* s, const char* body, int64_t n, uint64_t flags,
                      int64_t* ep) noexcept;
// Decodes the base64 text body[0..n) into the byte list v of type t: 0, a
// BoxError word when the list cannot grow, or -1 for text that is no
// base64, which leaves v as it was.
int64_t DecodeBin(const rt::TypeRecord* t, void* v, const char* body, int64_t n) noexcept;
// Decodes the value at *pos of text into target with t's decoder (compiled
// on first use) on the same work area and moves *pos to where it ended.
// 0 on success; the BoxError word of an error the nested decoder kept
// (Decoded::kept) with its low bit set (decoding goes on); another error's
// BoxError word.
uintptr_t DecodeNested(const types::Text* text, int64_t* pos, const rt::TypeRecord* t, void* target, Stack* stack,
                       uint64_t flags) noexcept;
inline constexpr uintptr_t kNestedKeptBit = 1;
// The string option's reading of the content s[0..n) of a quoted scalar of
// type t (a bool, integer or float type; content "null" leaves the target
// alone), or a brisa::Number's quoted text (one JSON number), into target:
// 0 when stored; a type word with its low bit set for a mismatch naming
// that type; another failure's BoxError word.
uintptr_t QuotedScalar(const rt::TypeRecord* t, void* target, const char* s, int64_t n) noexcept;
inline constexpr uintptr_t kQuotedMismatchBit = 1;
// The debugging mode's line on standard error: "<i>  Intrs  <op1> <name1>
// next:  <op2> <name2>".
void PrintlnWrapper(int64_t i, int64_t op1, int64_t op2) noexcept;

struct TypedCallOuts {
  // Errors.
  loader::Function wrap;      // (text, length, position, code): the syntax error
  loader::Function mismatch;  // (text, length, position, type)
  loader::Function type;      // (type): the unsupported-type error
  loader::Function field;     // (key, length): the unknown-field error
  loader::Function value;     // (number text, length, type): the value error
  loader::Function stack;     // (): the nesting error
  loader::Function base64;    // (offset): corrupt base64
  loader::Function drop;      // (box): frees a BoxError word
  // Targets.
  loader::Function assign_string, assign_escaped, decode_bin, decode_nested, quoted_scalar;
  loader::Function println;
};
kit::Result<const TypedCallOuts*> GetTypedCallOuts();

}  // namespace brisa::jitdec
