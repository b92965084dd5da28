#include "ombra/internal/ahocorasick/ahocorasick.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kit/tasks.h"

namespace ahocorasick {
namespace {

// One reported word with its half-open byte span.
struct Hit {
  int64_t start;
  int64_t end;
  std::string word;
  friend bool operator==(const Hit&, const Hit&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Hit& h) {
    return os << "[" << h.start << "," << h.end << ") " << h.word;
  }
};

// The walk of the anchor search: one transition per byte, then every word of
// the new state.
std::vector<Hit> Walk(const Machine& m, std::string_view text) {
  std::vector<Hit> hits;
  State s = kRootState;
  for (size_t i = 0; i < text.size(); ++i) {
    s = m.Transition(s, static_cast<uint8_t>(text[i]));
    for (const Term* t : m.Outputs(s)) {
      EXPECT_EQ(t->Len, static_cast<int64_t>(t->WordStr.size()));
      hits.push_back({static_cast<int64_t>(i + 1) - t->Len, static_cast<int64_t>(i + 1), t->WordStr});
    }
  }
  return hits;
}

// The same walk through Scan, which must report exactly what Walk does.
std::vector<Hit> ScanHits(const Machine& m, std::string_view text) {
  std::vector<Hit> hits;
  m.Scan(text, [&](int64_t end, const Term* t) { hits.push_back({end - t->Len, end, t->WordStr}); });
  return hits;
}

// Every occurrence of every distinct non-empty word, by end offset, then
// shortest first: the order the machine reports them in.
std::vector<Hit> Naive(const std::vector<std::string>& words, std::string_view text) {
  const std::set<std::string> distinct(words.begin(), words.end());
  std::vector<Hit> hits;
  for (const std::string& w : distinct) {
    if (w.empty()) continue;
    for (size_t at = text.find(w); at != std::string_view::npos; at = text.find(w, at + 1)) {
      hits.push_back({static_cast<int64_t>(at), static_cast<int64_t>(at + w.size()), w});
    }
  }
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return std::tuple(a.end, a.end - a.start) < std::tuple(b.end, b.end - b.start);
  });
  return hits;
}

Machine MustBuild(const std::vector<std::string>& words) {
  Machine m;
  kit::Error err = m.Build(words);
  EXPECT_FALSE(err) << err.Message();
  if (err) std::abort();
  return m;
}

TEST(AhoCorasickTest, ReportsEveryWordWithItsSpan) {
  const std::string mi = "\xe5\xaf\x86";         // 密
  const std::string mima = mi + "\xe7\xa0\x81";  // 密码
  const std::string cafe = "caf\xc3\xa9";        // café
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string text;
    std::vector<Hit> want;
  } cases[] = {
      {"suffix words end together, shorter first",
       {"he", "she", "his", "hers"},
       "ushers",
       {{2, 4, "he"}, {1, 4, "she"}, {2, 6, "hers"}}},
      {"overlapping and nested",
       {"abcd", "bc", "abc", "b", "cde"},
       "abcde",
       {{1, 2, "b"}, {1, 3, "bc"}, {0, 3, "abc"}, {0, 4, "abcd"}, {2, 5, "cde"}}},
      {"repeated word is one term, reported per occurrence",
       {"aa", "aa", "b"},
       "aaab",
       {{0, 2, "aa"}, {1, 3, "aa"}, {3, 4, "b"}}},
      {"UTF-8 words by byte offsets",
       {mima, mi, cafe},
       "x" + mima + " " + cafe + mi,
       {{1, 4, mi}, {1, 7, mima}, {8, 13, cafe}, {13, 16, mi}}},
      {"no word in the text", {"secret", "token"}, "nothing to see here", {}},
      {"empty text", {"a"}, "", {}},
      {"empty words are skipped", {"", "ab", ""}, "xab", {{1, 3, "ab"}}},
      {"text bytes no word has, 0xff among them",
       {"ab"},
       std::string("a\xff"
                   "ab\x00"
                   "ab",
                   7),
       {{2, 4, "ab"}, {5, 7, "ab"}}},
  };
  for (const Case& c : cases) {
    Machine m = MustBuild(c.words);
    EXPECT_EQ(Walk(m, c.text), c.want) << c.name;
    EXPECT_EQ(ScanHits(m, c.text), c.want) << c.name << " (Scan)";
    EXPECT_EQ(Naive(c.words, c.text), c.want) << c.name << " (the reference)";
  }
}

TEST(AhoCorasickTest, StatesOfTheWorkedExample) {
  Machine m = MustBuild({"he", "she", "his", "hers"});
  auto walk = [&](std::string_view s) {
    State st = kRootState;
    for (unsigned char b : s) st = m.Goto(st, b);
    return st;
  };
  auto words = [&](State st) {
    std::vector<std::string> out;
    for (const Term* t : m.Outputs(st)) out.push_back(t->WordStr);
    return out;
  };
  EXPECT_EQ(words(walk("she")), (std::vector<std::string>{"he", "she"}));
  EXPECT_EQ(words(walk("hers")), (std::vector<std::string>{"hers"}));
  EXPECT_TRUE(words(walk("hi")).empty());
  EXPECT_EQ(m.failure()[walk("she")], walk("he"));
  EXPECT_EQ(m.failure()[walk("sh")], walk("h"));
  EXPECT_EQ(m.failure()[walk("h")], kRootState);
  // Outputs of no state and out of range are empty.
  EXPECT_TRUE(m.Outputs(0).empty());
  EXPECT_TRUE(m.Outputs(kNoState).empty());
  EXPECT_TRUE(m.Outputs(1 << 30).empty());
}

TEST(AhoCorasickTest, ForeignBytesResetTheWalkToTheRoot) {
  Machine m = MustBuild({"abc", "bcd"});
  State s = kRootState;
  for (unsigned char b : std::string_view("ab")) s = m.Transition(s, b);
  EXPECT_NE(s, kRootState);
  EXPECT_EQ(m.Transition(s, 'z'), kRootState);
  EXPECT_EQ(m.Transition(s, 0xff), kRootState);
  EXPECT_EQ(m.Transition(kRootState, 'q'), kRootState);
  EXPECT_EQ(m.Transition(kNoState, 'a'), kRootState);
  EXPECT_EQ(m.Goto(kNoState, 'a'), kNoState);
  EXPECT_EQ(m.Goto(0, 'a'), kNoState);
}

TEST(AhoCorasickTest, BuildErrors) {
  for (const std::vector<std::string>& words : {std::vector<std::string>{}, std::vector<std::string>{"", ""}}) {
    Machine m;
    kit::Error err = m.Build(words);
    EXPECT_TRUE(kit::Is(err, darts::ErrEmptyKeywords)) << err.Message();
    EXPECT_EQ(err.Message(), "empty keywords");
    EXPECT_TRUE(ScanHits(m, "any text").empty());  // still unbuilt
  }
  Machine m;
  kit::Error err = m.Build({"ok", "bad\xff"});
  EXPECT_EQ(err.Kind(), darts::kErrKindByteFF) << err.Message();
}

TEST(AhoCorasickTest, AgreesWithNaiveSearchOnRandomInput) {
  std::mt19937 rng(1218);
  for (int round = 0; round < 300; ++round) {
    // A small alphabet makes words overlap, nest and repeat; its high bytes
    // come from UTF-8 sequences. The third has letters that share a bucket
    // of the start filter, so that bytes that start no word pass it too.
    const std::string alphabets[] = {"ab", std::string("abc\x00\xc3\xa9\xfe", 7), "aeimprt@1\xe4\xb8"};
    const std::string& alphabet = alphabets[round % 4 == 3 ? 2 : round % 2];
    std::vector<std::string> words(1 + rng() % 30);
    for (std::string& w : words) {
      w.resize(rng() % 6);
      for (char& c : w) c = alphabet[rng() % alphabet.size()];
    }
    if (std::all_of(words.begin(), words.end(), [](const std::string& w) { return w.empty(); })) words[0] = "a";
    std::string text(rng() % 200, '\0');
    // Every third text is half foreign bytes, in runs the walk skips at
    // the root.
    const unsigned own = round % 3 == 0 ? 2 : 16;
    for (char& c : text) c = rng() % own ? alphabet[rng() % alphabet.size()] : 'x';
    Machine m = MustBuild(words);
    ASSERT_EQ(Walk(m, text), Naive(words, text)) << "round " << round;
    ASSERT_EQ(ScanHits(m, text), Naive(words, text)) << "round " << round << " (Scan)";
  }
}

// An on_hit that returns true ends the scan there: the hits before it are
// those of the whole scan, and no later one is reported. Contains answers
// whether the whole scan finds a word. Texts of every length class: below
// the straight walk's limit, one padded run, and several runs with a tail;
// the last machine has too many states for the dense table and scans the
// trie.
TEST(AhoCorasickTest, ScanEndsAtTheHitThatEndsIt) {
  std::mt19937 rng(1220);
  std::vector<std::string> many(30000);
  for (std::string& w : many) {
    w.resize(8);
    for (char& c : w) c = "abcdefghijklmnopqrstuvwxyz"[rng() % 26];
  }
  many.push_back("ab");
  Machine big = MustBuild(many);
  const std::string alphabet = "abcx";
  for (int round = 0; round < 400; ++round) {
    const bool trie = round % 8 == 7;
    std::vector<std::string> words(1 + rng() % 12);
    for (std::string& w : words) {
      w.resize(1 + rng() % 5);
      for (char& c : w) c = alphabet[rng() % 3];
    }
    Machine small = MustBuild(words);
    const Machine& m = trie ? big : small;
    const size_t sizes[] = {rng() % Machine::kWalkWhole, Machine::kWalkWhole + rng() % 480, 512 + rng() % 300};
    std::string text(sizes[round % 3], '\0');
    // Mostly foreign bytes, so that some texts hold no word at all.
    for (char& c : text) c = rng() % 16 == 0 ? alphabet[rng() % 3] : 'x';
    const std::vector<Hit> all = ScanHits(m, text);
    EXPECT_EQ(m.Contains(text), !all.empty()) << "round " << round << ": " << text;
    if (all.empty()) continue;
    const size_t last = rng() % all.size();
    std::vector<Hit> got;
    m.Scan(text, [&](int64_t end, const Term* t) {
      got.push_back({end - t->Len, end, t->WordStr});
      return got.size() == last + 1;
    });
    ASSERT_EQ(got, std::vector<Hit>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(last) + 1))
        << "round " << round << ": " << text;
  }
}

// Contains must not take a word begun but cut short for a word found.
TEST(AhoCorasickTest, ContainsNeedsAWholeWord) {
  Machine m = MustBuild({"identity", "expires", "s"});
  const std::string pad(40, 'x');
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"identit", false}, {"identitx", false}, {"xidentity", true}, {"expire", false}, {"expired", false},
      {"EXPIRES", false}, {"expires", true},   {"its", true},       {"", false},
  };
  for (const Case& c : cases) {
    for (const std::string& text : {c.text, pad + c.text, c.text + pad, std::string(600, 'x') + c.text}) {
      EXPECT_EQ(m.Contains(text), c.want) << text;
      EXPECT_EQ(m.Contains(text), !ScanHits(m, text).empty()) << text;
    }
  }
}

std::string Lower(std::string s) {
  for (char& c : s) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return s;
}

// With fold_case the machine finds what the plain machine finds over the
// lower-cased words and text, reporting the lower-cased words; bytes above
// 0x7F are never folded.
TEST(AhoCorasickTest, FoldCaseReadsAsciiLettersInEitherCase) {
  const std::string e_acute = "\xc3\xa9";  // é
  const std::string E_acute = "\xc3\x89";  // É
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string text;
    std::vector<Hit> want;
  } cases[] = {
      {"variants of one word are one term",
       {"access_token", "ACCESS_TOKEN", "AccessToken"},
       "x AccessTOKEN=1 access_Token=2",
       {{2, 13, "accesstoken"}, {16, 28, "access_token"}}},
      {"a word of one byte", {"@", "A"}, "a@Ab", {{0, 1, "a"}, {1, 2, "@"}, {2, 3, "a"}}},
      {"no folding above 0x7f", {"caf" + e_acute}, "CAF" + E_acute + " Caf" + e_acute, {{6, 11, "caf" + e_acute}}},
      {"digits and signs stay as they are", {"x-1"}, "X-1 x_1 X-1", {{0, 3, "x-1"}, {8, 11, "x-1"}}},
  };
  for (const Case& c : cases) {
    Machine m;
    ASSERT_FALSE(m.Build(c.words, true)) << c.name;
    EXPECT_EQ(Walk(m, c.text), c.want) << c.name;
    EXPECT_EQ(ScanHits(m, c.text), c.want) << c.name << " (Scan)";
  }
  std::mt19937 rng(1219);
  const std::string alphabet = "aAbB-\xc3\x89";
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> words(1 + rng() % 20);
    for (std::string& w : words) {
      w.resize(1 + rng() % 5);
      for (char& c : w) c = alphabet[rng() % alphabet.size()];
    }
    std::string text(rng() % 200, '\0');
    for (char& c : text) c = rng() % 4 ? alphabet[rng() % alphabet.size()] : 'x';
    std::vector<std::string> lower;
    for (const std::string& w : words) lower.push_back(Lower(w));
    Machine m;
    ASSERT_FALSE(m.Build(words, true));
    ASSERT_EQ(ScanHits(m, text), Naive(lower, Lower(text))) << "round " << round;
    ASSERT_EQ(Walk(m, text), Naive(lower, Lower(text))) << "round " << round << " (Walk)";
  }
}

TEST(AhoCorasickTest, ConcurrentWalksOnOneMachine) {
  Machine m = MustBuild({"password", "pass", "token", "secret", "ssw"});
  const std::string text = "user password=x token secret passport";
  const std::vector<Hit> want = Walk(m, text);
  ASSERT_EQ(want.size(), 6u);
  std::vector<kit::Task> tasks;
  std::vector<std::vector<Hit>> got(4);
  for (size_t i = 0; i < got.size(); ++i) {
    tasks.push_back(kit::Go("test/walk", [&, i] {
      for (int n = 0; n < 200; ++n) got[i] = Walk(m, text);
    }));
  }
  for (const kit::Task& t : tasks) t.Join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

TEST(AhoCorasickTest, PrintTables) {
  Machine m = MustBuild({"a"});
  auto print = [](auto&& fn) {
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    fn(out);
    std::fclose(out);
    std::string text(buf, len);
    std::free(buf);
    return text;
  };
  const std::string failure = print([&](std::FILE* f) { m.PrintFailure(f); });
  const std::string border = "+-----+-----+\n";
  EXPECT_EQ(failure.substr(0, 3 * border.size()), border + "|index|value|\n" + border);
  EXPECT_NE(failure.find("|  100|    1|\n"), std::string::npos);  // the state of "a"
  EXPECT_EQ(failure.size(), border.size() * (4 + m.failure().size()));
  EXPECT_EQ(print([&](std::FILE* f) { m.PrintOutput(f); }),
            "+-----+----------+\n|index|     value|\n+-----+----------+\n+-----+----------+\n");
}

}  // namespace
}  // namespace ahocorasick
