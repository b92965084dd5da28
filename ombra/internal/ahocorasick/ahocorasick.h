// An Aho-Corasick machine over the double-array trie of its words.
//
// The trie gives the goto edges; the build adds a failure link per state and
// the list of words ending at each state (every word that is a suffix of the
// state's string, shortest first). A state is the base of a trie node that
// has children; the root state is 1. A walk keeps its own current state and
// feeds the text one byte at a time:
//
//   ahocorasick::Machine m;
//   if (auto err = m.Build({"he", "she", "his", "hers"})) return err;
//   ahocorasick::State s = ahocorasick::kRootState;
//   for (size_t i = 0; i < text.size(); ++i) {
//     s = m.Transition(s, static_cast<uint8_t>(text[i]));
//     for (const ahocorasick::Term* t : m.Outputs(s)) {
//       // t->WordStr occupies [i + 1 - t->Len, i + 1)
//     }
//   }
//
// Empty words are skipped: an empty hit carries no information, and as an
// end-of-key child of the root it would otherwise be reported at every root
// visit. Words must not contain the byte 0xFF (the trie has no code for it).
//
// A machine built with fold_case reads the ASCII letters A-Z as a-z, in its
// words and in the text: its terms are the words in lower case, and a hit's
// text may differ from its term in the case of those letters. A caller that
// needs exact words checks the hit's text; such a machine finds every
// spelling of a word list's case variants with far fewer states.
//
// Threads: Build runs on one thread. A built machine is only read:
// Transition, Outputs, Scan, Contains and the Print methods may be called
// from any number of threads at once, each walk keeping its own state. The
// Term pointers given by Outputs stay valid as long as the machine.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/errors.h"
#include "ombra/internal/darts/darts.h"

namespace ahocorasick {

// A state of the machine; kNoState stands for the absence of one.
using State = int32_t;
inline constexpr State kRootState = 1;
inline constexpr State kNoState = -1;

// One word reported by a state.
struct Term {
  std::string WordStr;
  int64_t Len = 0;  // bytes
};

class Machine {
 public:
  Machine() = default;
  // Output lists point into the machine's own terms.
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;
  Machine(Machine&&) = default;
  Machine& operator=(Machine&&) = default;

  // Builds the machine of `words`, which may repeat; a repeated word is one
  // term. Errors: darts::ErrEmptyKeywords when no non-empty word remains,
  // else the trie's build error unchanged. A failed build leaves the machine
  // as it was.
  kit::Error Build(const std::vector<std::string>& words, bool fold_case = false);

  // The goto edge of `s` on `b`, or kNoState.
  State Goto(State s, uint8_t b) const {
    // Free positions hold Check 0, so no state may be below 1.
    const int64_t t = static_cast<int64_t>(s) + b + 1;
    if (s < 1 || t >= static_cast<int64_t>(trie_.Check.size()) || trie_.Check[t] != s) return kNoState;
    return trie_.Base[t];
  }

  // The state after reading `b` in state `s`, following failure links until
  // an edge exists or the root is reached. kNoState leads to the root.
  State Transition(State s, uint8_t b) const {
    b = fold_[b];
    for (;;) {
      // Most bytes of ordinary text lead back to the root; its edges are
      // one table lookup.
      if (s == kRootState) return root_next_[b];
      const State next = Goto(s, b);
      if (next != kNoState) return next;
      if (s == kRootState || s < 1 || static_cast<size_t>(s) >= failure_.size()) return kRootState;
      s = failure_[s];
    }
  }

  // The walk above over all of `text` from the root: calls
  // on_hit(end, term) for every word that ends at byte offset `end`, in the
  // order that loop reports them (by end, shortest first). Faster than the
  // loop: the text is read sixteen bytes at a time through a filter of the
  // words' first four bytes (StartMasks), and the table walk runs only from
  // the offsets where a word may begin until no word begun there is left
  // (WalkFrom). An on_hit that returns bool ends the scan by returning
  // true: no word after that one is reported, and no byte after it is read
  // but those of the run of blocks it lies in.
  template <class OnHit>
  void Scan(std::string_view text, OnHit&& on_hit) const {
    NoCandidates none;
    Scan(text, on_hit, none);
  }

  // Scan, with a caller's own candidates found in the same pass over the
  // text. The text is read in runs of blocks of sixteen bytes (as
  // ForRuns gives them); for each run, extra.Masks(q, blocks, out) (out has
  // room for kRunBlocks) sets out[i] to the bits k of the bytes
  // q[16 * i + k] the caller wants to
  // look at, and for each block with any of them inside the text,
  // extra.Hits(i, offset, bits) is called with the block's offset in the
  // text and those bits. The blocks come in order; a block's words
  // may be reported before or after its Hits. An on_hit that ends the scan
  // ends the caller's candidates too.
  template <class OnHit, class Extra>
  void Scan(std::string_view text, OnHit&& on_hit, Extra&& extra) const {
    const bool dense = !dense_.empty();
    if (!dense && ScanTrie(text, on_hit)) return;
    const auto* const p = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    size_t resume = 0;  // no word begun before this offset is left to find
    ForRuns(
        text, [&](const uint8_t* q, size_t at, size_t blocks, size_t inside) __attribute__((always_inline)) {
          uint16_t starts[kRunBlocks];
          uint16_t others[kRunBlocks];
          if (dense) {
            StartMasks(q, blocks, starts);
          } else {
            std::fill_n(starts, blocks, 0);
          }
          extra.Masks(q, blocks, others);
          // Only the blocks past the first `full` hold bytes past the
          // text's end.
          const size_t full = inside / 16;
          for (size_t b = 0; b < blocks; ++b, at += 16) {
            unsigned words = starts[b];
            unsigned theirs = others[b];
            if (b >= full) {
              const unsigned valid = Inside(b, inside);
              words &= valid;
              theirs &= valid;
            }
            if ((words | theirs) == 0) continue;
            if (theirs != 0) extra.Hits(b, at, theirs);
            for (words &= Above(resume, at); words != 0;) {
              const size_t k = at + static_cast<size_t>(std::countr_zero(words));
              if (k + 1 < n && !StartsAt(p, k, n)) {
                words &= words - 1;
                continue;
              }
              resume = WalkFrom(p, k, n, on_hit);
              if (kStops<OnHit> && resume == kStopped) return false;
              words &= Above(resume, at);
            }
          }
          return true;
        });
  }

  // Whether some word occurs in `text`: the walk of Scan, ended at the
  // first word. A text shorter than kWalkWhole bytes is read straight
  // through the table, which costs less there than the start filter and
  // the copy of a short text it reads from.
  bool Contains(std::string_view text) const {
    bool found = false;
    const auto stop = [&found](int64_t, const Term*) { return found = true; };
    if (!dense_.empty() && text.size() < kWalkWhole) {
      if (!text.empty()) {
        WalkFrom</*kLeave=*/false>(reinterpret_cast<const uint8_t*>(text.data()), 0, text.size(), stop);
      }
    } else {
      Scan(text, stop);
    }
    return found;
  }
  static constexpr size_t kWalkWhole = 24;

  // For each of `blocks` blocks of sixteen bytes from q, bit k of out[i]
  // for each q[16 * i + k] at which a word may begin, as the machine reads
  // bytes; reads q[0, 16 * blocks + 3). A superset: the first four bytes
  // of every word (fewer for shorter words) are tested in eight buckets of
  // nibble tables. Every bit where the processor lacks the byte shuffle.
  void StartMasks(const uint8_t* q, size_t blocks, uint16_t* out) const;

  // Whether a word may begin at p[k] (k + 1 < n): its byte pair is one of
  // starts_, and a word of one or two bytes begins with it, or the text
  // ends before a third byte, or the first three bytes' hash is one of
  // triples_. True wherever a word begins.
  bool StartsAt(const uint8_t* p, size_t k, size_t n) const {
    const size_t pair = size_t{p[k]} << 8 | p[k + 1];
    if (((starts_[pair >> 6] >> (pair & 63)) & 1) == 0) return false;
    if (((short_[pair >> 6] >> (pair & 63)) & 1) != 0 || k + 2 >= n) return true;
    const size_t h = TripleHash(fold_[p[k]], fold_[p[k + 1]], fold_[p[k + 2]]);
    return ((triples_[h >> 6] >> (h & 63)) & 1) != 0;
  }

  // The table walk from the root at p[k] (k < n): calls on_hit for every
  // word that ends on the way, and returns the offset after the byte at
  // which the walk is back at the root or one byte deep with nothing
  // begun there (StartsAt), or n; with kLeave false it reads on to n,
  // passing the bytes that keep it at the root in a quick loop. No
  // word begins in p[k, returned) but those the walk reported. When on_hit
  // ends the scan (as Scan tells), the walk stops there and returns
  // kStopped. Only for a machine with a dense table.
  static constexpr size_t kStopped = SIZE_MAX;
  // Kept inline: a call in the scan's block loop costs the dense lines more
  // than the loop's size.
  template <bool kLeave = true, class OnHit>
  __attribute__((always_inline)) size_t WalkFrom(const uint8_t* p, size_t k, size_t n, OnHit& on_hit) const {
    const uint16_t* const next = dense_.data();
    const uint8_t* const cls = class_.data();
    const size_t width = classes_;
    uint32_t s = 0;
    for (size_t i = k; i < n; ++i) {
      if (!kLeave && s == 0) {
        // Bytes that lead the root back to itself, in a loop that does not
        // wait on the state.
        while (i < n && next[cls[p[i]]] == 0) ++i;
        if (i == n) break;
      }
      s = next[size_t{s} * width + cls[p[i]]];
      if (s >= with_words_) {
        const OutRange out = dense_out_[s];
        for (uint32_t w = out.begin; w < out.end; ++w) {
          if (Report(on_hit, static_cast<int64_t>(i) + 1, output_terms_[w])) return kStopped;
        }
      } else if (kLeave && s < leave_below_ && i + 1 < n && !StartsAt(p, i, n)) {
        return i + 1;
      }
    }
    return n;
  }

  // Bytes past a run's blocks that ForRuns lets its callee read, and the
  // most blocks in a run.
  static constexpr size_t kBlockReadAhead = 8;
  static constexpr size_t kRunBlocks = 32;

  // Calls run(q, offset, blocks, inside) over all of `text` in order: q
  // points at `blocks` blocks of sixteen bytes (1 to kRunBlocks) and at
  // least kBlockReadAhead more, in the text or in a copy of it where bytes
  // past the text read 0xFF; offset is q[0]'s offset in the text; the
  // first `inside` of the run's bytes are inside the text (the others
  // follow its end). A text of one run at most is read from a copy in one
  // run of an even number of blocks (the wide filters read two at a time);
  // a longer one in place, and its last bytes from a copy. A run that
  // returns bool ends the walk by returning false.
  template <class Run>
  static void ForRuns(std::string_view text, Run&& run) {
    const auto* const p = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    if (n == 0) return;
    if (n <= 16 * kRunBlocks) {
      uint8_t copy[16 * kRunBlocks + kBlockReadAhead];
      const size_t blocks = ((n + 15) / 16 + 1) / 2 * 2;
      std::memcpy(copy, p, n);
      std::memset(copy + n, 0xFF, 16 * blocks + kBlockReadAhead - n);
      run(copy, size_t{0}, blocks, n);
      return;
    }
    size_t at = 0;
    while (at + 16 + kBlockReadAhead <= n) {
      const size_t blocks = std::min(kRunBlocks, (n - at - kBlockReadAhead) / 16);
      if constexpr (std::is_same_v<decltype(run(p, at, blocks, blocks)), bool>) {
        if (!run(p + at, at, blocks, 16 * blocks)) return;
      } else {
        run(p + at, at, blocks, 16 * blocks);
      }
      at += 16 * blocks;
    }
    if (at == n) return;
    uint8_t tail[32 + kBlockReadAhead];
    std::memset(tail, 0xFF, sizeof(tail));
    std::memcpy(tail, p + at, n - at);
    run(tail, at, size_t{2}, n - at);
  }

  // The bits of block b of a run whose first `inside` bytes are inside the
  // text.
  static unsigned Inside(size_t b, size_t inside) {
    if (inside >= 16 * (b + 1)) return 0xffffu;
    return inside > 16 * b ? (1u << (inside - 16 * b)) - 1 : 0u;
  }

  // The words that end at state `s`, shortest first; empty for a state
  // without words or out of range.
  std::span<const Term* const> Outputs(State s) const {
    if (s < 1 || static_cast<size_t>(s) + 1 >= output_start_.size()) return {};
    return {output_terms_.data() + output_start_[s], output_terms_.data() + output_start_[s + 1]};
  }

  // Debug tables of the failure links and of the build's working output
  // table (empty once a build has finished, so only its frame prints).
  void PrintFailure(std::FILE* out = stdout) const;
  void PrintOutput(std::FILE* out = stdout) const;

  const darts::DoubleArrayTrie& trie() const { return trie_; }
  // One term per distinct word (folded with fold_case); a term's index in
  // this list is fixed for the machine's life.
  const std::vector<Term>& terms() const { return terms_; }
  // The failure link of each position (0 where no state is).
  const std::vector<State>& failure() const { return failure_; }

 private:
  // Whether an on_hit may end a scan: it returns bool.
  template <class OnHit>
  static constexpr bool kStops = std::is_same_v<std::invoke_result_t<OnHit&, int64_t, const Term*>, bool>;
  // Calls on_hit(end, term); whether it ends the scan.
  template <class OnHit>
  static bool Report(OnHit& on_hit, int64_t end, const Term* term) {
    if constexpr (kStops<OnHit>) {
      return on_hit(end, term);
    } else {
      on_hit(end, term);
      return false;
    }
  }
  // Extra candidates for Scan: none.
  struct NoCandidates {
    void Masks(const uint8_t*, size_t blocks, uint16_t* out) const { std::fill_n(out, blocks, 0); }
    void Hits(size_t, size_t, unsigned) const {}
  };
  // Bits k of a block at `at` with at + k >= resume.
  static unsigned Above(size_t resume, size_t at) {
    return resume <= at ? ~0u : resume - at >= 16 ? 0u : ~0u << (resume - at);
  }
  // The walk of Scan through the trie and its failure links, for a
  // machine without a dense table; whether on_hit ended it.
  template <class OnHit>
  bool ScanTrie(std::string_view text, OnHit& on_hit) const;
  // Fills filter_ from the words.
  void BuildStartFilter(const std::vector<std::string>& keys);

  darts::DoubleArrayTrie trie_;
  std::vector<State> failure_;
  // The root's transition on every byte (its goto edge, or the root).
  std::array<State, 256> root_next_{};
  // One term per distinct word; reserved once, so the pointers to them in
  // the output lists never move.
  std::vector<Term> terms_;
  // What the machine reads for each byte: the byte, or with fold_case its
  // lower-case letter.
  std::array<uint8_t, 256> fold_{};
  // The machine as a table of dense state numbers (the root is 0) by byte
  // class, dense_[d * classes_ + class_[b]], with each dense state's output
  // list; empty when the machine has too many states for 16-bit numbers
  // (Scan then walks the trie). Bytes that no word holds share class 0;
  // every other byte the machine reads has a class of its own. States with
  // words are numbered from with_words_ on.
  struct OutRange {
    uint32_t begin = 0;
    uint32_t end = 0;
  };
  std::array<uint8_t, 256> class_{};
  size_t classes_ = 0;
  uint32_t leave_below_ = 0;  // the root and the shallow states without words
  uint32_t with_words_ = 0;
  // Bit (a << 8 | b): the bytes a, b may begin a word (any b after a word
  // of one byte).
  std::array<uint64_t, 1024> starts_{};
  // The tables that tell, at the pairs of starts_, whether a word may
  // begin there: bit (a << 8 | b) of short_ is set where a word of one or
  // two bytes does; elsewhere a longer word needs its first three bytes,
  // as the machine reads them, whose hash (TripleHash) has its bit in
  // triples_. Filled with starts_, empty when the machine has no dense
  // table.
  std::array<uint64_t, 1024> short_{};
  std::array<uint64_t, 1024> triples_{};
  static size_t TripleHash(uint8_t a, uint8_t b, uint8_t c) {
    return (size_t{a} << 10 ^ size_t{b} << 5 ^ size_t{c}) & 0xFFFF;
  }
  // The start filter of StartMasks: for each of a word's first four
  // bytes, nibble tables of eight buckets; q[k] passes where some bucket
  // is set in the tables of both nibbles of each of q[k] to q[k + 3].
  // Each word's first bytes (as the text may spell them) set the bits of
  // one bucket; a position past a short word's end takes any byte. The
  // fourth byte costs a few instructions per block and saves more in
  // starts that StartsAt would reject one by one.
  struct StartFilter {
    static constexpr size_t kBytes = 4;
    std::array<std::array<uint8_t, 16>, kBytes> low{};
    std::array<std::array<uint8_t, 16>, kBytes> high{};
  };
  StartFilter filter_;
  std::vector<uint16_t> dense_;
  std::vector<OutRange> dense_out_;
  // The output lists flattened: the list of state s is
  // output_terms_[output_start_[s], output_start_[s + 1]). output_start_
  // has the largest state with words plus 2 entries.
  std::vector<size_t> output_start_;
  std::vector<const Term*> output_terms_;
};

template <class OnHit>
bool Machine::ScanTrie(std::string_view text, OnHit& on_hit) const {
  if (trie_.Check.empty()) return false;  // not built: no word
  const int32_t* const base = trie_.Base.data();
  const int32_t* const check = trie_.Check.data();
  const int64_t positions = static_cast<int64_t>(trie_.Check.size());
  const State* const failure = failure_.data();
  const State* const root_next = root_next_.data();
  const size_t* const out_start = output_start_.data();
  const State out_states = static_cast<State>(output_start_.size()) - 1;  // states below may have words
  const auto* const p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  State s = kRootState;
  for (size_t i = 0; i < n; ++i) {
    if (s == kRootState) {
      // Most bytes of ordinary text lead nowhere from the root.
      while (i < n && root_next[p[i]] == kRootState) ++i;
      if (i == n) break;
      s = root_next[p[i]];
    } else {
      const uint8_t b = fold_[p[i]];
      for (;;) {
        const int64_t t = int64_t{s} + b + 1;
        if (t < positions && check[t] == s) {
          s = base[t];
          break;
        }
        s = failure[s];
        if (s == kRootState || s < 1) {
          s = root_next[b];
          break;
        }
      }
    }
    if (s < out_states && out_start[s] != out_start[s + 1]) {
      for (size_t k = out_start[s]; k < out_start[s + 1]; ++k) {
        if (Report(on_hit, static_cast<int64_t>(i) + 1, output_terms_[k])) return true;
      }
    }
  }
  return false;
}

}  // namespace ahocorasick
