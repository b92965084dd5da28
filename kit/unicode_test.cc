#include "kit/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/quote.h"

namespace kit {
namespace {

TEST(UnicodeTest, AppendRuneIsTheInverseOfDecodeRune) {
  for (uint32_t r : std::vector<uint32_t>{0, 'a', 0x7F, 0x80, 0x7FF, 0x800, 0xFFFD, 0xFFFF, 0x10000,
                                          0x10FFFF}) {
    std::string s;
    AppendRune(&s, r);
    uint32_t back = 0;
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
           {0xC9, 0xE9, 0xC9},      // É é
           {0x3A3, 0x3C3, 0x3A3},   // Σ σ
           {0xDF, 0xDF, 0xDF},      // ß has no one-character upper case
           {0x4E2D, 0x4E2D, 0x4E2D},  // a character without case
           {0xFFFD, 0xFFFD, 0xFFFD},
       }) {
    EXPECT_EQ(ToLowerRune(c.r), c.lower) << c.r;
    EXPECT_EQ(ToUpperRune(c.r), c.upper) << c.r;
  }
}

}  // namespace
}  // namespace kit
