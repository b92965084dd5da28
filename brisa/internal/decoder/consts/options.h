// The decoders' option bits. The agent's documents are always decoded with
// those of the standard-compatible configuration (CopyString |
// ValidateString = 0x30).
#pragma once

#include <cstdint>

namespace brisa::consts {

using Options = uint64_t;

// Integers in dynamic values become 64-bit signed integers.
inline constexpr Options UseInt64 = 0x1;
// Numbers in dynamic values are kept as number text (excludes UseInt64).
inline constexpr Options UseNumber = 0x2;
// Carried only: bad \u escapes fail instead of becoming U+FFFD.
inline constexpr Options UseUnicodeErrors = 0x4;
// An object key that no field of the target record takes fails decoding.
inline constexpr Options DisallowUnknownFields = 0x8;
// Decoded strings are copied out of the input text.
inline constexpr Options CopyString = 0x10;
// Each invalid UTF-8 byte of the input becomes U+FFFD.
inline constexpr Options ValidateString = 0x20;

inline constexpr Options CompatOptions = CopyString | ValidateString;
static_assert(CompatOptions == 0x30);

}  // namespace brisa::consts
