#include "delimiter/delimiter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace commondelimiter {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::vector<std::string> Texts(const std::vector<std::string_view>& parts) {
  return std::vector<std::string>(parts.begin(), parts.end());
}

struct Case {
  std::string text, sep, quote;
  std::vector<std::string> want;
};

TEST(SplitWithBufferTest, SplitsOutsideQuotes) {
  const std::vector<Case> cases = {
      {"a,b,c", ",", "", {"a", "b", "c"}},
      {"", ",", "", {""}},
      {"abc", ",", "", {"abc"}},
      {",a,,b,", ",", "", {"", "a", "", "b", ""}},
      {"x,y,", ",", "", {"x", "y", ""}},
      {"a||b|c", "||", "", {"a", "b|c"}},
      {"a||||b", "||", "", {"a", "", "b"}},
      // quotes are kept in the parts
      {"a,'b,c',d", ",", "'", {"a", "'b,c'", "d"}},
      {R"(a,"b,c",d)", ",", "\"", {"a", R"("b,c")", "d"}},
      // without a quote setting quotes mean nothing
      {"a,'b,c',d", ",", "", {"a", "'b", "c'", "d"}},
      // a backslash before a quote escapes it
      {R"(a,\'b,c)", ",", "'", {"a", R"(\'b)", "c"}},
      // ... also after two backslashes: only the byte before is looked at
      {R"(a,\\'b,c)", ",", "'", {"a", R"(\\'b)", "c"}},
      // an escaped quote inside a quoted stretch does not close it
      {R"('a\',b',c)", ",", "'", {R"('a\',b')", "c"}},
      // an unclosed quote protects the rest
      {"a,'b,c", ",", "'", {"a", "'b,c"}},
      // a quote at the start of the searched stretch is never escaped: with
      // the quote \ the closing quote right after the opening one counts
      {R"(\\,a)", ",", "\\", {R"(\\)", "a"}},
      {"'',a", ",", "'", {"''", "a"}},
      {"a,'',b", ",", "'", {"a", "''", "b"}},
      // two quoted stretches in a row
      {"'a,b','c,d',e", ",", "'", {"'a,b'", "'c,d'", "e"}},
      // a quote in the middle of a part opens a stretch all the same
      {"k='a,b',m", ",", "'", {"k='a,b'", "m"}},
      // a two-byte quote's stretch ends one byte into its closing quote, so
      // a separator starting on the closing quote's second byte separates
      {"<<a,b<<,c", ",", "<<", {"<<a,b<<", "c"}},
      {"abxabc", "b", "ab", {"abxa", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " sep=" + c.sep + " quote=" + c.quote);
    std::vector<std::string_view> parts;
    std::vector<Span> spans;
    ASSERT_FALSE(SplitWithBuffer(parts, spans, c.text, c.sep, c.quote));
    EXPECT_THAT(Texts(parts), ElementsAreArray(c.want));
  }
}

TEST(SplitWithBufferTest, QuoteSpans) {
  struct SpanCase {
    std::string text, quote;
    std::vector<Span> want;
  };
  const std::vector<SpanCase> cases = {
      {"a'b'c'd", "'", {{1, 4}, {5, 7}}},
      {R"('a\'b')", "'", {{0, 6}}},
      {"x<<y<<z", "<<", {{1, 5}}},
      {"no quotes", "'", {}},
      {"a'b'", "", {}},
  };
  for (const SpanCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string_view> parts;
    std::vector<Span> spans;
    ASSERT_FALSE(SplitWithBuffer(parts, spans, c.text, ",", c.quote));
    EXPECT_EQ(spans, c.want);
  }
}

TEST(SplitWithBufferTest, EmptySeparatorLeavesListsAsTheyWere) {
  std::vector<std::string_view> parts = {"kept"};
  std::vector<Span> spans = {{1, 2}};
  kit::Error err = SplitWithBuffer(parts, spans, "a,'b'", "", "'");
  EXPECT_TRUE(kit::Is(err, ErrEmptyDelimiter));
  EXPECT_EQ(err.Message(), "empty delimiter");
  EXPECT_THAT(Texts(parts), ElementsAre("kept"));
  EXPECT_EQ(spans, (std::vector<Span>{{1, 2}}));
}

// The lists are appended to, and a list with room is not grown again.
TEST(SplitWithBufferTest, AppendsAndReusesRoom) {
  std::vector<std::string_view> parts = {"before"};
  std::vector<Span> spans;
  ASSERT_FALSE(SplitWithBuffer(parts, spans, "a,'b',c", ",", "'"));
  EXPECT_THAT(Texts(parts), ElementsAre("before", "a", "'b'", "c"));
  EXPECT_EQ(spans, (std::vector<Span>{{2, 5}}));

  parts.clear();
  spans.clear();
  parts.reserve(20);
  spans.reserve(20);
  const auto* parts_data = parts.data();
  const auto* spans_data = spans.data();
  ASSERT_FALSE(SplitWithBuffer(parts, spans, "'x','y',z", ",", "'"));
  EXPECT_THAT(Texts(parts), ElementsAre("'x'", "'y'", "z"));
  EXPECT_EQ(parts.data(), parts_data);
  EXPECT_EQ(spans.data(), spans_data);
}

class SplitByRegexTest : public ::testing::Test {
 protected:
  kit::Result<std::vector<std::string>> Split(const std::string& text, const std::string& pattern,
                                              const std::string& quote) {
    auto re = regex::Compile(pattern);
    EXPECT_TRUE(re.ok()) << pattern;
    parts_.clear();
    spans_.clear();
    matches_.clear();
    if (kit::Error err = SplitByRegexWithBuffer(parts_, spans_, indices_, matches_, text, &*re, quote)) return err;
    return Texts(parts_);
  }

  std::vector<std::string_view> parts_;
  std::vector<Span> spans_;
  std::vector<int> indices_ = regex::NewTemporaryIndices();
  std::vector<int> matches_;
};

TEST_F(SplitByRegexTest, SplitsAtMatchesOutsideQuotes) {
  const std::vector<Case> cases = {
      // text, pattern (in sep), quote
      {"a=1 b=2", " ", "", {"a=1", "b=2"}},
      {"a=1  b=2", " ", "", {"a=1", "", "b=2"}},
      {"a=1  b=2", R"(\s+)", "", {"a=1", "b=2"}},
      {"a=1 ", " ", "", {"a=1", ""}},
      {"", " ", "", {""}},
      {R"(a="x y" b=2)", " ", "\"", {R"(a="x y")", "b=2"}},
      {R"(a="x y b=2)", " ", "\"", {"a=\"x y b=2"}},
      {R"(expr="x=1")", "=", "\"", {"expr", R"("x=1")"}},
      // a match that begins inside quotes but reaches their end separates
      {R"('a b' c)", R"(b' )", "'", {"'a ", "c"}},
      // a match wholly inside quotes does not
      {"'a  b' c", R"(\s+)", "'", {"'a  b'", "c"}},
      // UTF-8 text
      {"\xc3\xa9=1;\xc3\xa0=2", ";", "", {"\xc3\xa9=1", "\xc3\xa0=2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " pattern=" + c.sep + " quote=" + c.quote);
    auto got = Split(c.text, c.sep, c.quote);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_THAT(*got, ElementsAreArray(c.want));
  }
}

TEST_F(SplitByRegexTest, Errors) {
  kit::Error err = SplitByRegexWithBuffer(parts_, spans_, indices_, matches_, "a b", nullptr, "");
  EXPECT_TRUE(kit::Is(err, ErrNilDelimiter));
  EXPECT_EQ(err.Message(), "nil delimiter");
  EXPECT_THAT(parts_, IsEmpty());

  // The engine refuses a subject that is not UTF-8; nothing is appended.
  auto got = Split("a b\xff", " ", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "PCRE exec error: -10");
  EXPECT_THAT(parts_, IsEmpty());
}

}  // namespace
}  // namespace commondelimiter
