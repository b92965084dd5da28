#include "pipeline/processors/util/trim.h"

#include <cstring>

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

// Whether every byte of `set` is ASCII. Then a character of a text is in the
// set only when it is a single ASCII byte found in it (a byte of 0x80 or
// more belongs to no character of the set), so trimming can go by bytes.
bool IsAscii(std::string_view set) {
  for (char c : set) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool InAsciiSet(std::string_view set, char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return false;
  // Sets are mostly one character (the quote of the default setting).
  if (set.size() == 1) return c == set[0];
  return set.find(c) != std::string_view::npos;
}

std::string_view TrimAsciiLeft(std::string_view s, std::string_view set) {
  size_t i = 0;
  while (i < s.size() && InAsciiSet(set, s[i])) ++i;
  return s.substr(i);
}

std::string_view TrimAsciiRight(std::string_view s, std::string_view set) {
  size_t end = s.size();
  while (end > 0 && InAsciiSet(set, s[end - 1])) --end;
  return s.substr(0, end);
}

constexpr int kLeftSide = 1;
constexpr int kRightSide = 2;

// The sides a mode trims. Compared with constant lengths, so that no call
// is made per value.
int Sides(std::string_view mode) {
  switch (mode.size()) {
    case 3:
      return std::memcmp(mode.data(), "all", 3) == 0 ? kLeftSide | kRightSide : 0;
    case 4:
      return std::memcmp(mode.data(), "left", 4) == 0 ? kLeftSide : 0;
    case 5:
      return std::memcmp(mode.data(), "right", 5) == 0 ? kRightSide : 0;
    default:
      return 0;
  }
}

}  // namespace

kit::Error TrimConfig::Validate() const {
  if (Mode == kTrimNone || Mode == kTrimLeft || Mode == kTrimRight || Mode == kTrimAll) return {};
  return kit::Errorf("unknown mode: {}", Mode);
}

std::string_view TrimConfig::TrimEnds(std::string_view text) const {
  const int sides = Sides(Mode);
  const bool left = (sides & kLeftSide) != 0;
  const bool right = (sides & kRightSide) != 0;
  if (IsAscii(Chars)) {
    if (left) text = TrimAsciiLeft(text, Chars);
    if (right) text = TrimAsciiRight(text, Chars);
    return text;
  }
  if (left) text = TrimLeft(text, Chars);
  if (right) text = TrimRight(text, Chars);
  return text;
}

}  // namespace procutil
