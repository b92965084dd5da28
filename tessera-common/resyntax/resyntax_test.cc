/*
 * Checks the pattern front end from text to program with tables of cases. Patterns are parsed,
 * simplified and compiled, and the listing of the program is compared as text; bad patterns are
 * compared by their exact error message. Printing is checked by parsing the printed text again,
 * and case folding by walking whole orbits. Most failures name the pattern or rune at fault, since
 * the cases of a table share one loop.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resyntax/prog.h"
#include "resyntax/regexp.h"

namespace resyntax {
namespace {

// Failures come back as prefixed text, so a pattern that does not parse or compile shows up as a
// string mismatch that contains the reason.
std::string ProgOf(const std::string& pattern) {
  auto re = Parse(pattern);
  if (!re) return "parse: " + re.error().Message();
  // Simplify has to run first because Compile gives an error on a kRepeat. The simplified tree is
  // a temporary that lives until Compile has returned.
  auto prog = Compile(*Simplify(**re));
  if (!prog) return "compile: " + prog.error().Message();
  return prog->Dump();
}

TEST(CompileTest, Programs) {
  struct Case {
    std::string pattern;
    std::string prog;
  };
  // The order of an alt's successors tells greedy from non-greedy: a+ lists the loop first (1, 3),
  // a*? the exit first (3, 1). In ab|c both branches continue at the shared match, 5.
  const std::vector<Case> cases = {
      {"a", "0\tfail\n1*\trune1 \"a\" -> 2\n2\tmatch\n"},
      {"ab|c", "0\tfail\n1\trune1 \"a\" -> 2\n2\trune1 \"b\" -> 5\n3\trune1 \"c\" -> 5\n4*\talt -> 1, 3\n5\tmatch\n"},
      {"a+", "0\tfail\n1*\trune1 \"a\" -> 2\n2\talt -> 1, 3\n3\tmatch\n"},
      {"a*?", "0\tfail\n1\trune1 \"a\" -> 2\n2*\talt -> 3, 1\n3\tmatch\n"},
      // A case-folded letter arrives as the smallest member of its orbit.
      {"(?i)b", "0\tfail\n1*\trune \"B\"/i -> 2\n2\tmatch\n"},
      {"[a-c]", "0\tfail\n1*\trune \"ac\" -> 2\n2\tmatch\n"},
      {"(?i)[k]", "0\tfail\n1*\trune \"KKkk\u212A\u212A\" -> 2\n2\tmatch\n"},
      {".", "0\tfail\n1*\tanynotnl -> 2\n2\tmatch\n"},
      {"(?s).", "0\tfail\n1*\tany -> 2\n2\tmatch\n"},
      {"^a$", "0\tfail\n1*\tempty 4 -> 2\n2\trune1 \"a\" -> 3\n3\tempty 8 -> 4\n4\tmatch\n"},
      {"(?m)^\\b", "0\tfail\n1*\tempty 1 -> 2\n2\tempty 16 -> 3\n3\tmatch\n"},
      {"(a)", "0\tfail\n1*\tcap 2 -> 2\n2\trune1 \"a\" -> 3\n3\tcap 3 -> 4\n4\tmatch\n"},
      // Counted repetition expands: x{1,2} is x(x)?.
      {"a{1,2}", "0\tfail\n1*\trune1 \"a\" -> 3\n2\trune1 \"a\" -> 4\n3\talt -> 2, 4\n4\tmatch\n"},
      {"a{0}", "0\tfail\n1*\tnop -> 2\n2\tmatch\n"},
      // An empty-width body of a star becomes (x+)?, so the loop consumes.
      {"(?:)*", "0\tfail\n1\tnop -> 2\n2\talt -> 1, 4\n3*\talt -> 1, 4\n4\tmatch\n"},
      {"[^\\x00-\\x{10FFFF}]", "0*\tfail\n1\tmatch\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProgOf(c.pattern), c.prog) << c.pattern;
}

TEST(ParseTest, Errors) {
  struct Case {
    std::string pattern;
    std::string error;
  };
  // The quoted part is often only the piece at fault: a{3,2} quotes {3,2}, and a trailing
  // backslash quotes nothing.
  const std::vector<Case> cases = {
      {"(abc", "error parsing regexp: missing closing ): `(abc`"},
      {"abc)", "error parsing regexp: unexpected ): `abc)`"},
      {"*a", "error parsing regexp: missing argument to repetition operator: `*`"},
      {"a**", "error parsing regexp: invalid nested repetition operator: `**`"},
      {"a{1001}", "error parsing regexp: invalid repeat count: `{1001}`"},
      {"a{3,2}", "error parsing regexp: invalid repeat count: `{3,2}`"},
      {"[b-a]", "error parsing regexp: invalid character class range: `b-a`"},
      {"[abc", "error parsing regexp: missing closing ]: `[abc`"},
      {"(a)\\1", "error parsing regexp: invalid escape sequence: `\\1`"},
      {"(?=a)", "error parsing regexp: invalid or unsupported Perl syntax: `(?=`"},
      {"\\p{Nope}", "error parsing regexp: invalid character class range: `\\p{Nope}`"},
      {"[[:nope:]]", "error parsing regexp: invalid character class range: `[:nope:]`"},
      {"\\q", "error parsing regexp: invalid escape sequence: `\\q`"},
      {"a\\", "error parsing regexp: trailing backslash at end of expression: ``"},
      {"\xff", "error parsing regexp: invalid UTF-8: `\xff`"},
  };
  for (const auto& c : cases) {
    auto re = Parse(c.pattern);
    // ASSERT ends the test here if the pattern parses, because the next line reads the error.
    ASSERT_FALSE(re.ok()) << c.pattern;
    EXPECT_EQ(re.error().Message(), c.error) << c.pattern;
  }
}

// The printer's text parses back into a tree that prints the same, and the
// forms that mean one thing print alike.
TEST(PrintTest, RoundTrips) {
  struct Case {
    std::string pattern;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"abc", "abc"},
      {"a|bc", "a|bc"},
      {"(?:ab)*", "(?:ab)*"},
      {"a{2,5}?", "a{2,5}?"},
      {"(?P<id>x+)", "(?P<id>x+)"},
      {"[[:digit:]a-f]", "[0-9a-f]"},
      {"\\d\\W", "[0-9][\\x{0}-/:-@\\[-\\^`{-\\x{10FFFF}]"},
      {"(?i)ab", "(?i:A)(?i:B)"},
      {"^.$", "\\A(?-s:.)\\z"},
      {"(?m)^$", "(?m:^)(?m:$)"},
      {"\\.\\*", "\\.\\*"},
      {"\\pN", ""},
  };
  for (const auto& c : cases) {
    auto re = Parse(c.pattern);
    ASSERT_TRUE(re.ok()) << c.pattern << ": " << re.error().Message();
    const std::string printed = ToString(**re);
    // An empty expected text skips the exact comparison and leaves only the round trip to check.
    if (!c.printed.empty()) {
      EXPECT_EQ(printed, c.printed) << c.pattern;
    }
    auto again = Parse(printed);
    ASSERT_TRUE(again.ok()) << printed << ": " << again.error().Message();
    EXPECT_EQ(ToString(**again), printed) << c.pattern;
    // Equal printed text could still come from trees that differ in meaning, so their programs are
    // compared as well.
    EXPECT_EQ((*Compile(*Simplify(**again))).Dump(), (*Compile(*Simplify(**re))).Dump()) << c.pattern;
  }
}

TEST(SimpleFoldTest, Orbits) {
  struct Case {
    uint32_t r;
    std::vector<uint32_t> orbit;  // from r, following SimpleFold back to r
  };
  const std::vector<Case> cases = {
      {'K', {'K', 'k', 0x212A}}, {'s', {'s', 0x17F, 'S'}}, {'1', {'1'}}, {0xE6, {0xE6, 0xC6}},  // æ and Æ
      {'i', {'i', 'I'}},  // the Turkic i forms stay out
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> got = {c.r};
    // The limit of eight members ends the walk if an orbit never returns to its start, so such a
    // case fails the comparison instead of hanging.
    for (uint32_t f = SimpleFold(c.r); f != c.r && got.size() < 8; f = SimpleFold(f)) got.push_back(f);
    EXPECT_EQ(got, c.orbit) << c.r;
  }
}

TEST(ParseTest, UnicodeClasses) {
  auto re = Parse("\\p{Greek}");
  ASSERT_TRUE(re.ok());
  const auto& r = (*re)->runes;
  bool has_alpha = false;
  // 0x3B1 is the small Greek alpha; it must lie within one of the lo, hi pairs, hence the step of
  // two.
  for (size_t i = 0; i + 1 < r.size(); i += 2) has_alpha |= r[i] <= 0x3B1 && 0x3B1 <= r[i + 1];
  EXPECT_TRUE(has_alpha);
  auto lu = Parse("[^\\p{Lu}]");
  ASSERT_TRUE(lu.ok());
  // A is the lowest upper-case letter, so the complement has to begin with the range 0 to 0x40.
  EXPECT_EQ((*lu)->runes.substr(0, 2), (std::u32string{0, 'A' - 1}));
}

}  // namespace
}  // namespace resyntax
