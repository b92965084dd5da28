/*
 * Checks the text form of durations in both directions, mostly with tables of cases. The parser
 * gets accepted texts with their nanosecond counts and rejected texts with their exact error
 * messages; the formatter gets durations with their canonical text. The last test feeds formatted
 * text back to the parser, so both must agree on units and precision.
 */
#include "kit/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kit {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The two magnitudes differ by one, 2^63 - 1 against 2^63, so 9223372036854775808ns is valid only
// with a minus sign.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(DurationTest, ParseAccepts) {
  struct Case {
    const char* text;
    Duration want;
  };
  // A lone 0 needs no unit because it is matched right after the sign is removed.
  // 9223372036854775.807us reaches the limit as 9223372036854775 * 1000 + 807. In
  // 0.830103483285477580700h the parser keeps 19 fraction digits and drops the last two, since a
  // further digit would pass 2^63.
  const Case cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"0s", Duration(0)},
      {"5s", seconds(5)},
      {"30s", seconds(30)},
      {"1478s", seconds(1478)},
      {"-5s", -seconds(5)},
      {"+5s", seconds(5)},
      {"-0.5s", -milliseconds(500)},
      {"1.5h", minutes(90)},
      {"1.5s", milliseconds(1500)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1.0s", seconds(1)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\xC2\xB5s", microseconds(12)},  // micro sign
      {"12\xCE\xBCs", microseconds(12)},  // Greek mu
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"1m30s", seconds(90)},
      {"3h30m", minutes(210)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      // Fraction digits far past nanosecond precision are tolerated.
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
      {"0.100000000000000000000h", minutes(6)},
      {"52763797000ns", nanoseconds(52763797000)},
      {"9007199254740993ns", nanoseconds(9007199254740993)},  // not exact in a double
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036s854ms775us807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"-9223372036854775.808us", nanoseconds(kMin)},
      {"-2562047h47m16.854775808s", nanoseconds(kMin)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // Ends the test at the first text that fails to parse, because the next line reads the value.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

TEST(DurationTest, ParseRejects) {
  struct Case {
    const char* text;
    // Compared as a whole. The rows use raw literals, so an escape such as \x01 stands for the
    // four characters the message prints.
    const char* want;
  };
  // Different checks stop the large values: 99999999999999999999s overflows while its digits are
  // read, 3000000h exceeds 2^63 / 3600000000000 = 2562047, and 9223372036854775.808us totals
  // exactly 2^63 without a minus sign. A unit runs up to the next digit or point, so 1h-1m yields
  // the unit "h-".
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"1h-1m", R"(time: unknown unit "h-" in duration "1h-1m")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      // Control and non-ASCII bytes never reach a message raw.
      {"1\x01s", R"(time: unknown unit "\x01s" in duration "1\x01s")"},
      {"\"1\\s", R"(time: invalid duration "\"1\\s")"},
      {"1\xC3\xA9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.ok()) << c.text << " parsed as " << got->count();
    EXPECT_EQ(got.error().Message(), c.want) << c.text;
  }
}

TEST(DurationTest, FormatCanonical) {
  struct Case {
    Duration d;
    const char* want;
  };
  // 1100 ns loses its trailing zeros and gives 1.1µs, but an hour keeps its zero parts: 3600 s
  // leaves 0s, the 60 minutes leave 0m, then 1h remains. For kMin the magnitude 2^63 is formed in
  // unsigned arithmetic, hence the final digits 808.
  const Case cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(100), "100ns"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {microseconds(2), "2\xC2\xB5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(500), "500ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(3300), "3.3s"},
      {seconds(30), "30s"},
      {seconds(90), "1m30s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(1), "1h0m0s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {-seconds(1), "-1s"},
      {-milliseconds(500), "-500ms"},
      {-hours(1) - minutes(30), "-1h30m0s"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  }
}

TEST(DurationTest, FormatThenParseRoundTrips) {
  // Several values sit on both sides of a change of unit: 999 prints as 999ns and 1000 as 1µs,
  // 999999 as 999.999µs and 1000000 as 1ms. 3600000001 prints as 3.600000001s and needs all nine
  // fraction digits to survive.
  const int64_t values[] = {0,          1,           999,        1000,       1001,           999999, 1000000, 123456789,
                            1000000000, 61000000000, 3600000001, -123456789, 86400000000000, kMax,   kMin};
  for (int64_t v : values) {
    auto back = ParseDuration(FormatDuration(Duration(v)));
    ASSERT_TRUE(back.ok()) << v << ": " << back.error().Message();
    EXPECT_EQ(back->count(), v);
  }
}

}  // namespace
}  // namespace kit
