/*
 * Checks ParseByteSize against tables of accepted and rejected text, then the upper limit,
 * ByteSize::Unpack and the type description. Accepted rows compare the exact count; rejected rows
 * compare the whole message, or for bad numbers a part of it. The last tests cover what
 * configuration records rely on: a failed Unpack keeps the old value, and the type takes its input
 * as a string.
 */
#include "basis/cfgtype/bytesize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brisa/describe.h"

namespace cfgtype {
namespace {

using ::testing::HasSubstr;

TEST(ByteSizeTest, UnitTable) {
  struct Case {
    std::string text;
    int64_t want;
  };
  // "1e" and "1eb" are decimal units rather than exponents, and digits may be missing on one side
  // of the dot, as in ".5k" and "1.".
  const Case cases[] = {
      {"4096", 4096},
      {"0", 0},
      {"512KB", 512000},
      {"512KiB", 524288},
      {"1.5 mib", 1572864},
      {"10MB", 10000000},
      {"1,024", 1024},
      {"1,000 kb", 1000000},
      {"7b", 7},
      {"7 B", 7},
      {"2k", 2000},
      {"2ki", 2048},
      {"1m", 1000000},
      {"1mi", 1048576},
      {"1g", 1000000000},
      {"1gb", 1000000000},
      {"1gi", 1073741824},
      {"1GiB", 1073741824},
      {"1t", 1000000000000},
      {"1tb", 1000000000000},
      {"1ti", 1099511627776},
      {"1tib", 1099511627776},
      {"1p", 1000000000000000},
      {"1pb", 1000000000000000},
      {"1pi", 1125899906842624},
      {"1pib", 1125899906842624},
      {"1e", 1000000000000000000},
      {"1eb", 1000000000000000000},
      {"7ei", 8070450532247928832},
      {"1.9", 1},  // truncated to whole bytes
      {".5k", 500},
      {"1.", 1},
      {"8.5MiB", 8912896},
      {"12 kb  ", 12000},
  };
  for (const Case& c : cases) {
    auto got = ParseByteSize(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->value, c.want) << c.text;
  }
}

TEST(ByteSizeTest, Errors) {
  struct Case {
    std::string text;
    std::string want;  // whole message
  };
  // An unknown unit is reported in lower case, while a range error quotes the text as it was
  // written.
  const Case cases[] = {
      {"10 XB", "unhandled size name: xb"},
      {"10 kilobytes", "unhandled size name: kilobytes"},
      {"10MB extra", "unhandled size name: mb extra"},
      // From 2^63 on the count no longer fits the signed value.
      {"8ei", "too large: 8ei"},
      {"9223372036854775808", "too large: 9223372036854775808"},
      {"100000000000000000000", "too large: 100000000000000000000"},
      {"16EiB", "too large: 16EiB"},
  };
  for (const Case& c : cases) {
    auto got = ParseByteSize(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want) << c.text;
  }
  // These fail on the number, before any unit is looked up: none at the start, a sign, a second
  // dot, leading space, a lone dot.
  for (const char* text : {"", "kb", "-5", "1.2.3", "  12 kb", "."}) {
    auto got = ParseByteSize(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_THAT(got.error().Message(), HasSubstr("invalid size number")) << text;
  }
}

// Doubles just below 2^63 are 1024 apart, so 9223372036854775807 would round up to 2^63 and be
// refused.
TEST(ByteSizeTest, LargestAcceptedValue) {
  // 2^63 - 1024 is exactly representable and below the limit.
  auto got = ParseByteSize("9223372036854774784");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->value, 9223372036854774784);
}

TEST(ByteSizeTest, UnpackKeepsValueOnError) {
  ByteSize b{42};
  // An Error tests true when it holds a failure, the reverse of a Result, so EXPECT_TRUE here
  // expects the call to fail.
  EXPECT_TRUE(b.Unpack("10 XB"));
  EXPECT_EQ(b, 42);
  EXPECT_FALSE(b.Unpack("2KiB"));
  EXPECT_EQ(b, 2048);
  int64_t plain = b;
  EXPECT_EQ(plain, 2048);
}

TEST(ByteSizeTest, TypeDescription) {
  const auto* t = brisa::rt::TypeOf<ByteSize>();
  EXPECT_EQ(t->Kind(), brisa::rt::Kind::kInt64);
  EXPECT_EQ(t->String(), "cfgtype.ByteSize");
  EXPECT_EQ(t->OwnUnpack().arg_type, brisa::rt::TypeOf<std::string>());
}

}  // namespace
}  // namespace cfgtype
