#include "common/model/path_match.h"

#include <cstddef>
#include <cstdint>

namespace model {
namespace {

struct Rules {
  char sep;
  bool escapes;
};

Rules RulesOf(filepath::Flavor f) {
  if (f == filepath::Flavor::kWindows) return {'\\', false};
  return {'/', true};
}

// The code point at s[*i]; *i moves past it. A byte that starts no valid
// sequence stands for itself, so broken names still compare byte by byte.
uint32_t NextRune(std::string_view s, size_t* i) {
  auto b = static_cast<unsigned char>(s[*i]);
  size_t len = 0;
  uint32_t r = 0;
  if (b < 0x80) {
    ++*i;
    return b;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2;
    r = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    r = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    r = b & 0x07;
  } else {
    ++*i;
    return 0x110000u + b;
  }
  if (*i + len > s.size()) {
    ++*i;
    return 0x110000u + b;
  }
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[*i + k]);
    if ((c & 0xC0) != 0x80) {
      ++*i;
      return 0x110000u + b;
    }
    r = (r << 6) | (c & 0x3F);
  }
  *i += len;
  return r;
}

// One character of a class range; false when the pattern is malformed here.
bool ClassChar(std::string_view p, size_t* i, const Rules& rules, uint32_t* out) {
  if (*i >= p.size()) return false;
  char c = p[*i];
  if (c == '-' || c == ']') return false;
  if (c == '\\' && rules.escapes) {
    ++*i;
    if (*i >= p.size()) return false;
  }
  *out = NextRune(p, i);
  return true;
}

// Matches the class that starts at p[*i] (just after its "[") against r and
// moves *i past the closing "]". *bad is set for a malformed class.
bool MatchClass(std::string_view p, size_t* i, const Rules& rules, uint32_t r, bool* bad) {
  bool negated = false;
  if (*i < p.size() && p[*i] == '^') {
    negated = true;
    ++*i;
  }
  bool matched = false;
  int ranges = 0;
  for (;;) {
    if (*i < p.size() && p[*i] == ']' && ranges > 0) {
      ++*i;
      break;
    }
    uint32_t lo = 0;
    if (!ClassChar(p, i, rules, &lo)) {
      *bad = true;
      return false;
    }
    uint32_t hi = lo;
    if (*i < p.size() && p[*i] == '-') {
      ++*i;
      if (!ClassChar(p, i, rules, &hi)) {
        *bad = true;
        return false;
      }
    }
    if (lo <= r && r <= hi) matched = true;
    ++ranges;
  }
  return matched != negated;
}

bool Valid(std::string_view p, const Rules& rules) {
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\' && rules.escapes) {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else if (c == '[') {
      ++i;
      bool bad = false;
      MatchClass(p, &i, rules, 0, &bad);
      if (bad) return false;
    } else {
      ++i;
    }
  }
  return true;
}

}  // namespace

bool ValidPathPattern(filepath::Flavor flavor, std::string_view pattern) { return Valid(pattern, RulesOf(flavor)); }

bool PathMatch(filepath::Flavor flavor, std::string_view pat, std::string_view name) {
  const Rules rules = RulesOf(flavor);
  // No separate validation pass: a match consumes every piece of the
  // pattern, and every piece is checked as it is consumed, so a malformed
  // pattern fails either way.
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t p = 0;
  size_t n = 0;
  // Where the pattern resumes after the last "*", and how much of the name
  // that star has taken so far. Only the last star needs to backtrack: a
  // star never crosses a separator, so an earlier one cannot take anything
  // the last one could not.
  size_t star_p = kNone;
  size_t star_n = 0;
  while (n < name.size()) {
    if (p < pat.size()) {
      char c = pat[p];
      if (c == '*') {
        star_p = ++p;
        star_n = n;
        continue;
      }
      if (c == '?') {
        if (name[n] != rules.sep) {
          NextRune(name, &n);
          ++p;
          continue;
        }
      } else if (c == '[') {
        size_t pp = p + 1;
        size_t nn = n;
        uint32_t r = NextRune(name, &nn);
        bool bad = false;
        bool in = MatchClass(pat, &pp, rules, r, &bad);
        if (bad) return false;
        if (in) {
          p = pp;
          n = nn;
          continue;
        }
      } else {
        // Literal bytes compare one by one; a multi-byte character is a run
        // of such bytes (none of them special).
        size_t pp = p;
        if (c == '\\' && rules.escapes) {
          if (++pp >= pat.size()) return false;
        }
        if (name[n] == pat[pp]) {
          p = pp + 1;
          ++n;
          continue;
        }
      }
    }
    if (star_p != kNone && name[star_n] != rules.sep) {
      NextRune(name, &star_n);
      p = star_p;
      n = star_n;
      continue;
    }
    return false;
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

}  // namespace model
