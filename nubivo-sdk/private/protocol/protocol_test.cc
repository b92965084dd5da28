/*
 * Checks the token, time and parameter helpers against fixed texts. UUIDVersion4 is fed known
 * bytes so that the forced bits show, while the random tokens can only be checked for their form
 * and for being distinct. The time cases cover both sides of the epoch and a leap day, and the
 * last test covers what a std::any may hold.
 */
#include "nubivo-sdk/private/protocol/protocol.h"

#include <array>
#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace protocol {
namespace {

// All ones and all zeros show which bits are forced. In the mixed bytes, byte 6 goes from 0xcd to
// 0x4d and byte 8 from 0x01 to 0x81.
TEST(ProtocolTest, UUIDVersion4MarksVersionAndVariant) {
  std::array<uint8_t, 16> b{};
  b.fill(0xff);
  EXPECT_EQ(UUIDVersion4(b), "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
  b.fill(0x00);
  EXPECT_EQ(UUIDVersion4(b), "00000000-0000-4000-8000-000000000000");
  std::array<uint8_t, 16> seq{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                              0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(UUIDVersion4(seq), "01234567-89AB-4DEF-8123-456789ABCDEF");
}

TEST(ProtocolTest, IdempotencyTokensAreFreshVersion4Texts) {
  std::set<std::string> seen;
  // The variant fixes the top two bits of byte 8 to 10, which leaves 8, 9, A or B as its first
  // digit.
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  for (int i = 0; i < 50; ++i) {
    auto token = GetIdempotencyToken();
    ASSERT_TRUE(token) << token.error().Message();
    ASSERT_EQ(token->size(), 36u);
    EXPECT_TRUE(std::regex_match(*token, form)) << *token;
    // Index 14 follows 8 digits, a dash, 4 digits and a dash.
    EXPECT_EQ((*token)[14], '4');
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ProtocolTest, FormatTime) {
  struct Case {
    std::string_view name;
    int64_t sec;
    const char* want;
  } cases[] = {
      {kISO8601TimeFormatName, 1709622489, "2024-03-05T07:08:09Z"},
      {kRFC822TimeFormatName, 1709622489, "Tue, 05 Mar 2024 07:08:09 GMT"},
      {kUnixTimeFormatName, 1709622489, "1709622489"},
      {kUnixTimeFormatName, -1, "-1"},
      {kISO8601TimeFormatName, 0, "1970-01-01T00:00:00Z"},
      {kISO8601TimeFormatName, -1, "1969-12-31T23:59:59Z"},
      {kRFC822TimeFormatName, 951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTime(c.name, c.sec), c.want) << c.name << " " << c.sec;
  // Fractions of a second are cut, not rounded.
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1709622489999));
  EXPECT_EQ(FormatTime(kISO8601TimeFormatName, t), "2024-03-05T07:08:09Z");
}

// The unknown name ends the process, so the call has to run in a death test's child process.
TEST(ProtocolDeathTest, UnknownTimeFormatStops) {
  EXPECT_DEATH(FormatTime("rfc3339", 0), "unknown timestamp format name, rfc3339");
}

TEST(ProtocolTest, ParamsForms) {
  nubivoutil::Json m = nubivoutil::Json::object();
  EXPECT_EQ(GenericMapOf(std::any(&m)), &m);
  auto shared = std::make_shared<nubivoutil::Json>();
  EXPECT_EQ(GenericMapOf(std::any(shared)), shared.get());
  // A map held by value is not one of the accepted forms, so there is no pointer to give out.
  EXPECT_EQ(GenericMapOf(std::any(m)), nullptr);
  EXPECT_FALSE(ShapeOf(std::any(Shape{})).has_value());
  EXPECT_FALSE(ShapeOf(std::any()).has_value());
  EXPECT_FALSE(ValidateParams(std::any()));
}

}  // namespace
}  // namespace protocol
