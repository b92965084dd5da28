// Standard base64 (RFC 4648 alphabet, '=' padding) for byte lists written
// as JSON strings, and its decoding. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brisa/internal/native/types/bytes.h"
#include "kit/result.h"

namespace brisa::base64 {

// Appends "" for empty input, else a double quote, the base64 text of the
// input and a double quote.
void EncodeBase64(types::Bytes* out, std::string_view in);
void EncodeBase64(std::string* out, std::string_view in);

// Length of the base64 text of n bytes (with padding).
inline int64_t EncodedLen(int64_t n) { return (n + 2) / 3 * 4; }

// Decodes standard base64 with padding; white space is not allowed. An
// error names the offset of the first bad byte ("illegal base64 data at
// input byte <n>").
kit::Result<std::string> DecodeBase64(std::string_view in);

// The most bytes DecodeTo writes for n bytes of text: 3 per started group
// of four.
inline int64_t DecodedMaxLen(int64_t n) { return (n + 3) / 4 * 3; }
// Decodes in as DecodeBase64 does into out, which has room for
// DecodedMaxLen(in.size()) bytes. Returns the bytes written, or -(i + 1)
// when the text is bad at offset i (bytes written so far are garbage).
int64_t DecodeTo(std::string_view in, char* out);
// The error of bad text at offset i.
kit::Error CorruptInputError(int64_t offset);

}  // namespace brisa::base64
