#include "kit/duration.h"

#include <cstdint>
#include <string>

namespace kit {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

// Quotes text for an error message. Bytes outside printable ASCII are shown as
// \xNN so that a malformed value never puts raw control bytes into a log line.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (unsigned char c : s) {
    if (c >= 0x80 || c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading fraction digits. Digits beyond what 64 bits can hold are
// dropped: they are below a nanosecond for every unit.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" /* U+00B5 micro sign */ || u == "\xCE\xBCs" /* U+03BC mu */) {
    return 1000;
  }
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000ull * 1000 * 1000;
  if (u == "m") return 60ull * 1000 * 1000 * 1000;
  if (u == "h") return 3600ull * 1000 * 1000 * 1000;
  return 0;
}

// Prepends the fraction of v / 10^prec (".5", ".25") to out, without
// trailing zeros and without the point when the fraction is zero. Returns the
// integer part.
uint64_t FormatFrac(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void FormatInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  auto invalid = [&] { return Error::New("time: invalid duration " + Quote(orig)); };

  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();

    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return invalid();
    bool pre = s.size() != before;

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = s.size() != at;
    }
    if (!pre && !post) return invalid();  // ".s", "-.h"

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Error::New("time: missing unit in duration " + Quote(orig));
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Error::New("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig));
    }

    if (v > kMaxMagnitude / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double holds the fraction of an hour to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    total += v;
    if (total > kMaxMagnitude) return invalid();
  }
  if (neg) {
    // total may be exactly 2^63, which is INT64_MIN: negate in unsigned space.
    return Duration(static_cast<int64_t>(0 - total));
  }
  if (total > kMaxMagnitude - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) u = 0 - u;

  std::string out;
  if (u < 1000ull * 1000 * 1000) {
    // Below a second the largest fitting small unit reads best: "1.5ms".
    int prec = 0;
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      out = "ns";
    } else if (u < 1000 * 1000) {
      prec = 3;
      out = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      out = "ms";
    }
    u = FormatFrac(out, u, prec);
    FormatInt(out, u);
  } else {
    out = "s";
    u = FormatFrac(out, u, 9);
    FormatInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      FormatInt(out, u % 60);
      u /= 60;
      // Hours are the largest unit: days vary in length.
      if (u > 0) {
        out.insert(0, "h");
        FormatInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace kit
