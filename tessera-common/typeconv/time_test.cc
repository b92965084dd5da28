/*
 * Exercises Time through its public interface: text forms, RFC 3339 parsing with its error
 * messages, JSON, nanosecond carrying and arithmetic at the limits. The format and parse cases are
 * tables of input and expected result, walked by one loop. Tests whose outcome depends on the
 * local zone hold a ScopedTZ, declared before the times are built and kept until the last check,
 * because local offsets come from the process's TZ.
 */
#include "typeconv/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "typeconv/tz_for_test.h"

namespace typeconv {
namespace {

TEST(TimeTest, ZeroTime) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(z.String(), "0001-01-01 00:00:00 +0000 UTC");
  // The epoch is an ordinary instant; the zero time lies in year 1.
  EXPECT_FALSE(Time::Unix(0, 0, Zone::UTC()).IsZero());
}

TEST(TimeTest, Formats) {
  // POSIX counts zone offsets westward, so the minus sign puts this zone east of UTC.
  ScopedTZ tz("CST-8");
  struct Case {
    Time t;
    std::string rfc3339, text;
  };
  // An unnamed fixed zone has its offset printed twice, the second time in place of the
  // abbreviation. The minus sign covers hours and minutes alike: midnight less 3:30 is 20:30 on
  // the day before.
  const Case cases[] = {
      {Time::Unix(0, 0, Zone::UTC()), "1970-01-01T00:00:00Z", "1970-01-01 00:00:00 +0000 UTC"},
      {Time::Unix(1, 123000000, Zone::UTC()), "1970-01-01T00:00:01.123Z", "1970-01-01 00:00:01.123 +0000 UTC"},
      {Time::Unix(1, 1, Zone::UTC()), "1970-01-01T00:00:01.000000001Z", "1970-01-01 00:00:01.000000001 +0000 UTC"},
      {Time::Unix(0, 0, Zone::Fixed("", 8 * 3600)), "1970-01-01T08:00:00+08:00", "1970-01-01 08:00:00 +0800 +0800"},
      {Time::Unix(0, 0, Zone::Fixed("IST", 5 * 3600 + 1800)), "1970-01-01T05:30:00+05:30",
       "1970-01-01 05:30:00 +0530 IST"},
      {Time::Unix(0, 0, Zone::Fixed("", -(3 * 3600 + 1800))), "1969-12-31T20:30:00-03:30",
       "1969-12-31 20:30:00 -0330 -0330"},
      {Time::Unix(1714961730, 5000, Zone::Local()), "2024-05-06T10:15:30.000005+08:00",
       "2024-05-06 10:15:30.000005 +0800 CST"},
      {Time::Unix(-1, 999999999, Zone::UTC()), "1969-12-31T23:59:59.999999999Z",
       "1969-12-31 23:59:59.999999999 +0000 UTC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.rfc3339);
    EXPECT_EQ(c.t.String(), c.text);
  }
}

TEST(TimeTest, UnixCarriesNanoseconds) {
  // One nanosecond is borrowed from the seconds: 10 s - 1 ns is 9 s + 999999999 ns.
  Time t = Time::Unix(10, -1, Zone::UTC());
  EXPECT_EQ(t.UnixSeconds(), 9);
  EXPECT_EQ(t.Nanosecond(), 999999999);
  // 2500000000 ns is two whole seconds and 500000000 ns, so 10 becomes 12.
  t = Time::Unix(10, 2500000000, Zone::UTC());
  EXPECT_EQ(t.UnixSeconds(), 12);
  EXPECT_EQ(t.Nanosecond(), 500000000);
}

TEST(TimeTest, ParseRFC3339) {
  ScopedTZ tz("CST-8");
  struct Case {
    std::string text;
    int64_t sec;
    int32_t nsec;
    Zone::Kind kind;
    int32_t offset;
  };
  // With the local zone eight hours east, +08:00 comes back as the local zone and +10:00 as a
  // fixed one, though both texts name the same instant. Digits past the ninth of the fraction are
  // dropped. Half a second before the epoch is second -1 plus 500000000 ns, as nanoseconds count
  // forward.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, Zone::Kind::kUTC, 0},
      {"2024-05-06T10:15:30.123+08:00", 1714961730, 123000000, Zone::Kind::kLocal, 8 * 3600},
      {"2024-05-06T12:15:30.123456789123+10:00", 1714961730, 123456789, Zone::Kind::kFixed, 10 * 3600},
      {"2024-02-29T00:00:00-05:30", 1709184600, 0, Zone::Kind::kFixed, -(5 * 3600 + 1800)},
      {"1969-12-31T23:59:59.5Z", -1, 500000000, Zone::Kind::kUTC, 0},
  };
  for (const Case& c : cases) {
    kit::Result<Time> t = Time::ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->UnixSeconds(), c.sec) << c.text;
    EXPECT_EQ(t->Nanosecond(), c.nsec) << c.text;
    EXPECT_EQ(t->zone().kind(), c.kind) << c.text;
    EXPECT_EQ(t->Offset(), c.offset) << c.text;
  }
}

TEST(TimeTest, ParseRFC3339Errors) {
  // 2023 is no leap year, so its 29 February fails, and second 60 is refused even though some
  // clocks show it for leap seconds.
  const std::pair<std::string, std::string> cases[] = {
      {"2024-05-06T10:15:30", "missing zone offset"},
      {"2024-05-06 10:15:30Z", "bad syntax"},
      {"2024-13-06T10:15:30Z", "month out of range"},
      {"2023-02-29T10:15:30Z", "day out of range"},
      {"2024-05-06T24:00:00Z", "hour out of range"},
      {"2024-05-06T10:15:60Z", "second out of range"},
      {"2024-05-06T10:15:30.Z", "bad fractional second"},
      {"2024-05-06T10:15:30+0800", "bad zone offset"},
      {"2024-05-06T10:15:30Zjunk", "extra text after the time"},
      {"", "bad syntax"},
  };
  for (const auto& [text, why] : cases) {
    kit::Result<Time> t = Time::ParseRFC3339(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().Message(), "parsing time \"" + text + "\" as RFC 3339: " + why);
  }
}

TEST(TimeTest, RoundTripsThroughText) {
  ScopedTZ tz("UTC0");
  // The samples are a fixed offset, an instant before 1970 with a single nanosecond, and the last
  // nanosecond of year 9999.
  for (const Time& t : {Time::Unix(1714961730, 123456789, Zone::Fixed("", 3600)),
                        Time::Unix(-86400 * 365, 1, Zone::UTC()), Time::Unix(253402300799, 999999999, Zone::UTC())}) {
    kit::Result<Time> back = Time::ParseRFC3339(t.FormatRFC3339Nano());
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(back->Equal(t)) << t.FormatRFC3339Nano();
    EXPECT_EQ(back->Offset(), t.Offset());
  }
}

TEST(TimeTest, JsonForms) {
  Time t = Time::Unix(0, 10, Zone::UTC());
  kit::Result<std::string> j = t.MarshalJSON();
  ASSERT_TRUE(j);
  // The nine digits 000000010 lose their trailing zero and keep the leading ones.
  EXPECT_EQ(*j, "\"1970-01-01T00:00:00.00000001Z\"");
  Time back;
  ASSERT_TRUE(back.UnmarshalJSON(*j).ok());
  EXPECT_EQ(back, t);
  EXPECT_TRUE(back.UnmarshalJSON("null").ok());
  EXPECT_EQ(back, t);
  EXPECT_FALSE(back.UnmarshalJSON("12").ok());
  EXPECT_FALSE(back.UnmarshalJSON("\"yesterday\"").ok());
  // Years past 9999 have no RFC 3339 form.
  kit::Result<std::string> far = Time::Unix(253402300800, 0, Zone::UTC()).MarshalJSON();
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().Message(), "Time.MarshalJSON: year outside of range [0,9999]");
}

TEST(TimeTest, ArithmeticSaturates) {
  Time a = Time::Unix(100, 0, Zone::UTC());
  EXPECT_EQ(a.Add(std::chrono::milliseconds(1500)).Sub(a), std::chrono::milliseconds(1500));
  EXPECT_EQ(a.Add(-std::chrono::seconds(200)).UnixSeconds(), -100);
  EXPECT_TRUE(a.Before(a.Add(std::chrono::nanoseconds(1))));
  // The gap of about 62 billion seconds does not fit kit::Duration, so Sub stops at the limit on
  // the matching side.
  EXPECT_EQ(Time().Sub(a), kit::Duration::min());
  EXPECT_EQ(a.Sub(Time()), kit::Duration::max());
  EXPECT_EQ(Time().ToSys(), std::chrono::system_clock::time_point::min());
  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(Time::FromSys(now).ToSys(), now);
}

}  // namespace
}  // namespace typeconv
