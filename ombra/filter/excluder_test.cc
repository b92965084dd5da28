#include "ombra/filter/excluder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kit/tasks.h"
#include "ombra/internal/util/expand.h"

namespace filter {
namespace {

struct SpanCase {
  std::string name;
  std::string text;
  int64_t start;
  int64_t end;
  bool excluded;
};

ExcluderPtr MustNew(std::string_view mode, const std::vector<std::string>& values) {
  auto ex = NewExcluder(mode, values);
  EXPECT_TRUE(ex.ok()) << ex.error().Message();
  EXPECT_EQ((*ex)->Mode(), mode);
  return *ex;
}

void CheckSpans(const Excluder& ex, const std::vector<SpanCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(ex.Exclude(c.text, c.start, c.end), c.excluded)
        << ex.Mode() << " / " << c.name << ": [" << c.start << "," << c.end << ") of " << c.text;
  }
}

TEST(NewExcluderTest, UnknownModeFails) {
  auto ex = NewExcluder("prefix_of", {"x"});
  ASSERT_FALSE(ex.ok());
  EXPECT_EQ(ex.error().Message(), "excluder (mode=prefix_of) does not exist");
}

TEST(ExcluderContainTest, RejectsSpanHoldingAnyVariant) {
  auto ex = MustNew("contain", {"expireSec"});
  const std::string text = "x=1 expiresec=30 EXPIRESEC=4 Expiresec expireSec";
  CheckSpans(*ex, {
                      {"as written", "a expireSec b", 0, 13, true},
                      {"lower case variant", text, 4, 16, true},
                      {"upper case variant", text, 17, 28, true},
                      {"title case variant", text, 29, 38, true},
                      {"cut short by the span", text, 4, 12, false},
                      {"not inside", "expire sec", 0, 10, false},
                      {"end beyond the text", "expireSec", 0, 10, false},
                      {"start below 0", "expireSec", -1, 9, false},
                      {"start after end", "expireSec", 9, 0, false},
                  });
}

TEST(ExcluderContainTest, EmptyReferenceAlwaysOccurs) {
  auto ex = MustNew("contain", {""});
  CheckSpans(*ex, {
                      {"empty span", "abc", 1, 1, true},
                      {"whole text", "abc", 0, 3, true},
                      {"outside", "abc", 2, 5, false},
                  });
}

// The answer is known at the first reference found, and only a whole
// reference inside the span gives it: one begun before the span's start or
// cut short by its end does not, nor does a spelling ExpandWord does not
// make. Each span is tried as written and with filler inside it on either
// side, so that it is read both as a short span and through the machine's
// block scan; every answer also agrees with searching the span for each
// variant.
TEST(ExcluderContainTest, AnswersAtTheFirstWholeReference) {
  const std::vector<std::string> values = {"expireSec", "false", "identity", "entity_id"};
  auto ex = MustNew("contain", values);
  std::vector<std::string> variants;
  for (const auto& v : values) {
    for (auto& w : ombrautil::ExpandWord(v)) variants.push_back(std::move(w));
  }
  struct Case {
    std::string name;
    std::string before, span, after;
    bool excluded;
  } cases[] = {
      {"at the span's start", "k=", "expireSec=30", "", true},
      {"at the span's end", "", "flag=false", " y", true},
      {"the whole span", "a ", "identity", " b", true},
      {"several, the first decides", "", "false identity EXPIRESEC", "", true},
      {"overlapping references", "", "identity_id", "", true},
      {"a reference's start, cut by the span's end", "", "id=identit", "y", false},
      {"a reference's start, then another byte", "", "identitx", "", false},
      {"a reference's end, begun before the span", "i", "dentity", "", false},
      {"a shorter reference's start inside a longer word", "", "expireSe=fals", "e", false},
      {"upper case variant", "", "x=EXPIRESEC", "", true},
      {"title case variant", "", "Expiresec", "", true},
      {"camel case variant", "", "EntityId", "", true},
      {"joined variant", "", "entityid", "", true},
      {"a spelling no variant has", "", "eXpireSec fAlse IdEntity", "", false},
      {"no reference", "", "nothing to see", "", false},
      {"empty span", "false", "", "false", false},
  };
  for (const auto& c : cases) {
    for (size_t left : {0, 30, 600}) {
      for (size_t right : {0, 30, 600}) {
        const std::string span = std::string(left, '~') + c.span + std::string(right, '~');
        const std::string text = c.before + span + c.after;
        const auto start = static_cast<int64_t>(c.before.size());
        const auto end = start + static_cast<int64_t>(span.size());
        bool plain = false;
        for (const auto& v : variants) plain = plain || span.find(v) != std::string::npos;
        EXPECT_EQ(plain, c.excluded) << c.name << " (the plain search)";
        EXPECT_EQ(ex->Exclude(text, start, end), c.excluded)
            << c.name << ", " << left << " filler bytes before and " << right << " after";
      }
    }
  }
}

// The machine's walk over the span answers as searching the span for each
// reference: references that overlap, share prefixes or suffixes, or hold
// the byte 0xFF, a lone one and a repeated one, on random spans of random
// texts; the longer texts, mostly of a byte no reference holds, are read
// through the machine's block scan.
TEST(ExcluderContainTest, AgreesWithSearchingEachReference) {
  const std::vector<std::vector<std::string>> sets = {
      {"ab", "b", "abc", "bcd"}, {"aab", "ab"}, {"a\xFF", "ba"}, {"cc", "dc", "abcd"}, {"\xFF"}, {"abc"}, {"d", "d"}};
  std::mt19937 rng(59);
  for (const auto& refs : sets) {
    ExcluderContain ex(refs);
    for (int i = 0; i < 2600; ++i) {
      std::string text;
      const size_t n = i < 2000 ? rng() % 12 : rng() % 700;
      for (size_t k = 0; k < n; ++k) text += i < 2000 || rng() % 64 == 0 ? "abcd\xFF"[rng() % 5] : 'x';
      const auto start = static_cast<int64_t>(rng() % (n + 1));
      const auto end = start + static_cast<int64_t>(rng() % (n + 1 - static_cast<size_t>(start)));
      const std::string_view span =
          std::string_view(text).substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
      bool want = false;
      for (const auto& r : refs) want = want || span.find(r) != std::string_view::npos;
      ASSERT_EQ(ex.Exclude(text, start, end), want) << refs[0] << " in " << text << " [" << start << ", " << end << ")";
    }
  }
}

// A span is passed without the machine's walk only when no reference can
// be inside it: it is shorter than every reference, or lacks a byte that
// every spelling of every reference holds (here the hyphen and the dot;
// the letters differ in case between the spellings). Each span is tried as
// written and with filler at its start, so that it is also read through
// the machine's block scan.
TEST(ExcluderContainTest, PassesUnreadOnlySpansNoReferenceFits) {
  auto ex = MustNew("contain", {"keel-corp.cn", "keelpay-inc.com"});
  struct Case {
    std::string name;
    std::string text;
    int64_t start;
    int64_t end;
    bool excluded;
  } cases[] = {
      {"the shortest reference fills the span", "KEEL-CORP.CN", 0, 12, true},
      {"one byte short of the shortest", "KEEL-CORP.CN", 1, 12, false},
      {"the longer reference's upper case spelling", "x@KEELPAY-INC.COM ", 2, 18, true},
      {"the longer reference's title case spelling", "x@Keelpay-inc.com ", 2, 18, true},
      {"a span without a hyphen", "x@example.com ", 2, 14, false},
      {"the hyphen only before the span", "keel-corp.cn", 5, 12, false},
      {"hyphen and dot but no reference", "x@two-part.name ", 2, 16, false},
  };
  for (const auto& c : cases) {
    for (size_t filler : {0, 40}) {
      const auto at = static_cast<size_t>(c.start);
      const std::string text = c.text.substr(0, at) + std::string(filler, '~') + c.text.substr(at);
      const auto end = c.end + static_cast<int64_t>(filler);
      EXPECT_EQ(ex->Exclude(text, c.start, end), c.excluded) << c.name << ", " << filler << " filler bytes";
    }
  }
}

TEST(ExcluderEqualTest, RejectsOnlyTheWholeSpan) {
  auto ex = MustNew("equal", {"user_id"});
  CheckSpans(*ex, {
                      {"equal", "user_id", 0, 7, true},
                      {"equal variant", "k userId v", 2, 8, true},
                      {"span begins with it", "user_id2", 0, 8, false},
                      {"span ends with it", "my_user_id", 0, 10, false},
                      {"span inside a longer text", "my_user_id", 3, 10, true},
                      {"start after end", "user_id", 7, 0, false},
                      {"end beyond the text", "user_id", 0, 8, false},
                  });
}

TEST(ExcluderSuffixOfTest, RejectsTailOfLongerWord) {
  auto ex = MustNew("suffix_of", {"share_password"});
  const std::string text = "share_password=1 password=2";
  CheckSpans(*ex, {
                      {"anchor at the end of the longer word", text, 6, 14, true},
                      {"anchor standing alone", text, 17, 25, false},
                      {"hit at the start of the text", "password=2", 0, 8, false},
                      {"reference longer than what precedes the end", "are_password", 4, 12, false},
                      {"camel case variant", "sharePassword", 5, 13, true},
                      {"start is ignored", text, 100, 14, true},
                      {"end beyond the text", "share_password", 6, 15, false},
                      {"negative end", "share_password", 0, -1, false},
                  });
}

// References that end alike share the walk back from the span's end: the
// shortest that fits rejects, and a longer one needs all its bytes.
TEST(ExcluderSuffixOfTest, ReferencesEndingAlike) {
  auto ex = MustNew("suffix_of", {"csrf_token", "f_token", "refresh_docs_token"});
  CheckSpans(*ex, {
                      {"shortest reference", "a f_token", 4, 9, true},
                      {"longest reference", "refresh_docs_token", 13, 18, true},
                      {"a longer reference's tail that is none", "docs_token", 5, 10, false},
                      {"reference reaching the text's start", "csrf_token", 5, 10, true},
                      {"the word alone", "token", 0, 5, false},
                      {"a reference before the end", "csrf_token=1", 5, 12, false},
                  });
}

TEST(ExcluderRegexpTest, MatchesInsideTheSpanOnly) {
  auto ex = MustNew("regexp", {"(id|ID|Id)[sS]?|COL"});
  CheckSpans(*ex, {
                      {"id", "user id here", 0, 12, true},
                      {"IDs", "the IDs", 0, 7, true},
                      {"COL", "xCOLx", 0, 5, true},
                      {"match outside the span", "id then name", 8, 12, false},
                      {"start after end", "id", 2, 0, false},
                      {"start below 0", "id", -1, 2, false},
                      {"end beyond the text", "id", 0, 3, false},
                  });
}

TEST(ExcluderRegexpTest, SpanIsMatchedAsTextOfItsOwn) {
  auto caret = MustNew("regexp", {"^key"});
  auto dollar = MustNew("regexp", {"key$"});
  auto word = MustNew("regexp", {"\\bkey\\b"});
  const std::string text = "mykey=keys";
  CheckSpans(*caret, {
                         {"span's first byte", text, 2, 5, true},
                         {"not at the span's first byte", text, 0, 5, false},
                         {"text start outside the span", "keyx", 1, 4, false},
                     });
  CheckSpans(*dollar, {
                          {"span's last byte", text, 0, 5, true},
                          {"followed by more of the span", text, 6, 10, false},
                          // $ holds at the span's end only, not before a
                          // final line feed.
                          {"before a final line feed", "key\n", 0, 4, false},
                      });
  CheckSpans(*word, {
                        {"span edges are word boundaries", text, 2, 5, true},
                        {"inside a word of the span", text, 0, 5, false},
                    });
}

// A span without a byte that a match can begin with is passed without the
// pattern engine: over spans of letters in both cases, digits, blanks, line
// feeds, Chinese letters, the Kelvin sign and stray bytes, the answer is
// RE2's search of the span, for patterns of every kind of node.
TEST(ExcluderRegexpTest, AnswersAsRE2SearchingTheSpan) {
  const std::vector<std::string> patterns = {"(id|ID|Id)[sS]?|COL",
                                             "\\x{8D85}\\x{7EA7}|\\x{534F}\\x{4F5C}",
                                             "(?i)k[0-9]",
                                             "(?i:s)x",
                                             "[^a-z]",
                                             "[a-c]*d",
                                             "(a|)b",
                                             "x{0}",
                                             "^k",
                                             "\\bid",
                                             "a?",
                                             "(?:ab)+c|[0-9]{2,}",
                                             "[\\x{4E00}-\\x{9FFF}]{2}",
                                             ".",
                                             "\\d\\s"};
  const std::vector<std::string> pieces = {
      "a", "b", "c", "d", "i",  "I",      "s",      "S",      "k",      "K",      "x",        "C",   "O",
      "L", "0", "7", " ", "\n", "\u4E2D", "\u8D85", "\u7EA7", "\u212A", "\u017F", "\xE4\xB8", "\xFF"};
  std::mt19937 rng(1231);
  for (const std::string& pattern : patterns) {
    const ExcluderPtr ex = MustNew("regexp", {pattern});
    auto re = ombrautil::CompileRE2("(" + pattern + ")");
    ASSERT_TRUE(re.ok()) << pattern;
    for (int round = 0; round < 2000; ++round) {
      std::string text;
      for (int i = 0, n = static_cast<int>(rng() % 8); i < n; ++i) text += pieces[rng() % pieces.size()];
      const auto start = static_cast<int64_t>(rng() % (text.size() + 1));
      const auto end = start + static_cast<int64_t>(rng() % (text.size() - static_cast<size_t>(start) + 1));
      const bool want = ombrautil::FindRE2(**re, std::string_view(text).substr(start, end - start)).has_value();
      ASSERT_EQ(ex->Exclude(text, start, end), want) << pattern << " over [" << start << "," << end << ") of " << text;
    }
  }
}

TEST(ExcluderRegexpTest, ValuesAreJoinedIntoOneGroup) {
  // Without the group, "^a|b$" would read as two alternatives anchored apart.
  auto ex = MustNew("regexp", {"a", "b"});
  CheckSpans(*ex, {
                      {"first value", "xax", 0, 3, true},
                      {"second value", "xbx", 0, 3, true},
                      {"neither", "xcx", 0, 3, false},
                  });
  auto anchored = MustNew("regexp", {"^a", "b$"});
  CheckSpans(*anchored, {
                            {"first anchored", "ax", 0, 2, true},
                            {"second anchored", "xb", 0, 2, true},
                            {"misplaced", "xab", 0, 2, false},
                        });
}

// Values are joined before compiling, so only the joined pattern must be
// well formed: "a)(b" alone is unbalanced but gives the valid "(a)(b)".
TEST(ExcluderRegexpTest, JoinedPatternIsWhatCompiles) {
  auto ex = MustNew("regexp", {"a)(b"});
  CheckSpans(*ex, {{"both groups", "xabx", 0, 4, true}, {"one group", "xa", 0, 2, false}});
}

TEST(ExcluderRegexpTest, BadPatternFails) {
  for (const std::vector<std::string>& values :
       std::vector<std::vector<std::string>>{{"(unclosed"}, {"ok", "[z-a]"}, {"*x"}, {"(a)\\1"}, {"(?=x)"}}) {
    auto ex = NewExcluder("regexp", values);
    ASSERT_FALSE(ex.ok()) << values.back();
    EXPECT_EQ(ex.error().Message().rfind("regexp.Compile(): ", 0), 0u) << ex.error().Message();
    EXPECT_GT(ex.error().Message().size(), std::string("regexp.Compile(): ").size());
  }
}

// RE2 runs in UTF-8 mode but still searches a span that is not valid
// UTF-8: a byte that starts no valid sequence matches no character of the
// pattern (not even `.` or a negated class), and the rest of the span is
// searched as usual. The text-comparing kinds compare bytes.
TEST(ExcluderTest, SpanNotValidUtf8) {
  const std::string text = "id\xff";
  CheckSpans(*MustNew("regexp", {"id"}), {{"valid part matches", text, 0, 3, true}});
  CheckSpans(*MustNew("regexp", {"id.", "id[^a]", "\\xff"}), {{"stray byte matches nothing", text, 0, 3, false}});
  EXPECT_TRUE(MustNew("contain", {"id"})->Exclude(text, 0, 3));
  EXPECT_TRUE(MustNew("suffix_of", {"\xff"})->Exclude(text, 0, 3));
}

// Excluders are only read once built: many tasks may test spans at once.
TEST(ExcluderTest, ExcludesFromManyTasksAtOnce) {
  const std::vector<ExcluderPtr> excluders = {MustNew("contain", {"secret_key"}), MustNew("equal", {"secret_key"}),
                                              MustNew("suffix_of", {"secret_key"}), MustNew("regexp", {"secret_?key"})};
  const std::string text = "SecretKey";
  std::atomic<int> wrong{0};
  std::vector<kit::Task> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(kit::Go("filter/excluder_test", [&] {
      for (int n = 0; n < 200; ++n) {
        for (const auto& ex : excluders) {
          const bool want = ex->Mode() != "regexp";
          if (ex->Exclude(text, 0, 9) != want) wrong.fetch_add(1);
        }
      }
    }));
  }
  for (auto& t : tasks) t.Join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace filter
