/*
 * Checks the links that grow a stretch of text from a byte position, forward or backward, and
 * report as an Extent whether the stretch is acceptable and where it ends. Hand-worked tables pin
 * the answers of the five modes; randomized tests then build regexp links and compare them with
 * RE2 run on the same window of text. Further tests read the byte sets a link announces through
 * Leading and hold accepted stretches against them, so that list and matcher cannot drift apart.
 * The random generators have fixed seeds, so a failing text comes back on the next run. The last
 * tests cover construction errors, options of a wrong type and one link used by several tasks.
 */
#include "ombra/detect/extension/extension.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "kit/tasks.h"

namespace extension {
namespace {

// One row of a table: the arguments of NewExtender, then those of Extend, then the answer.
// Positions and lengths count bytes, not characters. The whole Extent is compared, so a row that
// expects failure also pins the position reported with it.
struct ExtendCase {
  std::string name;
  std::string mode;
  int direction;
  std::vector<std::string> values;
  int64_t min_len;
  int64_t max_len;
  io::Extra extra;
  std::string text;
  int64_t pos;
  Extent want;
};

// Builds a row's link and checks that it reports the mode and the in-value flag it was given. A
// link that cannot be built is recorded as a non-fatal failure and returned as null, so callers
// must test the result; the rows after it still run.
ExtenderPtr MustNew(const ExtendCase& c) {
  auto ex = NewExtender(c.mode, c.direction, c.values, c.min_len, c.max_len, true, &c.extra);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a result that holds a link.
  EXPECT_TRUE(ex.ok()) << c.name << ": " << ex.error().Message();
  if (!ex.ok()) return nullptr;
  EXPECT_EQ((*ex)->Mode(), c.mode);
  EXPECT_TRUE((*ex)->InValue());
  return *ex;
}

// The value types matter: the engine switch has to be a bool and the wrapping character a string.
// ExtraOfAnotherTypeKeepsDefault below pins that other types are ignored.
const io::Extra kFast = {{"use_fast_regexp_engine", true}};
const io::Extra kApostrophe = {{"wrapping_character", "'"}};

// Goes through the modes with positions worked out by hand. For "$numbers" over "abc123456x" from
// 3, the digits fill offsets 3 to 8, so the answer is 9, one past the last byte covered. Backward
// the answer is the offset of the first byte covered: digits of "123456" before 6 with a maximum
// of 4 give 2.
TEST(ExtendTest, Table) {
  // Failures do not share one position: a failed literal or boundary reports where it started, a
  // failed escaped_string 0 and the fast engine without a match -1. An escaped_string starts just
  // inside a quote and answers with the edge of its content, quotes left out: in "abc" with its
  // quotes, from 1, the closing quote stands at 4, so 4 is the answer and the content is 3 bytes
  // long. That fits a maximum of 3 and fails with 2.
  const std::vector<ExtendCase> cases = {
      // literal
      {"literal: the first value that fits wins", "literal", kForward, {"=", "=:"}, 0, 5, {}, "=:", 0, {true, 1}},
      {"literal: longer value first", "literal", kForward, {"=:", "="}, 0, 5, {}, "=:", 0, {true, 2}},
      {"literal: no room at the text's end", "literal", kForward, {"="}, 0, 5, {}, "a=", 2, {false, 2}},
      {"literal: empty value fits anywhere", "literal", kForward, {""}, 0, 5, {}, "a", 1, {true, 1}},
      {"literal: window shorter than the value", "literal", kForward, {"=:"}, 0, 1, {}, "=:", 0, {false, 0}},
      {"literal backward", "literal", kBackward, {"key="}, 0, 9, {}, "key=v", 4, {true, 0}},
      {"literal: position beyond the text", "literal", kForward, {""}, 0, 5, {}, "ab", 3, {false, 3}},
      {"literal: negative position", "literal", kBackward, {""}, 0, 5, {}, "ab", -1, {false, -1}},
      // character_set
      {"macro $numbers", "character_set", kForward, {"$numbers"}, 1, 20, {}, "abc123456x", 3, {true, 9}},
      {"unit &ab&", "character_set", kForward, {"&ab&"}, 0, 10, {}, "ababx", 0, {true, 4}},
      {"full-width colon as one unit",
       "character_set",
       kForward,
       {"$kvconnection"},
       1,
       20,
       {},
       "\uFF1A=a",
       0,
       {true, 4}},
      {"unknown macro adds nothing", "character_set", kForward, {"$letters"}, 0, 20, {}, "abc", 0, {true, 0}},
      {"unknown macro with a minimum", "character_set", kForward, {"$letters"}, 1, 20, {}, "abc", 0, {false, 0}},
      {"run longer than the maximum stops at the window",
       "character_set",
       kForward,
       {"$numbers"},
       1,
       3,
       {},
       "12345",
       0,
       {true, 3}},
      {"longest unit wins", "character_set", kForward, {"a", "&aa&", "&aaa&"}, 0, 10, {}, "aaaab", 0, {true, 4}},
      {"single bytes to the text's end",
       "character_set",
       kForward,
       {"$numbers", " "},
       1,
       20,
       {},
       "x12 34",
       1,
       {true, 6}},
      {"single bytes backward", "character_set", kBackward, {"$numbers", "-"}, 1, 20, {}, "ab12-3456", 9, {true, 2}},
      {"single bytes backward to the window's start",
       "character_set",
       kBackward,
       {"$numbers"},
       1,
       4,
       {},
       "123456",
       6,
       {true, 2}},
      {"single bytes backward to the text's start",
       "character_set",
       kBackward,
       {"$numbers"},
       1,
       20,
       {},
       "123456",
       6,
       {true, 0}},
      {"units backward", "character_set", kBackward, {"\u662F", "$alphabets"}, 1, 20, {}, "1ab\u662F", 6, {true, 1}},
      {"stops at an invalid byte of the value",
       "character_set",
       kForward,
       {"a\xff"
        "b"},
       0,
       5,
       {},
       "ab",
       0,
       {true, 1}},
      // boundary
      {"boundary at the text's end", "boundary", kForward, {",", ";"}, 1, 1, {}, "ab", 2, {true, 2}},
      {"boundary covers a delimiter", "boundary", kForward, {",", ";"}, 1, 1, {}, "ab;c", 2, {true, 3}},
      {"boundary before a letter", "boundary", kForward, {",", ";"}, 1, 1, {}, "abc", 2, {false, 2}},
      {"boundary backward at the start", "boundary", kBackward, {","}, 1, 1, {}, "ab", 0, {true, 0}},
      {"boundary backward", "boundary", kBackward, {",", " "}, 1, 1, {}, "a,b", 2, {true, 1}},
      {"boundary with a negative maximum", "boundary", kForward, {""}, 0, -1, {}, "ab", 0, {false, 0}},
      // regexp
      {"regexp four digits", "regexp", kForward, {"[0-9]{4}"}, 4, 4, {}, "12345", 0, {true, 4}},
      {"regexp too short", "regexp", kForward, {"[0-9]{4}"}, 4, 4, {}, "123", 0, {false, 0}},
      // Only bcdef is read: the run stops at the window's start, not at x.
      {"regexp backward reads only its window", "regexp", kBackward, {"[a-z]+"}, 1, 5, {}, "xyzabcdef", 9, {true, 4}},
      {"regexp backward within the maximum", "regexp", kBackward, {"[a-z]+"}, 1, 5, {}, "xy1cdef", 7, {true, 3}},
      {"regexp leftmost-first", "regexp", kForward, {"a+"}, 0, 5, {}, "aaa", 0, {true, 3}},
      {"fast engine: earliest end", "regexp", kForward, {"a+"}, 0, 5, kFast, "aaa", 0, {true, 1}},
      {"fast engine: no match fails even with minimum 0",
       "regexp",
       kForward,
       {"a+"},
       0,
       5,
       kFast,
       "bbb",
       0,
       {false, -1}},
      {"regexp: no match with minimum 0", "regexp", kForward, {"a+"}, 0, 5, {}, "bbb", 0, {true, 0}},
      {"fast engine: window end is the text's end", "regexp", kForward, {"ab$"}, 0, 2, kFast, "abc", 0, {true, 2}},
      // escaped_string
      {"escaped quote does not end", "escaped_string", kForward, {}, 0, 10, {}, "\"ab\\\"c\"d", 1, {true, 6}},
      {"no opening quote", "escaped_string", kForward, {}, 0, 10, {}, "xab\"", 1, {false, 0}},
      {"closing quote beyond the window", "escaped_string", kForward, {}, 0, 2, {}, "\"abc\"", 1, {false, 0}},
      {"content of exactly the maximum", "escaped_string", kForward, {}, 0, 3, {}, "\"abc\"", 1, {true, 4}},
      {"escaped escape ends the string", "escaped_string", kForward, {}, 0, 10, {}, "\"a\\\\\"b", 1, {true, 4}},
      {"apostrophes", "escaped_string", kForward, {}, 0, 10, kApostrophe, "'it\\'s'", 1, {true, 6}},
      {"backward to the opening quote", "escaped_string", kBackward, {}, 0, 10, {}, "x=\"a\\\"b\"", 7, {true, 3}},
      {"backward needs a closing quote", "escaped_string", kBackward, {}, 0, 10, {}, "\"ab\"", 2, {false, 0}},
  };
  for (const auto& c : cases) {
    auto ex = MustNew(c);
    // MustNew has already recorded the failure; going on to the next row keeps one bad link from
    // hiding the rest of the table.
    if (!ex) continue;
    const Extent got = ex->Extend(c.text, c.pos);
    EXPECT_EQ(got, c.want) << c.name << ": got " << got.ok << ", " << got.pos;
  }
}

// Every kind beside characters of several bytes (Chinese punctuation and
// letters, an accented letter): a window that holds a part of such a
// character reads it as U+FFFD, which a negated class holds for; lengths
// stay in bytes.
TEST(ExtendTest, MultiByteNeighbours) {
  // The boundary row "8" before a Chinese comma has a window of one byte, offset 1, which is the
  // first of the comma's three; the answer 2 therefore lies inside the character. With two bytes
  // the window holds the accented letter whole and ends at 3. The $kvconnection rows pin that a
  // run does not end in letters: "=secret" ends at 1, while in "s: Secret" the first s stays
  // covered because the run goes on over colon and blank to 3.
  const std::vector<ExtendCase> cases = {
      {"literal before a Chinese letter", "literal", kForward, {"="}, 0, 5, {}, "=\u662F", 0, {true, 1}},
      {"literal full-width colon", "literal", kBackward, {"\uFF1A"}, 0, 5, {}, "\u53F7\uFF1A1", 6, {true, 3}},
      {"escaped string of Chinese text", "escaped_string", kForward, {}, 0, 10, {}, "\"\u7535\u8BDD\"x", 1, {true, 7}},
      {"boundary before a Chinese comma", "boundary", kForward, {"[^0-9a-zA-Z-]"}, 1, 1, {}, "8\uFF0C", 1, {true, 2}},
      {"boundary before a Chinese full stop",
       "boundary",
       kForward,
       {"[^0-9a-zA-Z-]"},
       1,
       1,
       {},
       "m\u3002",
       1,
       {true, 2}},
      {"boundary before an accented letter",
       "boundary",
       kForward,
       {"[^A-Za-z0-9-]"},
       1,
       1,
       {},
       "8\u00E9",
       1,
       {true, 2}},
      {"boundary after a full-width colon",
       "boundary",
       kBackward,
       {"[^0-9a-zA-Z_]"},
       1,
       1,
       {},
       "\uFF1A1",
       3,
       {true, 2}},
      {"boundary of two bytes over a whole character",
       "boundary",
       kForward,
       {"[^0-9]{1,2}"},
       1,
       2,
       {},
       "1\u00E9",
       1,
       {true, 3}},
      {"boundary keeps its class: a digit after a Chinese letter",
       "boundary",
       kBackward,
       {"[0-9]"},
       1,
       1,
       {},
       "\u662F1",
       3,
       {false, 3}},
      {"character set stops at a Chinese comma",
       "character_set",
       kForward,
       {"$numbers"},
       1,
       20,
       {},
       "123\uFF0C",
       0,
       {true, 3}},
      {"connector: full-width colon, a value beginning with s",
       "character_set",
       kForward,
       {"$kvconnection"},
       1,
       20,
       {},
       "\uFF1Asecret",
       0,
       {true, 3}},
      {"connector gives back the letters it ends in",
       "character_set",
       kForward,
       {"$kvconnection"},
       1,
       20,
       {},
       "=secret",
       0,
       {true, 1}},
      {"connector after a plural key",
       "character_set",
       kForward,
       {"$kvconnection"},
       1,
       20,
       {},
       "s: Secret",
       0,
       {true, 3}},
      {"connector of letters only covers nothing",
       "character_set",
       kForward,
       {"$kvconnection"},
       1,
       20,
       {},
       "secret",
       0,
       {false, 0}},
      {"other sets keep their letters", "character_set", kForward, {"$alphabets"}, 1, 20, {}, "sus1", 0, {true, 3}},
      {"regexp backward over a window that cuts a letter",
       "regexp",
       kBackward,
       {"[\\x{4E00}-\\x{9FFF}]+"},
       1,
       4,
       {},
       "\u7535\u8BDD1",
       6,
       {true, 3}},
  };
  for (const auto& c : cases) {
    auto ex = MustNew(c);
    if (!ex) continue;
    const Extent got = ex->Extend(c.text, c.pos);
    EXPECT_EQ(got, c.want) << c.name << ": got " << got.ok << ", " << got.pos;
  }
}

// A pattern without anchors, the direction it is read in and the bounds in bytes on what it may
// cover. ExpectAnswersOfRE2 adds the anchors itself, so a pattern should not bring its own.
struct Shape {
  std::string pattern;
  int direction;
  int64_t min;
  int64_t max;
};

// Links of each shape answer as RE2 does (forward its leftmost-first match
// at the position, backward its leftmost match that ends there) over
// `rounds` texts of up to `most` pieces, at every kind of position; so do
// the anchored automata wherever they answer.
void ExpectAnswersOfRE2(const std::vector<Shape>& shapes, const std::vector<std::string>& pieces, uint32_t seed,
                        int rounds, int most) {
  // One generator runs through all shapes, so adding, removing or moving a shape changes the texts
  // drawn for those after it.
  std::mt19937 rng(seed);
  for (const Shape& sh : shapes) {
    auto ex = NewExtender("regexp", sh.direction, {sh.pattern}, sh.min, sh.max, true, nullptr);
    // ASSERT macros return from the function they stand in, so this helper has to stay void, and
    // the first mismatch ends the comparison for the shapes that follow as well.
    ASSERT_TRUE(ex.ok()) << sh.pattern;
    const bool backward = sh.direction == kBackward;
    // The parentheses keep an alternation under the anchor: without them "^a|ab" would tie only
    // its first branch to the start, and "ab|a$" only its last to the end.
    const std::string anchored = backward ? "(" + sh.pattern + ")$" : "^(" + sh.pattern + ")";
    auto re = ombrautil::CompileRE2(anchored);
    ASSERT_TRUE(re.ok()) << sh.pattern;
    // Forward the automaton must take the first alternative that holds, as RE2 does: "a|ab|abc"
    // over "abc" covers 1 byte, not 3. Backward the end is fixed, so RE2's leftmost match is the
    // longest one read from the end, hence the other pick.
    auto walk = fastregexp::CompileAnchored(anchored, backward ? fastregexp::Pick::kLongest : fastregexp::Pick::kFirst,
                                            backward);
    for (int round = 0; round < rounds; ++round) {
      std::string text;
      // The modulo gives 0 to most - 1 pieces, so empty texts occur too. The count is drawn once,
      // before the pieces.
      for (int i = 0, n = static_cast<int>(rng() % most); i < n; ++i) text += pieces[rng() % pieces.size()];
      // The + 1 lets the position be the text's end and keeps the divisor above zero for an empty
      // text. Positions are byte offsets and may fall inside a multi-byte character.
      const auto pos = static_cast<int64_t>(rng() % (text.size() + 1));
      // The window is what the link may read: at most max bytes on the side it grows to, cut at
      // the text's edge. With a text of 5 bytes, position 3 and a maximum of 4, forward reads
      // offsets 3 and 4, backward 0 to 2.
      const int64_t lo = backward ? std::max<int64_t>(0, pos - sh.max) : pos;
      const int64_t hi = backward ? pos : std::min<int64_t>(static_cast<int64_t>(text.size()), pos + sh.max);
      const std::string_view window =
          std::string_view(text).substr(static_cast<size_t>(lo), static_cast<size_t>(hi - lo));
      const auto m = ombrautil::FindRE2(**re, window);
      // Turns RE2's match into a length counted from the position. Forward the match starts at the
      // window's start, so its end is the length; backward it ends at the window's end, so the
      // length is what lies after its start. For "[a-z]+" backward over the window "1cdef" the
      // match starts at 1, which gives 5 - 1 = 4. No match counts as 0 bytes, which a minimum of 0
      // accepts.
      const int64_t covered = !m         ? 0
                              : backward ? static_cast<int64_t>(window.size() - m->start)
                                         : static_cast<int64_t>(m->end);
      // The automaton is compared only where it exists and answers: it may fail to compile for a
      // pattern, and it returns kNotAscii for a window it leaves to another engine. A negative
      // result otherwise means no match and is folded into 0 to compare with covered.
      if (walk.ok()) {
        const int got = (*walk)->MatchAnchored(window);
        if (got != fastregexp::kNotAscii) {
          ASSERT_EQ(std::max(got, 0), covered) << sh.pattern << " walked over " << window;
        }
      }
      // The position moves by what was matched even when the length is out of bounds. A match of 5
      // bytes from 2 with a minimum of 13 is expected as {false, 7}, not as {false, 2}.
      const Extent want{covered >= sh.min && covered <= sh.max, backward ? pos - covered : pos + covered};
      ASSERT_EQ((*ex)->Extend(text, pos), want) << sh.pattern << " over " << text << " at " << pos;
    }
  }
}

// Patterns of the shapes rule files use, of any length, both ways, over
// texts with line feeds, blanks, Chinese letters and punctuation, cut
// characters and bytes that are no UTF-8: the answer is RE2's (forward its
// leftmost-first match at the position, backward its leftmost match that
// ends there), whichever engine gave it.
TEST(ExtendTest, PatternsOfAnyLengthAnswerAsRE2Does) {
  // The bounds are often tighter or wider than the pattern's own: "[0-9a-d]{2,6}" with a maximum
  // of 4 is cut by the window before its count runs out. "[a-d]{2,5}?" prefers few repeats, so
  // over "abcd" it covers 2 bytes although more would match; a link that simply ran to the end of
  // the class would give 4.
  const std::vector<Shape> shapes = {
      {"\\(?(%2B|\\+)?86\\)?[\\s-]?", kBackward, 0, 8},
      {"[\\x{4E00}-\\x{9FFF}\"'`:=\\s\\[,\uff0c\uff1a\u3002]+", kBackward, 1, 20},
      {"(id|ID|Id)[sS]?|COL", kBackward, 0, 9},
      {"[0-9][0-9 -]*[0-9]", kForward, 13, 24},
      {"[^\\s?<>\\\"'!@%#$~&*():;]{3,12}", kForward, 3, 12},
      {"([a-zA-Z0-9-]+\\.){1,4}(?i:com|cn|co|org)", kForward, 2, 20},
      {"(19|20)[0-9]{2}[-/._](1[0-2]|0?[1-9])", kForward, 6, 10},
      {"a|ab|abc", kForward, 1, 5},
      {"ab|a", kBackward, 1, 5},
      {"([\\x{4E00}-\\x{9FFF}]|\u00b7){2,5}", kForward, 2, 20},
      // One class repeated: read as a run of bytes over ASCII text.
      {"[0-9a-d]{2,6}", kBackward, 2, 8},
      {"[0-9a-d]{2,6}", kForward, 1, 4},
      {"[a-z]*", kForward, 0, 6},
      {"[^\\s;:]+", kBackward, 1, 5},
      {"([0-9])?", kForward, 0, 3},
      {"[sS]", kBackward, 1, 3},
      {"[a-d]{2,}", kBackward, 2, 9},
      {"[a-d]{2,5}?", kForward, 1, 9},
      {"(?i:[a-d]{2})", kForward, 2, 5},
  };
  const std::vector<std::string> pieces = {
      "1", "3", "8",      "6",      "0",      "-",        " ",    "\n",   "+",      "%2B", "(",   ")",  ":",  "=",  "a",
      "b", "c", "d",      "i",      "I",      "s",        "C",    "O",    "L",      ".",   "com", "CO", "19", "20", "/",
      "?", ";", "\u4E2D", "\uff1a", "\u00b7", "\xE4\xB8", "\xFF", "\x80", "\u212A", "ab",  "abc", "co", "m"};
  ExpectAnswersOfRE2(shapes, pieces, 1221, 3000, 14);
}

// Patterns read on tables of their byte classes instead of the automata:
// those whose matches all have one length (one sequence of classes, or a
// few that merge or stay apart), and runs of one class between two fixed
// sequences, which give back bytes from the run's end until the sequence
// after it holds. Windows that cut a match off, or hold it with no byte to
// spare, stand beside multi-byte neighbours and letters of both cases;
// patterns just outside the forms (a letter whose other case is not ASCII,
// a run between two alternatives) stay with the automata and answer alike.
TEST(ExtendTest, PatternsReadOnClassTablesAnswerAsRE2Does) {
  // Both alternatives are 11 bytes long, 3 times 3 plus 2, and differ only in the separator, so
  // text with mixed separators fits neither although each of its bytes fits one of them.
  const std::string mac = "([0-9A-Fa-f]{2}-){3}[0-9A-Fa-f]{2}|([0-9A-Fa-f]{2}:){3}[0-9A-Fa-f]{2}";
  const std::string region = "(11|12|13|21|65)\\d{4}|810000|710000";
  // Several maxima lie just under the length needed: "\\d{3}[0-9Xx]" with 3 and the eleven-byte
  // pattern with 10 can never match, and with a minimum of 0 they succeed covering nothing. For
  // the give-back take "[0-9][0-9 -]*[0-9]" over "12 3-": the run first takes everything after the
  // 1, then returns the hyphen and the 3, and the 3 serves as the last digit, so 4 bytes are
  // covered.
  const std::vector<Shape> shapes = {
      {"\\d{3}[0-9Xx]", kForward, 4, 4},
      {"\\d{3}[0-9Xx]", kBackward, 1, 4},
      {"\\d{3}[0-9Xx]", kForward, 0, 3},
      {mac, kForward, 11, 11},
      {mac, kBackward, 11, 12},
      {mac, kForward, 0, 10},
      {region, kBackward, 6, 6},
      {region, kForward, 1, 8},
      {"(?i:ab)[c-e]", kForward, 3, 3},
      {"(?i:ab)[c-e]", kBackward, 1, 5},
      {"x(?i:k)", kForward, 1, 4},
      {"(x|y)z[0-9]", kBackward, 3, 3},
      {"[0-9][0-9 -]*[0-9]", kForward, 13, 24},
      {"[0-9][0-9 -]*[0-9]", kForward, 2, 6},
      {"[0-9][0-9 -]*[0-9]", kBackward, 2, 24},
      {"ab[0-9]{2,4}c", kForward, 1, 10},
      {"ab[0-9]{2,4}c", kBackward, 1, 7},
      {"[a-c]+yz", kForward, 3, 9},
      {"[a-c]+yz", kBackward, 0, 9},
      {"x[0-9 ]?", kForward, 1, 2},
      {"x[0-9 ]?", kBackward, 1, 3},
      {"(x|y)z[0-9]*", kForward, 2, 8},
      {"[0-9]{2}[ -]*[0-9]{2}", kBackward, 4, 9},
      {"(ab|cd)[0-9]*", kForward, 2, 8},
  };
  const std::vector<std::string> pieces = {
      "0", "1", "2",      "3",      "5",  "6",   "8",  "9",  "X",  "x",      "y",        "z",   "a",
      "b", "c", "d",      "e",      "A",  "B",   "C",  "f",  "F",  ":",      "-",        " ",   "\n",
      "k", "K", "\u212A", "\u4E2D", "12", "3 4", "ab", "AB", "yz", "\uff0c", "\xE4\xB8", "\x80"};
  ExpectAnswersOfRE2(shapes, pieces, 1223, 3000, 16);
}

// Links made with one store share each pattern's compiled forms: links of
// one pattern with other lengths, the other direction or the earliest-end
// form keep the answers of links made alone, walked in turns over the same
// texts so that each meets the states the others added. A pattern that
// does not compile is not kept.
TEST(ExtendTest, LinksSharingAPatternKeepTheirOwnAnswers) {
  // What differs between links of one pattern. The extra pointer is null for the default engine or
  // points to kFast, which outlives the test.
  struct Use {
    int direction;
    int64_t min;
    int64_t max;
    const io::Extra* extra;
  };
  // The second and third entries share a first value but are different lists, so the store has to
  // tell them apart by all their values and not by the first one.
  const std::vector<std::vector<std::string>> patterns = {
      {"[0-9][0-9 -]*[0-9]"}, {"\\(?(%2B|\\+)?86\\)?[\\s-]?"}, {"\\(?(%2B|\\+)?86\\)?[\\s-]?", "x"}};
  const std::vector<Use> uses = {{kForward, 13, 24, nullptr},
                                 {kForward, 13, 22, nullptr},
                                 {kForward, 1, 24, &kFast},
                                 {kBackward, 2, 10, nullptr},
                                 {kBackward, 0, 8, nullptr}};
  // Declared before the two vectors of links, so it is destroyed after them.
  PatternStore store;
  std::vector<ExtenderPtr> shared;
  std::vector<ExtenderPtr> alone;
  for (const auto& values : patterns) {
    for (const Use& u : uses) {
      auto one = NewExtender("regexp", u.direction, values, u.min, u.max, true, u.extra, &store);
      auto own = NewExtender("regexp", u.direction, values, u.min, u.max, true, u.extra);
      ASSERT_TRUE(one.ok() && own.ok()) << values[0];
      // Both vectors grow in the same step, so index k names the same pattern and use in each; the
      // comparison below depends on that.
      shared.push_back(std::move(*one));
      alone.push_back(std::move(*own));
    }
  }
  // Fifteen links were made with the store, five for each of three patterns, yet it holds three
  // entries: length, direction and engine are not part of what it is keyed by.
  EXPECT_EQ(store.size(), patterns.size());
  // The second attempt has to fail with the same message as the first; an entry left behind by the
  // first would show here or in the size checked afterwards.
  for (int k = 0; k < 2; ++k) {
    auto bad = NewExtender("regexp", kForward, {"(a"}, 0, 1, true, nullptr, &store);
    ASSERT_FALSE(bad.ok());
    // rfind with position 0 tries only offset 0, so the result is 0 exactly when the message
    // begins with this text. What follows the prefix is free to change.
    EXPECT_EQ(bad.error().Message().rfind("fastregexp.Compile(): error parsing regexp: missing closing )", 0), 0u)
        << bad.error().Message();
  }
  EXPECT_EQ(store.size(), patterns.size());
  // 2, 6 and 8 occur twice, which makes them twice as likely as the other digits and so raises the
  // chance of the "86" the prefix patterns need.
  const std::string alphabet = "0123456789 -+()%2B86x";
  std::mt19937 rng(1222);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (int i = 0, n = static_cast<int>(rng() % 32); i < n; ++i) text += alphabet[rng() % alphabet.size()];
    const auto pos = static_cast<int64_t>(rng() % (text.size() + 1));
    for (size_t k = 0; k < shared.size(); ++k) {
      ASSERT_EQ(shared[k]->Extend(text, pos), alone[k]->Extend(text, pos))
          << "link " << k << " over " << text << " at " << pos;
    }
  }
}

// Forward patterns whose matches all have one length answer as RE2's
// leftmost-first match does.
TEST(ExtendTest, FixedLengthPatternsAnswerAsRE2Does) {
  const std::vector<std::string> patterns = {
      "\\d{3}[0-9Xx]", "([0-9A-Fa-f]{2}-){3}[0-9A-Fa-f]{2}|([0-9A-Fa-f]{2}:){3}[0-9A-Fa-f]{2}",
      "C[0-9A-HJ-NP-Z][0-9]{7}", "[a-f0-9]{4}|[A-F]{2}[0-9]{2}", "(?i)ab[c\\x{4E00}]"};
  // Texts are drawn from this byte by byte, and the last letter takes three bytes, so they mostly
  // hold loose parts of it rather than the whole character.
  const std::string alphabet = "0123456789abcfABCFXx:-C\u4E00";
  std::mt19937 rng(1219);
  for (const std::string& pattern : patterns) {
    // The two minima put short matches on both sides of the bound: "abc" covers 3 bytes, expected
    // as {true, pos + 3} with a minimum of 1 and {false, pos + 3} with 4.
    for (int64_t min : {1, 4}) {
      auto ex = NewExtender("regexp", kForward, {pattern}, min, 11, true, nullptr);
      ASSERT_TRUE(ex.ok()) << pattern;
      auto re = ombrautil::CompileRE2("^(" + pattern + ")");
      ASSERT_TRUE(re.ok()) << pattern;
      for (int round = 0; round < 500; ++round) {
        std::string text;
        for (int i = 0, n = static_cast<int>(rng() % 16); i < n; ++i) text += alphabet[rng() % alphabet.size()];
        // An empty text is handled apart because a modulo by zero is undefined. Here the position
        // stays below the end of a text that is not empty, so there is at least one byte to read.
        const int64_t pos = text.empty() ? 0 : static_cast<int64_t>(rng() % text.size());
        const std::string_view window = std::string_view(text).substr(static_cast<size_t>(pos), 11);
        const auto m = ombrautil::FindRE2(**re, window);
        const int64_t covered = m ? static_cast<int64_t>(m->end) : 0;
        const Extent want{covered >= min && covered <= 11, pos + covered};
        EXPECT_EQ((*ex)->Extend(text, pos), want) << pattern << " over " << text << " from " << pos;
      }
    }
  }
}

// Backward, a pattern whose matches all fill the window can only match the
// whole window; the answer is RE2's, line feeds and cut characters in the
// window included.
TEST(ExtendTest, FixedLengthPatternsFillingTheWindowBackward) {
  // The number is the length of a match in bytes: "x\\x{4E00}" counts 1 for the x and 3 for the
  // letter. It sets the window below, so it has to be corrected whenever its pattern changes.
  const std::vector<std::pair<std::string, int64_t>> patterns = {
      {"(11|12|65)\\d{4}|810000", 6}, {"\\d\\s\\d", 3}, {"[a-f0-9]{4}|[A-F]{2}[0-9]{2}", 4}, {"x\\x{4E00}", 4}};
  const std::string alphabet = std::string("01256789afAF \n") + "\u4E00";
  std::mt19937 rng(1220);
  for (const auto& [pattern, len] : patterns) {
    // With max equal to the length a match must fill the window; with one byte more, the match may
    // begin at offset 1 and the byte before it has to be left uncovered.
    for (int64_t max : {len, len + 1}) {
      auto ex = NewExtender("regexp", kBackward, {pattern}, 1, max, true, nullptr);
      ASSERT_TRUE(ex.ok()) << pattern;
      auto re = ombrautil::CompileRE2("(" + pattern + ")$");
      ASSERT_TRUE(re.ok()) << pattern;
      for (int round = 0; round < 500; ++round) {
        // The alphabet has no x, so this prefix is the only source of text for the last pattern.
        // It matches there only when the position drawn is 4, right behind the letter.
        std::string text = round % 7 == 0 ? "x\u4E00" : "";
        for (int i = 0, n = static_cast<int>(rng() % 12); i < n; ++i) text += alphabet[rng() % alphabet.size()];
        const auto pos = static_cast<int64_t>(rng() % (text.size() + 1));
        const int64_t lo = std::max<int64_t>(0, pos - max);
        const std::string_view window =
            std::string_view(text).substr(static_cast<size_t>(lo), static_cast<size_t>(pos - lo));
        const auto m = ombrautil::FindRE2(**re, window);
        const int64_t covered = m ? static_cast<int64_t>(window.size() - m->start) : 0;
        const Extent want{covered >= 1 && covered <= max, pos - covered};
        EXPECT_EQ((*ex)->Extend(text, pos), want) << pattern << " over " << text << " to " << pos;
      }
    }
  }
}

// The bytes a link needs beside its position, offset by offset away from
// it, written as the bytes of each offset's set in order.
std::vector<std::string> LeadingOf(const Extender& ex) {
  std::vector<std::string> out;
  for (const ByteSet& set : ex.Leading()) {
    std::string members;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
    // Members come out in ascending unsigned order, so an expected string lists digits, then
    // capitals, then small letters.
    for (int b = 0; b < 256; ++b) {
      if (set.Has(static_cast<uint8_t>(b))) members += static_cast<char>(b);
    }
    out.push_back(members);
  }
  return out;
}

// Pins how far the list of necessary bytes reaches. It stops where the next byte is no longer
// settled: "ab|a" lists only "a" because the b may be missing, "a{2,3}b" two a's, and "a.b" just
// "a" since the dot may take a multi-byte character. The list is also held to the link's maximum
// and to kMaxLeading.
TEST(ExtenderRegexpTest, Leading) {
  const std::string hex = "0123456789ABCDEFabcdef";
  const std::string digits = "0123456789";
  struct Case {
    std::string pattern;
    int direction = kForward;
    int64_t min_len = 1;
    int64_t max_len = 16;
    io::Extra extra = {};
    std::vector<std::string> want;
  };
  // Offsets merge over the alternatives. Backward, "(1[1-5]|2[1-3])\\d{2}|810000" gives digits
  // twice, then 1 to 5 or the 0 of 810000, then 1, 2 or 0; there the shorter branch is used up and
  // the list ends after four sets. The fast engine empties the list forward but keeps it backward,
  // as the two kFast rows for "ab" show.
  const std::vector<Case> cases = {
      {"([0-9A-Fa-f]{2}-){3}[0-9A-Fa-f]{2}|([0-9A-Fa-f]{2}:){3}[0-9A-Fa-f]{2}",
       kForward,
       11,
       11,
       {},
       {hex, hex, "-:", hex, hex, "-:", hex, hex, "-:", hex, hex}},
      {"\\d{3}[0-9Xx]", kForward, 4, 4, {}, {digits, digits, digits, digits + "Xx"}},
      {"ab|a", kForward, 1, 16, {}, {"a"}},
      {"abc|abd", kForward, 1, 16, {}, {"a", "b", "cd"}},
      {"(a|bc)d", kForward, 1, 16, {}, {"ab"}},
      {"(?i)ab", kForward, 1, 16, {}, {"Aa", "Bb"}},
      // k folds to the Kelvin sign, which is not ASCII.
      {"(?i)ok", kForward, 1, 16, {}, {"Oo"}},
      {"x+y", kForward, 1, 16, {}, {"x"}},
      {"a{2,3}b", kForward, 1, 16, {}, {"a", "a"}},
      {"\\bab\\b", kForward, 1, 16, {}, {"a", "b"}},
      {"a?b", kForward, 1, 16, {}, {}},
      {"[^a]b", kForward, 1, 16, {}, {}},
      {"a\u00e9b", kForward, 1, 16, {}, {"a"}},
      {"a.b", kForward, 1, 16, {}, {"a"}},
      {"a{20}", kForward, 1, 40, {}, std::vector<std::string>(ExtenderRegexp::kMaxLeading, "a")},
      {"a{20}", kForward, 1, 5, {}, std::vector<std::string>(5, "a")},
      // Backward: what every stretch ends with, the last byte first.
      {"ab", kBackward, 1, 16, {}, {"b", "a"}},
      {"ab", kBackward, 1, 16, kFast, {"b", "a"}},
      {"abc|abd", kBackward, 1, 16, {}, {"cd", "b", "a"}},
      {"ab|cb", kBackward, 1, 16, {}, {"b", "ac"}},
      {"a(b|cd)", kBackward, 1, 16, {}, {"bd"}},
      {"(?i)xk", kBackward, 1, 16, {}, {}},
      {"ax+", kBackward, 1, 16, {}, {"x"}},
      {"ba{2,3}", kBackward, 1, 16, {}, {"a", "a"}},
      {"ba?", kBackward, 1, 16, {}, {}},
      {"b\u00e9a", kBackward, 1, 16, {}, {"a"}},
      {"(1[1-5]|2[1-3])\\d{2}|810000", kBackward, 6, 6, {}, {digits, digits, "012345", "012"}},
      {"a{20}", kBackward, 1, 5, {}, std::vector<std::string>(5, "a")},
      // Links that may succeed without what the pattern reads.
      {"ab", kForward, 0, 16, {}, {}},
      {"ab", kBackward, 0, 16, {}, {}},
      {"ab", kForward, 1, 16, kFast, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto ex = NewExtender("regexp", c.direction, {c.pattern}, c.min_len, c.max_len, true, &c.extra);
    ASSERT_TRUE(ex.ok()) << ex.error().Message();
    EXPECT_EQ(LeadingOf(**ex), c.want);
  }
  // Values are joined before they are read, as the link matches them.
  auto joined = NewExtender("regexp", kForward, {"(?i)ab", "cd"}, 1, 16, true, nullptr);
  ASSERT_TRUE(joined.ok());
  // The second value is read without regard to case too, as "ACac" and "BDbd" show: the (?i) at
  // the head of the first value reaches over the join.
  EXPECT_EQ(LeadingOf(**joined), (std::vector<std::string>{"ACac", "BDbd"}));
}

// Whatever a link accepts holds the bytes Leading lists beside the
// position (forward from it, backward before it), and is exactly as long
// as the list where the link says so, over texts with multi-byte
// characters and cut ones.
TEST(ExtendTest, AcceptedStretchesBeginAsLeadingSays) {
  // A link with its bounds and what it claims. When both is false the backward list may be empty;
  // the bytes it does hold are still checked. The exact flag is expected to be the same in both
  // directions.
  struct Of {
    std::string mode;
    std::string values;
    int64_t min = 1;
    int64_t max = 12;
    bool both = true;  // whether it lists bytes backward as well
    bool exact = false;
  };
  // The lists are necessary, not sufficient. For "[0-9]{3}|ab:" the bytes of "0b5" each lie in the
  // set of their offset, yet neither alternative matches; exact speaks only of the length of what
  // is accepted.
  const std::vector<Of> links = {
      {"regexp", "([0-9A-Fa-f]{2}-){3}[0-9A-Fa-f]{2}|([0-9A-Fa-f]{2}:){3}[0-9A-Fa-f]{2}", 11, 12, true, true},
      {"regexp", "\\d{3}[0-9Xx]", 4, 12, true, true},
      {"regexp", "(?i)a[b-d]{1,3}x|ab", 2},
      {"regexp", "(a|bc)+d", 2},
      {"regexp", "[0-9a-f]{2}\\b:?", 2, 12, false},
      {"regexp", "[a-c]{2,}|a[\u00e9-\u00ea]", 1, 12, false},
      {"regexp", "(12|21|9)\\d{3}|X0:", 3},
      {"regexp", "b(a|cb)+", 2},
      {"regexp", "\\b[0-9]{2}", 2, 12, true, true},
      {"regexp", "[0-9]{3}|ab:", 3, 12, true, true},
      {"character_set", "0123456789", 3, 3, true, true},
      {"character_set", "0123456789abX", 2, 6},
      {"character_set", " -", 1, 1, true, true},
      {"boundary", "[^0-9A-Za-z-]", 1, 1, true, true},
      {"boundary", "[:=]|x", 1, 1, true, true},
  };
  const std::string alphabet = "0129abcdfxABX:- \u00e9";
  const std::vector<std::string> starts = {"0a:1b:2c:3d", "0A-1B-2C-3D", "12:34-56:78", "123X", "990",
                                           "ab",          "aBc",         "bcbc",        "X0:",  "12012"};
  std::mt19937 rng(1221);
  for (const int direction : {kForward, kBackward}) {
    SCOPED_TRACE(direction);
    // Counts accepted stretches over all links of one direction. Rejected texts are skipped, so
    // without the check at the end the test could pass having compared nothing.
    size_t accepted = 0;
    for (const Of& of : links) {
      SCOPED_TRACE(of.values);
      // A set's values are its characters.
      std::vector<std::string> values = {of.values};
      if (of.mode == "character_set") {
        values.clear();
        for (const char c : of.values) values.emplace_back(1, c);
      }
      auto ex = NewExtender(of.mode, direction, values, of.min, of.max, true, nullptr);
      ASSERT_TRUE(ex.ok()) << ex.error().Message();
      const std::vector<std::string> leading = LeadingOf(**ex);
      EXPECT_EQ((*ex)->LeadingExact(), of.exact);
      for (int round = 0; round < 3000; ++round) {
        // Half the texts hold one of the links' shapes next to the
        // position read.
        std::string text;
        for (int i = 0, n = static_cast<int>(rng() % 14); i < n; ++i) text += alphabet[rng() % alphabet.size()];
        if (round % 2 == 0) {
          // The shape goes on the side the link reads first: at the front for forward links, which
          // start at 0, and at the back for backward ones, which start at the text's end.
          const std::string& shape = starts[rng() % starts.size()];
          text = direction == kForward ? shape + text : text + shape;
        }
        // A position with a byte beside it: a boundary takes the text's
        // edge without reading.
        if (text.empty()) continue;
        const int64_t pos = direction == kForward ? 0 : static_cast<int64_t>(text.size());
        const Extent got = (*ex)->Extend(text, pos);
        if (!got.ok) continue;
        ++accepted;
        const int64_t covered = direction == kForward ? got.pos - pos : pos - got.pos;
        // Besides checking the claim, this keeps the indexing below in range: the stretch lies
        // inside the text, so a text at least as long as the list has a byte for each k, and size
        // - 1 - k cannot wrap.
        ASSERT_GE(covered, static_cast<int64_t>(leading.size())) << " over " << text;
        if (of.exact) {
          ASSERT_EQ(covered, static_cast<int64_t>(leading.size())) << " over " << text;
        }
        for (size_t k = 0; k < leading.size(); ++k) {
          // Offsets count away from the position, so backward k = 0 is the last byte of the text
          // and k = 1 the one before it.
          const char c = direction == kForward ? text[k] : text[text.size() - 1 - k];
          ASSERT_NE(leading[k].find(c), std::string::npos) << " over " << text << " at " << k;
        }
      }
      if (direction == kForward || of.both) {
        EXPECT_FALSE(leading.empty());
      }
    }
    EXPECT_GT(accepted, 300u);
  }
}

// What the links other than patterns need beside the position: a run of
// single bytes its least length of them, a one-byte boundary the byte it
// takes; exact where that is all the link covers.
TEST(ExtendTest, LeadingOfSetsAndBoundaries) {
  const std::string digits = "0123456789";
  // Every byte but `but`, the bytes above 0x7F included: alone in a
  // one-byte window, each reads as U+FFFD.
  const auto except = [](std::string_view but) {
    // Builds the complement in the order LeadingOf uses. Leaving out the hyphen, ten digits and 52
    // letters of the first boundary row leaves 256 - 63 = 193 bytes.
    std::string out;
    for (int b = 0; b < 256; ++b) {
      if (but.find(static_cast<char>(b)) == std::string_view::npos) out += static_cast<char>(b);
    }
    return out;
  };
  struct Case {
    std::string name;
    std::string mode;
    std::vector<std::string> values;
    int direction;
    int64_t min_len;
    int64_t max_len;
    std::vector<std::string> want;
    bool exact;
  };
  // Exact needs a fixed length and a list that reaches all of it: 8 digits out of 8 qualify, while
  // a run of 20 is cut at kMaxLeading and does not. One multi-byte member empties a set's list,
  // even with ASCII members beside it. A boundary lists its byte only when minimum and maximum are
  // both 1.
  const std::vector<Case> cases = {
      {"a run of fixed length",
       "character_set",
       {"$numbers"},
       kForward,
       8,
       8,
       std::vector<std::string>(8, digits),
       true},
      {"the same backward", "character_set", {"$numbers"}, kBackward, 4, 4, std::vector<std::string>(4, digits), true},
      {"one separator", "character_set", {" ", "-"}, kForward, 1, 1, {" -"}, true},
      {"a run whose length varies", "character_set", {"$numbers"}, kForward, 2, 5, {digits, digits}, false},
      {"a run that may be empty", "character_set", {"$numbers"}, kForward, 0, 5, {}, false},
      {"a run longer than the list",
       "character_set",
       {"a"},
       kForward,
       20,
       20,
       std::vector<std::string>(Extender::kMaxLeading, "a"),
       false},
      {"a run with a multi-byte character", "character_set", {"0", "\u00e9"}, kForward, 1, 1, {}, false},
      {"the connector macro, which holds multi-byte characters",
       "character_set",
       {"$kvconnection"},
       kForward,
       1,
       1,
       {},
       false},
      {"a boundary",
       "boundary",
       {"[^A-Za-z0-9-]"},
       kForward,
       1,
       1,
       {except("-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")},
       true},
      {"a boundary backward", "boundary", {"[^0-9]"}, kBackward, 1, 1, {except(digits)}, true},
      {"a boundary of ASCII bytes", "boundary", {"[:=]"}, kForward, 1, 1, {":="}, true},
      {"a boundary that may take nothing", "boundary", {"[^0-9]"}, kForward, 0, 1, {}, false},
      {"a wider window", "boundary", {"[^0-9]"}, kForward, 1, 2, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = NewExtender(c.mode, c.direction, c.values, c.min_len, c.max_len, true, nullptr);
    ASSERT_TRUE(ex.ok()) << ex.error().Message();
    std::vector<std::string> want = c.want;
    // Rows may write their bytes in any readable order; LeadingOf yields them by unsigned value.
    // The comparison casts because char may be signed, which would sort the bytes above 0x7F
    // before the ASCII ones.
    for (std::string& w : want)
      std::sort(w.begin(), w.end(), [](char a, char b) { return static_cast<uint8_t>(a) < static_cast<uint8_t>(b); });
    EXPECT_EQ(LeadingOf(**ex), want);
    EXPECT_EQ((*ex)->LeadingExact(), c.exact);
  }
}

// Pins which complaint comes out for which input. A maximum of -2 with a minimum of 0 is reported
// as smaller than the minimum, not as negative, and a broken pattern is announced with a different
// prefix under regexp than under boundary.
TEST(NewExtenderTest, Errors) {
  struct Case {
    std::string mode;
    std::vector<std::string> values;
    int64_t min_len;
    int64_t max_len;
    std::string error;  // a prefix of the message
  };
  const std::vector<Case> cases = {
      {"suffix", {"a"}, 0, 1, "extender (mode=suffix) does not exist"},
      {"literal", {"a"}, -1, 1, "min_length should be non-negative integer but -1 is given"},
      {"character_set", {"a"}, 3, 2, "max_length (2) should not be smaller than min_length (3)"},
      {"regexp", {"a"}, 0, -2, "max_length (-2) should not be smaller than min_length (0)"},
      {"regexp", {"(a"}, 0, 1, "fastregexp.Compile(): error parsing regexp: missing closing ): "},
      {"boundary", {"(a"}, 0, 1, "regexp.Compile(): missing ): "},
      {"regexp", {"(a)\\1"}, 0, 1, "fastregexp.Compile(): error parsing regexp: invalid escape sequence"},
  };
  for (const auto& c : cases) {
    auto ex = NewExtender(c.mode, kForward, c.values, c.min_len, c.max_len, false, nullptr);
    // Has to be fatal, since the next line reads the error, which a link that was built does not
    // have.
    ASSERT_FALSE(ex.ok()) << c.mode;
    EXPECT_EQ(ex.error().Message().rfind(c.error, 0), 0u) << ex.error().Message();
  }
}

// Extra values of another type leave the defaults.
TEST(NewExtenderTest, ExtraOfAnotherTypeKeepsDefault) {
  // One map serves both links. Each value has the wrong type for its key: a number where a string
  // is read, and the string "true" where a bool is.
  const io::Extra extra = {{"wrapping_character", 39}, {"use_fast_regexp_engine", "true"}};
  auto quoted = NewExtender("escaped_string", kForward, {}, 0, 10, false, &extra);
  ASSERT_TRUE(quoted.ok());
  // The double quote is still the wrapping character: the content starts at 1 and the closing
  // quote stands at 3.
  EXPECT_EQ((*quoted)->Extend("\"ab\"", 1), (Extent{true, 3}));
  auto re = NewExtender("regexp", kForward, {"a+"}, 0, 5, false, &extra);
  ASSERT_TRUE(re.ok());
  // All three bytes are covered, which shows the default engine at work; the fast one would stop
  // at the earliest end, 1.
  EXPECT_EQ((*re)->Extend("aaa", 0), (Extent{true, 3}));
}

// One extender serves many tasks at once.
TEST(ExtendTest, ManyTasksShareOneExtender) {
  auto ex = NewExtender("regexp", kForward, {"[0-9a-f]{8}", "[a-z]{2}[0-9]{5,10}"}, 1, 40, true, &kFast);
  ASSERT_TRUE(ex.ok());
  // The fast engine takes the earliest end over both values. In "ab1234567" the second value is
  // satisfied after two letters and five digits, at 7, before the eight hex digits of the first at
  // 8 and the full run at 9. Texts with no match, the empty one included, answer {false, -1}.
  const std::vector<std::pair<std::string, Extent>> probes = {
      {"deadbeef00", {true, 8}}, {"ab1234567", {true, 7}}, {"zz12", {false, -1}}, {"", {false, -1}}};
  // Tasks only count mismatches here, and the one expectation is made after they have ended, so a
  // fault shows as a single number and not as thousands of messages.
  std::atomic<int> wrong{0};
  std::vector<kit::Task> tasks;
  for (int t = 0; t < 8; ++t) {
    // The lambda captures the link, the probes and the counter by reference, so the tasks must be
    // joined before this function's locals go away.
    tasks.push_back(kit::Go("extension_test", [&] {
      for (int n = 0; n < 500; ++n) {
        for (const auto& [text, want] : probes) {
          if ((*ex)->Extend(text, 0) != want) wrong.fetch_add(1);
        }
      }
    }));
  }
  // Joining comes first so that the counter read below includes all 8 * 500 * 4 = 16000 calls.
  for (auto& t : tasks) t.Join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace extension
