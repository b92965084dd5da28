/*
 * Checks which byte sequences count as valid UTF-8, and that correction replaces bad bytes one by
 * one, appends to earlier text and carries on across passes.
 */
#include "brisa/utf8/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace brisa::utf8 {
namespace {

TEST(Utf8, Validates) {
  EXPECT_TRUE(ValidateString(""));
  EXPECT_TRUE(ValidateString("plain ascii"));
  EXPECT_TRUE(ValidateString("\xe4\xb8\xad\xf0\x9f\x98\x80"));
  EXPECT_FALSE(ValidateString("a\xff"));
  EXPECT_FALSE(ValidateString("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(ValidateString("\xc0\xaf"));      // overlong
  EXPECT_TRUE(Validate(nullptr, 0));
}

TEST(Utf8, CorrectsEachBadByte) {
  std::string out;
  // The literals are split because a hex escape would otherwise take the "b" as one more digit.
  EXPECT_EQ(CorrectWith(out,
                        "a\xff"
                        "b",
                        kRuneError),
            "a\xef\xbf\xbd"
            "b");
  out.clear();
  EXPECT_EQ(CorrectWith(out, "valid \xe4\xb8\xad", kRuneError), "valid \xe4\xb8\xad");
  out = "pre:";
  // The cut-off sequence e2 80 gives two replacements, one per byte, and the stray 80 after "x" a
  // third.
  EXPECT_EQ(CorrectWith(out,
                        "\xe2\x80"
                        "x\x80",
                        kEscapedRuneError),
            "pre:\\ufffd\\ufffdx\\ufffd");
  types::Bytes b;
  CorrectWith(b, "\xff\xfe", "?");
  EXPECT_EQ(b.View(), "??");
}

TEST(Utf8, CorrectsMoreBadBytesThanOnePassHolds) {
  std::string in;
  std::string want;
  // Odd rounds add a bad byte, 5000 in all, so one pass of 4096 cannot record them and a second
  // must resume where it stopped.
  for (int i = 0; i < 10000; i++) {
    in += (i % 2) ? "\xff" : "ok";
    want += (i % 2) ? "#" : "ok";
  }
  std::string out;
  EXPECT_EQ(CorrectWith(out, in, "#"), want);
}

}  // namespace
}  // namespace brisa::utf8
