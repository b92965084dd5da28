// The scanner finder and its pattern generators.
#include <immintrin.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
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

// "a.b." with a and b in 0..255, whose second dot is p[dot2].
template <class Hit>
void Ipv4At(const uint8_t* p, size_t dot2, const Hit& hit) {
  if (p[dot2] != '.') return;
  const size_t e = dot2 + 1;
  size_t b = dot2;  // b's digits are [b, dot2)
  while (b > 0 && IsDigit(p[b - 1]) && dot2 - b < 4) --b;
  if (b == 0 || p[b - 1] != '.' || !PlainNumber(p + b, dot2 - b, 255)) return;
  const size_t dot = b - 1;
  for (size_t len = 1; len <= 3 && len <= dot && IsDigit(p[dot - len]); ++len) {
    if (PlainNumber(p + dot - len, len, 255)) hit(dot - len, e, 1);
  }
}

// "v:" with v in hexadecimal of one case (or digits only, listed in both),
// without leading zeros, whose colon is p[colon].
template <class Hit>
void Ipv6At(const uint8_t* p, size_t colon, const Hit& hit) {
  if (p[colon] != ':') return;
  bool small = false;
  bool capital = false;
  for (size_t len = 1; len <= 4 && len <= colon && IsHex(p[colon - len]); ++len) {
    const uint8_t c = p[colon - len];
    small = small || (c >= 'a' && c <= 'f');
    capital = capital || (c >= 'A' && c <= 'F');
    if (small && capital) break;
    if (len > 1 && c == '0') continue;
    hit(colon - len, colon + 1, small || capital ? 1 : 2);
  }
}

// What each byte is among the hexadecimal digits: bit 0 a decimal digit,
// bit 1 a letter a-f, bit 2 a letter A-F.
constexpr std::array<uint8_t, 256> kHexClass = [] {
  std::array<uint8_t, 256> c{};
  for (int b = '0'; b <= '9'; ++b) c[static_cast<size_t>(b)] = 1;
  for (int b = 'a'; b <= 'f'; ++b) c[static_cast<size_t>(b)] = 2;
  for (int b = 'A'; b <= 'F'; ++b) c[static_cast<size_t>(b)] = 4;
  return c;
}();

// "hh:hh:" or "hh-hh-" from p[s], the four digits of one case (or digits
// only, listed in both).
template <class Hit>
void MacAt(const uint8_t* p, size_t s, size_t n, const Hit& hit) {
  if (s + 6 > n) return;
  const uint8_t sep = p[s + 2];
  if ((sep != ':' && sep != '-') || p[s + 5] != sep) return;
  const unsigned a = kHexClass[p[s]], b = kHexClass[p[s + 1]], c = kHexClass[p[s + 3]], d = kHexClass[p[s + 4]];
  // Each a digit (every class is one bit, none is 0), and letters of one
  // case at most; letters if any is not decimal.
  if (a == 0 || b == 0 || c == 0 || d == 0) return;
  const unsigned classes = a | b | c | d;
  if ((classes & 6) == 6) return;
  hit(s, s + 6, (classes & 6) != 0 ? 1 : 2);
}

// "1", a digit from 3 to 9, a digit, from p[s].
template <class Hit>
void MobileAt(const uint8_t* p, size_t s, size_t n, const Hit& hit) {
  if (s + 3 <= n && p[s] == '1' && p[s + 1] >= '3' && p[s + 1] <= '9' && IsDigit(p[s + 2])) hit(s, s + 3, 1);
}

// Four hexadecimal digits of one case from p[s].
template <class Hit>
void HexAt(const uint8_t* p, size_t s, size_t n, bool capital, const Hit& hit) {
  if (s + 4 > n) return;
  for (size_t k = s; k < s + 4; ++k) {
    if (!(capital ? IsCapitalHex(p[k]) : IsSmallHex(p[k]))) return;
  }
  hit(s, s + 4, 1);
}

// The key bytes a generator's hits may have, for as many bytes from q as a
// vector V holds (16 or 32), one shape per generator; each reads at most
// V's bytes and 8 more. Written with the compiler's vector types, so that
// one shape serves both widths; 0xff in a byte marks a key byte.
// The 32-byte vectors are only ever inlined into the wide loops, which have
// the instructions; no call passes one, so the warning about their calling
// convention does not apply (it is given at the end of the file).
#pragma GCC diagnostic ignored "-Wpsabi"
using Bytes16 = uint8_t __attribute__((vector_size(16)));
using Bytes32 = uint8_t __attribute__((vector_size(32)));

template <class V>
__attribute__((always_inline)) inline V Load(const uint8_t* p) {
  V v;
  std::memcpy(&v, p, sizeof(V));
  return v;
}

// 0xff in each byte of v from `lo` to `hi`.
template <class V>
__attribute__((always_inline)) inline V InRange(V v, char lo, char hi) {
  return reinterpret_cast<V>(static_cast<V>(v - static_cast<uint8_t>(lo)) <= static_cast<uint8_t>(hi - lo));
}

template <class V>
__attribute__((always_inline)) inline V Is(V v, char c) {
  return reinterpret_cast<V>(v == static_cast<uint8_t>(c));
}

struct Ipv4Shape {
  template <class V>
  __attribute__((always_inline)) static V At(const uint8_t* q) {
    return Is(Load<V>(q), '.');
  }
};

struct Ipv6Shape {
  template <class V>
  __attribute__((always_inline)) static V At(const uint8_t* q) {
    return Is(Load<V>(q), ':');
  }
};

// A separator two bytes on and the same one three bytes further.
struct MacShape {
  template <class V>
  __attribute__((always_inline)) static V At(const uint8_t* q) {
    const V sep = Load<V>(q + 2);
    return (Is(sep, ':') | Is(sep, '-')) & reinterpret_cast<V>(sep == Load<V>(q + 5));
  }
};

struct MobileShape {
  template <class V>
  __attribute__((always_inline)) static V At(const uint8_t* q) {
    return Is(Load<V>(q), '1') & InRange(Load<V>(q + 1), '3', '9') & InRange(Load<V>(q + 2), '0', '9');
  }
};

template <bool kCapital>
struct HexShape {
  template <class V>
  __attribute__((always_inline)) static V At(const uint8_t* q) {
    V m = InRange(Load<V>(q), '0', '9') | InRange(Load<V>(q), kCapital ? 'A' : 'a', kCapital ? 'F' : 'f');
    for (size_t k = 1; k < 4; ++k) {
      const V v = Load<V>(q + k);
      m &= InRange(v, '0', '9') | InRange(v, kCapital ? 'A' : 'a', kCapital ? 'F' : 'f');
    }
    return m;
  }
};

// 19 or 20, a month from 0x, a day from 0x to 3x; the other digits are
// tested at the byte.
struct DateShape {
  template <class V>
  __attribute__((always_inline)) static V At(const uint8_t* q) {
    const V first = Load<V>(q);
    const V second = Load<V>(q + 1);
    const V century = (Is(first, '1') & Is(second, '9')) | (Is(first, '2') & Is(second, '0'));
    return century & InRange(Load<V>(q + 4), '0', '1') & InRange(Load<V>(q + 6), '0', '3');
  }
};

// Sets out[i] to the shape's bits of each block and or-s them into any[i],
// where any is not null: sixteen bytes at a time, or with the 32-byte
// instructions where the processor has them.
template <class Shape>
void EachNarrow(const uint8_t* q, size_t blocks, uint16_t* out, uint16_t* any) {
  for (size_t i = 0; i < blocks; ++i, q += 16) {
    const auto m = static_cast<uint16_t>(_mm_movemask_epi8(reinterpret_cast<__m128i>(Shape::template At<Bytes16>(q))));
    out[i] = m;
    if (any != nullptr) any[i] = static_cast<uint16_t>(any[i] | m);
  }
}

template <class Shape>
__attribute__((target("avx2"))) void EachWide(const uint8_t* q, size_t blocks, uint16_t* out, uint16_t* any) {
  size_t i = 0;
  for (; i + 2 <= blocks; i += 2, q += 32) {
    const auto m =
        static_cast<uint32_t>(_mm256_movemask_epi8(reinterpret_cast<__m256i>(Shape::template At<Bytes32>(q))));
    out[i] = static_cast<uint16_t>(m);
    out[i + 1] = static_cast<uint16_t>(m >> 16);
    if (any != nullptr) {
      any[i] = static_cast<uint16_t>(any[i] | m);
      any[i + 1] = static_cast<uint16_t>(any[i + 1] | m >> 16);
    }
  }
  if (i < blocks) EachNarrow<Shape>(q, 1, out + i, any == nullptr ? nullptr : any + i);
}

// Whether the n bytes at a and at b are the same: words of a few bytes
// compared in two loads each that may overlap, longer ones by memcmp.
bool SameBytes(const char* a, const char* b, size_t n) {
  const auto same = [&](auto width) __attribute__((always_inline)) {
    decltype(width) x;
    decltype(width) y;
    std::memcpy(&x, a, sizeof(x));
    std::memcpy(&y, b, sizeof(y));
    if (x != y) return false;
    std::memcpy(&x, a + n - sizeof(x), sizeof(x));
    std::memcpy(&y, b + n - sizeof(y), sizeof(y));
    return x == y;
  };
  if (n >= 8) return n <= 16 ? same(uint64_t{}) : std::memcmp(a, b, n) == 0;
  if (n >= 4) return same(uint32_t{});
  if (n >= 2) return same(uint16_t{});
  return n == 0 || *a == *b;
}

// Whether the processor has the 32-byte instructions.
const bool kHasWide = __builtin_cpu_supports("avx2");

template <class Shape>
void Each(const uint8_t* q, size_t blocks, uint16_t* out, uint16_t* any) {
  if (kHasWide) {
    EachWide<Shape>(q, blocks, out, any);
  } else {
    EachNarrow<Shape>(q, blocks, out, any);
  }
}

// The generators, each of a kind of its own.
constexpr size_t kScannerKinds = 7;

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

void ScannerMatcher::Masks(const uint8_t* q, size_t blocks, uint16_t* out, uint16_t* any) const {
  switch (kind_) {
    case Kind::kIpv4:
      return Each<Ipv4Shape>(q, blocks, out, any);
    case Kind::kIpv6:
      return Each<Ipv6Shape>(q, blocks, out, any);
    case Kind::kMac:
      return Each<MacShape>(q, blocks, out, any);
    case Kind::kMobile:
      return Each<MobileShape>(q, blocks, out, any);
    case Kind::kHexSmall:
      return Each<HexShape<false>>(q, blocks, out, any);
    case Kind::kHexCapital:
      return Each<HexShape<true>>(q, blocks, out, any);
    case Kind::kDate:
      return Each<DateShape>(q, blocks, out, any);
    case Kind::kNone:
      std::fill_n(out, blocks, 0);
      return;
  }
}

template <class Hit>
void ScannerMatcher::DateAt(const uint8_t* p, size_t k, size_t n, const Hit& hit) const {
  // Eight digits from k that can be a listed date (19xx or 20xx, a month
  // from 0x, a day from 0x to 3x) are read as a number.
  if (k + 8 > n) return;
  // The eight bytes at once, the first in the lowest byte: digits where
  // each has the high nibble 3 and a low nibble that takes 6 without a
  // carry.
  static_assert(std::endian::native == std::endian::little);
  constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0u;
  constexpr uint64_t kThrees = 0x3030303030303030u;
  uint64_t x;
  std::memcpy(&x, p + k, sizeof(x));
  if ((x & kHigh) != kThrees || ((x + 0x0606060606060606u) & kHigh) != kThrees) return;
  const bool century = (p[k] == '1' && p[k + 1] == '9') || (p[k] == '2' && p[k + 1] == '0');
  if (!century || p[k + 4] > '1' || p[k + 6] > '3') return;
  // The digits' values, joined pairwise into two digits, four and eight.
  uint64_t v = x - kThrees;
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFu;
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFu;
  v = (v * 10000 + (v >> 32)) & 0xFFFFFFFFu;
  if (IsDate(static_cast<uint32_t>(v))) hit(k, k + 8, 1);
}

template <class Hit>
void ScannerMatcher::HitsInBlock(std::string_view text, size_t at, unsigned bits, const Hit& hit) const {
  const uint8_t* p = Bytes(text);
  const size_t n = text.size();
  // The kind is chosen once for all the marked bytes.
  const auto each = [&](const auto& at_byte) __attribute__((always_inline)) {
    for (; bits != 0; bits &= bits - 1) at_byte(at + static_cast<size_t>(std::countr_zero(bits)));
  };
  switch (kind_) {
    case Kind::kIpv4:
      return each([&](size_t k) __attribute__((always_inline)) { Ipv4At(p, k, hit); });
    case Kind::kIpv6:
      return each([&](size_t k) __attribute__((always_inline)) { Ipv6At(p, k, hit); });
    case Kind::kMac:
      return each([&](size_t k) __attribute__((always_inline)) { MacAt(p, k, n, hit); });
    case Kind::kMobile:
      return each([&](size_t k) __attribute__((always_inline)) { MobileAt(p, k, n, hit); });
    case Kind::kHexSmall:
      return each([&](size_t k) __attribute__((always_inline)) { HexAt(p, k, n, false, hit); });
    case Kind::kHexCapital:
      return each([&](size_t k) __attribute__((always_inline)) { HexAt(p, k, n, true, hit); });
    case Kind::kDate:
      return each([&](size_t k) __attribute__((always_inline)) { DateAt(p, k, n, hit); });
    case Kind::kNone:
      return;
  }
}

void ScannerMatcher::HitsAt(std::string_view text, size_t k, const ScannerHit& hit) const {
  HitsInBlock(text, k, 1u, hit);
}

void ScannerMatcher::Scan(std::string_view text, const ScannerHit& hit) const {
  ahocorasick::Machine::ForRuns(text, [&](const uint8_t* q, size_t at, size_t blocks, size_t inside) {
    uint16_t masks[ahocorasick::Machine::kRunBlocks];
    Masks(q, blocks, masks);
    for (size_t b = 0; b < blocks; ++b, at += 16) {
      const unsigned m = masks[b] & ahocorasick::Machine::Inside(b, inside);
      if (m != 0) HitsInBlock(text, at, m, hit);
    }
  });
}

void FinderStore::ScanStep1(std::string_view text, std::vector<Found>& words, std::vector<Found>& scanned) const {
  static const std::vector<FinderScanner::Use> kNoUses;
  const std::vector<FinderScanner::Use>& uses = scanner_ != nullptr ? scanner_->uses() : kNoUses;
  words.clear();
  scanned.clear();
  const ahocorasick::Term* const terms = acm_->terms().data();
  const auto on_word = [&](int64_t end, const ahocorasick::Term* t) {
    const int64_t start = end - t->Len;
    // Within the text: the machine found the term there.
    const char* const spelt = text.data() + start;
    const auto len = static_cast<size_t>(t->Len);
    for (const Spelling& s : spellings_[static_cast<size_t>(t - terms)]) {
      // The spellings of a term are its case variants, of its length, and
      // most differ in the case of the first or the last letter: those two
      // bytes are compared before the whole word.
      if (s.word.size() != len || s.word.front() != spelt[0] || s.word.back() != spelt[len - 1] ||
          !SameBytes(s.word.data(), spelt, len)) {
        continue;
      }
      const auto from = static_cast<uint64_t>(start);
      words.push_back(
          Found{KeyOf(from, static_cast<uint64_t>(end)) << 3, static_cast<size_t>(start), s.shared, &s.word});
      break;
    }
  };
  // The scanners' key bytes, found with the words' starts: each use's
  // masks of the run, then the bytes they mark tested, and a hit kept
  // where the bytes beside it meet what the use's rules need.
  struct Scanners {
    Scanners(const std::vector<FinderScanner::Use>& u, const std::vector<Beside>* n, const std::array<Shared, 2>* sh,
             std::string_view t, std::vector<Found>& s)
        : uses(u), needs(n), shared(sh), count(u.size()), text(t), scanned(s) {}
    const std::vector<FinderScanner::Use>& uses;
    const std::vector<Beside>* needs;     // by use
    const std::array<Shared, 2>* shared;  // by use
    const size_t count;
    std::string_view text;
    std::vector<Found>& scanned;
    // By use: a store has one use per generator at most.
    std::array<std::array<uint16_t, ahocorasick::Machine::kRunBlocks>, kScannerKinds> masks;
    void Masks(const uint8_t* q, size_t blocks, uint16_t* out) {
      // The whole room (out holds a run's most blocks), cleared in a few
      // stores rather than by a count.
      std::fill_n(out, ahocorasick::Machine::kRunBlocks, 0);
      for (size_t u = 0; u < count; ++u) uses[u].matcher->Masks(q, blocks, masks[u].data(), out);
    }
    void Hits(size_t block, size_t at, unsigned bits) const {
      for (size_t u = 0; u < count; ++u) {
        const unsigned m = masks[u][block] & bits;
        if (m == 0) continue;
        const std::vector<Beside>& need = needs[u];
        const std::array<Shared, 2>& of_use = shared[u];
        const auto on_hit = [&](size_t start, size_t end, int times) __attribute__((always_inline)) {
          if (MeetsOne(need, text, start, end))
            scanned.push_back(Found{KeyOf(start, end) << 3 | u, start, &of_use[times == 2 ? 1 : 0], nullptr});
        };
        uses[u].matcher->HitsInBlock(text, at, m, on_hit);
      }
    }
  };
  Scanners scanners(uses, scanner_needs_.data(), scanner_shared_.data(), text, scanned);
  acm_->Scan(text, on_word, scanners);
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
