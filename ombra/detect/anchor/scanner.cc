// The scanner finder and its pattern generators.
#include <emmintrin.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

#include "ombra/detect/anchor/anchor.h"

namespace anchor {
namespace {

std::vector<std::string> Ipv4Prefix() {
  std::vector<std::string> out;
  out.reserve(256 * 256);
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) out.push_back(fmt::format("{}.{}.", a, b));
  }
  return out;
}

std::vector<std::string> Ipv6Prefix() {
  std::vector<std::string> out;
  out.reserve(2 * 65536);
  for (int v = 0; v < 65536; ++v) {
    out.push_back(fmt::format("{:x}:", v));
    out.push_back(fmt::format("{:X}:", v));
  }
  return out;
}

std::vector<std::string> ChinaMobilePrefix() {
  std::vector<std::string> out;
  out.reserve(70);
  for (int v = 130; v < 200; ++v) out.push_back(fmt::format("{}", v));
  return out;
}

std::vector<std::string> MacPrefix() {
  std::vector<std::string> out;
  out.reserve(4 * 256 * 256);
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      out.push_back(fmt::format("{:02x}:{:02x}:", a, b));
      out.push_back(fmt::format("{:02X}:{:02X}:", a, b));
      out.push_back(fmt::format("{:02x}-{:02x}-", a, b));
      out.push_back(fmt::format("{:02X}-{:02X}-", a, b));
    }
  }
  return out;
}

std::vector<std::string> HexPrefix(bool capital) {
  std::vector<std::string> out;
  out.reserve(65536);
  for (int v = 0; v < 65536; ++v) out.push_back(capital ? fmt::format("{:04X}", v) : fmt::format("{:04x}", v));
  return out;
}

}  // namespace

std::vector<std::string> DatePatterns(kit::WallTime now) {
  std::vector<std::string> out;
  out.reserve(47450);
  std::tm start{};
  start.tm_year = 0;  // 1900
  start.tm_mon = 0;
  start.tm_mday = 1;
  start.tm_hour = 8;
  start.tm_isdst = -1;
  std::time_t t = std::mktime(&start);
  if (t == static_cast<std::time_t>(-1)) return out;
  for (; std::chrono::system_clock::from_time_t(t) < now; t += 24 * 60 * 60) {
    std::tm day{};
    if (localtime_r(&t, &day) == nullptr) break;
    out.push_back(fmt::format("{:04}{:02}{:02}", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday));
  }
  return out;
}

const std::map<std::string, ScannerPatternGenerator, std::less<>>& ScannerGenerators() {
  static const auto* const kGenerators = new std::map<std::string, ScannerPatternGenerator, std::less<>>{
      {"ipv4_prefix", Ipv4Prefix},
      {"ipv6_prefix", Ipv6Prefix},
      {"china_mobile_prefix", ChinaMobilePrefix},
      {"mac_prefix", MacPrefix},
      {"yyyymmdd", [] { return DatePatterns(std::chrono::system_clock::now()); }},
      {"hex_small_prefix", [] { return HexPrefix(false); }},
      {"hex_capital_prefix", [] { return HexPrefix(true); }},
  };
  return *kGenerators;
}

kit::Error FinderScanner::AddRule(const std::vector<std::string>& values, int64_t rule_id, bool in_value,
                                  ExtraRef extra) {
  for (const std::string& name : values) {
    scanner2rules_[name].push_back(MatchRule{"", rule_id, in_value, 1, extra});
  }
  return {};
}

namespace {

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
bool IsSmallHex(uint8_t c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }
bool IsCapitalHex(uint8_t c) { return IsDigit(c) || (c >= 'A' && c <= 'F'); }
bool IsHex(uint8_t c) { return IsSmallHex(c) || IsCapitalHex(c); }

const uint8_t* Bytes(std::string_view text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// A decimal number of `n` digits at p, without a leading zero (but "0"),
// at most `max`.
bool PlainNumber(const uint8_t* p, size_t n, int max) {
  if (n == 0 || n > 3 || (n > 1 && p[0] == '0')) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (p[i] - '0');
  return v <= max;
}

// "a.b." with a and b in 0..255.
void ScanIpv4(std::string_view text, const ScannerHit& hit) {
  const uint8_t* p = Bytes(text);
  for (size_t e = 1; e <= text.size(); ++e) {
    if (p[e - 1] != '.') continue;
    size_t b = e - 1;  // b's digits are [b, e - 1)
    while (b > 0 && IsDigit(p[b - 1]) && e - 1 - b < 4) --b;
    if (b == 0 || p[b - 1] != '.' || !PlainNumber(p + b, e - 1 - b, 255)) continue;
    const size_t dot = b - 1;
    for (size_t len = 1; len <= 3 && len <= dot && IsDigit(p[dot - len]); ++len) {
      if (PlainNumber(p + dot - len, len, 255)) hit(dot - len, e, 1);
    }
  }
}

// "v:" with v in hexadecimal of one case (or digits only, listed in both),
// without leading zeros.
void ScanIpv6(std::string_view text, const ScannerHit& hit) {
  const uint8_t* p = Bytes(text);
  for (size_t e = 1; e <= text.size(); ++e) {
    if (p[e - 1] != ':') continue;
    const size_t colon = e - 1;
    bool small = false;
    bool capital = false;
    for (size_t len = 1; len <= 4 && len <= colon && IsHex(p[colon - len]); ++len) {
      const uint8_t c = p[colon - len];
      small = small || (c >= 'a' && c <= 'f');
      capital = capital || (c >= 'A' && c <= 'F');
      if (small && capital) break;
      if (len > 1 && c == '0') continue;
      hit(colon - len, e, small || capital ? 1 : 2);
    }
  }
}

// Sixteen bytes from p.
__m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// 0xff in each byte of v from `lo` to `hi`.
__m128i InRange(__m128i v, char lo, char hi) {
  const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8(lo));
  const __m128i w = _mm_set1_epi8(static_cast<char>(hi - lo));
  return _mm_cmpeq_epi8(_mm_min_epu8(d, w), d);
}

__m128i Is(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }

unsigned Bits(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }

// "hh:hh:" or "hh-hh-", the four digits of one case (or digits only,
// listed in both).
void ScanMac(std::string_view text, const ScannerHit& hit) {
  const uint8_t* p = Bytes(text);
  const size_t n = text.size();
  if (n < 6) return;
  const auto check = [&](size_t s) {
    const uint8_t sep = p[s + 2];
    if ((sep != ':' && sep != '-') || p[s + 5] != sep) return;
    bool small = true;
    bool capital = true;
    bool letters = false;
    for (size_t k : {s, s + 1, s + 3, s + 4}) {
      small = small && IsSmallHex(p[k]);
      capital = capital && IsCapitalHex(p[k]);
      letters = letters || !IsDigit(p[k]);
    }
    if (small || capital) hit(s, s + 6, letters ? 1 : 2);
  };
  // Sixteen candidate starts at a time: a separator two bytes on, the same
  // one three bytes further, and hex digits of one case around them.
  size_t s = 0;
  for (; s + 21 <= n; s += 16) {
    const __m128i sep = Load(p + s + 2);
    const __m128i shape = _mm_and_si128(_mm_or_si128(Is(sep, ':'), Is(sep, '-')), _mm_cmpeq_epi8(sep, Load(p + s + 5)));
    if (Bits(shape) == 0) continue;
    __m128i small = shape;
    __m128i capital = shape;
    __m128i digits = shape;
    for (size_t k : {0, 1, 3, 4}) {
      const __m128i v = Load(p + s + k);
      const __m128i digit = InRange(v, '0', '9');
      digits = _mm_and_si128(digits, digit);
      small = _mm_and_si128(small, _mm_or_si128(digit, InRange(v, 'a', 'f')));
      capital = _mm_and_si128(capital, _mm_or_si128(digit, InRange(v, 'A', 'F')));
    }
    // The shape tested in full: a hit at each start that passed, listed
    // twice when its four digits are all decimal.
    const unsigned twice = Bits(digits);
    for (unsigned m = Bits(_mm_or_si128(small, capital)); m != 0; m &= m - 1) {
      const auto k = static_cast<unsigned>(std::countr_zero(m));
      hit(s + k, s + k + 6, (twice >> k) & 1 ? 2 : 1);
    }
  }
  for (; s + 6 <= n; ++s) check(s);
}

void ScanMobile(std::string_view text, const ScannerHit& hit) {
  const uint8_t* p = Bytes(text);
  const size_t n = text.size();
  // Sixteen starts at a time: a "1", a digit from 3 to 9, a digit.
  size_t s = 0;
  for (; s + 18 <= n; s += 16) {
    const __m128i m = _mm_and_si128(_mm_and_si128(Is(Load(p + s), '1'), InRange(Load(p + s + 1), '3', '9')),
                                    InRange(Load(p + s + 2), '0', '9'));
    for (unsigned bits = Bits(m); bits != 0; bits &= bits - 1) {
      const size_t at = s + static_cast<size_t>(std::countr_zero(bits));
      hit(at, at + 3, 1);
    }
  }
  for (; s + 3 <= n; ++s) {
    if (p[s] == '1' && p[s + 1] >= '3' && p[s + 1] <= '9' && IsDigit(p[s + 2])) hit(s, s + 3, 1);
  }
}

void ScanHex(std::string_view text, bool capital, const ScannerHit& hit) {
  const uint8_t* p = Bytes(text);
  size_t run = 0;  // hex digits of the case ending at i
  for (size_t i = 0; i < text.size(); ++i) {
    run = (capital ? IsCapitalHex(p[i]) : IsSmallHex(p[i])) ? run + 1 : 0;
    if (run >= 4) hit(i - 3, i + 1, 1);
  }
}

}  // namespace

ScannerMatcher::ScannerMatcher(std::string name) : name_(std::move(name)) {
  static constexpr std::pair<std::string_view, Kind> kKinds[] = {
      {"ipv4_prefix", Kind::kIpv4},
      {"ipv6_prefix", Kind::kIpv6},
      {"mac_prefix", Kind::kMac},
      {"china_mobile_prefix", Kind::kMobile},
      {"hex_small_prefix", Kind::kHexSmall},
      {"hex_capital_prefix", Kind::kHexCapital},
      {"yyyymmdd", Kind::kDate},
  };
  for (const auto& [n, k] : kKinds) {
    if (n == name_) kind_ = k;
  }
  if (kind_ == Kind::kDate) {
    for (const std::string& d : DatePatterns(std::chrono::system_clock::now())) {
      const uint32_t v = static_cast<uint32_t>(std::stoul(d)) - kFirstDate;
      if (v >= dates_.size() * 64) dates_.resize(v / 64 + 1, 0);
      dates_[v / 64] |= uint64_t{1} << (v % 64);
    }
  }
}

bool ScannerMatcher::IsDate(uint32_t yyyymmdd) const {
  if (yyyymmdd < kFirstDate) return false;
  const uint32_t v = yyyymmdd - kFirstDate;
  return v / 64 < dates_.size() && ((dates_[v / 64] >> (v % 64)) & 1) != 0;
}

void ScannerMatcher::Scan(std::string_view text, const ScannerHit& hit) const {
  switch (kind_) {
    case Kind::kIpv4:
      return ScanIpv4(text, hit);
    case Kind::kIpv6:
      return ScanIpv6(text, hit);
    case Kind::kMac:
      return ScanMac(text, hit);
    case Kind::kMobile:
      return ScanMobile(text, hit);
    case Kind::kHexSmall:
      return ScanHex(text, false, hit);
    case Kind::kHexCapital:
      return ScanHex(text, true, hit);
    case Kind::kDate:
      break;
    case Kind::kNone:
      return;
  }
  const uint8_t* p = Bytes(text);
  const size_t n = text.size();
  // Eight digits from s that can be a listed date (19xx or 20xx, a month
  // from 0x, a day from 0x to 3x) are read as a number.
  const auto check = [&](size_t s) {
    for (size_t k = s; k < s + 8; ++k) {
      if (!IsDigit(p[k])) return;
    }
    const bool century = (p[s] == '1' && p[s + 1] == '9') || (p[s] == '2' && p[s + 1] == '0');
    if (!century || p[s + 4] > '1' || p[s + 6] > '3') return;
    uint32_t value = 0;
    for (size_t k = s; k < s + 8; ++k) value = value * 10 + (p[k] - '0');
    if (IsDate(value)) hit(s, s + 8, 1);
  };
  // Sixteen starts at a time: eight digits from each, of the shape above,
  // are read as a number.
  size_t s = 0;
  for (; s + 23 <= n; s += 16) {
    const __m128i first = Load(p + s);
    const __m128i second = Load(p + s + 1);
    __m128i m =
        _mm_or_si128(_mm_and_si128(Is(first, '1'), Is(second, '9')), _mm_and_si128(Is(first, '2'), Is(second, '0')));
    m = _mm_and_si128(m, InRange(Load(p + s + 4), '0', '1'));
    m = _mm_and_si128(m, InRange(Load(p + s + 6), '0', '3'));
    if (Bits(m) == 0) continue;
    for (size_t k : {2, 3, 5, 7}) m = _mm_and_si128(m, InRange(Load(p + s + k), '0', '9'));
    // Each start that passed holds eight digits of the shape above.
    for (unsigned bits = Bits(m); bits != 0; bits &= bits - 1) {
      const size_t at = s + static_cast<size_t>(std::countr_zero(bits));
      uint32_t value = 0;
      for (size_t k = at; k < at + 8; ++k) value = value * 10 + (p[k] - '0');
      if (IsDate(value)) hit(at, at + 8, 1);
    }
  }
  for (; s + 8 <= n; ++s) check(s);
}

kit::Result<const WordRules*> FinderScanner::Compile() {
  matchers_.clear();
  for (const auto& [name, registrations] : scanner2rules_) {
    if (!ScannerGenerators().contains(name)) return kit::Errorf("scanner (name={}) does not exist", name);
    Use use{std::make_unique<ScannerMatcher>(name), {}, {}};
    for (const MatchRule& r : registrations) {
      auto shared = std::make_shared<const MatchRule>(r);
      use.once.push_back(shared);
      use.twice.push_back(shared);
    }
    // A text that a generator lists twice carries each registration twice.
    for (const MatchRule& r : registrations) use.twice.push_back(std::make_shared<const MatchRule>(r));
    matchers_.push_back(std::move(use));
  }
  return &no_words_;
}

}  // namespace anchor
