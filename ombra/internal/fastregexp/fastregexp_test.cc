#include "ombra/internal/fastregexp/fastregexp.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "kit/tasks.h"

namespace fastregexp {
namespace {

std::unique_ptr<Regexp> MustCompile(const std::string& pattern, size_t max_states = kDefaultMaxStates) {
  auto re = Compile(pattern, max_states);
  EXPECT_TRUE(re.ok()) << pattern << ": " << re.error().Message();
  return re.ok() ? std::move(*re) : nullptr;
}

struct MatchCase {
  std::string name;
  std::string pattern;
  std::string text;
  bool start;
  bool end;
  int index;  // MatchIndex
  int match;  // Match
};

const std::vector<MatchCase>& MatchCases() {
  static const auto* const cases = new std::vector<MatchCase>{
      {"prefix", "^(abc)", "abcdef", true, true, 3, 6},
      {"prefix elsewhere", "^(abc)", "xabc", true, true, -1, -1},
      {"prefix cut short", "^(abc)", "ab", true, true, -1, -1},
      // The earliest end, where the whole line is what Match reports.
      {"earliest end", "^(a+)", "aaa", true, true, 1, 3},
      {"empty text, empty match", "^(a*)", "", true, true, 0, 0},
      {"empty text, no match", "^(a)", "", true, true, -1, -1},
      {"line feed ends a partial match", "^(ab)", "a\nb", true, true, -1, -1},
      {"line feed cannot be consumed", "a\nb", "a\nb", true, true, -1, -1},
      {"start flag clear", "^(abc)", "abc", false, true, -1, -1},
      // The test before c assumes a line feed follows, so \b holds there.
      {"word boundary assumed", "^(ab\\b)", "abc", true, true, 2, -1},
      {"word boundary at the end", "^(ab\\b)", "ab", true, true, 2, 2},
      {"end flag clear", "^(ab)$", "ab", true, false, -1, -1},
      {"end flag set", "^(ab)$", "ab", true, true, 2, 2},
      {"case folded", "(?i)^(ab)", "AB", true, true, 2, 2},
      {"case folded Kelvin sign", "(?i)^(k)", "\u212A", true, true, 3, 3},
      {"two-byte letter", "^(é)", "é", true, true, 2, 2},
      {"lone Latin-1 byte", "^(é)", "\xE9", true, true, -1, -1},
      {"both forms of ash", "^([æÆ])", "Æ", true, true, 2, 2},
      {"ash class and a lone byte", "^([æÆ])", "\xC6", true, true, -1, -1},
      {"second line", "abc", "x\nabc\n", false, true, 5, 5},
      {"any rune", "^(.)", "\u4E2D", true, true, 3, 3},
      {"multi-line begin", "(?m)^b", "a\nb", false, false, 3, 3},
      {"invalid byte in text", "^(a.b)",
       "a\xFF"
       "b",
       true, true, -1, -1},
  };
  return *cases;
}

TEST(MatchTest, Table) {
  for (const auto& c : MatchCases()) {
    auto re = MustCompile(c.pattern);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->MatchIndex(c.text, c.start, c.end), c.index) << c.name;
    EXPECT_EQ(re->Match(c.text, c.start, c.end), c.match) << c.name;
    // A warm automaton answers as a cold one.
    EXPECT_EQ(re->MatchIndex(c.text, c.start, c.end), c.index) << c.name << " (warm)";
  }
}

TEST(CompileTest, ErrorsUnchanged) {
  auto re = Compile("(a");
  ASSERT_FALSE(re.ok());
  EXPECT_EQ(re.error().Message(), "error parsing regexp: missing closing ): `(a`");
}

// ASCII folds into one byte range with the fold bit; a letter whose orbit
// leaves ASCII (k, K and the Kelvin sign) becomes byte chains.
TEST(ByteProgTest, Rewrites) {
  struct Case {
    std::string pattern;
    std::string prog;
  };
  const std::vector<Case> cases = {
      {"(?i)a", "0\tfail\n1*\top0x87 0x14141 -> 2\n2\tmatch\n"},
      {"[0-9]", "0\tfail\n1*\top0x87 0x3039 -> 2\n2\tmatch\n"},
      {"(?i)k",
       "0\tfail\n1*\talt -> 3, 8\n2\tmatch\n3\top0x87 0x4b4b -> 2\n4\top0x87 0x6b6b -> 2\n"
       "5\top0x87 0xaaaa -> 2\n6\top0x87 0x8484 -> 5\n7\top0x87 0xe2e2 -> 6\n8\talt -> 4, 7\n"},
      // Two three-byte characters share their last continuation byte range.
      {"[\u4E00-\u4E3F\u4F00-\u4F3F]",
       "0\tfail\n1*\talt -> 5, 7\n2\tmatch\n3\top0x87 0x80bf -> 2\n4\top0x87 0xb8b8 -> 3\n5\top0x87 0xe4e4 -> 4\n"
       "6\top0x87 0xbcbc -> 3\n7\top0x87 0xe4e4 -> 6\n"},
  };
  for (const auto& c : cases) {
    auto re = MustCompile(c.pattern);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->Program().Dump(), c.prog) << c.pattern;
  }
}

// A small grammar of patterns without end or word-boundary assertions.
std::string RandomPattern(std::mt19937* rng, int depth) {
  auto pick = [&](int n) { return static_cast<int>((*rng)() % static_cast<unsigned>(n)); };
  if (depth <= 0 || pick(3) == 0) {
    static const std::vector<std::string> atoms = {"a",     "b",     "c", ".",   "[ab]", "[^a]",
                                                   "(?i)A", "[a-c]", "é", "\\w", "(?:)", "[éb]"};
    return atoms[static_cast<size_t>(pick(static_cast<int>(atoms.size())))];
  }
  switch (pick(7)) {
    case 0:
      return RandomPattern(rng, depth - 1) + RandomPattern(rng, depth - 1);
    case 1:
      return "(?:" + RandomPattern(rng, depth - 1) + "|" + RandomPattern(rng, depth - 1) + ")";
    case 2:
      return "(?:" + RandomPattern(rng, depth - 1) + ")*";
    case 3:
      return "(?:" + RandomPattern(rng, depth - 1) + ")+";
    case 4:
      return "(?:" + RandomPattern(rng, depth - 1) + ")?";
    case 5:
      return "(?:" + RandomPattern(rng, depth - 1) + "){1,3}";
    default:
      return "(" + RandomPattern(rng, depth - 1) + ")*?";
  }
}

std::string RandomText(std::mt19937* rng) {
  static const std::vector<std::string> pieces = {"a", "b", "c", "A", "é", "x", "_"};
  std::string t;
  const int n = static_cast<int>((*rng)() % 9);
  for (int i = 0; i < n; ++i) t += pieces[(*rng)() % pieces.size()];
  return t;
}

// MatchIndex is the smallest k for which the first k bytes fully match.
TEST(MatchTest, AgreesWithRE2) {
  std::mt19937 rng(20261218);
  int checked = 0;
  for (int round = 0; round < 400; ++round) {
    const std::string p = "^(" + RandomPattern(&rng, 4) + ")";
    RE2 reference(p);
    ASSERT_TRUE(reference.ok()) << p;
    auto re = MustCompile(p);
    ASSERT_NE(re, nullptr);
    for (int t = 0; t < 10; ++t) {
      const std::string text = RandomText(&rng);
      int want = -1;
      for (size_t k = 0; k <= text.size() && want < 0; ++k) {
        if (RE2::FullMatch(re2::StringPiece(text.data(), k), reference)) want = static_cast<int>(k);
      }
      ASSERT_EQ(re->MatchIndex(text, true, true), want) << p << " on " << text;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 4000);
}

struct Probe {
  std::string text;
  int want;
};

std::vector<Probe> Probes(const Regexp& re) {
  std::vector<Probe> out;
  std::mt19937 rng(7);
  const std::string alphabet = "0123456789abcdefxyz-";
  for (int i = 0; i < 200; ++i) {
    std::string t;
    const int n = 20 + static_cast<int>(rng() % 40);
    for (int j = 0; j < n; ++j) t.push_back(alphabet[rng() % alphabet.size()]);
    out.push_back({t, re.MatchIndex(t, true, true)});
  }
  return out;
}

// More calls at once than scratch states: the ones that find the queue
// empty work with their own, and every call sees the one-thread results.
TEST(MatchTest, SixtyFourThreadsOnOneRegexp) {
  for (size_t cap : {kDefaultMaxStates, size_t{16}}) {
    const std::string pattern = "^([0-9a-f]{8}-[0-9a-f]{4}|[a-z]{2}[0-9]{5,10})";
    auto single = MustCompile(pattern);
    const std::vector<Probe> probes = Probes(*single);
    auto shared = MustCompile(pattern, cap);
    std::atomic<int> wrong{0};
    std::vector<kit::Task> tasks;
    for (int t = 0; t < 64; ++t) {
      tasks.push_back(kit::Go("fastregexp_test", [&, t](std::stop_token) {
        for (int round = 0; round < 20; ++round) {
          for (size_t i = 0; i < probes.size(); ++i) {
            const auto& pr = probes[(i + static_cast<size_t>(t) * 7) % probes.size()];
            if (shared->MatchIndex(pr.text, true, true) != pr.want) wrong.fetch_add(1);
          }
        }
      }));
    }
    for (auto& task : tasks) task.Join();
    EXPECT_EQ(wrong.load(), 0) << "cap " << cap;
    EXPECT_LE(shared->NumStates(), cap) << "cap " << cap;
  }
}

// Text that keeps making new states does not grow the arena past its cap,
// and the answers stay those of an automaton without a cap.
TEST(MatchTest, StateCapKeepsResults) {
  const std::string pattern = "(a|b)*a(a|b){7}c";
  auto unbounded = MustCompile(pattern, 1 << 20);
  auto capped = MustCompile(pattern, 32);
  std::mt19937 rng(3);
  for (int i = 0; i < 300; ++i) {
    std::string t;
    const int n = 1 + static_cast<int>(rng() % 120);
    for (int j = 0; j < n; ++j) t.push_back("abc"[rng() % 3]);
    ASSERT_EQ(capped->MatchIndex(t, true, true), unbounded->MatchIndex(t, true, true)) << t;
    ASSERT_EQ(capped->Match(t, false, true), unbounded->Match(t, false, true)) << t;
    ASSERT_LE(capped->NumStates(), 32u);
  }
  EXPECT_GT(unbounded->NumStates(), 32u);
}

}  // namespace
}  // namespace fastregexp
