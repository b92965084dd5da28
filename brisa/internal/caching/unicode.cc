/*
 * Decodes UTF-8 one code point at a time, and on top of that lower-cases whole strings and
 * classifies single code points. ASCII is settled by range checks, while other characters rely on
 * the helpers and locale from kit/unicode.h.
 */
#include "brisa/internal/caching/unicode.h"

#include <wctype.h>

#include "kit/unicode.h"

namespace brisa::caching {
namespace {

constexpr uint32_t kRuneError = 0xFFFD;

}  // namespace

// The caller must keep i below s.size(): the first byte is read unchecked, the later ones through
// cont.
uint32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  uint8_t c = b(i);
  *len = 1;
  if (c < 0x80) return c;
  // Lead bytes C0 and C1 could only spell ASCII in two bytes, so they are refused. C3 A9 gives (3
  // << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    *len = 2;
    return ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    uint32_t v = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    // Refuses overlong forms and surrogates; the length stays 1, so decoding resumes at the next
    // byte.
    if (v < 0x800 || (v >= 0xD800 && v < 0xE000)) return kRuneError;
    *len = 3;
    return v;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    uint32_t v = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
    if (v < 0x10000 || v > 0x10FFFF) return kRuneError;
    *len = 4;
    return v;
  }
  return kRuneError;
}

std::string LowerCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c));
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t r = DecodeRune(s, i, &n);
    kit::AppendRune(&out, kit::ToLowerRune(r));
    i += n;
  }
  return out;
}

bool IsLetter(uint32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  // Tested before the locale, whose absence would make it a letter.
  if (r == kRuneError) return false;
  locale_t loc = kit::UnicodeLocale();
  if (loc == static_cast<locale_t>(0)) return true;
  return iswalpha_l(static_cast<wint_t>(r), loc) != 0;
}

bool IsDigit(uint32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  // The locale data files digits of other scripts under the letter class.
  return false;
}

}  // namespace brisa::caching
