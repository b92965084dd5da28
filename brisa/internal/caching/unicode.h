// Unicode helpers for field names: the lower-case mapping used by
// case-insensitive field lookup and the letter/digit classes that decide
// whether an annotation's name is usable as a JSON key.
//
// Text is UTF-8; every byte that is not part of a valid UTF-8 sequence
// counts as U+FFFD. The classes and the mapping come from the C library's
// UTF-8 locale data ("C.UTF-8", through kit/unicode.h); when that locale is
// missing, characters outside ASCII are treated as letters without case.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brisa::caching {

// Decodes the UTF-8 sequence at s[i]: its code point and length. An invalid
// byte gives U+FFFD with length 1.
uint32_t DecodeRune(std::string_view s, size_t i, size_t* len);

// The Unicode lower-case form, character by character.
std::string LowerCase(std::string_view s);

bool IsLetter(uint32_t r);
bool IsDigit(uint32_t r);

}  // namespace brisa::caching
