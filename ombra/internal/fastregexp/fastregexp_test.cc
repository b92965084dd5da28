#include "ombra/internal/fastregexp/fastregexp.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <latch>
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

// RE2's answers that the anchored automata stand for: the end of the
// leftmost-first match of ^(p) in the text, and the length of the match of
// (p)$ that starts leftmost.
int FirstEnd(const RE2& forward, std::string_view text) {
  re2::StringPiece m;
  if (!forward.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &m, 1)) return -1;
  return static_cast<int>(m.data() + m.size() - text.data());
}

int LongestBackward(const RE2& backward, std::string_view text) {
  re2::StringPiece m;
  if (!backward.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &m, 1)) return -1;
  return static_cast<int>(text.data() + text.size() - m.data());
}

TEST(AnchoredTest, Table) {
  struct Case {
    std::string name;
    std::string pattern;
    std::string text;
    int first;     // forward, Pick::kFirst
    int backward;  // reversed, Pick::kLongest
  };
  const std::vector<Case> cases = {
      {"first alternative wins", "a|ab", "ab", 1, 2},
      {"longer alternative first", "ab|a", "ab", 2, 2},
      {"greedy star takes all", "a*", "aaab", 3, 0},
      {"lazy plus takes one", "a+?", "aaa", 1, 3},
      {"priority across a concatenation", "(a|ab)(c|bcd)", "abcd", 4, 4},
      {"no match", "b", "abc", -1, -1},
      {"empty match", "x*", "abc", 0, 0},
      // A line feed is a byte like any other, not the end of a line.
      {"line feed inside a fixed-length match", "\\d\\s\\d", "1\n2", 3, 3},
      {"negated class takes a line feed", "[^a]+", "b\nc", 3, 3},
      // The walk stops once nothing can grow: the byte after the match is
      // never read.
      {"fixed length before a lone byte", "[0-9]{3}", "123\xFF", 3, -1},
  };
  for (const auto& c : cases) {
    auto first = CompileAnchored(c.pattern, Pick::kFirst);
    ASSERT_TRUE(first.ok()) << c.name << ": " << first.error().Message();
    EXPECT_EQ((*first)->MatchAnchored(c.text), c.first) << c.name;
    EXPECT_EQ((*first)->MatchAnchored(c.text), c.first) << c.name << " (warm)";
    auto backward = CompileAnchored(c.pattern, Pick::kLongest, true);
    ASSERT_TRUE(backward.ok()) << c.name << ": " << backward.error().Message();
    EXPECT_EQ((*backward)->MatchAnchored(c.text), c.backward) << c.name;
  }
}

TEST(AnchoredTest, Refusals) {
  struct Case {
    std::string pattern;
    Pick pick;
    bool reversed;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a\\b", Pick::kFirst, false, "unsupported assertion"},
      {"a\\B", Pick::kLongest, true, "unsupported assertion"},
      {"(?m)^a", Pick::kFirst, false, "unsupported assertion"},
      {"a$", Pick::kFirst, false, "unsupported assertion"},
      {"^a", Pick::kLongest, true, "unsupported assertion"},
      {"a", Pick::kFirst, true, "a reversed pattern picks the longest match"},
      {"a|(?i)A", Pick::kFirst, false, "letters matched both in any case and in the case given"},
      {"(a", Pick::kFirst, false, "error parsing regexp: missing closing ): `(a`"},
  };
  for (const auto& c : cases) {
    auto re = CompileAnchored(c.pattern, c.pick, c.reversed);
    ASSERT_FALSE(re.ok()) << c.pattern;
    EXPECT_EQ(re.error().Message(), c.error) << c.pattern;
  }
}

// A random pattern for the anchored kind of atoms drawn from `atoms`.
std::string AnchoredPattern(std::mt19937* rng, const std::vector<std::string>& atoms, int depth) {
  auto pick = [&](size_t n) { return static_cast<size_t>((*rng)() % n); };
  auto sub = [&] { return AnchoredPattern(rng, atoms, depth - 1); };
  if (depth <= 0 || pick(3) == 0) return atoms[pick(atoms.size())];
  switch (pick(6)) {
    case 0:
      return sub() + sub();
    case 1:
      return "(?:" + sub() + "|" + sub() + ")";
    case 2:
      return "(?:" + sub() + ")*";
    case 3:
      return "(?:" + sub() + ")+?";
    case 4:
      return "(?:" + sub() + ")?";
    default:
      return "(?:" + sub() + "){1,3}";
  }
}

constexpr std::string_view kMixedCase = "letters matched both in any case and in the case given";

// Random patterns and texts with line feeds, blanks, Chinese letters, a
// Kelvin sign and bytes that are no UTF-8: every answer but kNotAscii is
// RE2's, whatever the cap on states, and a byte above 0x7F asks RE2 only
// where the pattern may match one.
TEST(AnchoredTest, AgreesWithRE2) {
  static const std::vector<std::string> atoms = {"a",    "b",     "c",      ".",         "[ab]",
                                                 "[^a]", "(?i)A", "(?i:k)", "[a-c]",     "\\s",
                                                 "\\d",  "-",     " ",      "[^\\s?<>]", "[\\x{4E00}-\\x{9FFF}]",
                                                 "(?:)", "1"};
  static const std::vector<std::string> pieces = {
      "a", "b", "c", "A", "k", "1", "2", " ", "\n", "-", "?", "\u4E2D", "\u212A", "\xFF", "\xE4\xB8", "\xED\xA0\x80"};
  std::mt19937 rng(20261220);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto pattern = [&](int depth) { return AnchoredPattern(&rng, atoms, depth); };
  int answered = 0;
  int asked_re2 = 0;
  for (int round = 0; round < 600; ++round) {
    const std::string p = pattern(4);
    RE2 forward("^(" + p + ")");
    RE2 backward("(" + p + ")$");
    ASSERT_TRUE(forward.ok() && backward.ok()) << p;
    std::vector<std::unique_ptr<Regexp>> firsts;
    std::vector<std::unique_ptr<Regexp>> longests;
    for (size_t cap : {kDefaultMaxStates, size_t{4}}) {
      auto f = CompileAnchored("^(" + p + ")", Pick::kFirst, false, cap);
      auto b = CompileAnchored("(" + p + ")$", Pick::kLongest, true, cap);
      if (!f.ok() && f.error().Message() == kMixedCase) break;
      ASSERT_TRUE(f.ok() && b.ok()) << p;
      firsts.push_back(std::move(*f));
      longests.push_back(std::move(*b));
    }
    for (int t = 0; t < 12; ++t) {
      std::string text;
      const size_t n = pick(10);
      for (size_t i = 0; i < n; ++i) text += pieces[pick(pieces.size())];
      const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
      for (size_t k = 0; k < firsts.size(); ++k) {
        for (auto [re, want] : {std::pair{firsts[k].get(), FirstEnd(forward, text)},
                                std::pair{longests[k].get(), LongestBackward(backward, text)}}) {
          const int got = re->MatchAnchored(text);
          if (got == kNotAscii) {
            ASSERT_FALSE(ascii) << p << " on " << text;
            ++asked_re2;
            continue;
          }
          ASSERT_EQ(got, want) << p << " on " << text << " (cap " << k << ", "
                               << (re == firsts[k].get() ? "first" : "backward") << ")";
          ++answered;
        }
      }
    }
  }
  EXPECT_GT(answered, 5 * asked_re2);
}

// A pattern that cannot match a byte above 0x7F reads one as any engine
// does, as the end of every thread; one that may asks RE2.
TEST(AnchoredTest, BytesAboveAscii) {
  auto ascii = CompileAnchored("[0-9]+", Pick::kFirst);
  ASSERT_TRUE(ascii.ok());
  EXPECT_EQ((*ascii)->MatchAnchored("12\xEF\xBC\x8C"), 2);
  auto wide = CompileAnchored("[0-9\\x{FF0C}]+", Pick::kFirst);
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ((*wide)->MatchAnchored("12\xEF\xBC\x8C"), kNotAscii);
  EXPECT_EQ((*wide)->MatchAnchored("12a"), 2);
}

struct Probe {
  std::string text;
  int want;
};

// Texts of 20 to 59 bytes of hex digits, x, y, z and "-", with the answer
// of `answer`.
template <class Answer>
std::vector<Probe> ProbesOf(Answer answer) {
  std::vector<Probe> out;
  std::mt19937 rng(7);
  const std::string alphabet = "0123456789abcdefxyz-";
  for (int i = 0; i < 200; ++i) {
    std::string t;
    const int n = 20 + static_cast<int>(rng() % 40);
    for (int j = 0; j < n; ++j) t.push_back(alphabet[rng() % alphabet.size()]);
    const int want = answer(t);
    out.push_back({std::move(t), want});
  }
  return out;
}

std::vector<Probe> Probes(const Regexp& re) {
  return ProbesOf([&](const std::string& t) { return re.MatchIndex(t, true, true); });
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

// The anchored kind on many threads at once, with the cap large and small
// (the arena starts over while other calls walk it): every call sees the
// one-thread answer, forward and backward.
TEST(AnchoredTest, SixtyFourThreadsOnOneAutomaton) {
  const std::string pattern = "([0-9a-f]{8}-[0-9a-f]{4}|[a-z]{2}[0-9]{5,10}|[0-9a-z-]{3,30})";
  for (size_t cap : {kDefaultMaxStates, size_t{8}}) {
    std::vector<std::unique_ptr<Regexp>> shared;
    std::vector<std::vector<Probe>> probes;
    for (bool reversed : {false, true}) {
      const Pick pick = reversed ? Pick::kLongest : Pick::kFirst;
      auto single = CompileAnchored(pattern, pick, reversed);
      auto many = CompileAnchored(pattern, pick, reversed, cap);
      ASSERT_TRUE(single.ok() && many.ok());
      probes.push_back(ProbesOf([&](const std::string& t) { return (*single)->MatchAnchored(t); }));
      shared.push_back(std::move(*many));
    }
    std::atomic<int> wrong{0};
    std::vector<kit::Task> tasks;
    for (int t = 0; t < 64; ++t) {
      tasks.push_back(kit::Go("fastregexp_test", [&, t](std::stop_token) {
        for (int round = 0; round < 10; ++round) {
          for (size_t k = 0; k < shared.size(); ++k) {
            for (size_t i = 0; i < probes[k].size(); ++i) {
              const auto& pr = probes[k][(i + static_cast<size_t>(t) * 7) % probes[k].size()];
              if (shared[k]->MatchAnchored(pr.text) != pr.want) wrong.fetch_add(1);
            }
          }
        }
      }));
    }
    for (auto& task : tasks) task.Join();
    EXPECT_EQ(wrong.load(), 0) << "cap " << cap;
    for (const auto& re : shared) EXPECT_LE(re->NumStates(), cap) << "cap " << cap;
  }
}

// Random patterns with counted repetitions, and a few whose automata need
// hundreds of states, over long ASCII texts (half of them of a, b and c
// alone, so that long runs reach deep states): the tables run through
// several chunks, with caps the walks cross (the shared table fills, and
// calls walk with states of their own that start over when they hold as
// many). Every answer is RE2's.
TEST(AnchoredTest, LargeTablesAgreeWithRE2) {
  static const std::vector<std::string> atoms = {"a",    "b",        "c",      "[ab]",      "[^a]",     "(?i:[a-c])",
                                                 "\\d",  "-",        " ",      "[ab]{2,6}", "\\d{1,5}", "[^c-]{3,12}",
                                                 "(?:)", "[0-9a-f]", "[a-z-]", "1"};
  const std::vector<std::string> large = {
      "(?:a|b)*a(?:a|b){7}c",
      "[ab]*b[^c]{6}(?:c|-)",
      "(?:[0-9a-f]{4}-){1,3}[a-c]{2,9}|(?:a|ab|b1)+?c[ab]{3,8}",
  };
  const std::vector<std::string> alphabets = {"abcAB12- f9", "abc"};
  std::mt19937 rng(20261221);
  size_t most_states = 0;
  for (size_t round = 0; round < 150 + large.size(); ++round) {
    const std::string p = round < large.size() ? large[round] : AnchoredPattern(&rng, atoms, 5);
    RE2 forward("^(" + p + ")");
    RE2 backward("(" + p + ")$");
    ASSERT_TRUE(forward.ok() && backward.ok()) << p;
    std::vector<std::unique_ptr<Regexp>> automata;
    std::vector<bool> is_first;
    for (size_t cap : {kDefaultMaxStates, size_t{40}, size_t{3}}) {
      auto f = CompileAnchored("^(" + p + ")", Pick::kFirst, false, cap);
      auto b = CompileAnchored("(" + p + ")$", Pick::kLongest, true, cap);
      if (!f.ok() && f.error().Message() == kMixedCase) break;
      ASSERT_TRUE(f.ok() && b.ok()) << p;
      automata.push_back(std::move(*f));
      is_first.push_back(true);
      automata.push_back(std::move(*b));
      is_first.push_back(false);
    }
    for (int t = 0; t < 40; ++t) {
      const std::string& alphabet = alphabets[static_cast<size_t>(t % 2)];
      std::string text;
      const size_t n = rng() % 80;
      for (size_t i = 0; i < n; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
      const int first = FirstEnd(forward, text);
      const int longest = LongestBackward(backward, text);
      for (size_t k = 0; k < automata.size(); ++k) {
        ASSERT_EQ(automata[k]->MatchAnchored(text), is_first[k] ? first : longest)
            << p << " on " << text << " (automaton " << k << ")";
      }
    }
    for (const auto& re : automata) most_states = std::max(most_states, re->NumStates());
  }
  // Well past the first chunk of any of them.
  EXPECT_GT(most_states, 100u);
}

// Threads walk one automaton while their walks add its states: the table
// runs through several chunks (with the small cap it fills) while rows
// already built are read from other threads, and every call sees the
// answer of an automaton of its own. Below the cap the table holds each
// state once: as many states as the automaton that walked every text
// alone, however the threads' walks met.
TEST(AnchoredTest, WalksWhileTheTableGrows) {
  constexpr int kThreads = 8;
  for (bool reversed : {false, true}) {
    const std::string pattern = reversed ? "c(a|b){6}a(a|b)*" : "(a|b)*a(a|b){6}c";
    const Pick pick = reversed ? Pick::kLongest : Pick::kFirst;
    auto alone = CompileAnchored(pattern, pick, reversed, 1 << 20);
    ASSERT_TRUE(alone.ok());
    // Each thread its own texts, so that several threads make states at
    // once.
    std::vector<std::vector<Probe>> probes(kThreads);
    std::mt19937 rng(11);
    for (auto& mine : probes) {
      for (int i = 0; i < 150; ++i) {
        std::string t;
        const int n = 1 + static_cast<int>(rng() % 60);
        // Long runs of a and b, so that the texts alone reach past the
        // first chunk's states, one thread or eight.
        for (int j = 0; j < n; ++j) t.push_back("ababababc"[rng() % 9]);
        const int want = (*alone)->MatchAnchored(t);
        mine.push_back({std::move(t), want});
      }
    }
    for (size_t cap : {kDefaultMaxStates, size_t{100}}) {
      auto shared = CompileAnchored(pattern, pick, reversed, cap);
      ASSERT_TRUE(shared.ok());
      std::atomic<int> wrong{0};
      std::latch go(kThreads);
      std::vector<kit::Task> tasks;
      for (int t = 0; t < kThreads; ++t) {
        tasks.push_back(kit::Go("fastregexp_test", [&, t](std::stop_token) {
          go.arrive_and_wait();
          for (int round = 0; round < 3; ++round) {
            for (const auto& pr : probes[static_cast<size_t>(t)]) {
              if ((*shared)->MatchAnchored(pr.text) != pr.want) wrong.fetch_add(1);
            }
          }
        }));
      }
      for (auto& task : tasks) task.Join();
      EXPECT_EQ(wrong.load(), 0) << "cap " << cap << (reversed ? ", reversed" : "");
      EXPECT_LE((*shared)->NumStates(), cap);
      if (cap == kDefaultMaxStates) {
        EXPECT_GT((*shared)->NumStates(), 100u);
        EXPECT_EQ((*shared)->NumStates(), (*alone)->NumStates()) << (reversed ? "reversed" : "forward");
      } else {
        EXPECT_EQ((*shared)->NumStates(), cap);
      }
    }
  }
}

// The anchored kind keeps a full arena as it is: the states it holds are
// never dropped (walks take no lock, so none may be freed under them), the
// cap holds, and a walk that needs more states than the arena has left
// still gets the answer of an automaton without a cap.
TEST(AnchoredTest, FullArenaIsKept) {
  for (bool reversed : {false, true}) {
    // Read in its direction, each keeps the last six letters in its state.
    const std::string pattern = reversed ? "c(a|b){5}a(a|b)*" : "(a|b)*a(a|b){5}c";
    auto unbounded = CompileAnchored(pattern, Pick::kLongest, reversed, 1 << 20);
    auto capped = CompileAnchored(pattern, Pick::kLongest, reversed, 16);
    ASSERT_TRUE(unbounded.ok() && capped.ok());
    std::mt19937 rng(5);
    size_t states = (*capped)->NumStates();
    for (int i = 0; i < 300; ++i) {
      std::string t;
      const int n = 1 + static_cast<int>(rng() % 60);
      for (int j = 0; j < n; ++j) t.push_back("abc"[rng() % 3]);
      ASSERT_EQ((*capped)->MatchAnchored(t), (*unbounded)->MatchAnchored(t)) << t;
      const size_t now = (*capped)->NumStates();
      ASSERT_GE(now, states) << t;
      ASSERT_LE(now, 16u);
      states = now;
    }
    EXPECT_EQ(states, 16u);
    EXPECT_GT((*unbounded)->NumStates(), 16u);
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
