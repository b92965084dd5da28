/*
 * Encodes and decodes UTF-8 and maps the case of single code points. The case functions answer
 * ASCII themselves and ask the C library's locale for the rest, returning the input unchanged when
 * there is none. DecodeUtf8 steps through DecodeRune, and EncodeUtf8 is a loop over AppendRune.
 */
#include "kit/unicode.h"

#include <wctype.h>

#include "kit/quote.h"

namespace kit {

locale_t UnicodeLocale() {
  static const locale_t loc = [] {
    // The static initializer runs once, so a null result of both spellings is kept too and not
    // looked up again.
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

uint32_t ToLowerRune(uint32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
  locale_t loc = UnicodeLocale();
  if (loc == static_cast<locale_t>(0)) return r;
  return static_cast<uint32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

uint32_t ToUpperRune(uint32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - ('a' - 'A') : r;
  locale_t loc = UnicodeLocale();
  if (loc == static_cast<locale_t>(0)) return r;
  return static_cast<uint32_t>(towupper_l(static_cast<wint_t>(r), loc));
}

// The first byte carries the length mark and the top bits, each later byte six more bits: 0xE9
// becomes 0xC3 0xA9.
void AppendRune(std::string* out, uint32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::u32string DecodeUtf8(std::string_view s) {
  std::u32string out;
  // A code point takes at least one byte, so this never falls short.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      out.push_back(0xFFFD);
      // Skipping a single byte lets decoding resume at the next valid character.
      ++i;
    } else {
      out.push_back(r);
      i += n;
    }
  }
  return out;
}

std::string EncodeUtf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) AppendRune(&out, c);
  return out;
}

}  // namespace kit
