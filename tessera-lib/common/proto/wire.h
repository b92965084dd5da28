// Low-level pieces of the protocol-buffers wire format shared by the log
// messages: varint lengths, back-to-front writers and the text escaping of the
// compact text form. Internal to package proto; stateless and thread-safe.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace proto::wire {

// Number of bytes of x as a base-128 varint (1 to 10).
inline constexpr int VarintLen(uint64_t x) { return (std::bit_width(x | 1) + 6) / 7; }

// Bytes a length-delimited field with a one-byte tag takes for a body of n
// bytes.
inline constexpr int64_t DelimitedLen(uint64_t n) {
  return 1 + VarintLen(n) + static_cast<int64_t>(n);
}

// Writes x as a varint into the VarintLen(x) bytes starting at p.
inline void PutVarint(uint8_t* p, uint64_t x) {
  while (x >= 0x80) {
    *p++ = static_cast<uint8_t>(x) | 0x80;
    x >>= 7;
  }
  *p = static_cast<uint8_t>(x);
}

// The back-to-front writers below fill `buf` so that what they write ends at
// position i, and return the new start position. They return -1 when fewer
// than the needed bytes lie in front of i, and then write nothing; every
// caller checks, so that a buffer smaller than the encoding is an error and
// never a write out of bounds.

// Tag byte, varint length and the bytes of a non-empty string.
inline int64_t PutStringBack(uint8_t* buf, int64_t i, uint8_t tag, std::string_view s) {
  const uint64_t n = s.size();
  const int vl = VarintLen(n);
  if (i < 1 + vl + static_cast<int64_t>(n)) return -1;
  i -= static_cast<int64_t>(n);
  std::memcpy(buf + i, s.data(), n);
  i -= vl;
  PutVarint(buf + i, n);
  buf[--i] = tag;
  return i;
}

// Tag byte and varint length in front of a body of n bytes already written
// at position i.
inline int64_t PutHeaderBack(uint8_t* buf, int64_t i, uint8_t tag, uint64_t n) {
  const int vl = VarintLen(n);
  if (i < 1 + vl) return -1;
  i -= vl;
  PutVarint(buf + i, n);
  buf[--i] = tag;
  return i;
}

// Appends the protocol-buffers text form of a string value: double quotes,
// C escapes for quotes, backslash and \n \r \t, three-digit octal for every
// other byte outside printable ASCII.
void AppendQuoted(std::string* out, std::string_view s);

}  // namespace proto::wire
