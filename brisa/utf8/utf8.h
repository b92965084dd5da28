// UTF-8 validation and correction over the native routines.
// Safe from any thread.
#pragma once

#include <string_view>

#include "brisa/internal/native/types/bytes.h"

namespace brisa::utf8 {

// The UTF-8 form of U+FFFD, which the decoders put in place of bad bytes.
inline constexpr std::string_view kRuneError = "\xEF\xBF\xBD";
// The JSON escape of U+FFFD, which the encoder puts in place of bad bytes.
inline constexpr std::string_view kEscapedRuneError = "\\ufffd";

// Whether text is valid UTF-8 (true for the empty text).
bool ValidateString(std::string_view text);
bool Validate(const char* data, size_t n);

// Appends input to out with every byte that is not part of a valid UTF-8
// sequence replaced by `replacement`. Returns out.
types::Bytes& CorrectWith(types::Bytes& out, std::string_view input, std::string_view replacement);
// The same into a std::string.
std::string& CorrectWith(std::string& out, std::string_view input, std::string_view replacement);

}  // namespace brisa::utf8
