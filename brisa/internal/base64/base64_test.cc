/*
 * Pins the exact text and error offsets of the base64 code, through both encoder overloads and the
 * string-returning decoder.
 */
#include "brisa/internal/base64/base64.h"

#include <gtest/gtest.h>

namespace brisa::base64 {
namespace {

TEST(Base64, EncodesQuoted) {
  std::string s;
  EncodeBase64(&s, std::string_view("\x01\x02", 2));
  EXPECT_EQ(s, "\"AQI=\"");
  s.clear();
  EncodeBase64(&s, "");
  EXPECT_EQ(s, "\"\"");
  types::Bytes b(1);
  b.Push('[');
  // The inputs leave tails of two, one and no bytes, and each append must keep what is already
  // there.
  EncodeBase64(&b, "hello world");
  EncodeBase64(&b, "a");
  EncodeBase64(&b, std::string_view("\xfb\xff\xbf", 3));
  EXPECT_EQ(b.View(), "[\"aGVsbG8gd29ybGQ=\"\"YQ==\"\"+/+/\"");
}

TEST(Base64, DecodesAndReportsBadInput) {
  auto r = DecodeBase64("aGVsbG8gd29ybGQ=");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "hello world");
  EXPECT_EQ(*DecodeBase64(""), "");
  EXPECT_EQ(*DecodeBase64("YQ=="), "a");
  EXPECT_EQ(DecodeBase64("YQ=").error().Message(), "illegal base64 data at input byte 3");
  EXPECT_EQ(DecodeBase64("Y!==").error().Message(), "illegal base64 data at input byte 1");
  // The '=' at offset 2 starts the padding, so the letter after it is the fault.
  EXPECT_EQ(DecodeBase64("YQ=a").error().Message(), "illegal base64 data at input byte 3");
  EXPECT_FALSE(DecodeBase64("YQ==YQ=="));
}

}  // namespace
}  // namespace brisa::base64
