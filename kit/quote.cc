/*
 * Turns arbitrary bytes into a double-quoted, escaped text and reads such text back. Quote walks
 * the input with DecodeRune and copies a character unchanged only when IsPrintableRune accepts it;
 * bytes that decode to nothing are escaped one at a time. Unquote reverses this without decoding
 * UTF-8: unescaped bytes pass through as they are, and its syntax errors carry the input run
 * through Quote. The functions share no state.
 */
#include "kit/quote.h"

#include <fmt/format.h>

#include "kit/errors.h"
#include "kit/unicode.h"

namespace kit {

// The caller must pass i < s.size(), since the lead byte is read unchecked. *rune is written only
// on success.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  // The bounds test comes first, so a sequence cut off by the end of s fails here instead of
  // reading past it.
  const auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  const uint8_t c = b(i);
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  // Leads C0 and C1 could only encode values below 0x80, so starting at C2 rules out overlong
  // pairs. C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    *rune = (uint32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    uint32_t r = (uint32_t(c & 0x0F) << 12) | (uint32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r < 0xE000)) return 0;
    *rune = r;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    uint32_t r = (uint32_t(c & 0x07) << 18) | (uint32_t(b(i + 1) & 0x3F) << 12) | (uint32_t(b(i + 2) & 0x3F) << 6) |
                 (b(i + 3) & 0x3F);
    // Lead F4 can still reach 0x13FFFF, so the upper limit needs its own check.
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    *rune = r;
    return 4;
  }
  return 0;
}

bool IsPrintableRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;  // C1 controls
  switch (r) {
    case 0xA0:
    case 0xAD:
    case 0x1680:
    case 0x180E:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return false;
    default:
      break;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as 0xFFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0000) return false;  // tags, variation selectors supplement, private use planes
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    const size_t n = DecodeRune(s, i, &r);
    // Only one byte is consumed, so decoding resumes at the very next one: C0 AF becomes \xc0\xaf.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[i]));
      i++;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (IsPrintableRune(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", r);
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> Unquote(std::string_view quoted) {
  const Error bad = Errorf("unquote {} fail: invalid syntax", Quote(quoted));
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return bad;
  std::string_view s = quoted.substr(1, quoted.size() - 2);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '"' || c == '\n') return bad;
    if (c != '\\') {
      out.push_back(c);
      i++;
      continue;
    }
    if (++i >= s.size()) return bad;
    const char e = s[i++];
    // Escapes of one character: the letter after the backslash, then the
    // character it stands for.
    static constexpr std::string_view kSimple = "a\ab\bf\fn\nr\rt\tv\v\\\\\"\"''";
    // Steps by two so that e is compared with the letters only, never with the characters they
    // stand for.
    size_t simple = 0;
    while (simple < kSimple.size() && kSimple[simple] != e) simple += 2;
    if (simple < kSimple.size()) {
      out.push_back(kSimple[simple + 1]);
      continue;
    }
    if (e >= '0' && e <= '7') {
      // The first octal digit is already consumed, so exactly two more must follow. Three digits
      // can reach 0777, hence the byte limit below: \400 is 256 and fails.
      if (i + 2 > s.size()) return bad;
      uint32_t v = static_cast<uint32_t>(e - '0');
      for (int k = 0; k < 2; k++) {
        const char d = s[i++];
        if (d < '0' || d > '7') return bad;
        v = v * 8 + static_cast<uint32_t>(d - '0');
      }
      if (v > 255) return bad;
      out.push_back(static_cast<char>(v));
      continue;
    }
    const int hex_len = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (hex_len == 0) return bad;
    if (i + static_cast<size_t>(hex_len) > s.size()) return bad;
    // Eight hex digits fill 32 bits exactly, so v cannot overflow.
    uint32_t v = 0;
    for (int k = 0; k < hex_len; k++) {
      const int d = HexDigit(s[i++]);
      if (d < 0) return bad;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    if (hex_len == 2) {
      out.push_back(static_cast<char>(v));
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return bad;
      AppendRune(&out, v);
    }
  }
  return out;
}

}  // namespace kit
