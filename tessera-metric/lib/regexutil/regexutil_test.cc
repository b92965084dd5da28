/*
 * Tests whole-text matching from two sides: tables of patterns with known answers, and random
 * patterns whose answers are compared with RE2. The tables also pin down which route a pattern
 * takes, since a wrong route can still give right answers. Other tests cover the wording of parser
 * errors and the use of one PromRegex by several tasks at once.
 */
#include "lib/regexutil/regexutil.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "kit/tasks.h"

namespace regexutil {
namespace {

// One pattern with texts it must and must not cover. Texts in no_match often contain a match, such
// as "xfoo" for "foo", to show that a partial match is refused.
struct MatchCase {
  std::string expr;
  std::vector<std::string> match;
  std::vector<std::string> no_match;
  bool engine;  // whether the fast paths leave it to the pattern engine
};

TEST(PromRegexTest, MatchesWholeTextThroughFastPathsAndFallback) {
  // U+0100 to U+0200 inclusive is 257 characters, over the 100 that an or-list holds, so
  // GetOrValues gives up on the class.
  const std::string many_class = "[\\x{100}-\\x{200}]";
  std::string many_alts;
  // Builds v0|v1|...|v100, which is 101 texts and so one more than the or-list limit. That makes
  // "v100" the last match and "v101" the first miss.
  for (int i = 0; i < 101; ++i) many_alts += (i ? "|v" : "v") + std::to_string(i);
  const std::vector<MatchCase> cases = {
      {"", {""}, {"a", "\n"}, false},
      {"foo", {"foo"}, {"", "fo", "foox", "xfoo"}, false},
      {"^foo$", {"foo"}, {"foox", "^foo$"}, false},
      {"(foo)", {"foo"}, {"foox"}, false},
      {"foo.*", {"foo", "foobar", "foo\nbar"}, {"fo", "xfoo"}, false},
      {"foo.+", {"foox", "foo\n"}, {"foo", "bar"}, false},
      {".*foo.*", {"foo", "xfooy", "a\nfoo\nb"}, {"fo", "bar"}, false},
      {".+foo.+", {"xfoox", "\nfoo\n"}, {"foox", "xfoo", "foo"}, false},
      {".+a.+", {"aab", "xay"}, {"ab", "ba", "a"}, false},
      {"[ab].*foo.*", {"afoo", "bxfooy"}, {"zfoo", "foo"}, true},
      {"a|b|c", {"a", "b", "c"}, {"", "ab", "d"}, false},
      {"x(a|b)", {"xa", "xb"}, {"x", "a", "xc", "xab"}, false},
      {"x[a-c]y", {"xay", "xcy"}, {"xdy", "xy"}, false},
      {"(a|b)(c|d)", {"ac", "bd"}, {"ab", "a"}, false},
      {"foo(bar)?", {"foo", "foobar"}, {"foob"}, true},
      // Too many texts to list: the engine decides.
      {many_class, {"\xc4\x80", "\xc8\x80"}, {"a", "\xc8\x81"}, true},
      {many_alts, {"v0", "v100"}, {"v101", "v"}, true},
      {"(?i)foo", {"foo", "FOO", "Foo"}, {"fo", "FOOx"}, true},
      {"foo(?i)bar", {"fooBAR", "foobar"}, {"FOObar"}, true},
      {"a.b", {"axb", "a\nb"}, {"ab", "axxb"}, true},
      {"foo..", {"fooxy", "foo\n\n"}, {"foox"}, true},
      {"(?-s:.)*x", {"ax"}, {"a\nx"}, true},
      {"foo[0-9]+", {"foo1", "foo123"}, {"foo", "foo1a"}, true},
      // A lone any-character after the prefix keeps the engine's own
      // meaning of `.`: no line feed.
      {"foo.", {"foox"}, {"foo\n", "foo"}, true},
      {"\\d{2,3}", {"12", "123"}, {"1", "1234"}, true},
  };
  for (const auto& c : cases) {
    auto re = PromRegex::New(c.expr);
    ASSERT_TRUE(re.ok()) << c.expr << ": " << re.error().Message();
    EXPECT_EQ(re->String(), c.expr);
    // Without this check a lost fast path would go unnoticed, because the engine would still
    // return the right answers.
    EXPECT_EQ(re->uses_engine(), c.engine) << c.expr;
    for (const auto& s : c.match) EXPECT_TRUE(re->MatchString(s)) << c.expr << " ~ " << s;
    for (const auto& s : c.no_match) EXPECT_FALSE(re->MatchString(s)) << c.expr << " !~ " << s;
  }
}

// An or_values of {""} and one of {} differ: the first is a remainder that lists as one empty
// text, so only the prefix can match, while the second is a remainder that could not be listed.
// For (a|b)(c|d) the lists multiply to 2 * 2 = 4 texts, with the left group varying slowest.
TEST(PromRegexTest, SimplifiesToPrefixAndOrValues) {
  struct Case {
    std::string expr;
    std::string prefix;
    std::string suffix;
    std::vector<std::string> or_values;
  };
  const std::vector<Case> cases = {
      {"", "", "", {""}},
      {"^foo$", "foo", "", {""}},
      {"foo.*", "foo", ".*", {}},
      {"^foo.+bar$", "foo", ".+bar", {}},
      {"x(a|b)", "x", "a|b", {"a", "b"}},
      {"a|b|c", "", "a|b|c", {"a", "b", "c"}},
      {"(?i)foo", "", "(?i:FOO)", {}},
      {"(a|b)(c|d)", "", "(?:a|b)(?:c|d)", {"ac", "ad", "bc", "bd"}},
      {"foo()", "foo", "", {""}},
  };
  for (const auto& c : cases) {
    auto [prefix, suffix] = SimplifyPromRegex(c.expr);
    EXPECT_EQ(prefix, c.prefix) << c.expr;
    EXPECT_EQ(suffix, c.suffix) << c.expr;
    auto re = PromRegex::New(c.expr);
    ASSERT_TRUE(re.ok()) << c.expr;
    EXPECT_EQ(re->prefix(), c.prefix) << c.expr;
    EXPECT_EQ(re->or_values(), c.or_values) << c.expr;
  }
}

// New parses the pattern as given before anything puts (?s) in front of it, so the fragment quoted
// in the message is the caller's own text.
TEST(PromRegexTest, RefusedPatternsGiveTheParserError) {
  for (const std::string expr : {"(", "a)", "[a", "*", "a{2,1}", "(?<=a)b"}) {
    auto re = PromRegex::New(expr);
    ASSERT_FALSE(re.ok()) << expr;
    EXPECT_TRUE(re.error().Message().starts_with("error parsing regexp: ")) << re.error().Message();
  }
  EXPECT_EQ(PromRegex::New("(").error().Message(), "error parsing regexp: missing closing ): `(`");
}

// Random patterns over a small alphabet against the engine's own whole-text
// match with `.` matching a line feed.
TEST(PromRegexTest, AgreesWithEngineOnRandomPatterns) {
  // The seed is fixed and the draws use % instead of a library distribution, so each run builds
  // the same patterns and a failure can be repeated.
  std::mt19937 rng(20261218);
  // No atom starts with a repetition operator or a bar, so they can be joined in any order and
  // still parse. Assertions such as \b and (?m:^) are here because they look at the text before
  // them, which must stop the prefix from being split off.
  const std::vector<std::string> atoms = {"a",      "b",     "ab",      ".",    ".*",       ".+",        "[ab]",
                                          "[^a]",   "(a|b)", "(ab|b)*", "a?",   "^",        "$",         "(?i)A",
                                          "x",      "()",    "b+",      "(.*)", "\\b",      "\\B",       "(?m:^)",
                                          "(?m:$)", "\n",    "xa",      "a{2}", "(?:x|xa)", "(a|(?i)b)", "[^\\n]"};
  const std::vector<std::string> texts = {"",   "a",    "b", "ab",   "ba",   "aab",  "abab", "xab",
                                          "\n", "a\nb", "A", "xaxb", "xa\n", "x\na", "xB",   "aa"};
  RE2::Options opts;
  opts.set_dot_nl(true);
  opts.set_log_errors(false);
  for (int n = 0; n < 5000; ++n) {
    std::string expr;
    const int len = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < len; ++i) {
      // From the second atom on, one draw in five puts a bar first, so a pattern neither starts
      // nor ends with one.
      if (i > 0 && rng() % 5 == 0) expr += "|";
      expr += atoms[rng() % atoms.size()];
    }
    auto re = PromRegex::New(expr);
    ASSERT_TRUE(re.ok()) << expr << ": " << re.error().Message();
    auto [prefix, suffix] = SimplifyPromRegex(expr);
    if (suffix == ".") continue;  // the lone any-character keeps no line feed
    // The same wrapping that New gives its own engine pattern, here around the unsimplified
    // expression.
    RE2 oracle("^(?:" + expr + ")$", opts);
    ASSERT_TRUE(oracle.ok()) << expr;
    for (const auto& t : texts) {
      EXPECT_EQ(re->MatchString(t), RE2::FullMatch(t, oracle)) << "pattern " << expr << " text " << t;
    }
  }
}

// The digits and the optional group leave the remainder to the engine, so this exercises the
// matcher whose results the tasks share. "foo" alone fails because at least one digit is needed.
TEST(PromRegexTest, SharedAcrossTasks) {
  auto re = PromRegex::New("foo[0-9]+(bar|baz)?");
  ASSERT_TRUE(re.ok());
  const PromRegex& shared = *re;
  std::vector<kit::Task> tasks;
  std::atomic<int> hits{0};
  for (int t = 0; t < 4; ++t) {
    tasks.push_back(kit::Go("test/promregex", [&shared, &hits, t] {
      for (int i = 0; i < 200; ++i) {
        // The numbers wrap at 50, so the tasks keep asking for the same texts and meet on the same
        // remembered results.
        if (shared.MatchString("foo" + std::to_string((i + t) % 50) + "bar")) hits++;
        EXPECT_FALSE(shared.MatchString("foo"));
      }
    }));
  }
  // The tasks hold references to locals of this test, so they must end before it does, and before
  // hits is read: 4 tasks * 200 rounds = 800.
  for (const kit::Task& g : tasks) g.Join();
  EXPECT_EQ(hits.load(), 800);
}

}  // namespace
}  // namespace regexutil
