// The call-outs through which the generic value decoder ("decode_value")
// builds brisa::Value trees.
//
// The routine walks the text with its own level stack and keeps, per level,
// the address of the Value that level's JSON value goes into (a slot: the
// caller's target, an array element or an object member). Every finished
// value is written straight into its slot by one of these functions, which
// replace whatever the slot held. Values own their bytes: strings, keys and
// number texts are copied out of the input, so the text may go away after
// the decode.
//
// Slot addresses stay valid while the routine needs them: an array grows
// only when its next element is appended, after every level inside its
// earlier elements has been closed, and object members never move. On a
// failure the routine resets its target with SetNull, which destroys the
// part already built.
//
// All call-outs are noexcept and take integer and pointer arguments only
// (a float travels as its bits), so that generated code reaches them
// through ordinary call stubs. Thread safety: each call touches only the
// values it is given.
#pragma once

#include <cstdint>

#include "brisa/loader/loader.h"
#include "brisa/value.h"
#include "kit/result.h"

namespace brisa::jitdec {

// Scalars.
void SetNull(Value* slot) noexcept;
void SetBool(Value* slot, bool b) noexcept;
void SetInt64(Value* slot, int64_t v) noexcept;
void SetFloat64(Value* slot, uint64_t bits) noexcept;
// A number kept as its text, and a string without escapes.
void SetNumber(Value* slot, const char* text, int64_t len) noexcept;
void SetString(Value* slot, const char* text, int64_t len) noexcept;
// A string body with escapes, unescaped with the unquote flags given
// (types::kUnquoteReplaceBad and so on). 0, or the negated parsing error;
// on failure the slot is left as it was.
int64_t SetEscaped(Value* slot, const char* body, int64_t len, uint64_t flags) noexcept;

// Arrays. NewArray makes slot an array with room for 16 elements and one
// element, null, for the value that may follow the '['; it returns that
// element. AppendElement adds a null element and returns it. EmptyArray
// drops the placeholder of an array closed right after its '['.
Value* NewArray(Value* slot) noexcept;
Value* AppendElement(Value* array) noexcept;
void EmptyArray(Value* array) noexcept;

// Objects. Key returns the member's slot, inserted as null when absent; a
// repeated key returns the earlier member's slot, so the later value
// replaces it. EscapedKey unescapes the key first: null and *code set to
// the negated parsing error when that fails.
void NewObject(Value* slot) noexcept;
Value* Key(Value* object, const char* text, int64_t len) noexcept;
Value* EscapedKey(Value* object, const char* body, int64_t len, uint64_t flags, int64_t* code) noexcept;

// Stops the process: the scanner gave a token kind that it never gives.
[[noreturn]] void InvalidValueType(int64_t kind) noexcept;

// The call stubs of the functions above, loaded once for the process.
struct ValueCallOuts {
  loader::Function set_null, set_bool, set_int64, set_float64, set_number, set_string, set_escaped;
  loader::Function new_array, append_element, empty_array;
  loader::Function new_object, key, escaped_key;
  loader::Function invalid_value_type;
};
kit::Result<const ValueCallOuts*> GetValueCallOuts();

}  // namespace brisa::jitdec
