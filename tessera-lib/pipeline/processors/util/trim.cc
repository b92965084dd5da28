#include "pipeline/processors/util/trim.h"

#include "kit/quote.h"

namespace procutil {

namespace {

// The length of the character at s[i]; an invalid byte counts as one
// character of its own (and is never in a set of valid characters).
size_t CharLen(std::string_view s, size_t i, uint32_t* rune) {
  size_t n = kit::DecodeRune(s, i, rune);
  if (n == 0) {
    *rune = 0xFFFFFFFF;
    return 1;
  }
  return n;
}

// Whether `rune` is one of the valid characters of `set`.
bool InSet(std::string_view set, uint32_t rune) {
  for (size_t i = 0; i < set.size();) {
    uint32_t r = 0;
    size_t n = kit::DecodeRune(set, i, &r);
    if (n == 0) {
      ++i;
      continue;
    }
    if (r == rune) return true;
    i += n;
  }
  return false;
}

std::string_view TrimLeft(std::string_view s, std::string_view set) {
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r = 0;
    size_t n = CharLen(s, i, &r);
    if (!InSet(set, r)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view TrimRight(std::string_view s, std::string_view set) {
  size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last character (at most four bytes).
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    uint32_t r = 0;
    size_t n = CharLen(s, start, &r);
    if (start + n != end) {
      // Not one whole character: the last byte stands alone.
      start = end - 1;
      r = 0xFFFFFFFF;
    }
    if (!InSet(set, r)) break;
    end = start;
  }
  return s.substr(0, end);
}

}  // namespace

kit::Error TrimConfig::Validate() const {
  if (Mode == kTrimNone || Mode == kTrimLeft || Mode == kTrimRight || Mode == kTrimAll) return {};
  return kit::Errorf("unknown mode: {}", Mode);
}

std::string_view TrimConfig::Trim(std::string_view text) const {
  if (Mode == kTrimLeft) return TrimLeft(text, Chars);
  if (Mode == kTrimRight) return TrimRight(text, Chars);
  if (Mode == kTrimAll) return TrimRight(TrimLeft(text, Chars), Chars);
  return text;
}

}  // namespace procutil
