/*
 * Pins down which configured values and texts the extractors accept, what they convert to, and the
 * wording of their errors. Most checks go through the Extract functions and so cover the parsers
 * behind them; the signed parser has no extractor and is called directly. Edge values sit on both
 * sides of each 64-bit limit.
 */
#include "pipeline/conditions/extract.h"

#include <gtest/gtest.h>

#include <cmath>

namespace conditions {
namespace {

TEST(ExtractTest, Int) {
  EXPECT_EQ(*ExtractInt(brisa::Value(int64_t{42})), 42u);
  EXPECT_EQ(*ExtractInt(brisa::Value(int64_t{-1})), 18446744073709551615u);  // two's-complement bits
  EXPECT_EQ(*ExtractInt(brisa::Value(uint64_t{18446744073709551615u})), 18446744073709551615u);
  // A leading zero does not switch to octal, which would give 128.
  EXPECT_EQ(*ExtractInt(brisa::Value("0200")), 200u);
  EXPECT_EQ(*ExtractInt(std::string_view("18446744073709551615")), 18446744073709551615u);
  // Signs, points, exponents, blanks and hex are all refused, even where the number itself would
  // fit. The last text is 2^64, one past the largest value, and fails for its range instead.
  for (const char* bad : {"", "-1", "+1", "1.0", "1e3", " 1", "0x10", "18446744073709551616"}) {
    EXPECT_FALSE(ExtractInt(std::string_view(bad)).ok()) << bad;
  }
  EXPECT_EQ(ExtractInt(std::string_view("18446744073709551616")).error().Message(),
            "parse unsigned integer \"18446744073709551616\": value out of range");
  EXPECT_EQ(ExtractInt(brisa::Value(1.5)).error().Message(), "unknown type float passed to ExtractInt");
  EXPECT_EQ(ExtractInt(brisa::Value(true)).error().Message(), "unknown type bool passed to ExtractInt");
}

TEST(ExtractTest, Float) {
  struct Case {
    const char* text;
    bool ok;
    double want;
  };
  // Rows with ok false carry a want of 0 that is not compared. "1e400" is well formed but too
  // large for a double; the other failing rows break the notation.
  const std::vector<Case> cases = {
      {"1", true, 1},       {"-1.5", true, -1.5}, {"+2.", true, 2},  {".5", true, 0.5},   {"1e3", true, 1000},
      {"1E-2", true, 0.01}, {"007", true, 7},     {"", false, 0},    {".", false, 0},     {"e5", false, 0},
      {"1e", false, 0},     {"1e+", false, 0},    {"inf", false, 0}, {"NaN", false, 0},   {"0x1p3", false, 0},
      {"1_000", false, 0},  {" 1", false, 0},     {"1 ", false, 0},  {"1e400", false, 0}, {"--1", false, 0},
  };
  for (const auto& c : cases) {
    auto r = ExtractFloat(std::string_view(c.text));
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // Both flags are needed: a wrongly refused text must not be dereferenced, and a wrongly
    // accepted one has already been reported above.
    if (r.ok() && c.ok) {
      EXPECT_DOUBLE_EQ(*r, c.want) << c.text;
    }
  }
  EXPECT_EQ(*ExtractFloat(brisa::Value(int64_t{-3})), -3.0);
  EXPECT_EQ(*ExtractFloat(brisa::Value(uint64_t{3})), 3.0);
  EXPECT_EQ(*ExtractFloat(brisa::Value(0.25)), 0.25);
  EXPECT_EQ(ExtractFloat(brisa::Value(true)).error().Message(), "unknown type bool passed to ExtractFloat");
  // The second form refuses integers.
  EXPECT_EQ(ExtractFloatV2(brisa::Value(int64_t{3})).error().Message(), "unknown type int passed to ExtractFloatV2");
  // Only integer kinds are refused; a string with an integer's digits still parses as a float.
  EXPECT_EQ(*ExtractFloatV2(brisa::Value("3")), 3.0);
  EXPECT_EQ(*ExtractFloatV2(brisa::Value(2.5)), 2.5);
}

TEST(ExtractTest, BoolAndString) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ExtractBool(std::string_view(t))) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ExtractBool(std::string_view(f))) << f;
  // Mixed case such as "tRUE" is refused, so the match is against fixed spellings and not
  // case-blind.
  for (const char* bad : {"", "yes", "tRUE", "2", " true"})
    EXPECT_FALSE(ExtractBool(std::string_view(bad)).ok()) << bad;
  EXPECT_TRUE(*ExtractBool(brisa::Value(true)));
  // The integer 1 is refused although the text "1" is a true value.
  EXPECT_EQ(ExtractBool(brisa::Value(int64_t{1})).error().Message(), "unknown type int passed to ExtractBool");
  EXPECT_EQ(*ExtractString(brisa::Value("x")), "x");
  EXPECT_EQ(ExtractString(brisa::Value(int64_t{1})).error().Message(), "unknown type int passed to ExtractString");
}

TEST(ExtractTest, SignedParse) {
  int64_t v = 0;
  // The two limits are not symmetric: a magnitude of 9223372036854775808 is accepted with a minus
  // and out of range without one.
  EXPECT_EQ(ParseInt("-9223372036854775808", &v), ParseStatus::kOk);
  EXPECT_EQ(v, INT64_MIN);
  EXPECT_EQ(ParseInt("9223372036854775807", &v), ParseStatus::kOk);
  EXPECT_EQ(ParseInt("9223372036854775808", &v), ParseStatus::kRange);
  EXPECT_EQ(ParseInt("-9223372036854775809", &v), ParseStatus::kRange);
  // A sign alone leaves no digits, and a second sign is not a digit, so both are kSyntax and not
  // kRange.
  EXPECT_EQ(ParseInt("-", &v), ParseStatus::kSyntax);
  EXPECT_EQ(ParseInt("--1", &v), ParseStatus::kSyntax);
}

}  // namespace
}  // namespace conditions
