// The routines the encoder's instructions call for everything beyond moving
// bytes: JSON strings, HTML escaping, numbers, a type's own JSON and text
// forms, compaction, indentation and validation of JSON text. The
// interpreter and generated encoders share them, so both back ends write the
// same bytes. The byte work is done by the native routines
// (brisa/internal/native).
//
// All functions are safe from any thread; a buffer belongs to its caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brisa/internal/native/types/bytes.h"
#include "brisa/internal/rt/type.h"
#include "kit/errors.h"

namespace brisa::alg {

using types::Bytes;

// Appends s as a JSON string: quotes around the body escaped by the native
// quote routine. With dbl, as a JSON string whose content is that JSON
// string text (opening "\" and closing \"", escapes escaped once more);
// an empty s gives "" or "\"\"".
void Quote(Bytes* buf, std::string_view s, bool dbl);

// Appends src with '&', '<', '>', U+2028 and U+2029 escaped as \u0026,
// \u003c, \u003e, \u2028, \u2029 (src is finished JSON text).
void HtmlEscape(Bytes* dst, std::string_view src);

// Numbers. A zero float of either sign appends "0"; NaN and infinities
// must not be passed (the caller writes "null" or fails).
void F64toa(Bytes* buf, double v);
void F32toa(Bytes* buf, float v);
void I64toa(Bytes* buf, int64_t v);
void U64toa(Bytes* buf, uint64_t v);

// Calls the JSON form of the value at `self` (of type `t`, which offers it
// by value; for a pointer type from rt::TypeRecord::PtrTo, `self` is the
// address of the pointer, as TypeRecord::CallMarshal expects). Its error is
// returned unchanged. With CompactMarshaler (0x4) the result is appended
// compacted (a syntax error of the result is returned); otherwise, unless
// NoValidateJSONMarshaler (0x40), a result that is not one valid JSON value
// fails with "invalid Marshaler output json syntax at <pos>: <quoted
// result>"; then it is appended as it is.
kit::Error EncodeJsonMarshaler(Bytes* buf, const rt::TypeRecord* t, const void* self, uint64_t opts);
// Calls the text form; its error is returned unchanged. Appends the text as
// it is with NoQuoteTextMarshaler (0x8), else as a JSON string.
kit::Error EncodeTextMarshaler(Bytes* buf, const rt::TypeRecord* t, const void* self, uint64_t opts);

// Appends text without insignificant white space. Invalid JSON returns a
// syntax error and leaves buf unchanged.
kit::Error Compact(Bytes* buf, std::string_view text);

// Appends text indented: each array element and object member on a new
// line made of prefix and one indent per nesting level, closing brackets of
// non-empty containers on their own line, ": " after keys, "[]" and "{}"
// kept, no prefix before the first line. Invalid JSON returns a syntax
// error and leaves buf unchanged.
kit::Error Indent(Bytes* buf, std::string_view text, std::string_view prefix, std::string_view indent);

struct ValidResult {
  bool ok;
  // ok: where the value starts; else the offending byte's index (-1 for
  // empty input; the text's length when it ends inside the value).
  int64_t pos;
};
// Whether text is exactly one JSON value, with optional white space around.
ValidResult Valid(std::string_view text);

// Whether text is a JSON number: optional minus, integer part without
// leading zeros, optional fraction, optional exponent.
bool IsValidNumber(std::string_view text);

// The text as a double-quoted literal: \a \b \f \n \r \t \v \" \\ escapes,
// other control bytes and bytes of invalid UTF-8 as \xXX, other
// non-printable characters as \uXXXX (or \UXXXXXXXX), printable characters
// as they are. Error messages print texts this way so they stay one line.
std::string QuoteLiteral(std::string_view text);

// The standard syntax error of compaction, indentation and validation.
class SyntaxError : public kit::ErrorRep {
 public:
  SyntaxError(std::string msg, int64_t offset);
  int64_t Offset() const { return offset_; }

 private:
  int64_t offset_;
};

}  // namespace brisa::alg
