// Quoted text for messages: the text in double quotes with quotes,
// backslashes, control characters, non-printing characters and invalid UTF-8
// escaped (\n, \t, \x00, \u200b, \U000e0001 ...), so that a value taken from
// outside never puts raw control bytes into a log line or an error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/result.h"

namespace kit {

std::string Quote(std::string_view s);

// Reads a double-quoted text with backslash escapes back: the escapes Quote
// writes (\a \b \f \n \r \t \v \\ \" \xhh \uhhhh \Uhhhhhhhh), also three
// octal digits and \'. Fails on a missing quote, a raw line feed or double
// quote inside, an unknown escape, or an escape naming no valid character.
Result<std::string> Unquote(std::string_view quoted);

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the byte
// does not start a valid sequence (overlong forms, surrogates and values
// beyond U+10FFFF are invalid).
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune);

// Whether a character prints as it is (controls, separators other than the
// ASCII space, format characters, private use and non-characters do not).
bool IsPrintableRune(uint32_t r);

}  // namespace kit
