/*
 * Checks Quote against a table of expected texts, feeds each expected text back through Unquote to
 * recover the input, then checks that malformed texts are refused with the exact error message.
 */
#include "kit/quote.h"

#include <gtest/gtest.h>

namespace kit {
namespace {

TEST(QuoteTest, EscapesWhatWouldNotPrint) {
  // The fields are std::string so that the input with an embedded NUL, built with an explicit
  // length of 5, keeps its tail.
  struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nfeed\ttab\r\a\b\f\v", R"("line\nfeed\ttab\r\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},  // printable UTF-8 stays
      {"\xff\xfe", R"("\xff\xfe")"},                                 // invalid UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},                                 // overlong form
      {"zero\xe2\x80\x8bwidth", R"("zero\u200bwidth")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
    Result<std::string> back = Unquote(c.want);
    ASSERT_TRUE(back.ok()) << c.want << ": " << back.error().Message();
    EXPECT_EQ(*back, c.in) << c.want;
  }
}

TEST(UnquoteTest, ReadsOtherEscapesAndRefusesBadText) {
  EXPECT_EQ(*Unquote(R"("A'é")"), "A'\xc3\xa9");
  // In the last entry the final quote is taken as the closing one, which leaves a backslash with
  // nothing after it.
  for (std::string_view bad : {"", "\"", "abc", "\"a\"b\"", "\"a\nb\"", "\"\\q\"", "\"\\x4\"", "\"\\ud800\"",
                               "\"\\U00110000\"", "\"\\400\"", "\"a\\\""}) {
    Result<std::string> r = Unquote(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "unquote " + Quote(bad) + " fail: invalid syntax");
  }
}

}  // namespace
}  // namespace kit
