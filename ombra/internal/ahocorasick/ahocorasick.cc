#include "ombra/internal/ahocorasick/ahocorasick.h"

#include <fmt/format.h>

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <utility>

namespace ahocorasick {

kit::Error Machine::Build(const std::vector<std::string>& words, bool fold_case) {
  std::array<uint8_t, 256> fold{};
  for (int b = 0; b < 256; ++b) {
    fold[static_cast<size_t>(b)] = static_cast<uint8_t>(fold_case && b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
  }
  std::vector<std::string> keys;
  keys.reserve(words.size());
  for (const std::string& w : words) {
    if (w.empty()) continue;
    keys.push_back(w);
    for (char& c : keys.back()) c = static_cast<char>(fold[static_cast<uint8_t>(c)]);
  }
  if (keys.empty()) return darts::ErrEmptyKeywords;

  darts::Darts builder;
  auto built = builder.Build(std::move(keys));
  if (!built) return built.error();
  trie_ = std::move(built->Trie);
  fold_ = fold;
  for (int b = 0; b < 256; ++b) {
    const State next = Goto(kRootState, fold_[static_cast<size_t>(b)]);
    root_next_[static_cast<size_t>(b)] = next == kNoState ? kRootState : next;
  }
  const darts::LinkedListTrieNode* root = built->Linked.Root;
  const size_t size = trie_.Base.size();

  // A key ends at the end-of-key child of the node reached by it, whose
  // position is that node's base: the state after reading the whole key.
  const auto& key_ends = builder.KeyEnds();
  terms_.clear();
  terms_.reserve(key_ends.size());
  std::vector<const Term*> own(size, nullptr);
  for (const auto& [pos, key] : key_ends) {
    terms_.push_back(Term{key, static_cast<int64_t>(key.size())});
    own[pos] = &terms_.back();
  }

  // Failure links, breadth first; `order` lists the states so that every
  // state comes after its failure target, which is shallower.
  failure_.assign(size, 0);
  std::vector<const darts::LinkedListTrieNode*> queue(root->Children.begin(), root->Children.end());
  std::vector<State> order;
  std::vector<bool> shallow(size, false);  // the states one byte from the root
  for (const darts::LinkedListTrieNode* c : root->Children) {
    if (c->Base == -1) continue;
    failure_[c->Base] = kRootState;
    shallow[c->Base] = true;
    order.push_back(c->Base);
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    const darts::LinkedListTrieNode* a = queue[head];
    for (const darts::LinkedListTrieNode* c : a->Children) {
      if (c->Base == -1) continue;  // end of a key: no state
      const auto b = static_cast<uint8_t>(c->Code - 1);
      State s = failure_[a->Base];
      State d;
      for (;;) {
        d = Goto(s, b);
        if (d != kNoState) break;
        if (s == kRootState) {
          d = kRootState;
          break;
        }
        s = failure_[s];
      }
      failure_[c->Base] = d;
      order.push_back(c->Base);
      queue.push_back(c);
    }
  }

  // A state's words are those of its failure target followed by its own:
  // every word that is a suffix of the state's string, shortest first. The
  // lists are laid out flat, indexed by state.
  std::vector<size_t> len(size, 0);
  State max_state = 0;
  for (State c : order) {
    len[c] = len[failure_[c]] + (own[c] ? 1 : 0);
    if (len[c] > 0) max_state = std::max(max_state, c);
  }
  output_start_.assign(static_cast<size_t>(max_state) + 2, 0);
  for (State s = 1; s <= max_state; ++s) output_start_[s + 1] = output_start_[s] + len[s];
  output_terms_.assign(output_start_.back(), nullptr);
  for (State c : order) {
    if (len[c] == 0) continue;
    const State f = failure_[c];
    const Term** at = output_terms_.data() + output_start_[c];
    at = std::copy_n(output_terms_.data() + (len[f] ? output_start_[f] : 0), len[f], at);
    if (own[c]) *at = own[c];
  }

  // The dense table, filled in breadth-first order so that a state's
  // failure target is filled before it; the states with words take the
  // highest numbers.
  dense_.clear();
  dense_out_.clear();
  const size_t states = order.size() + 1;
  if (states <= 0xFFFF) {
    // Byte classes: the bytes the words hold (as the machine reads them)
    // one class each, all others class 0.
    std::array<bool, 256> held{};
    for (const auto& [pos, key] : key_ends) {
      for (char c : key) held[static_cast<uint8_t>(c)] = true;
    }
    std::array<uint8_t, 256> of_read{};  // the class of each byte as read
    std::array<int, 256> rep{};          // the byte read for each class
    size_t classes = 1;
    rep[0] = -1;
    for (int b = 0; b < 256; ++b) {
      if (!held[static_cast<size_t>(b)]) continue;
      rep[classes] = b;
      of_read[static_cast<size_t>(b)] = static_cast<uint8_t>(classes++);
    }
    for (int b = 0; b < 256; ++b) class_[static_cast<size_t>(b)] = of_read[fold_[static_cast<size_t>(b)]];
    classes_ = classes;

    // Numbers: the root and the shallow states without words first, then
    // the other states without words, then those with words.
    std::vector<uint16_t> id(size, 0);
    uint16_t leave = 1;
    uint16_t plain = 1;
    for (State st : order) {
      leave += len[st] == 0 && shallow[st] ? 1 : 0;
      plain += len[st] == 0 ? 1 : 0;
    }
    leave_below_ = leave;
    with_words_ = plain;
    uint16_t next_leave = 1;
    uint16_t next_plain = leave;
    auto next_words = static_cast<uint16_t>(with_words_);
    for (State st : order) {
      id[static_cast<size_t>(st)] = len[st] != 0 ? next_words++ : shallow[st] ? next_leave++ : next_plain++;
    }
    // The byte pairs that may start a word, as read in the text, and the
    // first three bytes of the words longer than two.
    starts_.fill(0);
    short_.fill(0);
    triples_.fill(0);
    for (const auto& [pos, key] : key_ends) {
      if (key.size() >= 3) {
        const size_t h =
            TripleHash(static_cast<uint8_t>(key[0]), static_cast<uint8_t>(key[1]), static_cast<uint8_t>(key[2]));
        triples_[h >> 6] |= uint64_t{1} << (h & 63);
      }
      for (int a = 0; a < 256; ++a) {
        if (fold_[static_cast<size_t>(a)] != static_cast<uint8_t>(key[0])) continue;
        for (int b = 0; b < 256; ++b) {
          if (key.size() > 1 && fold_[static_cast<size_t>(b)] != static_cast<uint8_t>(key[1])) continue;
          const size_t pair = static_cast<size_t>(a) << 8 | static_cast<size_t>(b);
          starts_[pair >> 6] |= uint64_t{1} << (pair & 63);
          if (key.size() <= 2) short_[pair >> 6] |= uint64_t{1} << (pair & 63);
        }
      }
    }
    std::vector<std::string> keys;
    keys.reserve(key_ends.size());
    for (const auto& [pos, key] : key_ends) keys.push_back(key);
    BuildStartFilter(keys);
    // The state of a byte that leaves the root: its goto edge, or the root.
    const auto goto_dense = [&](State st, int c, uint16_t fallback) -> uint16_t {
      if (rep[c] < 0) return fallback;
      const State g = Goto(st, static_cast<uint8_t>(rep[c]));
      return g != kNoState ? id[static_cast<size_t>(g)] : fallback;
    };
    dense_.assign(states * classes_, 0);
    dense_out_.assign(states, OutRange{});
    for (size_t c = 0; c < classes_; ++c) dense_[c] = goto_dense(kRootState, static_cast<int>(c), 0);
    for (State st : order) {
      const size_t row = size_t{id[static_cast<size_t>(st)]} * classes_;
      const size_t fail_row = size_t{id[static_cast<size_t>(failure_[st])]} * classes_;
      for (size_t c = 0; c < classes_; ++c) {
        dense_[row + c] = goto_dense(st, static_cast<int>(c), dense_[fail_row + c]);
      }
      if (len[st] > 0) {
        dense_out_[id[static_cast<size_t>(st)]] =
            OutRange{static_cast<uint32_t>(output_start_[st]), static_cast<uint32_t>(output_start_[st + 1])};
      }
    }
  }
  return {};
}

void Machine::BuildStartFilter(const std::vector<std::string>& keys) {
  filter_ = {};
  // The bytes each position of a word's start takes (as the text may spell
  // it), as nibble sets: bit v of low[i] for a low nibble v, of high[i] for
  // a high one. One entry per distinct start.
  struct Start {
    std::array<uint16_t, StartFilter::kBytes> low{};
    std::array<uint16_t, StartFilter::kBytes> high{};
  };
  std::vector<Start> starts;
  {
    std::vector<std::string> prefixes;
    prefixes.reserve(keys.size());
    for (const std::string& k : keys) prefixes.push_back(k.substr(0, StartFilter::kBytes));
    std::sort(prefixes.begin(), prefixes.end());
    prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
    for (const std::string& prefix : prefixes) {
      Start st;
      for (size_t i = 0; i < StartFilter::kBytes; ++i) {
        for (int b = 0; b < 256; ++b) {
          if (i < prefix.size() && fold_[static_cast<size_t>(b)] != static_cast<uint8_t>(prefix[i])) continue;
          st.low[i] |= static_cast<uint16_t>(1u << (b & 15));
          st.high[i] |= static_cast<uint16_t>(1u << (b >> 4));
        }
      }
      starts.push_back(st);
    }
  }
  // How often a bucket passes on ordinary text: at each position the
  // bytes it lets through, those of printable ASCII counted in full and
  // the others at a twentieth; multiplied over the positions.
  const auto cost = [](const Start& b) {
    double c = 1;
    for (size_t i = 0; i < StartFilter::kBytes; ++i) {
      const int ascii = std::popcount(static_cast<unsigned>(b.high[i] & 0x00fc));
      const int other = std::popcount(static_cast<unsigned>(b.high[i] & ~0x00fc & 0xffff));
      c *= std::popcount(static_cast<unsigned>(b.low[i])) * (ascii + 0.05 * other);
    }
    return c;
  };
  const auto joined = [](const Start& a, const Start& b) {
    Start j;
    for (size_t i = 0; i < StartFilter::kBytes; ++i) {
      j.low[i] = static_cast<uint16_t>(a.low[i] | b.low[i]);
      j.high[i] = static_cast<uint16_t>(a.high[i] | b.high[i]);
    }
    return j;
  };
  // Buckets from the starts: neighbours in sorted order joined pairwise
  // while there are more than 128, then the two buckets whose join adds
  // least joined until eight are left.
  std::vector<Start> buckets = std::move(starts);
  while (buckets.size() > 128) {
    std::vector<Start> halved;
    for (size_t k = 0; k < buckets.size(); k += 2) {
      halved.push_back(k + 1 < buckets.size() ? joined(buckets[k], buckets[k + 1]) : buckets[k]);
    }
    buckets = std::move(halved);
  }
  std::vector<double> costs;
  for (const Start& b : buckets) costs.push_back(cost(b));
  while (buckets.size() > 8) {
    size_t best_a = 0;
    size_t best_b = 1;
    double least = std::numeric_limits<double>::infinity();
    for (size_t a = 0; a < buckets.size(); ++a) {
      for (size_t b = a + 1; b < buckets.size(); ++b) {
        const double added = cost(joined(buckets[a], buckets[b])) - costs[a] - costs[b];
        if (added < least) {
          least = added;
          best_a = a;
          best_b = b;
        }
      }
    }
    buckets[best_a] = joined(buckets[best_a], buckets[best_b]);
    costs[best_a] = cost(buckets[best_a]);
    buckets.erase(buckets.begin() + static_cast<std::ptrdiff_t>(best_b));
    costs.erase(costs.begin() + static_cast<std::ptrdiff_t>(best_b));
  }
  for (size_t k = 0; k < buckets.size(); ++k) {
    for (size_t i = 0; i < StartFilter::kBytes; ++i) {
      for (size_t v = 0; v < 16; ++v) {
        if ((buckets[k].low[i] >> v) & 1) filter_.low[i][v] |= static_cast<uint8_t>(1u << k);
        if ((buckets[k].high[i] >> v) & 1) filter_.high[i][v] |= static_cast<uint8_t>(1u << k);
      }
    }
  }
}

namespace {

// Whether the processor has the byte shuffle the start filter reads its
// tables with.
const bool kHasShuffle = __builtin_cpu_supports("ssse3");

// The buckets of each of the sixteen bytes from `at`: the tables of their
// low nibbles and of their high nibbles, and-ed.
__attribute__((target("ssse3"))) inline __m128i Buckets(const uint8_t* at, __m128i lo_table, __m128i hi_table) {
  const __m128i nibble = _mm_set1_epi8(0x0f);
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i lo = _mm_and_si128(v, nibble);
  const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
  return _mm_and_si128(_mm_shuffle_epi8(lo_table, lo), _mm_shuffle_epi8(hi_table, hi));
}

__m128i Table(const std::array<uint8_t, 16>& t) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())); }

// Bit k of out[i]: q[16 * i + k] and the three bytes after it have a bucket
// in common in the tables of their positions.
__attribute__((target("ssse3"))) void Shuffled(const uint8_t* q, size_t blocks, uint16_t* out,
                                               const std::array<std::array<uint8_t, 16>, 4>& low,
                                               const std::array<std::array<uint8_t, 16>, 4>& high) {
  const __m128i low0 = Table(low[0]), high0 = Table(high[0]);
  const __m128i low1 = Table(low[1]), high1 = Table(high[1]);
  const __m128i low2 = Table(low[2]), high2 = Table(high[2]);
  const __m128i low3 = Table(low[3]), high3 = Table(high[3]);
  for (size_t i = 0; i < blocks; ++i, q += 16) {
    __m128i b = Buckets(q, low0, high0);
    b = _mm_and_si128(b, Buckets(q + 1, low1, high1));
    b = _mm_and_si128(b, Buckets(q + 2, low2, high2));
    b = _mm_and_si128(b, Buckets(q + 3, low3, high3));
    out[i] = static_cast<uint16_t>(~_mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_setzero_si128())));
  }
}

// Shuffled two blocks at a time, with the shuffle of 32 bytes; an odd last
// block as Shuffled reads it.
__attribute__((target("avx2"))) inline __m256i Buckets32(const uint8_t* at, __m256i lo_table, __m256i hi_table) {
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i lo = _mm256_and_si256(v, nibble);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
  return _mm256_and_si256(_mm256_shuffle_epi8(lo_table, lo), _mm256_shuffle_epi8(hi_table, hi));
}

__attribute__((target("avx2"))) __m256i Table32(const std::array<uint8_t, 16>& t) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
}

__attribute__((target("avx2"))) void Shuffled32(const uint8_t* q, size_t blocks, uint16_t* out,
                                                const std::array<std::array<uint8_t, 16>, 4>& low,
                                                const std::array<std::array<uint8_t, 16>, 4>& high) {
  const __m256i low0 = Table32(low[0]), high0 = Table32(high[0]);
  const __m256i low1 = Table32(low[1]), high1 = Table32(high[1]);
  const __m256i low2 = Table32(low[2]), high2 = Table32(high[2]);
  const __m256i low3 = Table32(low[3]), high3 = Table32(high[3]);
  size_t i = 0;
  for (; i + 2 <= blocks; i += 2, q += 32) {
    __m256i b = Buckets32(q, low0, high0);
    b = _mm256_and_si256(b, Buckets32(q + 1, low1, high1));
    b = _mm256_and_si256(b, Buckets32(q + 2, low2, high2));
    b = _mm256_and_si256(b, Buckets32(q + 3, low3, high3));
    const auto pass = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, _mm256_setzero_si256())));
    out[i] = static_cast<uint16_t>(pass);
    out[i + 1] = static_cast<uint16_t>(pass >> 16);
  }
  if (i < blocks) Shuffled(q, 1, out + i, low, high);
}

// Whether the processor has the shuffle of 32 bytes.
const bool kHasWideShuffle = __builtin_cpu_supports("avx2");

}  // namespace

void Machine::StartMasks(const uint8_t* q, size_t blocks, uint16_t* out) const {
  if (!kHasShuffle) {
    std::fill_n(out, blocks, 0xffff);
    return;
  }
  if (kHasWideShuffle) {
    Shuffled32(q, blocks, out, filter_.low, filter_.high);
  } else {
    Shuffled(q, blocks, out, filter_.low, filter_.high);
  }
}

void Machine::PrintFailure(std::FILE* out) const {
  constexpr std::string_view border = "+-----+-----+\n";
  fmt::print(out, "{}|{:>5}|{:>5}|\n{}", border, "index", "value", border);
  for (size_t i = 0; i < failure_.size(); ++i) fmt::print(out, "|{:>5}|{:>5}|\n", i, failure_[i]);
  fmt::print(out, "{}", border);
}

void Machine::PrintOutput(std::FILE* out) const {
  // The working table of a build is emptied into the flat lists before
  // Build returns, so nothing is left to print between the borders.
  constexpr std::string_view border = "+-----+----------+\n";
  fmt::print(out, "{}|{:>5}|{:>10}|\n{}", border, "index", "value", border);
  fmt::print(out, "{}", border);
}

}  // namespace ahocorasick
