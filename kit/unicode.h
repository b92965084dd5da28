// Unicode character data for text handling: UTF-8 encoding and the simple
// (one character to one character) case mapping. Decoding is DecodeRune in
// kit/quote.h.
//
// The character data comes from the C library's UTF-8 locale ("C.UTF-8"),
// looked up once. When the system has no such locale, only ASCII letters
// change case. Safe from any thread.
#pragma once

#include <locale.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kit {

// The UTF-8 locale's character data, for the C library's wide-character
// classes (iswalpha_l, ...); null when the system has no such locale.
locale_t UnicodeLocale();

// The simple lower- and upper-case mappings of one code point; a character
// without a case maps to itself.
uint32_t ToLowerRune(uint32_t r);
uint32_t ToUpperRune(uint32_t r);

// Appends the UTF-8 encoding of a code point (at most U+10FFFF).
void AppendRune(std::string* out, uint32_t r);

// The code points of UTF-8 text; a byte that does not start a valid
// sequence reads as U+FFFD.
std::u32string DecodeUtf8(std::string_view s);
// The UTF-8 encoding of code points (each at most U+10FFFF).
std::string EncodeUtf8(std::u32string_view s);

}  // namespace kit
