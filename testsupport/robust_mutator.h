// Test-only: deterministic mutation of valid inputs for the robustness
// tests (bad configuration files, corrupt state rows, malformed answers and
// wire messages). Each mutated input is a function of the seed and the
// index alone, so a failure is reproduced by its index.
//
// Not thread-safe; one Mutator per test.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace robust {

// Mutations per target: TESSERA_MUTATIONS when set to a positive number,
// else `def`. Sanitizer runs raise it; the normal build keeps the default.
inline int Iterations(int def) {
  if (const char* s = std::getenv("TESSERA_MUTATIONS")) {
    char* end = nullptr;
    long n = std::strtol(s, &end, 10);
    if (end != s && n > 0 && n < 100000000) return static_cast<int>(n);
  }
  return def;
}

// First mutant index: TESSERA_MUTATION_START when set, else 0. Long runs
// move it to cover mutants the default range never reaches; a failure
// report names the index, which reproduces it with any start.
inline uint64_t Start() {
  if (const char* s = std::getenv("TESSERA_MUTATION_START")) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(s, &end, 10);
    if (end != s) return n;
  }
  return 0;
}

class Mutator {
 public:
  // `tokens` are spliced into the input besides random bytes: the syntax of
  // the format under test makes the mutated inputs reach deeper than noise.
  Mutator(uint64_t seed, std::vector<std::string> tokens) : seed_(seed), tokens_(std::move(tokens)) {}

  // The index-th mutant of one of `seeds`: one to four edits (bit flip,
  // byte replacement, truncation, deletion, insertion of a token or of a
  // run of a byte, duplication of a span).
  std::string Mutant(const std::vector<std::string>& seeds, uint64_t index) {
    rng_.seed(seed_ * 0x9E3779B97F4A7C15ull + index);
    std::string s = seeds[Below(seeds.size())];
    int edits = 1 + static_cast<int>(Below(4));
    for (int i = 0; i < edits; ++i) Edit(&s);
    return s;
  }

 private:
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

  void Edit(std::string* s) {
    size_t pos = static_cast<size_t>(Below(s->size() + 1));
    switch (Below(8)) {
      case 0:  // flip one bit
        if (!s->empty()) (*s)[pos % s->size()] ^= static_cast<char>(1u << Below(8));
        break;
      case 1:  // replace a byte
        if (!s->empty()) (*s)[pos % s->size()] = static_cast<char>(Below(256));
        break;
      case 2:  // truncate
        s->resize(pos);
        break;
      case 3: {  // delete a span
        size_t n = static_cast<size_t>(Below(16) + 1);
        if (pos < s->size()) s->erase(pos, n);
        break;
      }
      case 4:
      case 5:  // insert a token
        if (!tokens_.empty()) s->insert(pos, tokens_[Below(tokens_.size())]);
        break;
      case 6: {  // duplicate a span (nesting, repeated keys, long values)
        if (s->empty()) break;
        size_t from = static_cast<size_t>(Below(s->size()));
        size_t n = static_cast<size_t>(Below(std::min<size_t>(64, s->size() - from)) + 1);
        std::string span = s->substr(from, n);
        size_t times = static_cast<size_t>(Below(4) + 1);
        for (size_t i = 0; i < times; ++i) s->insert(pos, span);
        break;
      }
      default: {  // insert a run of one byte
        char c = static_cast<char>(Below(256));
        s->insert(pos, static_cast<size_t>(Below(8) + 1), c);
        break;
      }
    }
  }

  uint64_t seed_;
  std::vector<std::string> tokens_;
  std::mt19937_64 rng_;
};

}  // namespace robust
