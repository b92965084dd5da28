#include "strptime/zone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>

#include "strptime/zoneinfo_data.h"
#include "testsupport/fault_env.h"
#include "testsupport/matchers.h"
#include "testsupport/vars_env.h"

namespace commonstrptime {
namespace {

const ZoneFile* Find(std::string_view name) {
  auto zones = EmbeddedZoneFiles();
  auto it = std::find_if(zones.begin(), zones.end(), [&](const ZoneFile& z) { return z.name == name; });
  return it == zones.end() ? nullptr : &*it;
}

TEST(EmbeddedZonesTest, EveryZoneReadsAndTheTableIsSorted) {
  auto zones = EmbeddedZoneFiles();
  ASSERT_GT(zones.size(), 300u);
  for (size_t i = 0; i < zones.size(); ++i) {
    SCOPED_TRACE(std::string(zones[i].name));
    if (i > 0) {
      EXPECT_LT(zones[i - 1].name, zones[i].name);
    }
    EXPECT_FALSE(zones[i].name.starts_with("posix/") || zones[i].name.starts_with("right/"));
    EXPECT_TRUE(Location::FromTZif(std::string(zones[i].name), zones[i].data).ok());
    EXPECT_TRUE(Location::Load(zones[i].name).has_value());
  }
  for (const char* name : {"UTC", "Etc/UTC", "Europe/Paris", "America/New_York", "Asia/Shanghai", "Australia/Sydney"}) {
    EXPECT_NE(Find(name), nullptr) << name;
  }
  EXPECT_EQ(Find("localtime"), nullptr);
  EXPECT_FALSE(Location::Load("Europe/Nowhere"));
  EXPECT_FALSE(Location::Load("europe/paris"));
  EXPECT_FALSE(Location::Load("../zoneinfo/Europe/Paris"));
}

// The C library reads the same database from the host: both must give the
// same offset and abbreviation at every instant, from 1901 to 2200 (past
// 2037 the zones' rules alone decide).
TEST(EmbeddedZonesTest, AgreeWithTheCLibrary) {
  const char* saved = std::getenv("TZ");
  std::string restore = saved ? saved : "";
  for (const ZoneFile& zone : EmbeddedZoneFiles()) {
    std::string name(zone.name);
    SCOPED_TRACE(name);
    setenv("TZ", name.c_str(), 1);
    tzset();
    Location loc = *Location::Load(name);
    int wrong = 0;
    for (int64_t t = -2'147'000'000; t < 7'258'118'400 && wrong < 5; t += 86400 * 11 + 3607) {
      time_t tt = static_cast<time_t>(t);
      struct tm tm;
      ASSERT_NE(localtime_r(&tt, &tm), nullptr);
      ZoneOffset z = loc.Lookup(t);
      if (z.offset != tm.tm_gmtoff || z.abbrev != tm.tm_zone) {
        ++wrong;
        ADD_FAILURE() << "at " << t << ": " << z.offset << " " << z.abbrev << " vs " << tm.tm_gmtoff << " "
                      << tm.tm_zone;
      }
    }
  }
  if (saved) {
    setenv("TZ", restore.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(TZifTest, DamagedFilesAreRefusedWithoutReadingOutside) {
  const ZoneFile* paris = Find("Europe/Paris");
  ASSERT_NE(paris, nullptr);
  // Every cut of the file: refused (or, where only the footer is cut, read
  // without it); never a read past the end.
  for (size_t n = 0; n < paris->data.size(); ++n) {
    std::string cut(paris->data.substr(0, n));
    auto loc = Location::FromTZif("cut", cut);
    if (loc.ok()) loc->Lookup(1721037600);
  }
  EXPECT_FALSE(Location::FromTZif("x", "").ok());
  EXPECT_FALSE(Location::FromTZif("x", "TZif2 not a zone file at all, only text").ok());
  // Counts far beyond the file, in both forms of the file.
  std::string huge(paris->data);
  for (int i = 20; i < 44; ++i) huge[i] = '\x7f';
  EXPECT_FALSE(Location::FromTZif("x", huge).ok());
  huge[4] = '\0';
  EXPECT_FALSE(Location::FromTZif("x", huge).ok());
  std::string garbled(paris->data);
  garbled[garbled.size() / 2] ^= 0x55;
  garbled[garbled.size() / 3] ^= 0x55;
  auto loc = Location::FromTZif("x", garbled);
  if (loc.ok()) loc->Lookup(0);
}

TEST(PosixRuleTest, RulesGiveOffsetsAndAbbreviations) {
  struct Case {
    std::string rule;
    int64_t at;
    int32_t offset;
    std::string abbrev;
    bool is_dst;
  };
  const Case cases[] = {
      // Northern: summer time between March and October.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1705316400, 3600, "CET", false},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1721037600, 7200, "CEST", true},
      // The change itself: 2024-03-31 01:00 UTC.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1711846799, 3600, "CET", false},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1711846800, 7200, "CEST", true},
      // Southern: summer time across the new year.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1705316400, 11 * 3600, "AEDT", true},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1721037600, 10 * 3600, "AEST", false},
      // Quoted names, minutes, no daylight saving.
      {"<+0530>-5:30", 1721037600, 19800, "+0530", false},
      {"<-03>3", 1721037600, -3 * 3600, "-03", false},
      // Without dates: second Sunday of March to first Sunday of November.
      {"EST5EDT", 1721037600, -4 * 3600, "EDT", true},
      {"EST5EDT", 1705316400, -5 * 3600, "EST", false},
      // Julian days: J60 is 1 March also in leap years; 59 (zero-based) is 29 February.
      {"AAA0BBB,J60/0,J300/0", 1709164800, 0, "AAA", false},    // 2024-02-29
      {"AAA0BBB,J60/0,J300/0", 1709251200, 3600, "BBB", true},  // 2024-03-01
      {"AAA0BBB,59/0,J300/0", 1709164800, 3600, "BBB", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule + " at " + std::to_string(c.at));
    auto loc = Location::FromPosixRule("r", c.rule);
    ASSERT_TRUE(loc.ok()) << loc.error().Message();
    ZoneOffset z = loc->Lookup(c.at);
    EXPECT_EQ(z.offset, c.offset);
    EXPECT_EQ(z.abbrev, c.abbrev);
    EXPECT_EQ(z.is_dst, c.is_dst);
  }
  for (const char* bad : {"", "C", "CET", "CET-1CEST,M3.5.0", "CET-1CEST,M13.5.0,M10.5.0",
                          "CET-1CEST,M3.5.0,M10.5.0/3x", "<CET-1", "CET-1CEST,J0,J10"}) {
    EXPECT_FALSE(Location::FromPosixRule("r", bad).ok()) << bad;
  }
}

// The host's zone from TZ, or from /etc/localtime when TZ is unset; the
// variables and files are the test's own.
TEST(LocationTest, HostZoneFromTheEnvironment) {
  auto zone_file = [](std::string_view name) {
    for (const ZoneFile& z : EmbeddedZoneFiles()) {
      if (z.name == name) return std::string(z.data);
    }
    ADD_FAILURE() << "no zone " << name;
    return std::string();
  };
  testsupport::FaultEnv files;
  ASSERT_THAT(osenv::CreateDirs(files, "/etc", 0755), testsupport::IsOk());
  ASSERT_THAT(osenv::CreateDirs(files, "/zones/America", 0755), testsupport::IsOk());
  files.PutDurable("/zones/America/New_York", zone_file("America/New_York"));
  files.PutDurable("/etc/localtime", zone_file("Asia/Kolkata"));
  files.PutDurable("/zones/broken", "TZif2 not a zone file at all, only text");
  testsupport::VarsEnv env(files);
  struct Case {
    const char* tz;  // nullptr: unset
    int32_t offset;  // on 2024-07-15
  };
  const Case cases[] = {
      {"", 0},
      {":", 0},
      {"Europe/Paris", 7200},
      {":Asia/Tokyo", 9 * 3600},
      {"/zones/America/New_York", -4 * 3600},
      {"<+0330>-3:30", 12600},
      {"EST5EDT,M3.2.0,M11.1.0", -4 * 3600},
      {"not a zone!", 0},
      {"/no/such/file", 0},
      {"/zones/broken", 0},
      {"Local", 0},
      {nullptr, 5 * 3600 + 1800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz ? c.tz : "(unset)");
    if (c.tz) env.Set("TZ", c.tz);
    else env.Unset("TZ");
    Location loc = Location::FromEnv(env);
    EXPECT_EQ(loc.name(), "Local");
    EXPECT_EQ(loc.Lookup(1721037600).offset, c.offset);
  }
  // Unset, with no /etc/localtime: UTC.
  ASSERT_THAT(files.RemoveFile("/etc/localtime"), testsupport::IsOk());
  EXPECT_EQ(Location::FromEnv(env).Lookup(1721037600).offset, 0);
}

TEST(LocationTest, WallTimesAroundChanges) {
  Location sydney = *Location::Load("Australia/Sydney");
  struct Case {
    int64_t local, unix_sec;
  };
  const Case cases[] = {
      // 2024-07-01 12:00 AEST (+10).
      {1719835200, 1719799200},
      // 2024-01-15 12:00 AEDT (+11).
      {1705320000, 1705280400},
      // 2024-10-06 02:30 is skipped (clocks go 02:00 -> 03:00): read with +10.
      {1728181800, 1728145800},
      // 2024-04-07 02:30 happens twice: the first, in AEDT.
      {1712457000, 1712417400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    EXPECT_EQ(sydney.FromLocal(c.local), c.unix_sec);
  }
  EXPECT_EQ(sydney.AbbrevOffset("AEDT", 1719835200), 11 * 3600);
  EXPECT_EQ(sydney.AbbrevOffset("AEST", 1719835200), 10 * 3600);
  EXPECT_EQ(sydney.AbbrevOffset("CEST", 1719835200), std::nullopt);
  Location fixed = Location::Fixed("GMT+08:00", 8 * 3600);
  EXPECT_EQ(fixed.FromLocal(1000000), 1000000 - 8 * 3600);
  EXPECT_EQ(fixed.Lookup(0).abbrev, "GMT+08:00");
  EXPECT_EQ(Location::UTC().name(), "UTC");
  EXPECT_EQ(fixed.Renamed("other").name(), "other");
  EXPECT_EQ(fixed.name(), "GMT+08:00");
}

}  // namespace
}  // namespace commonstrptime
