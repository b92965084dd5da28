// Low-level pieces of the protocol-buffers wire format shared by the log
// messages: varint lengths, unchecked writers and the text escaping of the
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
inline constexpr int64_t DelimitedLen(uint64_t n) { return 1 + VarintLen(n) + static_cast<int64_t>(n); }

// Writes x as a varint into the VarintLen(x) bytes starting at p.
inline void PutVarint(uint8_t* p, uint64_t x) {
  while (x >= 0x80) {
    *p++ = static_cast<uint8_t>(x) | 0x80;
    x >>= 7;
  }
  *p = static_cast<uint8_t>(x);
}

// Copies n bytes. Short copies (most keys and values are a few dozen bytes)
// are done inline with two overlapping fixed-width moves instead of a call;
// only long ones go to memcpy.
inline void CopyBytes(uint8_t* d, const char* s, size_t n) {
  if (n <= 16) {
    if (n >= 8) {
      uint64_t a, b;
      std::memcpy(&a, s, 8);
      std::memcpy(&b, s + n - 8, 8);
      std::memcpy(d, &a, 8);
      std::memcpy(d + n - 8, &b, 8);
    } else if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, s, 4);
      std::memcpy(&b, s + n - 4, 4);
      std::memcpy(d, &a, 4);
      std::memcpy(d + n - 4, &b, 4);
    } else if (n > 0) {
      d[0] = static_cast<uint8_t>(s[0]);
      d[n / 2] = static_cast<uint8_t>(s[n / 2]);
      d[n - 1] = static_cast<uint8_t>(s[n - 1]);
    }
    return;
  }
  if (n <= 32) {
    struct Chunk {
      uint8_t b[16];
    };
    Chunk a, b;
    std::memcpy(&a, s, 16);
    std::memcpy(&b, s + n - 16, 16);
    std::memcpy(d, &a, 16);
    std::memcpy(d + n - 16, &b, 16);
    return;
  }
  std::memcpy(d, s, n);
}

// The writers below do not check bounds: the encoder measures each message
// before writing it and checks that much room is left.

// Writes x as a varint at p and returns the end. Values below 128 (one
// byte) and below 16384 (two bytes), nearly every length, take short paths.
inline uint8_t* PutVarintFwd(uint8_t* p, uint64_t x) {
  if (x < 0x80) {
    *p = static_cast<uint8_t>(x);
    return p + 1;
  }
  if (x < 0x4000) {
    p[0] = static_cast<uint8_t>(x) | 0x80;
    p[1] = static_cast<uint8_t>(x >> 7);
    return p + 2;
  }
  PutVarint(p, x);
  return p + VarintLen(x);
}

// Tag byte, varint length and the bytes of a string at p; returns the end.
inline uint8_t* PutStringFwd(uint8_t* p, uint8_t tag, std::string_view s) {
  *p++ = tag;
  p = PutVarintFwd(p, s.size());
  CopyBytes(p, s.data(), s.size());
  return p + s.size();
}

// Tag byte and varint length of a body of n bytes, written so that they end
// just before p (the body's start); returns their start.
inline uint8_t* PutHeaderBack(uint8_t* p, uint8_t tag, uint64_t n) {
  p -= VarintLen(n);
  PutVarint(p, n);
  *--p = tag;
  return p;
}

// Appends the protocol-buffers text form of a string value: double quotes,
// C escapes for quotes, backslash and \n \r \t, three-digit octal for every
// other byte outside printable ASCII.
void AppendQuoted(std::string* out, std::string_view s);

}  // namespace proto::wire
