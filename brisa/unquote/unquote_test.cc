/*
 * Checks the unescaped text, the error code and the error position through both entry points,
 * plain and appending.
 */
#include "brisa/unquote/unquote.h"

#include <gtest/gtest.h>

namespace brisa::unquote {
namespace {

TEST(Unquote, String) {
  Result r = String(R"(a\tb\u00e9)", 0);
  EXPECT_EQ(r.err, types::kErrOK);
  EXPECT_EQ(r.text, "a\tb\xc3\xa9");
  r = String(R"(bad\x)", 0);
  EXPECT_EQ(r.err, types::kErrInvalidEscape);
  // The position counts from the start of the body and names the character after the backslash: in
  // bad\x the backslash is 3 and x is 4.
  EXPECT_EQ(r.pos, 4);
  EXPECT_EQ(r.text, "");
  r = String(R"(\udc00)", types::kUnquoteReplaceBad);
  EXPECT_EQ(r.text, "\xef\xbf\xbd");
}

TEST(Unquote, IntoBytesKeepsEarlierTextOnFailure) {
  std::string out = "keep";
  int64_t pos = 0;
  EXPECT_EQ(IntoBytes(&out, R"(\ud800)", 0, &pos), types::kErrInvalidUnicode);
  EXPECT_EQ(out, "keep");
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(IntoBytes(&out, R"(+\n)", 0, &pos), types::kErrOK);
  EXPECT_EQ(out, "keep+\n");
}

}  // namespace
}  // namespace brisa::unquote
