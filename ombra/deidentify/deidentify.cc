#include "ombra/deidentify/deidentify.h"

#include <emmintrin.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>

#include "kit/stdlog.h"
#include "kit/unicode.h"

namespace ombradeidentify {

namespace {

std::atomic<int64_t>& MaskErrorCounter() {
  static std::atomic<int64_t> errors{0};
  return errors;
}

std::shared_ptr<const io::MaskParams> Row(int64_t left, int64_t right, std::u32string_view skipped) {
  auto p = std::make_shared<io::MaskParams>();
  p->LeftSkip = left;
  p->RightSkip = right;
  if (!skipped.empty()) p->SkippedRunes.emplace(skipped.begin(), skipped.end());
  return p;
}

// The byte index of the first byte of `value` that is one of `bytes`;
// npos when none.
size_t FirstOf(std::string_view value, std::string_view bytes) { return value.find_first_of(bytes); }

// value[0, cut] kept as it is, the rest masked by MaskGeneral, forced.
std::string KeepThenMask(std::string_view value, size_t cut, int64_t left, int64_t right, SkippedSet skipped,
                         std::string_view mask) {
  std::string out(value.substr(0, cut + 1));
  out += Masker::MaskGeneral(value.substr(cut + 1), left, right, true, skipped, mask);
  return out;
}

}  // namespace

const std::shared_ptr<const MaskParamsConf>& BuiltinMaskParams() {
  static const auto* const conf =
      new std::shared_ptr<const MaskParamsConf>(std::make_shared<MaskParamsConf>(MaskParamsConf{
          {"real_name", Row(1, 0, U"")},
          {"telephone", Row(0, 4, U"()-+ .")},
          {"mobile", Row(3, 2, U"()-+ .")},
          {"bank_account", Row(0, 4, U"- ")},
          {"email", Row(1, 0, U"@")},
          {"china_id", Row(1, 1, U"")},
          {"hk_mo_exit_entry_permit", Row(2, 2, U"")},
          {"passport", Row(2, 2, U"")},
          {"china_service_member_id", Row(2, 2, U"")},
          {"session", Row(6, 6, U"")},
          {"date_of_birth", Row(0, 0, U"-/ :,")},
          {"mac_addr", Row(0, 0, U"-:")},
      }));
  return *conf;
}

kit::Error CheckMaskStr(std::string_view mask) {
  const std::u32string runes = kit::DecodeUtf8(mask);
  if (runes.empty()) return kit::Error::New("mask should not be empty");
  if (runes.size() > 1) return kit::Errorf("mask should not a single rune but {} is provided", mask);
  return {};
}

kit::Result<std::shared_ptr<Masker>> NewMasker(std::string_view mask) {
  if (kit::Error err = CheckMaskStr(mask)) return err;
  return std::make_shared<Masker>(std::string(mask), kit::DecodeUtf8(mask)[0], BuiltinMaskParams());
}

void Deidentifier::DeidentifyInPlace(std::span<char> value, std::string_view sensitive_type,
                                     const std::vector<io::CallOption>& options, const io::CallCtx& /*ctx*/) const {
  std::string masked = Deidentify(std::string_view(value.data(), value.size()), sensitive_type, options);
  if (masked.size() < value.size()) masked.append(value.size() - masked.size(), '*');
  std::copy_n(masked.data(), value.size(), value.data());
}

void Deidentifier::DeidentifyEachInPlace(std::span<char> text, std::span<const TextValue> values,
                                         const std::vector<io::CallOption>& options, const io::CallCtx& ctx,
                                         size_t* done) const {
  for (*done = 0; *done < values.size(); ++*done) {
    const TextValue& v = values[*done];
    DeidentifyInPlace(text.subspan(v.Start, v.End - v.Start), v.SensitiveType, options, ctx);
  }
}

// A byte value times this stands in every byte lane of a word.
constexpr uint64_t kByteLanes = 0x0101010101010101;

struct AsciiSkips {
  // The skipped ASCII bytes as bits (a byte above 0x7F ends the pass), and
  // the first few of them as a list for the word-wide count.
  std::array<uint64_t, 2> bits{};
  std::array<uint64_t, 8> words{};  // each skipped byte in every byte lane
  size_t listed = 0;
  bool listed_all = true;
  // Added to a word of ASCII bytes, these set the top bit of each lane at
  // or above the least listed byte and of each lane above the greatest:
  // a word with no lane between them holds none of the listed bytes.
  uint64_t from_least = 0;
  uint64_t past_greatest = 0;
  bool digit = false;  // a digit is skipped

  explicit AsciiSkips(SkippedSet skipped) {
    if (skipped == nullptr) return;
    char32_t least = 0x7F;
    char32_t greatest = 0;
    for (char32_t r : *skipped) {
      if (r >= 128) continue;
      digit = digit || (r >= '0' && r <= '9');
      bits[r >> 6] |= uint64_t{1} << (r & 63);
      if (listed < words.size()) {
        words[listed++] = kByteLanes * r;
        least = std::min(least, r);
        greatest = std::max(greatest, r);
      } else {
        listed_all = false;
      }
    }
    from_least = kByteLanes * (0x80 - least);
    past_greatest = kByteLanes * (0x7F - greatest);
  }
};

namespace {

bool AsciiMask(std::string_view mask) { return mask.size() == 1 && static_cast<uint8_t>(mask[0]) < 0x80; }

uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// MaskAscii of any value with a one-byte ASCII mask, eight bytes at a time
// while the skipped bytes are listed, else byte by byte.
[[gnu::noinline]] bool MaskAsciiBytes(std::span<char> out, int64_t left, int64_t right, bool forced,
                                      const AsciiSkips& skips, char mask) {
  const auto& skip_bits = skips.bits;
  const auto& skip_words = skips.words;
  const size_t listed = skips.listed;
  const bool listed_all = skips.listed_all;
  const auto skip = [&](uint8_t b) { return b < 128 && ((skip_bits[b >> 6] >> (b & 63)) & 1) != 0; };
  // Bit 0 of each byte lane of `word` that holds one of the listed skipped
  // bytes (a lane holds at most one of them).
  const uint64_t from_least = skips.from_least;
  const uint64_t past_greatest = skips.past_greatest;
  const auto skipped_lanes = [&](uint64_t word) {
    constexpr uint64_t kLow7 = kByteLanes * 0x7F;
    // Lanes of bytes above 0x7F may carry into the next ones, but a value
    // with such a byte is not masked here: what its lanes count does not
    // matter.
    if (((word + from_least) & ~(word + past_greatest) & (kByteLanes * 0x80)) == 0) return uint64_t{0};
    uint64_t hits = 0;
    for (size_t k = 0; k < listed; ++k) {
      const uint64_t x = word ^ skip_words[k];
      hits |= ~(((x & kLow7) + kLow7) | x | kLow7);
    }
    return hits >> 7;
  };
  const auto lanes_set = [](uint64_t lanes) { return static_cast<int64_t>((lanes * kByteLanes) >> 56); };
  // One pass checks the bytes and counts those not skipped: eight at a time
  // while the skipped bytes are few (the last bytes of a value of eight or
  // more in the word that ends it, counting its new lanes only), else byte
  // by byte.
  const auto size = static_cast<int64_t>(out.size());
  int64_t skipped_bytes = 0;
  uint64_t high = 0;
  size_t i = 0;
  if (listed_all) {
    for (; i + 8 <= out.size(); i += 8) {
      uint64_t word;
      std::memcpy(&word, out.data() + i, sizeof word);
      high |= word;
      skipped_bytes += lanes_set(skipped_lanes(word));
    }
    if (i < out.size() && out.size() >= 8) {
      uint64_t word;
      std::memcpy(&word, out.data() + out.size() - 8, sizeof word);
      high |= word;
      const size_t fresh = out.size() - i;  // the word's last lanes
      skipped_bytes += lanes_set(skipped_lanes(word) & (kByteLanes << (8 * (8 - fresh))));
      i = out.size();
    }
  }
  for (; i < out.size(); ++i) {
    const auto b = static_cast<uint8_t>(out[i]);
    high |= b;
    skipped_bytes += skip(b) ? 1 : 0;
  }
  if ((high & (kByteLanes * 0x80)) != 0) return false;
  const int64_t count = size - skipped_bytes;
  const bool short_value = count < left + right;
  if (short_value && !forced) return true;
  if (count == size) {
    // Nothing skipped: the masked bytes are one stretch.
    const int64_t from = short_value ? 0 : std::clamp<int64_t>(left, 0, size);
    const int64_t to = short_value ? size : std::clamp<int64_t>(size - right, 0, size);
    if (from < to) std::fill(out.begin() + from, out.begin() + to, mask);
    return true;
  }
  // The bytes not skipped are counted from 0; those from `first` to before
  // `stop` are masked.
  const int64_t first = short_value ? 0 : left;
  const int64_t stop = short_value ? count : count - right;
  int64_t n = 0;
  i = 0;
  for (; i < out.size() && n < first; ++i) n += skip(static_cast<uint8_t>(out[i])) ? 0 : 1;
  if (listed_all) {
    // Whole words while all their counted bytes are to be masked.
    for (; i + 8 <= out.size(); i += 8) {
      uint64_t word;
      std::memcpy(&word, out.data() + i, sizeof word);
      const uint64_t kept = skipped_lanes(word) * 0xFF;
      const int64_t counted = 8 - lanes_set(kept & kByteLanes);
      if (n + counted > stop) break;
      word = (word & kept) | (kByteLanes * static_cast<uint8_t>(mask) & ~kept);
      std::memcpy(out.data() + i, &word, sizeof word);
      n += counted;
    }
  }
  for (; i < out.size() && n < stop; ++i) {
    if (skip(static_cast<uint8_t>(out[i]))) continue;
    out[i] = mask;
    ++n;
  }
  return true;
}

// Values of 4 to 64 bytes are read as 16-byte blocks that never reach
// outside them: blocks at 0, 16, ... and one that ends with the value. A
// value shorter than 16 bytes is one block of its first and its last eight
// bytes (four, when shorter than 8). Blocks may overlap: a byte reads the
// same in each block that holds it, and is written the same.
constexpr size_t kLeastBlocked = 4;
constexpr size_t kMostBlocked = 64;

// `v` with `with` in each lane whose bit is set in `lanes`.
inline __m128i Blend(__m128i v, uint32_t lanes, __m128i with) {
  __m128i x = _mm_cvtsi32_si128(static_cast<int32_t>(lanes));
  // The low byte of the lanes in lanes 0-7, the high one in 8-15.
  x = _mm_unpacklo_epi8(x, x);
  x = _mm_unpacklo_epi16(x, x);
  x = _mm_unpacklo_epi32(x, x);
  const __m128i bit = _mm_set1_epi64x(static_cast<int64_t>(0x8040201008040201));
  const __m128i sel = _mm_cmpeq_epi8(_mm_and_si128(x, bit), bit);
  return _mm_or_si128(_mm_andnot_si128(sel, v), _mm_and_si128(sel, with));
}

// The blocks of a value: kBlocks of 16 bytes, or, with kBlocks 0, the one
// block of a value shorter than 16 bytes. Lane masks of a block (bit k for
// lane k) and byte masks of the value (bit i for byte i) are turned into
// each other by Place and Lanes.
template <int kBlocks>
class Blocks {
 public:
  static constexpr int kCount = kBlocks == 0 ? 1 : kBlocks;

  Blocks(char* p, size_t n) : p_(p), n_(n) {
    if constexpr (kBlocks == 0) {
      if (n >= 8) {
        v_[0] = _mm_set_epi64x(static_cast<int64_t>(Load64(p + n - 8)), static_cast<int64_t>(Load64(p)));
      } else {
        v_[0] = _mm_set_epi32(0, 0, static_cast<int32_t>(Load32(p + n - 4)), static_cast<int32_t>(Load32(p)));
      }
    } else {
      for (int j = 0; j < kBlocks; ++j) v_[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + At(j)));
    }
  }

  __m128i operator[](int j) const { return v_[j]; }

  uint64_t Place(uint32_t lanes, int j) const {
    if constexpr (kBlocks == 0) {
      if (n_ >= 8) return (lanes & 0xFF) | (static_cast<uint64_t>(lanes >> 8) << (n_ - 8));
      return (lanes & 0xF) | (static_cast<uint64_t>((lanes >> 4) & 0xF) << (n_ - 4));
    } else {
      return static_cast<uint64_t>(lanes) << At(j);
    }
  }

  uint32_t Lanes(uint64_t bits, int j) const {
    if constexpr (kBlocks == 0) {
      if (n_ >= 8) return static_cast<uint32_t>((bits & 0xFF) | (((bits >> (n_ - 8)) & 0xFF) << 8));
      return static_cast<uint32_t>((bits & 0xF) | (((bits >> (n_ - 4)) & 0xF) << 4));
    } else {
      return static_cast<uint32_t>(bits >> At(j)) & 0xFFFF;
    }
  }

  // Writes `mask` over each byte whose bit is set in `sel`, and every other
  // byte of the blocks back as it was read.
  void Fill(uint64_t sel, char mask) const {
    const __m128i with = _mm_set1_epi8(mask);
    if constexpr (kBlocks == 0) {
      const __m128i r = Blend(v_[0], Lanes(sel, 0), with);
      if (n_ >= 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p_), r);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p_ + n_ - 8), _mm_unpackhi_epi64(r, r));
        return;
      }
      const auto head = static_cast<uint32_t>(_mm_cvtsi128_si32(r));
      const auto tail = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(r, 4)));
      std::memcpy(p_, &head, sizeof head);
      std::memcpy(p_ + n_ - 4, &tail, sizeof tail);
    } else {
      for (int j = 0; j < kBlocks; ++j) {
        const uint32_t lanes = Lanes(sel, j);
        if (lanes != 0) _mm_storeu_si128(reinterpret_cast<__m128i*>(p_ + At(j)), Blend(v_[j], lanes, with));
      }
    }
  }

 private:
  // Where block j begins: the last one ends with the value.
  size_t At(int j) const { return j + 1 < kBlocks ? static_cast<size_t>(16 * j) : n_ - 16; }

  char* p_;
  size_t n_;
  __m128i v_[kCount];
};

// Writes `mask` over bytes lo to before hi of p, lo < hi, in a few stores
// that may overlap and never reach outside those bytes.
[[gnu::always_inline]] inline void FillRange(char* p, size_t lo, size_t hi, char mask) {
  const size_t n = hi - lo;
  char* q = p + lo;
  if (n >= 16) {
    const __m128i with = _mm_set1_epi8(mask);
    for (size_t at = 0; at + 16 < n; at += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(q + at), with);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + n - 16), with);
  } else if (n >= 8) {
    const uint64_t with = kByteLanes * static_cast<uint8_t>(mask);
    std::memcpy(q, &with, sizeof with);
    std::memcpy(q + n - 8, &with, sizeof with);
  } else if (n >= 4) {
    const auto with = static_cast<uint32_t>(kByteLanes * static_cast<uint8_t>(mask));
    std::memcpy(q, &with, sizeof with);
    std::memcpy(q + n - 4, &with, sizeof with);
  } else {
    for (size_t i = 0; i < n; ++i) q[i] = mask;
  }
}

// Sets of a value's bytes, bit i for byte i.
struct ByteSets {
  uint64_t high = 0;     // above 0x7F; for a value examined whole, any bits when one is
  uint64_t skipped = 0;  // listed in the skipped set
  uint64_t digits = 0;   // '0' to '9' (mobile values only)
  uint64_t cuts = 0;     // ')', ' ', '-' or '.' (mobile values only)
};

template <bool kMobile, int kBlocks>
[[gnu::always_inline]] inline ByteSets SetsOf(const Blocks<kBlocks>& b, const AsciiSkips& skips) {
  constexpr int kCount = Blocks<kBlocks>::kCount;
  __m128i hits[kCount];
  for (int j = 0; j < kCount; ++j) hits[j] = _mm_setzero_si128();
  for (size_t k = 0; k < skips.listed; ++k) {
    const __m128i skip = _mm_set1_epi64x(static_cast<int64_t>(skips.words[k]));
    for (int j = 0; j < kCount; ++j) hits[j] = _mm_or_si128(hits[j], _mm_cmpeq_epi8(b[j], skip));
  }
  ByteSets s;
  if constexpr (!kMobile) {
    // Every byte is examined: whether any is above 0x7F is enough.
    __m128i any = b[0];
    for (int j = 1; j < kCount; ++j) any = _mm_or_si128(any, b[j]);
    s.high = static_cast<uint64_t>(_mm_movemask_epi8(any));
    if constexpr (kBlocks == 0) s.high = b.Place(static_cast<uint32_t>(s.high), 0);
  }
  for (int j = 0; j < kCount; ++j) {
    if constexpr (kMobile) s.high |= b.Place(static_cast<uint32_t>(_mm_movemask_epi8(b[j])), j);
    if (skips.listed != 0) s.skipped |= b.Place(static_cast<uint32_t>(_mm_movemask_epi8(hits[j])), j);
    if constexpr (kMobile) {
      // Bytes above 0x7F compare as negative: never digits.
      const __m128i v = b[j];
      const __m128i digits =
          _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
      const __m128i cuts =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(')')), _mm_cmpeq_epi8(v, _mm_set1_epi8(' '))),
                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('-')), _mm_cmpeq_epi8(v, _mm_set1_epi8('.'))));
      s.digits |= b.Place(static_cast<uint32_t>(_mm_movemask_epi8(digits)), j);
      s.cuts |= b.Place(static_cast<uint32_t>(_mm_movemask_epi8(cuts)), j);
    }
  }
  return s;
}

// The bits set in x, without the library call std::popcount makes on a
// processor that need not count them in one instruction.
inline int BitCount(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555;
  x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
  return static_cast<int>((x * kByteLanes) >> 56);
}

// The bits from `lo` to before `hi`, 0 <= lo, hi <= 64.
inline uint64_t BitRange(int64_t lo, int64_t hi) {
  if (lo >= hi) return 0;
  return (~uint64_t{0} >> (64 - hi)) & (~uint64_t{0} << lo);
}

// The bytes MaskAscii masks of a value of `size` bytes with these sets,
// from byte `from` on (`from` < `size`); false when one of those is above
// 0x7F.
[[gnu::always_inline]] inline bool Masked(const ByteSets& sets, size_t from, size_t size, int64_t left, int64_t right,
                                          bool forced, uint64_t* masked) {
  const auto n = static_cast<int64_t>(size);
  const auto first = static_cast<int64_t>(from);
  const uint64_t region = BitRange(first, n);
  if ((sets.high & region) != 0) return false;
  uint64_t sel = region & ~sets.skipped;  // the counted bytes
  const int64_t count = sel == region ? n - first : BitCount(sel);
  const bool short_value = count < left + right;
  if (short_value && !forced) {
    sel = 0;
  } else if (!short_value && sel == region) {
    sel = BitRange(std::clamp<int64_t>(first + left, first, n), std::clamp<int64_t>(n - right, first, n));
  } else if (!short_value) {
    // Counted bytes from the left-th to before the (count - right)-th; past
    // 64 no bit is left to clear.
    for (int64_t k = std::min<int64_t>(left, 64); k > 0; --k) sel &= sel - 1;
    for (int64_t k = std::min<int64_t>(right, 64); k > 0 && sel != 0; --k) {
      sel ^= uint64_t{1} << (63 - std::countl_zero(sel));
    }
  }
  *masked = sel;
  return true;
}

// MaskAscii (MaskMobile's, for kMobile) of a value Blocks<kBlocks> holds
// whose skipped ASCII bytes are all listed.
template <bool kMobile, int kBlocks>
bool MaskBlocked(std::span<char> value, const AsciiRow& row) {
  const size_t n = value.size();
  const Blocks<kBlocks> blocks(value.data(), n);
  const ByteSets sets = SetsOf<kMobile>(blocks, *row.skips);
  size_t from = 0;
  bool forced = row.forced;
  if constexpr (kMobile) {
    // CutMobile: the eleventh digit from the end when it is a 1, else past
    // the first cut when that lies in the first half.
    uint64_t digits = sets.digits;
    const int popcount = BitCount(digits);
    bool found = false;
    if (popcount >= 11) {
      for (int k = popcount - 11; k > 0; --k) digits &= digits - 1;
      from = static_cast<size_t>(std::countr_zero(digits));
      found = value[from] == '1';
    }
    if (found) {
      forced = true;
    } else {
      const auto cut = static_cast<size_t>(std::countr_zero(sets.cuts));  // 64 when none
      forced = cut <= n / 2;
      from = forced ? cut + 1 : 0;
    }
  }
  uint64_t sel = 0;
  if (!Masked(sets, from, n, row.left, row.right, forced, &sel)) return false;
  if (sel == 0) return true;
  const uint64_t lowest = sel & (~sel + 1);
  if (((sel + lowest) & sel) == 0) {
    // One stretch of bytes.
    FillRange(value.data(), static_cast<size_t>(std::countr_zero(sel)), static_cast<size_t>(64 - std::countl_zero(sel)),
              row.mask);
  } else {
    blocks.Fill(sel, row.mask);
  }
  return true;
}

// MaskAscii of an ASCII value every byte of which counts: the masked bytes
// are one stretch.
inline void MaskStretch(std::span<char> value, int64_t left, int64_t right, bool forced, char mask) {
  const auto size = static_cast<int64_t>(value.size());
  const bool short_value = size < left + right;
  if (short_value && !forced) return;
  const int64_t lo = short_value ? 0 : std::clamp<int64_t>(left, 0, size);
  const int64_t hi = short_value ? size : std::clamp<int64_t>(size - right, 0, size);
  if (lo < hi) FillRange(value.data(), static_cast<size_t>(lo), static_cast<size_t>(hi), mask);
}

// Whether the eight bytes of `word` are all digits.
inline bool Digits(uint64_t word) {
  constexpr uint64_t kHigh = kByteLanes * 0xF0;
  // A high nibble of 3 is '0' to '?'; adding 6 to one of ':' to '?' makes
  // it 4, and carries into no other byte.
  return (word & kHigh) == kByteLanes * 0x30 && ((word + kByteLanes * 6) & kHigh) == kByteLanes * 0x30;
}

// Whether a mobile value is a plain national number, eleven digits from a
// 1: CutMobile keeps nothing before it and masks it forced.
inline bool PlainMobile(std::span<const char> value) {
  return value.size() == 11 && value[0] == '1' && Digits(Load64(value.data())) && Digits(Load64(value.data() + 3));
}

// MaskAscii of a value of 4 or more bytes none of whose ASCII bytes is
// skipped: every byte counts, so the masked bytes are one stretch.
inline bool MaskUncounted(std::span<char> value, const AsciiRow& row) {
  const char* p = value.data();
  const size_t n = value.size();
  uint64_t any = 0;
  if (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8) any |= Load64(p + i);
    any |= Load64(p + n - 8);
  } else {
    any = Load32(p) | Load32(p + n - 4);
  }
  if ((any & (kByteLanes * 0x80)) != 0) return false;
  MaskStretch(value, row.left, row.right, row.forced, row.mask);
  return true;
}

// MaskBlocked for a value of kLeastBlocked to kMostBlocked bytes.
template <bool kMobile>
bool MaskBlocks(std::span<char> value, const AsciiRow& row) {
  switch ((value.size() + 15) / 16) {
    case 1:
      if (value.size() < 16) return MaskBlocked<kMobile, 0>(value, row);
      return MaskBlocked<kMobile, 1>(value, row);
    case 2:
      return MaskBlocked<kMobile, 2>(value, row);
    case 3:
      return MaskBlocked<kMobile, 3>(value, row);
    default:
      return MaskBlocked<kMobile, 4>(value, row);
  }
}

// MaskGeneral of ASCII text with a one-byte mask where the value stands;
// false, with nothing written, when the value or the mask is not such.
// `skips` are those of the skipped set.
inline bool MaskAscii(std::span<char> out, int64_t left, int64_t right, bool forced, const AsciiSkips& skips,
                      std::string_view mask) {
  if (!AsciiMask(mask)) return false;
  if (out.size() >= kLeastBlocked && out.size() <= kMostBlocked && skips.listed_all) {
    return MaskBlocks<false>(out, AsciiRow{left, right, forced, &skips, mask[0]});
  }
  return MaskAsciiBytes(out, left, right, forced, skips, mask[0]);
}

// Where MaskMobile's masked part begins, and whether it is masked forced.
struct MobileCut {
  size_t from = 0;
  bool forced = false;
};

MobileCut CutMobile(std::string_view value) {
  // The number is the value's last eleven digits when they begin with a 1:
  // what stands before them (a country prefix "+86", "(86) ", "%2B86")
  // stays, and the number keeps the digits its plain form keeps, whatever
  // separators it is written with.
  constexpr size_t kNationalDigits = 11;
  size_t digits = 0;
  for (size_t i = value.size(); i-- > 0;) {
    if (value[i] < '0' || value[i] > '9') continue;
    if (++digits < kNationalDigits) continue;
    if (value[i] != '1') break;
    return {i, true};
  }
  const size_t cut = FirstOf(value, ") -.");
  if (cut == std::string_view::npos || cut > value.size() / 2) return {0, false};
  return {cut + 1, true};
}

}  // namespace

std::string Masker::MaskGeneral(std::string_view value, int64_t left, int64_t right, bool forced, SkippedSet skipped,
                                std::string_view mask) {
  if (AsciiMask(mask)) {
    std::string out(value);
    if (MaskAscii(out, left, right, forced, AsciiSkips(skipped), mask)) return out;
  }
  const std::u32string mask_runes = kit::DecodeUtf8(mask);
  std::u32string runes = kit::DecodeUtf8(value);
  if (runes.empty()) return "";
  // A mask without a code point (not reachable through Deidentify) leaves
  // the characters as they are.
  const char32_t mask_rune = mask_runes.empty() ? 0 : mask_runes[0];
  auto counted = [&](char32_t r) { return skipped == nullptr || !skipped->contains(r); };
  int64_t count = 0;
  for (char32_t r : runes) count += counted(r) ? 1 : 0;
  const bool short_value = count < left + right;
  if (short_value && !forced) return std::string(value);
  int64_t n = 0;
  for (char32_t& r : runes) {
    if (!counted(r)) continue;
    const bool masked = short_value || (n >= left && n < count - right);
    if (masked && !mask_runes.empty()) r = mask_rune;
    ++n;
  }
  return kit::EncodeUtf8(runes);
}

std::string Masker::MaskMobile(std::string_view value, int64_t left, int64_t right, SkippedSet skipped,
                               std::string_view mask) {
  const MobileCut cut = CutMobile(value);
  std::string out(value.substr(0, cut.from));
  out += MaskGeneral(value.substr(cut.from), left, right, cut.forced, skipped, mask);
  return out;
}

std::string Masker::MaskTelephone(std::string_view value, int64_t left, int64_t right, SkippedSet skipped,
                                  std::string_view mask) {
  const size_t half = value.size() / 2;
  const size_t paren = value.rfind(')');
  if (paren != std::string_view::npos && paren <= half) {
    return KeepThenMask(value, paren, left, right, skipped, mask);
  }
  const size_t cut = FirstOf(value, "- .");
  if (cut == std::string_view::npos || cut > half) return MaskGeneral(value, left, right, false, skipped, mask);
  return KeepThenMask(value, cut, left, right, skipped, mask);
}

std::string Masker::MaskRealName(std::string_view value, int64_t left, int64_t right, SkippedSet skipped,
                                 std::string_view mask) {
  if (value.empty()) return "";
  if (value.find(' ') == std::string_view::npos) return MaskGeneral(value, left, right, false, skipped, mask);
  std::string out;
  size_t from = 0;
  while (true) {
    const size_t sp = value.find(' ', from);
    const std::string_view part = value.substr(from, sp == std::string_view::npos ? std::string_view::npos : sp - from);
    out += MaskGeneral(part, left, right, false, skipped, mask);
    if (sp == std::string_view::npos) break;
    out += ' ';
    from = sp + 1;
  }
  return out;
}

std::string Masker::Mask(std::string_view value, std::string_view sensitive_type, int64_t left, int64_t right,
                         SkippedSet skipped, std::string_view mask) const {
  if (sensitive_type == "mobile") return MaskMobile(value, left, right, skipped, mask);
  if (sensitive_type == "session") return MaskGeneral(value, left, right, true, skipped, mask);
  if (sensitive_type == "password") {
    std::string out;
    for (int i = 0; i < 10; ++i) out += mask;
    return out;
  }
  if (sensitive_type == "real_name") return MaskRealName(value, left, right, skipped, mask);
  if (sensitive_type == "telephone") return MaskTelephone(value, left, right, skipped, mask);
  return MaskGeneral(value, left, right, false, skipped, mask);
}

std::string MaskWhole(std::string_view value) {
  MaskErrorCounter().fetch_add(1, std::memory_order_relaxed);
  return std::string(value.size(), '*');
}

int64_t MaskErrors() { return MaskErrorCounter().load(std::memory_order_relaxed); }

Masker::Masker(std::string mask, char32_t mask_rune, std::shared_ptr<const MaskParamsConf> conf)
    : maskStr_(std::move(mask)), maskRune_(mask_rune), maskParamsConf_(std::move(conf)) {
  Resolve();
}

void Masker::InitMaskParamsConfig(std::shared_ptr<const MaskParamsConf> conf) {
  maskParamsConf_ = std::move(conf);
  Resolve();
}

void Masker::Resolve() {
  static constexpr std::pair<std::string_view, Form> kForms[] = {{"mobile", Form::kMobile},
                                                                 {"session", Form::kSession},
                                                                 {"password", Form::kPassword},
                                                                 {"real_name", Form::kRealName},
                                                                 {"telephone", Form::kTelephone}};
  types_.clear();
  const auto named = [](std::string type, Form form) {
    TypeMask t;
    t.type = std::move(type);
    t.form = form;
    return t;
  };
  for (const auto& [type, form] : kForms) types_.push_back(named(std::string(type), form));
  if (maskParamsConf_ != nullptr) {
    for (const auto& [type, row] : *maskParamsConf_) {
      auto it = std::find_if(types_.begin(), types_.end(), [&](const TypeMask& t) { return t.type == type; });
      if (it == types_.end()) it = types_.insert(types_.end(), named(type, Form::kGeneral));
      it->row = row.get();
      if (row && row->SkippedRunes) it->skips = std::make_shared<const AsciiSkips>(&*row->SkippedRunes);
    }
  }
  static const io::MaskParams kZeros;
  static const AsciiSkips kNoSkips(nullptr);
  const auto resolve = [&](TypeMask& t) {
    t.params = t.row != nullptr ? t.row : &kZeros;
    t.ascii_mask = AsciiMask(MaskOf(*t.params));
    t.by_row = t.ascii_mask && (t.form == Form::kGeneral || t.form == Form::kMobile || t.form == Form::kSession);
    t.ascii = AsciiRow{t.params->LeftSkip, t.params->RightSkip, t.form == Form::kSession,
                       t.skips ? t.skips.get() : &kNoSkips, t.ascii_mask ? MaskOf(*t.params)[0] : '\0'};
  };
  resolve(unnamed_);
  for (TypeMask& t : types_) {
    resolve(t);
    const size_t n = t.type.size();
    if (n >= 8) {
      t.head = Load64(t.type.data());
      t.tail = Load64(t.type.data() + n - 8);
    } else if (n >= 4) {
      t.head = Load32(t.type.data());
      t.tail = Load32(t.type.data() + n - 4);
    }
  }
  // By length, so that a lookup compares the bytes of those of its length
  // only; by_size_[n] is the first of length n or more.
  std::stable_sort(types_.begin(), types_.end(),
                   [](const TypeMask& a, const TypeMask& b) { return a.type.size() < b.type.size(); });
  for (size_t n = 0, i = 0; n < by_size_.size(); ++n) {
    while (i < types_.size() && types_[i].type.size() < n) ++i;
    by_size_[n] = static_cast<uint32_t>(i);
  }
}

[[gnu::always_inline]] inline const Masker::TypeMask& Masker::Lookup(std::string_view sensitive_type) const {
  const size_t n = sensitive_type.size();
  if (n < 4 || n > 16) return LookupRare(sensitive_type);
  // The first and last four bytes (eight from a name of eight bytes on)
  // cover the whole name.
  const char* name = sensitive_type.data();
  const uint64_t head = n < 8 ? Load32(name) : Load64(name);
  const uint64_t tail = n < 8 ? Load32(name + n - 4) : Load64(name + n - 8);
  for (size_t i = by_size_[n]; i < by_size_[n + 1]; ++i) {
    const TypeMask& t = types_[i];
    if (t.head == head && t.tail == tail) return t;
  }
  return unnamed_;
}

const Masker::TypeMask& Masker::LookupRare(std::string_view sensitive_type) const {
  const size_t n = sensitive_type.size();
  if (n >= by_size_.size() - 1) {
    for (const TypeMask& t : types_) {
      if (t.type == sensitive_type) return t;
    }
    return unnamed_;
  }
  for (size_t i = by_size_[n]; i < by_size_[n + 1]; ++i) {
    if (std::memcmp(types_[i].type.data(), sensitive_type.data(), n) == 0) return types_[i];
  }
  return unnamed_;
}

bool Masker::Choose(const io::CallCtx& ctx, const TypeMask& type, const io::MaskParams** params, SkippedSet* skipped,
                    std::string_view* mask) const {
  const io::MaskParams* row = type.row;
  static const io::MaskParams kZeros;
  *params = row != nullptr ? row : &kZeros;
  if (ctx.DeidentifySpec && ctx.DeidentifySpec->MaskParams) *params = ctx.DeidentifySpec->MaskParams.get();

  *skipped = nullptr;
  if ((*params)->SkippedRunes) {
    *skipped = &*(*params)->SkippedRunes;
  } else if (row != nullptr && row->SkippedRunes) {
    *skipped = &*row->SkippedRunes;
  }

  *mask = MaskOf(**params);
  // A one-byte ASCII mask is one code point.
  if (AsciiMask(*mask)) return true;
  if (kit::Error err = CheckMaskStr(*mask)) {
    kit::StdLogPrint(fmt::format("failed to deidentify, err: {}", err));
    return false;
  }
  return true;
}

[[gnu::always_inline]] inline bool Masker::MaskByRow(std::span<char> value, const TypeMask& type) const {
  const AsciiRow& row = type.ascii;
  const bool mobile = type.form == Form::kMobile;
  if (value.size() - kLeastBlocked <= kMostBlocked - kLeastBlocked && row.skips->listed_all) {
    if (mobile) {
      if (!row.skips->digit && PlainMobile(value)) {
        MaskStretch(value, row.left, row.right, true, row.mask);
        return true;
      }
      return MaskBlocks<true>(value, row);
    }
    return row.skips->listed == 0 ? MaskUncounted(value, row) : MaskBlocks<false>(value, row);
  }
  MobileCut cut;
  if (mobile) {
    cut = CutMobile(std::string_view(value.data(), value.size()));
  } else {
    cut.forced = row.forced;
  }
  return MaskAsciiBytes(value.subspan(cut.from), row.left, row.right, cut.forced, *row.skips, row.mask);
}

[[gnu::noinline]] void Masker::MaskInPlace(std::span<char> value, const TypeMask& type, std::string_view sensitive_type,
                                           const std::vector<io::CallOption>& options, const io::CallCtx& ctx) const {
  const bool general = type.form != Form::kPassword && type.form != Form::kRealName && type.form != Form::kTelephone;
  if (general) {
    // Mask keeps an ASCII value's length, so Deidentify pads nothing.
    const auto in_place = [&](const io::MaskParams& params, const AsciiSkips& skips, std::string_view mask) {
      MobileCut cut;
      if (type.form == Form::kMobile) {
        cut = CutMobile(std::string_view(value.data(), value.size()));
      } else {
        cut.forced = type.form == Form::kSession;
      }
      return MaskAscii(value.subspan(cut.from), params.LeftSkip, params.RightSkip, cut.forced, skips, mask);
    };
    static const AsciiSkips kNone(nullptr);
    if (!ctx.DeidentifySpec && type.ascii_mask) {
      // Without parameters of its own a call masks by the row, as resolved
      // when the table was set.
      if (in_place(*type.params, type.skips ? *type.skips : kNone, MaskOf(*type.params))) return;
    } else {
      const io::MaskParams* params = nullptr;
      SkippedSet skipped = nullptr;
      std::string_view mask;
      if (!Choose(ctx, type, &params, &skipped, &mask)) {
        const std::string whole = MaskWhole(std::string_view(value.data(), value.size()));
        std::copy(whole.begin(), whole.end(), value.begin());
        return;
      }
      // The row's skipped bytes were read when the table was set; a call's
      // own set is read here.
      const bool row_skips = type.row != nullptr && type.row->SkippedRunes && skipped == &*type.row->SkippedRunes;
      if (row_skips || skipped == nullptr) {
        if (in_place(*params, row_skips ? *type.skips : kNone, mask)) return;
      } else if (in_place(*params, AsciiSkips(skipped), mask)) {
        return;
      }
    }
  }
  Deidentifier::DeidentifyInPlace(value, sensitive_type, options, ctx);
}

void Masker::DeidentifyInPlace(std::span<char> value, std::string_view sensitive_type,
                               const std::vector<io::CallOption>& options, const io::CallCtx& ctx) const {
  const TypeMask& type = Lookup(sensitive_type);
  if (!ctx.DeidentifySpec && type.by_row && MaskByRow(value, type)) return;
  MaskInPlace(value, type, sensitive_type, options, ctx);
}

void Masker::DeidentifyEachInPlace(std::span<char> text, std::span<const TextValue> values,
                                   const std::vector<io::CallOption>& options, const io::CallCtx& ctx,
                                   size_t* done) const {
  // Without parameters of its own a call masks by the rows.
  const bool by_rows = !ctx.DeidentifySpec;
  for (*done = 0; *done < values.size(); ++*done) {
    const TextValue& v = values[*done];
    const std::span<char> value(text.data() + v.Start, v.End - v.Start);
    const TypeMask& type = Lookup(v.SensitiveType);
    if (by_rows && type.by_row && MaskByRow(value, type)) continue;
    MaskInPlace(value, type, v.SensitiveType, options, ctx);
  }
}

std::string Masker::Deidentify(std::string_view value, std::string_view sensitive_type,
                               const std::vector<io::CallOption>& options) const {
  const io::CallCtx ctx = io::NewCallCtx(options);
  const io::MaskParams* params = nullptr;
  SkippedSet skipped = nullptr;
  std::string_view mask;
  if (!Choose(ctx, Lookup(sensitive_type), &params, &skipped, &mask)) return MaskWhole(value);

  std::string out = Mask(value, sensitive_type, params->LeftSkip, params->RightSkip, skipped, mask);
  if (out.size() >= value.size()) return out;
  const size_t first = out.find(mask);
  if (first == std::string::npos) {
    // The short result may still hold some of the value: neither it nor
    // the value is logged.
    kit::StdLogPrint(fmt::format("mask {} missing from deidentified value", mask));
    return MaskWhole(value);
  }
  // Whole masks directly behind the first one until the result is as long
  // as the value; a mask of several bytes may overshoot by less than a mask.
  const size_t shortfall = value.size() - out.size();
  const size_t copies = (shortfall + mask.size() - 1) / mask.size();
  std::string padding;
  padding.reserve(copies * mask.size());
  for (size_t i = 0; i < copies; ++i) padding += mask;
  out.insert(first + mask.size(), padding);
  return out;
}

namespace {

kit::Error CheckOp(brisa::rt::OpStatus st, const brisa::rt::TypeRecord* t, std::string_view op) {
  if (st == brisa::rt::OpStatus::kOk) return {};
  return brisa::rt::OpError(st, t, op);
}

kit::Error CopyValue(const brisa::rt::TypeRecord* t, const void* src, void* dst) {
  if (t->ops().copy == nullptr) return kit::Errorf("cannot copy a value of {}", t->String());
  return CheckOp(t->ops().copy(dst, src), t, "copy");
}

}  // namespace

kit::Error Masker::MaskField(const brisa::rt::TypeRecord* t, const void* src, void* dst, const std::string* tag) const {
  using brisa::rt::Kind;
  if (tag == nullptr) return CopyValue(t, src, dst);
  switch (t->Kind()) {
    case Kind::kString: {
      const auto* ops = t->string_ops();
      const std::string_view value(ops->data(src), ops->size(src));
      const io::MaskParams zeros;
      const io::MaskParams* row = &zeros;
      if (auto it = maskParamsConf_->find(*tag); it != maskParamsConf_->end()) row = it->second.get();
      const std::string masked =
          Mask(value, *tag, row->LeftSkip, row->RightSkip, row->SkippedRunes ? &*row->SkippedRunes : nullptr, "*");
      return CheckOp(ops->assign(dst, masked.data(), masked.size()), t, "assign");
    }
    case Kind::kList: {
      const auto* ops = t->list_ops();
      const size_t n = ops->size(src);
      if (kit::Error err = CheckOp(ops->resize(dst, n), t, "resize")) return err;
      const auto* from = static_cast<const char*>(ops->data(src));
      auto* to = static_cast<char*>(ops->data(dst));
      for (size_t i = 0; i < n; ++i) {
        const size_t at = i * t->Elem()->Size;
        if (kit::Error err = MaskField(t->Elem(), from + at, to + at, tag)) return err;
      }
      return {};
    }
    case Kind::kArray: {
      const auto* from = static_cast<const char*>(src);
      auto* to = static_cast<char*>(dst);
      for (size_t i = 0; i < t->Len(); ++i) {
        const size_t at = i * t->Elem()->Size;
        if (kit::Error err = MaskField(t->Elem(), from + at, to + at, tag)) return err;
      }
      return {};
    }
    case Kind::kPointer: {
      const auto* ops = t->pointer_ops();
      if (ops->is_null(src)) {
        ops->reset(dst);
        return {};
      }
      // A raw pointer cannot own a fresh target.
      if (ops->form == brisa::rt::PointerForm::kRaw) return CopyValue(t, src, dst);
      void* target = ops->emplace(dst);
      if (target == nullptr) return kit::Errorf("cannot make a target for {}", t->String());
      return MaskField(t->Elem(), ops->deref(src), target, tag);
    }
    case Kind::kRecord: {
      if (*tag != "struct") return CopyValue(t, src, dst);
      for (size_t i = 0; i < t->NumField(); ++i) {
        const auto& f = t->Field(i);
        const auto* from = static_cast<const char*>(src) + f.Offset;
        auto* to = static_cast<char*>(dst) + f.Offset;
        const std::optional<std::string> field_tag = brisa::rt::TagLookup(f.Tag, "mask");
        const bool tagged = field_tag && !field_tag->empty();
        if (kit::Error err = MaskField(f.Type, from, to, tagged ? &*field_tag : nullptr)) return err;
      }
      return {};
    }
    default:
      return CopyValue(t, src, dst);
  }
}

kit::Error Masker::MaskStructInto(const brisa::rt::TypeRecord* t, const void* src, void* dst) const {
  try {
    // Through smart pointers and optionals to the record, each with a fresh
    // target in the copy.
    while (t->Kind() == brisa::rt::Kind::kPointer) {
      const auto* ops = t->pointer_ops();
      if (ops->is_null(src)) return kit::Error::New("input is nil");
      if (ops->form == brisa::rt::PointerForm::kRaw) return kit::Error::New("input is not struct");
      void* target = ops->emplace(dst);
      if (target == nullptr) return kit::Errorf("cannot make a target for {}", t->String());
      src = ops->deref(src);
      dst = target;
      t = t->Elem();
    }
    if (t->Kind() != brisa::rt::Kind::kRecord || t->IsOpaque()) return kit::Error::New("input is not struct");
    const std::string record = "struct";
    kit::Error err = MaskField(t, src, dst, &record);
    if (err) fmt::print("Recovered in MaskStruct() {}\n", err);
    return err;
  } catch (const std::exception& e) {
    fmt::print("Recovered in MaskStruct() {}\n", e.what());
    return kit::Errorf("Recovered in MaskStruct() {}", e.what());
  }
}

std::string Masker::Recover(std::string_view value, std::string_view /*sensitive_type*/,
                            const std::vector<io::CallOption>& /*options*/) const {
  return std::string(value);
}

std::string OmbraDeidentifier::Deidentify(std::string_view value, std::string_view sensitive_type,
                                          const std::vector<io::CallOption>& options) const {
  const io::CallCtx ctx = io::NewCallCtx(options);
  std::string_view mode = "mask";
  if (ctx.DeidentifySpec && !ctx.DeidentifySpec->Mode.empty()) mode = ctx.DeidentifySpec->Mode;
  if (mode == "mask") return masker_->Deidentify(value, sensitive_type, options);
  kit::StdLogPrint("failed to deidentify: unknown deidentify mode");
  return MaskWhole(value);
}

void OmbraDeidentifier::DeidentifyInPlace(std::span<char> value, std::string_view sensitive_type,
                                          const std::vector<io::CallOption>& options, const io::CallCtx& ctx) const {
  if (!ctx.DeidentifySpec || ctx.DeidentifySpec->Mode.empty() || ctx.DeidentifySpec->Mode == "mask") {
    masker_->DeidentifyInPlace(value, sensitive_type, options, ctx);
    return;
  }
  Deidentifier::DeidentifyInPlace(value, sensitive_type, options, ctx);
}

void OmbraDeidentifier::DeidentifyEachInPlace(std::span<char> text, std::span<const TextValue> values,
                                              const std::vector<io::CallOption>& options, const io::CallCtx& ctx,
                                              size_t* done) const {
  if (!ctx.DeidentifySpec || ctx.DeidentifySpec->Mode.empty() || ctx.DeidentifySpec->Mode == "mask") {
    masker_->DeidentifyEachInPlace(text, values, options, ctx, done);
    return;
  }
  Deidentifier::DeidentifyEachInPlace(text, values, options, ctx, done);
}

std::string OmbraDeidentifier::Recover(std::string_view value, std::string_view /*sensitive_type*/,
                                       const std::vector<io::CallOption>& /*options*/) const {
  return std::string(value);
}

std::shared_ptr<OmbraDeidentifier> DefaultDeidentifier() {
  auto masker = NewMasker("*");
  return std::make_shared<OmbraDeidentifier>(std::move(*masker));
}

}  // namespace ombradeidentify
