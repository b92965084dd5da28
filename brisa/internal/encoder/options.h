// The encoder's option bits. The agent's records are always encoded with
// those of the standard-compatible configuration (SortMapKeys | EscapeHTML |
// CompactMarshaler | ValidateString = 0x27).
#pragma once

#include <cstdint>

namespace brisa::encoder {

using Options = uint64_t;

// Map members in ascending byte order of their key text.
inline constexpr Options SortMapKeys = 0x1;
// The finished text is HTML-escaped (< > & U+2028 U+2029).
inline constexpr Options EscapeHTML = 0x2;
// A type's own JSON form is compacted before it is written.
inline constexpr Options CompactMarshaler = 0x4;
// A type's own text form is written as it is, without quotes.
inline constexpr Options NoQuoteTextMarshaler = 0x8;
// An absent list is written "[]" and an absent map "{}" instead of "null".
inline constexpr Options NoNullSliceOrMap = 0x10;
// Invalid UTF-8 in the finished text is replaced by \ufffd.
inline constexpr Options ValidateString = 0x20;
// A type's own JSON form is not validated.
inline constexpr Options NoValidateJSONMarshaler = 0x40;
// The stream encoder writes no newline after a value.
inline constexpr Options NoEncoderNewline = 0x80;
// A float that is infinite or not a number is written "null" instead of
// failing.
inline constexpr Options EncodeNullForInfOrNan = 0x100;
// Internal: set while encoding a value reached through an addressable
// recursion, so the program lookup knows the value has an address. Never
// set by callers.
inline constexpr Options PointerMark = uint64_t{1} << 63;

// The bits of the standard-compatible configuration.
inline constexpr Options CompatOptions = SortMapKeys | EscapeHTML | CompactMarshaler | ValidateString;
static_assert(CompatOptions == 0x27);

}  // namespace brisa::encoder
