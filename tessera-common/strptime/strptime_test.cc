/*
 * Runs the strptime-style parser and the time-zone setting reader over tables of text and compares
 * the results with fixed wall-clock fields, instants and error texts. Most cases go through one
 * helper that parses with UTC as the fallback zone and another that turns the result back into
 * civil fields. The host's zone is passed in as an argument, so results do not depend on the
 * machine's own setting, and the current year comes from a fake clock where it matters. The last
 * test repeats the same calls from several threads that share one zone.
 */
#include "strptime/strptime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "kit/timer.h"

namespace commonstrptime {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The host's zones handed to the parser: zones with daylight saving, so
// that their abbreviations differ by offset. Made on first use: the
// embedded database is another file's static.
const Location& NewYork() {
  // Renaming gives the zone the name "Local", which the ParseTimeZone test later expects back,
  // while the abbreviations EST and EDT stay as loaded. The dereference relies on the embedded
  // database holding this zone.
  static const Location zone = Location::Load("America/New_York")->Renamed("Local");
  return zone;
}
const Location& Paris() {
  static const Location zone = Location::Load("Europe/Paris")->Renamed("Local");
  return zone;
}

// A row that leaves out the last two fields still asserts them: no fraction of a second and an
// offset of 0.
struct Expect {
  int year, month, day, hour, minute, second;
  int32_t nanosecond = 0;
  int32_t offset = 0;
};

void ExpectCivil(const ParseResult& r, const Expect& e) {
  // A failed ASSERT leaves only this helper, not the test that called it, so the remaining rows of
  // a table still run. It also keeps the field checks below from reading a time that was never
  // parsed.
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_FALSE(r.epoch);
  CivilTime c = r.time.Civil();
  EXPECT_EQ(c.year, e.year);
  EXPECT_EQ(c.month, e.month);
  EXPECT_EQ(c.day, e.day);
  EXPECT_EQ(c.hour, e.hour);
  EXPECT_EQ(c.minute, e.minute);
  EXPECT_EQ(c.second, e.second);
  EXPECT_EQ(c.nanosecond, e.nanosecond);
  EXPECT_EQ(c.offset, e.offset);
}

// The fallback zone is fixed to UTC and the year is left as parsed, so an offset other than 0 in a
// result must come from the value itself.
ParseResult ParseUTC(std::string_view value, std::string_view format, bool full_match = false,
                     const Location& local = NewYork()) {
  return Parse(value, format, Location::UTC(), false, 0, full_match, local);
}

TEST(ParseTest, CalendarDirectives) {
  struct Case {
    std::string value, format;
    Expect want;
  };
  // Fields the format does not mention come out as 1900-01-01 00:00:00, which is why time-only
  // rows expect that date. For %j, day 060 is 29 February in 2024 (31 + 29 = 60) but 1 March in
  // 2023, where January and February make only 59 days.
  const Case cases[] = {
      {"2023-01-02 03:04:05", "%Y-%m-%d %H:%M:%S", {2023, 1, 2, 3, 4, 5}},
      // Numbers have variable width.
      {"2023-1-2 3:4:5", "%Y-%m-%d %H:%M:%S", {2023, 1, 2, 3, 4, 5}},
      // ... up to the directive's limit: four digits of year, then two and two.
      {"20230102", "%Y%m%d", {2023, 1, 2, 0, 0, 0}},
      {"99", "%y", {2099, 1, 1, 0, 0, 0}},
      {"19", "%C", {1900, 1, 1, 0, 0, 0}},
      {"2024", "%C%y", {2024, 1, 1, 0, 0, 0}},
      {"12:30 AM", "%I:%M %p", {1900, 1, 1, 0, 30, 0}},
      {"12:30 pm", "%I:%M %p", {1900, 1, 1, 12, 30, 0}},
      {"01:15 PM", "%I:%M %P", {1900, 1, 1, 13, 15, 0}},
      // PM is added to any hour: 13 PM is 01:00 of the next day.
      {"13 PM", "%H %p", {1900, 1, 2, 1, 0, 0}},
      {".5", ".%f", {1900, 1, 1, 0, 0, 0, 500'000'000}},
      {"123456", "%f", {1900, 1, 1, 0, 0, 0, 123'456'000}},
      {"2024 060", "%Y %j", {2024, 2, 29, 0, 0, 0}},
      {"2023 060", "%Y %j", {2023, 3, 1, 0, 0, 0}},
      // Out-of-range days carry over.
      {"2023-04-31", "%Y-%m-%d", {2023, 5, 1, 0, 0, 0}},
      {"Mon Jan  2", "%a %b %e", {1900, 1, 2, 0, 0, 0}},
      {"Mon Jan 12", "%a %b %e", {1900, 1, 12, 0, 0, 0}},
      {"Tuesday, 3 MARCH 2020", "%A, %d %B %Y", {2020, 3, 3, 0, 0, 0}},
      // A name table entry matches the start of a longer word.
      {"Junee", "%be", {1900, 6, 1, 0, 0, 0}},
      {"sep 9", "%h %d", {1900, 9, 9, 0, 0, 0}},
      {"10%", "%S%%", {1900, 1, 1, 0, 0, 10}},
      {"0:00", "%G:%M", {0, 1, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value + " / " + c.format);
    ExpectCivil(ParseUTC(c.value, c.format), c.want);
  }
}

TEST(ParseTest, TenFractionDigitsReadNineAndLeaveTheLast) {
  ExpectCivil(ParseUTC("1234567891", "%f"), {1900, 1, 1, 0, 0, 0, 123'456'789});
  // The digit left over is ignored without full_match and becomes an error with it. The next line
  // shows the other way out: a literal 1 in the format uses it up.
  EXPECT_THAT(ParseUTC("1234567891", "%f", true).err.Message(), HasSubstr("unparsed string \"1\""));
  ExpectCivil(ParseUTC("1234567891", "%f1", true), {1900, 1, 1, 0, 0, 0, 123'456'789});
}

TEST(ParseTest, EpochDirectivesEndTheParse) {
  struct Case {
    std::string value, format;
    int64_t nanos;
  };
  // Text after the number is ignored, and so is the format after the directive, which is why the
  // unknown %Q in one row raises no error.
  const Case cases[] = {
      {"1700000000", "%s", 1'700'000'000'000'000'000},
      {"1700000000abc", "%s", 1'700'000'000'000'000'000},
      {"1700000000123", "%F", 1'700'000'000'123'000'000},
      {"1700000000123abc", "%Fxyz%Q", 1'700'000'000'123'000'000},
      {"t=1700000000", "t=%s %Y", 1'700'000'000'000'000'000},
      // Zero is an epoch value like any other.
      {"0", "%s", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value + " / " + c.format);
    // Both settings must give the same answer, since an epoch directive ends the parse before
    // leftover text is looked at.
    for (bool full : {false, true}) {
      ParseResult r = ParseUTC(c.value, c.format, full);
      ASSERT_FALSE(r.err) << r.err.Message();
      EXPECT_TRUE(r.epoch);
      EXPECT_EQ(r.epoch_nanos, c.nanos);
      // The answer is in epoch_nanos alone; the calendar time must stay at its zero value, so a
      // caller has to test epoch first.
      EXPECT_TRUE(r.time.IsZero());
    }
  }
  // Nanoseconds past 2262 do not fit; they fail instead of wrapping.
  EXPECT_THAT(ParseUTC("9999999999", "%s").err.Message(), HasSubstr("unix time out of range"));
  // These milliseconds make about 1.0e19 nanoseconds, above the signed 64-bit limit of about
  // 9.22e18.
  EXPECT_THAT(ParseUTC("9999999999999", "%F").err.Message(), HasSubstr("unix time out of range"));
  // The directives before the epoch must still match.
  EXPECT_THAT(ParseUTC("x1700000000", "t%s").err.Message(), HasSubstr("time does not match format"));
}

TEST(ParseTest, Failures) {
  struct Case {
    std::string value, format, inner;
    bool full_match = false;
  };
  // The inner text is compared exactly, so a change of wording in the parser shows up here.
  // Several rows differ by one character to pin down which check fires: "Jan 2" has one character
  // left for %e and fails on its width, while "Jan " has none and fails as too short.
  const Case cases[] = {
      {"2023", "%Y-%m", "time is too short"},
      {"2023/01", "%Y-%m", "time does not match format"},
      {"2023-13", "%Y-%m", "cannot parse \"%m\""},
      {"x", "%Y", "cannot parse \"%Y\""},
      {"24", "%H", "cannot parse \"%H\""},
      {"60", "%S", "cannot parse \"%S\""},
      {"0", "%d", "cannot parse \"%d\""},
      {"367", "%j", "cannot parse \"%j\""},
      {"Foo", "%b", "cannot parse \"%b\""},
      {"XM", "%p", "cannot parse \"%p\""},
      {"12:00", "%T", "invalid format: unknown format specifier \"%T\""},
      {"12", "%k", "invalid format: unknown format specifier \"%k\""},
      {"12", "%H%", "format has invalid \"%\""},
      {"", "%%", "time is too short"},
      {"x", "%%", "time does not match format"},
      {"Jan 2", "%b %e", "day must be 2 digits"},
      {"Jan ", "%b %e", "time is too short"},
      {"Jan", "%b%e", "time is too short"},
      {"2023-01-02x", "%Y-%m-%d", "unparsed string \"x\"", true},
      {"0800", "%z", "time zone offset must start with '+' or '-'"},
      {"+8:00", "%z", "time zone offset hour must be 2 digits"},
      {"+08", "%z", "time is too short"},
      {"+08:5", "%z", "time zone offset minute must be 2 digits"},
      {"+ab:00", "%z", "cannot parse \"%z\""},
      {"+24:00", "%z", "cannot parse \"%z\""},
      {"+08:60", "%z", "cannot parse \"%z\""},
      {"", "%Z", "cannot parse \"\" with \"%Z\""},
      {"Cest", "%Z", "cannot parse \"Cest\" with \"%Z\""},
      {"ABCDE", "%Z", "cannot parse \"ABCDE\" with \"%Z\""},
      {"ESTX", "%Z", "cannot parse \"ESTX\" with \"%Z\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value + " / " + c.format);
    ParseResult r = ParseUTC(c.value, c.format, c.full_match);
    ASSERT_TRUE(r.err);
    // The outer message repeats both value and format, and the cause must also be reachable alone
    // through Unwrap, without that prefix.
    EXPECT_EQ(r.err.Message(), "parse time(" + c.value + ") with format(" + c.format + ") fail: " + c.inner);
    EXPECT_EQ(r.err.Unwrap().Message(), c.inner);
  }
  // Without full_match the rest of the value is ignored.
  ExpectCivil(ParseUTC("2023-01-02x", "%Y-%m-%d"), {2023, 1, 2, 0, 0, 0});
}

TEST(ParseTest, NumericOffsets) {
  for (std::string v : {"+0800", "+08:00"}) {
    ParseResult r = ParseUTC("2023-01-02 03:04 " + v, "%Y-%m-%d %H:%M %z");
    ExpectCivil(r, {2023, 1, 2, 3, 4, 0, 0, 8 * 3600});
    // Without a %Z the zone is named from the offset as it was written, so "+0800" and "+08:00"
    // give different names for the same offset.
    EXPECT_EQ(r.time.zone().name(), "UTC" + v);
    EXPECT_EQ(r.time.UnixSeconds(), 1672599840);  // 2023-01-01T19:04:00Z
  }
  // The sign covers the minutes as well: -(3600 + 30 * 60) = -5400.
  ExpectCivil(ParseUTC("10:00 -0130", "%H:%M %z"), {1900, 1, 1, 10, 0, 0, 0, -5400});
  // With a name, the name is kept and the numeric offset wins.
  ParseResult r = ParseUTC("10:00 CST +0800", "%H:%M %Z %z");
  ExpectCivil(r, {1900, 1, 1, 10, 0, 0, 0, 8 * 3600});
  EXPECT_EQ(r.time.zone().name(), "CST");
}

TEST(ParseTest, ZoneAbbreviations) {
  // The reference member binds to the function-local static behind NewYork() or Paris(), which
  // outlives the table.
  struct Case {
    std::string abbrev;
    const Location& local;  // the host's zone handed in
    int32_t offset;
    bool unknown;  // not one the parser can tell the offset of: read as 0
  };
  // The date parsed below is in July, yet EST must still read as -5 hours in New York: the
  // abbreviation decides the offset, not the season. CEST and EDT appear with both host zones to
  // show that the offset is taken from the zone handed in.
  const Case cases[] = {
      {"UTC", NewYork(), 0, false},
      {"GMT", NewYork(), 0, false},
      {"EST", NewYork(), -5 * 3600, false},
      {"EDT", NewYork(), -4 * 3600, false},
      {"JST", NewYork(), 0, true},
      {"CEST", NewYork(), 0, true},
      {"ChST", NewYork(), 0, true},
      {"MeST", NewYork(), 0, true},
      // Another host's zone gives its own abbreviations their offsets.
      {"CEST", Paris(), 2 * 3600, false},
      {"CET", Paris(), 3600, false},
      {"EDT", Paris(), 0, true},
  };
  for (const Case& c : cases) {
    // Both host zones are named "Local", so the trace tells them apart by their offset at the
    // epoch: -18000 for New York and 3600 for Paris.
    SCOPED_TRACE(c.abbrev + " in " + std::to_string(c.local.Lookup(0).offset));
    ParseResult r = ParseUTC("2023-07-01 12:00 " + c.abbrev, "%Y-%m-%d %H:%M %Z", true, c.local);
    ExpectCivil(r, {2023, 7, 1, 12, 0, 0, 0, c.offset});
    EXPECT_EQ(r.time.zone().name(), c.abbrev);
    EXPECT_EQ(r.unknown_zone, c.unknown);
    // A numeric offset beside it makes the abbreviation a mere name.
    r = ParseUTC("2023-07-01 12:00 " + c.abbrev + " +0900", "%Y-%m-%d %H:%M %Z %z", true, c.local);
    // The wall-clock fields stay the same and only the offset changes, so the numeric offset
    // places the time and does not convert it.
    ExpectCivil(r, {2023, 7, 1, 12, 0, 0, 0, 9 * 3600});
    EXPECT_FALSE(r.unknown_zone);
  }
  EXPECT_FALSE(ParseUTC("2023-07-01 12:00", "%Y-%m-%d %H:%M", true).unknown_zone);
}

TEST(ParseTest, ZoneOfTheValueOrTheLocation) {
  Location shanghai = *ParseTimeZone("Asia/Shanghai", NewYork());
  // The wall clock is read as Shanghai time, so the instant is eight hours before 03:04:05 UTC.
  // The +0000 case further down gives 1672628645, exactly 28800 seconds later.
  ParseResult r = Parse("2023-01-02 03:04:05", "%Y-%m-%d %H:%M:%S", shanghai, false, 0, false, NewYork());
  ExpectCivil(r, {2023, 1, 2, 3, 4, 5, 0, 8 * 3600});
  EXPECT_EQ(r.time.UnixNano(), int64_t{1672599845} * 1'000'000'000);
  // A zone in the value beats the location.
  r = Parse("2023-01-02 03:04:05 +0000", "%Y-%m-%d %H:%M:%S %z", shanghai, false, 0, false, NewYork());
  EXPECT_EQ(r.time.UnixSeconds(), 1672628645);
}

TEST(ParseTest, DaylightSavingChanges) {
  Location paris = *ParseTimeZone("Europe/Paris", NewYork());
  struct Case {
    std::string value;
    int64_t unix_sec;
  };
  // The rows cover plain winter and summer times, the skipped hour, the repeated hour and a date
  // that only the zone's closing rule can answer. Comparing instants rather than fields is what
  // tells the two readings of 02:30 apart.
  const Case cases[] = {
      {"2024-01-15 12:00", 1705316400},  // CET, +1
      {"2024-07-15 12:00", 1721037600},  // CEST, +2
      // 02:30 on 31 March 2024 does not exist: read with +1, it is 03:30 CEST.
      {"2024-03-31 02:30", 1711848600},
      // 02:30 on 27 October 2024 happens twice: the first (CEST) is taken.
      {"2024-10-27 02:30", 1729989000},
      // Far beyond the file's transitions the zone's rule still applies.
      {"2200-07-01 12:00", 7273792800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ParseResult r = Parse(c.value, "%Y-%m-%d %H:%M", paris, false, 0, false, NewYork());
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.time.UnixSeconds(), c.unix_sec);
  }
}

TEST(ParseTest, SetYear) {
  // 2026-01-01 00:30 in UTC, and still 2025 in New York: the current year is
  // that of the value's zone.
  kit::FakeClock clock(kit::TimePoint{}, kit::WallTime(std::chrono::seconds(1767227400)));
  // A year of 0 together with set_year asks for the clock's year. The same clock must give 2026
  // here and 2025 for New York, where it is still 19:30 on 31 December.
  ParseResult r = Parse("Feb 28 10:00", "%b %d %H:%M", Location::UTC(), true, 0, false, NewYork(), clock);
  ExpectCivil(r, {2026, 2, 28, 10, 0, 0});
  r = Parse("Feb 28 10:00", "%b %d %H:%M", *ParseTimeZone("America/New_York", NewYork()), true, 0, false, NewYork(),
            clock);
  ExpectCivil(r, {2025, 2, 28, 10, 0, 0, 0, -5 * 3600});
  // A given year replaces the value's.
  r = Parse("2019-02-28", "%Y-%m-%d", Location::UTC(), true, 2020, false, NewYork(), clock);
  ExpectCivil(r, {2020, 2, 28, 0, 0, 0});
  // The text alone would mean 1906; the given year replaces the century and the two-digit year
  // together.
  r = Parse("19 06", "%C %y", Location::UTC(), true, 2020, false, NewYork(), clock);
  ExpectCivil(r, {2020, 1, 1, 0, 0, 0});
  // Without set_year the text's year stays.
  r = Parse("2019-02-28", "%Y-%m-%d", Location::UTC(), false, 2020, false, NewYork(), clock);
  ExpectCivil(r, {2019, 2, 28, 0, 0, 0});
  // 40000 is past 32767, the largest year std::chrono::year can hold, so it must be reported and
  // not wrapped into another year.
  EXPECT_THAT(Parse("1", "%d", Location::UTC(), true, 40000, false, NewYork(), clock).err.Message(),
              HasSubstr("year 40000 out of range"));
}

TEST(ParseTest, NanosecondsOutsideTheirRangeAreRefused) {
  ParseResult r = ParseUTC("0001", "%Y");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.time.UnixNano(), std::nullopt);
  // The largest signed 64-bit count is 9223372036854775807, that is 9223372036 seconds and
  // 854775807 nanoseconds. One nanosecond more, as in the next case, must give no value.
  r = ParseUTC("2262-04-11 23:47:16.854775807", "%Y-%m-%d %H:%M:%S.%f");
  EXPECT_EQ(r.time.UnixNano(), std::numeric_limits<int64_t>::max());
  r = ParseUTC("2262-04-11 23:47:16.854775808", "%Y-%m-%d %H:%M:%S.%f");
  EXPECT_EQ(r.time.UnixNano(), std::nullopt);
}

TEST(ParseTimeZoneTest, OffsetsAndNames) {
  struct Case {
    std::string text;
    bool found;
    int32_t offset = 0;
  };
  // "GMT-3:00" is three hours west of UTC, but "Etc/GMT-3" is a database name with the opposite
  // sign and gives +3 hours. The refused rows fix the limits: minutes are required, the hour ends
  // at 14, four digits are needed without a colon, and the prefix is case-sensitive.
  const Case cases[] = {
      {"GMT+08:00", true, 8 * 3600},
      {"GMT-3:00", true, -3 * 3600},
      {"GMT+0800", true, 8 * 3600},
      {"GMT+5:30", true, 19800},
      {"GMT+14:00", true, 14 * 3600},
      {"GMT-3", false},
      {"GMT+15:00", false},
      {"GMT+08:60", false},
      {"GMT+800", false},
      {"", false},
      {"Mars/Base", false},
      {"gmt+08:00", false},
      {"UTC", true, 0},
      {"Asia/Shanghai", true, 8 * 3600},
      {"Etc/GMT-3", true, 3 * 3600},
      {"Asia/Kolkata", true, 19800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Location> z = ParseTimeZone(c.text, NewYork());
    ASSERT_EQ(z.has_value(), c.found);
    if (!z) continue;
    // The setting's own spelling is kept as the name, so "GMT+5:30" is not rewritten to a padded
    // form.
    EXPECT_EQ(z->name(), c.text);
    EXPECT_EQ(z->Lookup(1700000000).offset, c.offset);
  }
  std::optional<Location> paris = ParseTimeZone("Europe/Paris", NewYork());
  ASSERT_TRUE(paris);
  // The two instants are noon in Paris on 15 January and 15 July 2024, one on each side of the
  // spring change.
  EXPECT_EQ(paris->Lookup(1705316400).abbrev, "CET");
  EXPECT_EQ(paris->Lookup(1721037600).abbrev, "CEST");
  std::optional<Location> local = ParseTimeZone("Local", NewYork());
  ASSERT_TRUE(local);
  EXPECT_EQ(local->name(), "Local");
  EXPECT_EQ(local->Lookup(1721037600).offset, -4 * 3600);
  // "Local" is the host's zone handed in, whichever it is.
  EXPECT_EQ(ParseTimeZone("Local", Paris())->Lookup(1721037600).offset, 2 * 3600);
}

TEST(ParseTest, ManyThreadsAtOnce) {
  Location zone = *ParseTimeZone("Europe/Paris", NewYork());
  std::vector<std::thread> threads;
  // The threads only count failures, and the total is checked once they have ended.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // CEST is not a New York abbreviation, so this value is read with offset 0 and not with
        // the Paris zone passed as location. The hour is 12 all the same, because Civil() gives
        // the wall clock of the time's own zone.
        ParseResult r = Parse("2024-07-15 12:00:00 CEST", "%Y-%m-%d %H:%M:%S %Z", zone, false, 0, true, NewYork());
        if (r.err || r.time.Civil().hour != 12) wrong.fetch_add(1);
        if (!ParseTimeZone("GMT+08:00", NewYork())) wrong.fetch_add(1);
      }
    });
  }
  // The threads capture zone and wrong by reference, so they must end before the count is read and
  // before those locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace commonstrptime
