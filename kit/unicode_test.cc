/*
 * Checks the encoder against DecodeRune, the case mappings both ways, and decoding of whole
 * strings, broken ones included. The tests work from tables of cases, and the non-ASCII case rows
 * need a UTF-8 locale on the system.
 */
#include "kit/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/quote.h"

namespace kit {
namespace {

TEST(UnicodeTest, AppendRuneIsTheInverseOfDecodeRune) {
  // The values sit on both sides of each change in encoded length, such as 0x7F (one byte) and
  // 0x80 (two).
  for (uint32_t r : std::vector<uint32_t>{0, 'a', 0x7F, 0x80, 0x7FF, 0x800, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF}) {
    std::string s;
    AppendRune(&s, r);
    uint32_t back = 0;
    // Comparing with s.size() shows that the decoder consumed the whole encoding, not just a
    // prefix.
    EXPECT_EQ(DecodeRune(s, 0, &back), s.size()) << r;
    EXPECT_EQ(back, r);
  }
}

TEST(UnicodeTest, MapsCaseOneCharacterToOne) {
  struct Case {
    uint32_t r, lower, upper;
  };
  for (const Case& c : std::vector<Case>{
           {'A', 'a', 'A'},
           {'z', 'z', 'Z'},
           {'-', '-', '-'},
           {0xC9, 0xE9, 0xC9},        // É é
           {0x3A3, 0x3C3, 0x3A3},     // Σ σ
           {0xDF, 0xDF, 0xDF},        // ß has no one-character upper case
           {0x4E2D, 0x4E2D, 0x4E2D},  // a character without case
           {0xFFFD, 0xFFFD, 0xFFFD},
       }) {
    EXPECT_EQ(ToLowerRune(c.r), c.lower) << c.r;
    EXPECT_EQ(ToUpperRune(c.r), c.upper) << c.r;
  }
}

TEST(Utf8Test, DecodesInvalidBytesAsReplacementAndEncodesBack) {
  struct Case {
    std::string text;
    std::u32string runes;
    std::string back;
  };
  // Text and back differ for broken input: the byte 0xff decodes to U+FFFD, which encodes as three
  // bytes.
  for (const Case& c : std::vector<Case>{
           {"", U"", ""},
           {"a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", U"a\u00e9\u4e2d\U0001F600",
            "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
           {"\xff", U"\uFFFD", "\xef\xbf\xbd"},
           {"\xe4\xb8"
            "a",
            U"\uFFFD\uFFFDa",
            "\xef\xbf\xbd\xef\xbf\xbd"
            "a"},                                                      // cut short
           {"\xc0\xaf", U"\uFFFD\uFFFD", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong
       }) {
    EXPECT_EQ(DecodeUtf8(c.text), c.runes) << c.text;
    EXPECT_EQ(EncodeUtf8(c.runes), c.back) << c.text;
  }
}

}  // namespace
}  // namespace kit
