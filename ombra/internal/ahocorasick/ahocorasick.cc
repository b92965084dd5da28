#include "ombra/internal/ahocorasick/ahocorasick.h"

#include <fmt/format.h>

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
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
    BuildPairFilter();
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

void Machine::BuildPairFilter() {
  filter_ = {};
  // Each first byte of a pair has a bucket: letters by their case-folded
  // letter (a-o on buckets 0-3, p-z on 4-5, so that the nibbles of a
  // bucket's letters name no other letter), other ASCII bytes 6, the rest 7.
  const auto bucket = [](int a) {
    const int l = a | 0x20;
    if (l >= 'a' && l <= 'o') return (l - 'a') % 4;
    if (l >= 'p' && l <= 'z') return 4 + (l - 'p') % 2;
    return a < 0x80 ? 6 : 7;
  };
  for (int a = 0; a < 256; ++a) {
    const uint8_t bit = static_cast<uint8_t>(1u << bucket(a));
    bool any = false;
    for (int b = 0; b < 256; ++b) {
      const size_t pair = static_cast<size_t>(a) << 8 | static_cast<size_t>(b);
      if (((starts_[pair >> 6] >> (pair & 63)) & 1) == 0) continue;
      any = true;
      filter_.second_low[static_cast<size_t>(b & 15)] |= bit;
      filter_.second_high[static_cast<size_t>(b >> 4)] |= bit;
    }
    if (!any) continue;
    filter_.first_low[static_cast<size_t>(a & 15)] |= bit;
    filter_.first_high[static_cast<size_t>(a >> 4)] |= bit;
  }
}

namespace {

// Whether the processor has the byte shuffle the pair filter reads its
// tables with.
const bool kHasShuffle = __builtin_cpu_supports("ssse3");

// The buckets of each of the sixteen bytes of v: the tables of its low
// nibble and of its high nibble, and-ed.
__attribute__((target("ssse3"))) __m128i Buckets(__m128i v, const uint8_t* low, const uint8_t* high) {
  const __m128i nibble = _mm_set1_epi8(0x0f);
  const __m128i lo = _mm_and_si128(v, nibble);
  const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
  return _mm_and_si128(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low)), lo),
                       _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), hi));
}

// Bit k: the byte pair at p[k] (k < 16) has a bucket that the tables let
// through. A pair that starts a word always passes (others may too).
__attribute__((target("ssse3"))) unsigned Passing(const uint8_t* p, const uint8_t* first_low, const uint8_t* first_high,
                                                  const uint8_t* second_low, const uint8_t* second_high) {
  const __m128i first = Buckets(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), first_low, first_high);
  const __m128i second = Buckets(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), second_low, second_high);
  const __m128i none = _mm_cmpeq_epi8(_mm_and_si128(first, second), _mm_setzero_si128());
  return ~static_cast<unsigned>(_mm_movemask_epi8(none)) & 0xffff;
}

}  // namespace

// Machine::SkipToStart sixteen pairs at a time, each passing one tested
// exactly.
__attribute__((target("ssse3"))) size_t Machine::SkipShuffled(const uint8_t* p, size_t j, size_t n) const {
  for (; j + 17 <= n; j += 16) {
    for (unsigned pass = Passing(p + j, filter_.first_low.data(), filter_.first_high.data(), filter_.second_low.data(),
                                 filter_.second_high.data());
         pass != 0; pass &= pass - 1) {
      const size_t k = j + static_cast<size_t>(std::countr_zero(pass));
      if (StartsAt(p, k, n)) return k;
    }
  }
  for (; j + 1 < n; ++j) {
    if (StartsAt(p, j, n)) break;
  }
  return j;
}

size_t Machine::SkipToStart(const uint8_t* p, size_t j, size_t n) const {
  if (kHasShuffle) return SkipShuffled(p, j, n);
  for (; j + 1 < n; ++j) {
    if (StartsAt(p, j, n)) break;
  }
  return j;
}

size_t Machine::Walk(const uint8_t* p, size_t i, size_t n, uint32_t& d) const {
  const uint16_t* const next = dense_.data();
  const uint8_t* const cls = class_.data();
  const size_t width = classes_;
  const uint32_t leave_below = leave_below_;
  const uint32_t with_words = with_words_;
  // The first offset from j on where a byte pair that starts a word
  // stands, or the last byte, or n: no word begins before it.
  const auto skip = [&](size_t j) { return SkipToStart(p, j, n); };
  uint32_t s = d;
  if (s == 0) i = skip(i);
  for (; i < n; ++i) {
    s = next[size_t{s} * width + cls[p[i]]];
    if (s >= with_words) break;
    // At most the last byte read may begin a word, and it does not when no
    // word may begin there (StartsAt): the walk goes on from the root at
    // the next offset where one may.
    if (s < leave_below && i + 1 < n && !StartsAt(p, i, n)) {
      s = 0;
      i = skip(i + 1) - 1;
    }
  }
  d = s;
  return i;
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
