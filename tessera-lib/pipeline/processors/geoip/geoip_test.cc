/*
 * Runs the geoip processor against small databases that the suite writes itself, so each expected
 * place is fixed by the records built here. AddNetworks fills an IPv6 and an IPv4-only file once
 * per suite; the tests then build processors over them through the fixture and compare the record,
 * the returned error, the alarms and the log lines. The cases cover lookups, failures, log
 * sampling, duplicate keys, settings and concurrent use. Expected records depend on order, since
 * the processor appends its fields in a fixed sequence.
 */
#include "pipeline/processors/geoip/geoip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "pipeline/conditions/testing_test_util.h"
#include "pipeline/processors/condition_processor.h"
#include "pipeline/processors/geoip/test_mmdb_writer.h"
#include "pipeline/processors/testing_fixture_test_util.h"
#include "pipeline/processors/util/errors.h"
#include "testsupport/temp_dir.h"

namespace geoip {
namespace {

using conditions::testing::Contents;
using conditions::testing::MakeEvent;
using conditions::testing::Record;
using processors::testing::Alarm;
using testing::Array;
using testing::Double;
using testing::Map;
using testing::Text;

// A name map from language to name.
std::string Names(const std::vector<std::pair<std::string, std::string>>& names) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [language, name] : names) entries.emplace_back(language, Text(name));
  return Map(entries);
}

// Encodes a country or subdivision map. `names` is an already encoded map, while `iso_code` is
// plain text that gets encoded here; passing plain text as `names` would corrupt the record.
std::string Place(const std::string& names, const std::string& iso_code) {
  return Map({{"iso_code", Text(iso_code)}, {"names", names}});
}

// The city records of the test databases:
//   1.2.3.0/24     everything in en and zh-CN
//   2001:db8::/32  city and first subdivision only in en, two subdivisions
//   5.6.7.0/24     a country without a location, a subdivision without names
//   8.8.0.0/16     empty city and country name maps, a country without a code
//   9.9.9.0/24     "city" is a text, not a map
//   7.7.7.0/24     a damaged record
//   7.7.8.0/24     a record that is a text
void AddNetworks(testing::MmdbWriter& w, bool with_ipv6) {
  // Latitude is stored before longitude, yet the processor puts out longitude first: the order of
  // its output comes from Expand and not from the database.
  w.Insert("1.2.3.0/24",
           Map({{"city", Map({{"names", Names({{"en", "Hangzhou"}, {"zh-CN", "\xe6\x9d\xad\xe5\xb7\x9e"}})}})},
                {"country", Place(Names({{"en", "China"}, {"zh-CN", "\xe4\xb8\xad\xe5\x9b\xbd"}}), "CN")},
                {"location", Map({{"latitude", Double(30.2936)}, {"longitude", Double(120.1614)}})},
                {"subdivisions",
                 Array({Place(Names({{"en", "Zhejiang"}, {"zh-CN", "\xe6\xb5\x99\xe6\xb1\x9f"}}), "ZJ")})}}));
  // Left out of the IPv4-only file, where an IPv6 lookup is expected to fail.
  if (with_ipv6) {
    w.Insert("2001:db8::/32",
             Map({{"city", Map({{"names", Names({{"en", "Berlin"}})}})},
                  {"country", Place(Names({{"en", "Germany"}, {"zh-CN", "\xe5\xbe\xb7\xe5\x9b\xbd"}}), "DE")},
                  {"location", Map({{"latitude", Double(52.52)}, {"longitude", Double(-13.405)}})},
                  {"subdivisions", Array({Place(Names({{"en", "Land Berlin"}}), "BE"),
                                          Place(Names({{"en", "Brandenburg"}}), "BB")})}}));
  }
  // The subdivision has the code "IDF" but an empty name map. ReadRegion stops at the empty map,
  // so neither a name nor the code may show up in the result.
  w.Insert("5.6.7.0/24", Map({{"country", Place(Names({{"en", "France"}}), "FR")},
                              {"subdivisions", Array({Place(Map({}), "IDF")})}}));
  // The coordinates probe the formatting: 1e-9 is too small for eight decimals and comes out as
  // "0.00000000", while -0.5 keeps its sign as "-0.50000000". The country has names but no
  // "iso_code", which must give an empty code and not a missing field.
  w.Insert("8.8.0.0/16", Map({{"city", Map({{"names", Map({})}})},
                              {"country", Map({{"names", Names({{"en", "Nowhere"}})}})},
                              {"location", Map({{"latitude", Double(-0.5)}, {"longitude", Double(1e-9)}})}}));
  // The record itself is a map, so Lookup passes its root check and the error comes from reading
  // "city".
  w.Insert("9.9.9.0/24", Map({{"city", Text("not a map")}}));
  // a pointer far past the end of the data section
  w.Insert("7.7.7.0/24", Map({{"city", std::string("\x38\xff\xff\xff\xff", 5)}}));
  // Here the root is already of the wrong type, so Lookup stops before it reads any part of the
  // record.
  w.Insert("7.7.8.0/24", Text("a text"));
}

// Shares one directory of database files among all tests of the suite. The tests only read these
// files, so they do not depend on each other's order.
class GeoIpTest : public processors::testing::OneProcessorTest<Register, &kName> {
 protected:
  static void SetUpTestSuite() {
    OneProcessorTest::SetUpTestSuite();
    dir_ = new testsupport::TempDir("geoip");
    // The IPv4 networks go into this file as well, so one database serves both address families in
    // most tests.
    testing::MmdbWriter v6(6);
    AddNetworks(v6, true);
    testsupport::WriteFileText(*dir_ / "city.mmdb", v6.Bytes());
    testing::MmdbWriter v4(4);
    AddNetworks(v4, false);
    testsupport::WriteFileText(*dir_ / "city4.mmdb", v4.Bytes());
    // A file that exists but is no database, to tell invalid content apart from a missing file in
    // the settings test.
    testsupport::WriteFileText(*dir_ / "text.mmdb", "not a database\n");
  }
  static void TearDownTestSuite() {
    // The directory object is held by a raw static pointer, so it has to be deleted by hand;
    // clearing the pointer keeps it from dangling afterwards.
    delete dir_;
    dir_ = nullptr;
  }

  static std::string Path(std::string_view name) { return *dir_ / name; }

  // The settings of a processor over `file` reading `field: ip`.
  static std::string Base(std::string_view file = "city.mmdb") { return "field: ip, mmdb_path: '" + Path(file) + "'"; }
  // A processor over city.mmdb reading `field: ip`, with more settings.
  processors::ProcessorPtr Build(const std::string& settings = "", std::string_view file = "city.mmdb") {
    // Base supplies the field and the database path, and `settings` is joined to them, so a case
    // has to name only what differs from the defaults.
    return OneProcessorTest::Build(Settings(Base(file), settings));
  }

  static inline testsupport::TempDir* dir_ = nullptr;
};

// In the order Expand appends, which the cases below rely on when they pick parts by index: 0 is
// the city, 1 and 2 the province and its code, 3 and 4 the country and its code, 5 and 6 the
// coordinates.
const Record kHangzhouZh = {{"city", "\xe6\x9d\xad\xe5\xb7\x9e"},
                            {"province", "\xe6\xb5\x99\xe6\xb1\x9f"},
                            {"province_code", "ZJ"},
                            {"country", "\xe4\xb8\xad\xe5\x9b\xbd"},
                            {"country_code", "CN"},
                            {"longitude", "120.16140000"},
                            {"latitude", "30.29360000"}};
const Record kHangzhouEn = {{"city", "Hangzhou"},       {"province", "Zhejiang"}, {"province_code", "ZJ"},
                            {"country", "China"},       {"country_code", "CN"},   {"longitude", "120.16140000"},
                            {"latitude", "30.29360000"}};
// The result for an address outside every network: Lookup returns an empty City without an error,
// so only the two zero coordinates are added.
const Record kNowhere = {{"longitude", "0.00000000"}, {"latitude", "0.00000000"}};

TEST_F(GeoIpTest, AddressesBecomePlaces) {
  struct Case {
    std::string settings;
    std::string ip;
    Record want;  // appended after the record's other fields
  };
  // The networks decide which record answers: 2001:db8:1::17 lies inside 2001:db8::/32, while
  // 2001:db9::1 falls just outside it and finds nothing. With "language: fr" no name matches, yet
  // the name maps are not empty, so both codes remain.
  const std::vector<Case> cases = {
      {"", "1.2.3.4", kHangzhouZh},
      {"language: en", "1.2.3.4", kHangzhouEn},
      // an IPv4 address written inside IPv6 is looked up as IPv4
      {"language: en", "::ffff:1.2.3.200", kHangzhouEn},
      // names missing in the language drop only the names; the first
      // subdivision is the province
      {"",
       "2001:db8:1::17",
       {{"province_code", "BE"},
        {"country", "\xe5\xbe\xb7\xe5\x9b\xbd"},
        {"country_code", "DE"},
        {"longitude", "-13.40500000"},
        {"latitude", "52.52000000"}}},
      {"language: en",
       "2001:DB8::1",
       {{"city", "Berlin"},
        {"province", "Land Berlin"},
        {"province_code", "BE"},
        {"country", "Germany"},
        {"country_code", "DE"},
        {"longitude", "-13.40500000"},
        {"latitude", "52.52000000"}}},
      {"language: fr",
       "1.2.3.4",
       {{"province_code", "ZJ"}, {"country_code", "CN"}, {"longitude", "120.16140000"}, {"latitude", "30.29360000"}}},
      // a subdivision without names gives no province; no location gives 0
      {"language: en",
       "5.6.7.8",
       {{"country", "France"}, {"country_code", "FR"}, {"longitude", "0.00000000"}, {"latitude", "0.00000000"}}},
      // empty name maps give nothing; a country without a code gives ""
      {"language: en",
       "8.8.8.8",
       {{"country", "Nowhere"}, {"country_code", ""}, {"longitude", "0.00000000"}, {"latitude", "-0.50000000"}}},
      // an address the database does not hold
      {"", "10.0.0.1", kNowhere},
      {"", "2001:db9::1", kNowhere},
      // outputs with an empty key are off
      {"city_field: ''", "1.2.3.4", Record(kHangzhouZh.begin() + 1, kHangzhouZh.end())},
      {"province_field: '', country_field: ''", "1.2.3.4", {kHangzhouZh[0], kHangzhouZh[5], kHangzhouZh[6]}},
      {"longitude_field: '', latitude_field: ''", "1.2.3.4", Record(kHangzhouZh.begin(), kHangzhouZh.begin() + 5)},
      {"city_field: '', province_field: '', country_field: '', longitude_field: '', latitude_field: ''", "1.2.3.4", {}},
      // other keys
      {"language: en, city_field: c, province_field: p, country_field: n, longitude_field: x, latitude_field: y",
       "1.2.3.4",
       {{"c", "Hangzhou"},
        {"p", "Zhejiang"},
        {"p_code", "ZJ"},
        {"n", "China"},
        {"n_code", "CN"},
        {"x", "120.16140000"},
        {"y", "30.29360000"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings + " " + c.ip);
    auto p = Build(c.settings);
    ASSERT_NE(p, nullptr);
    processors::testing::ExpectAppended(*p, "ip", c.ip, c.want);
  }
  // Checked once for all the cases: an address the database does not hold, or a name missing in
  // the language, is a normal result and must not raise an alarm or write a line.
  EXPECT_TRUE(log_.Alarms().empty());
  EXPECT_TRUE(log_.Messages().empty());
}

// Only the first content of the field is looked up; later ones stay.
TEST_F(GeoIpTest, OnlyTheFirstFieldIsTaken) {
  auto p = Build("language: en, country_field: '', longitude_field: '', latitude_field: ''");
  // After the first "ip" is taken only one is left, so the duplicate-key check passes although the
  // record came in with the key twice. The three outputs switched off keep the expected record
  // short.
  message::Event ev = MakeEvent({{"ip", "1.2.3.4"}, {"ip", "2001:db8::1"}});
  EXPECT_FALSE(p->Run(&ev).Err);
  EXPECT_EQ(Contents(ev),
            (Record{{"ip", "2001:db8::1"}, {"city", "Hangzhou"}, {"province", "Zhejiang"}, {"province_code", "ZJ"}}));
}

TEST_F(GeoIpTest, FailuresRemoveTheFieldAndAddNothing) {
  struct Case {
    std::string file;
    std::string ip;
    std::string want;  // the error, the alarm and the line
  };
  const std::vector<Case> cases = {
      {"city.mmdb", "10.0.0.1:80", "parse ip fail, ip is: 10.0.0.1:80"},
      {"city.mmdb", "", "parse ip fail, ip is: "},
      {"city.mmdb", " 1.2.3.4", "parse ip fail, ip is:  1.2.3.4"},
      {"city.mmdb", "1.2.3.4 ", "parse ip fail, ip is: 1.2.3.4 "},
      {"city.mmdb", "1.2.3", "parse ip fail, ip is: 1.2.3"},
      {"city.mmdb", "[2001:db8::1]", "parse ip fail, ip is: [2001:db8::1]"},
      {"city.mmdb", "fe80::1%eth0", "parse ip fail, ip is: fe80::1%eth0"},
      {"city.mmdb", "localhost", "parse ip fail, ip is: localhost"},
      // a record that is not of the City layout
      {"city.mmdb", "9.9.9.9", "read city fail, ip is: 9.9.9.9, error is: city is not a map"},
      {"city.mmdb", "::ffff:9.9.9.9", "read city fail, ip is: 9.9.9.9, error is: city is not a map"},
      {"city.mmdb", "7.7.7.7",
       "read city fail, ip is: 7.7.7.7, error is: decode city fail: The MaxMind DB file's data section contains bad "
       "data (unknown data type or corrupt data)"},
      {"city.mmdb", "7.7.8.1", "read city fail, ip is: 7.7.8.1, error is: record is not a map"},
      // an IPv6 address in an IPv4-only file
      {"city4.mmdb", "2001:DB8::1",
       "read city fail, ip is: 2001:db8::1, error is: You attempted to look up an IPv6 address in an IPv4-only "
       "database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.ip);
    // Each case expects exactly one alarm and one line, so those of the case before have to go
    // first.
    log_.Clear();
    // A new processor for each case starts a new log counter. The first failure of a counter is
    // logged, whereas later ones on a shared instance could be dropped by sampling.
    auto p = Build("", c.file);
    ASSERT_NE(p, nullptr);
    // The address sits between two other fields, which shows that taking it out leaves its
    // neighbours and their order alone.
    message::Event ev = MakeEvent({{"before", "1"}, {"ip", c.ip}, {"after", "2"}});
    processors::RunResult r = p->Run(&ev);
    // The event is handed back even with an error, so the caller still holds the record without
    // its address.
    EXPECT_EQ(r.Event, &ev);
    EXPECT_EQ(r.Err.Message(), c.want);
    EXPECT_EQ(Contents(ev), (Record{{"before", "1"}, {"after", "2"}}));
    EXPECT_EQ(log_.Alarms(), (std::vector<Alarm>{{"PARSE_LOG_FAILED_ALARM", c.want}}));
    EXPECT_EQ(log_.Messages(), std::vector<std::string>{c.want});
  }
  // The IPv4-only file serves IPv4 addresses.
  auto p = Build("", "city4.mmdb");
  message::Event ev = MakeEvent({{"ip", "1.2.3.4"}});
  EXPECT_FALSE(p->Run(&ev).Err);
  EXPECT_EQ(Contents(ev), kHangzhouZh);
}

TEST_F(GeoIpTest, FailuresAreSampledAndAlarmsRateChecked) {
  // Has to be set before Build, because the constructor loads the value. Setting it to 50000 right
  // after does not reach `p`, which goes on with 3.
  logp::ProcessorTriggerValue = 3;
  auto p = Build();
  logp::ProcessorTriggerValue = 50000;
  // With sending refused no alarm may be added, but the sampled log lines must still appear.
  log_.may_send = false;
  for (int i = 0; i < 5; ++i) {
    message::Event ev = MakeEvent({{"ip", "x" + std::to_string(i)}});
    // Every run returns its own error; sampling thins out only the log. With a trigger of 3, the
    // five failures x0 to x4 leave lines for x0 and x3.
    EXPECT_EQ(p->Run(&ev).Err.Message(), "parse ip fail, ip is: x" + std::to_string(i));
  }
  EXPECT_TRUE(log_.Alarms().empty());
  EXPECT_EQ(log_.Messages(), (std::vector<std::string>{"parse ip fail, ip is: x0", "parse ip fail, ip is: x3"}));
}

TEST_F(GeoIpTest, DuplicateKeysAcrossTheWholeRecord) {
  // Leaves the city as the only output, so "city" is the one key that can clash with the field
  // already in the record.
  const std::string off = "province_field: '', country_field: '', longitude_field: '', latitude_field: ''";
  // By default a clash gives an error, but both contents stay in the record. With
  // allow_overwrite_keys the last one wins: a=1, b=2, a=3 becomes b=2, a=3. With
  // skip_overwrite_keys_validate both stay and no error is given.
  const std::vector<processors::testing::OverwriteCase> cases = {
      {off,
       {{"city", "old"}, {"ip", "1.2.3.4"}},
       {{"city", "old"}, {"city", "\xe6\x9d\xad\xe5\xb7\x9e"}},
       "duplicate key found: city"},
      {off + ", allow_overwrite_keys: true",
       {{"city", "old"}, {"ip", "1.2.3.4"}},
       {{"city", "\xe6\x9d\xad\xe5\xb7\x9e"}},
       ""},
      {off + ", skip_overwrite_keys_validate: true",
       {{"city", "old"}, {"ip", "1.2.3.4"}},
       {{"city", "old"}, {"city", "\xe6\x9d\xad\xe5\xb7\x9e"}},
       ""},
      // without the field the record is still checked
      {"", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, {{"a", "1"}, {"b", "2"}, {"a", "3"}}, "duplicate key found: a"},
      {"allow_overwrite_keys: true", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, {{"b", "2"}, {"a", "3"}}, ""},
      {"skip_overwrite_keys_validate: true", {{"a", "1"}, {"a", "3"}}, {{"a", "1"}, {"a", "3"}}, ""},
      {"", {{"a", "1"}}, {{"a", "1"}}, ""},
  };
  ExpectOverwriteChecks(Base(), cases);
}

TEST_F(GeoIpTest, Settings) {
  auto p = Build();
  EXPECT_EQ(p->String(), "geoip=[field=[ip],mmdb_path=[" + Path("city.mmdb") +
                             "],language=[zh-CN],city_field=[city],province_field=[province],country_field=[country],"
                             "longitude_field=[longitude],latitude_field=[latitude]]");
  // Num is reached through a cast because it belongs to the separate Number interface. It stays 7
  // below too, where two outputs are switched off.
  EXPECT_EQ(dynamic_cast<processors::Number*>(p.get())->Num(), 7);
  auto off = Build("language: en, city_field: '', province_field: p, country_field: '', longitude_field: x");
  EXPECT_EQ(off->String(), "geoip=[field=[ip],mmdb_path=[" + Path("city.mmdb") +
                               "],language=[en],city_field=[],province_field=[p],country_field=[],"
                               "longitude_field=[x],latitude_field=[latitude]]");
  EXPECT_EQ(dynamic_cast<processors::Number*>(off.get())->Num(), 7);
  // A "when" setting makes the build return a ConditionProcessor instead of the bare GeoIp.
  auto guarded = Build("when: {equals: {t: j}}");
  EXPECT_NE(dynamic_cast<processors::ConditionProcessor*>(guarded.get()), nullptr);

  const std::string unpack = "fail to unpack the geoip configuration: ";
  struct Case {
    std::string settings;
    std::string want;
    // The error that the message must wrap; null for failures to open the database, where only the
    // start of the message is compared.
    const kit::Error* sentinel;
  };
  // Validate's order shows in "{}", where both required settings are missing but only the field is
  // reported. The case with a missing file and no field would give an open error if the database
  // were opened first. For a directory only the prefix is fixed, and the reason after it is left
  // open.
  const std::vector<Case> cases = {
      {"{}", unpack + "field is empty", &procutil::ErrFieldEmpty},
      {"{field: '', mmdb_path: /x}", unpack + "field is empty", &procutil::ErrFieldEmpty},
      {"{field: ip}", unpack + "mmdb_path is empty", &procutil::ErrMmdbPathEmpty},
      {"{field: ip, mmdb_path: /x, language: ''}", unpack + "language is empty", &procutil::ErrLanguageEmpty},
      // the database is opened only after the settings are checked
      {"{mmdb_path: '" + Path("none.mmdb") + "'}", unpack + "field is empty", &procutil::ErrFieldEmpty},
      {"{field: ip, mmdb_path: '" + Path("none.mmdb") + "'}",
       "fail to open geoip mmdb database: " + Path("none.mmdb") +
           ": Error opening the specified MaxMind DB file: No such file or directory",
       nullptr},
      {"{field: ip, mmdb_path: '" + Path("text.mmdb") + "'}",
       "fail to open geoip mmdb database: " + Path("text.mmdb") + ": The MaxMind DB file contains invalid metadata",
       nullptr},
      {"{field: ip, mmdb_path: '" + dir_->path() + "'}", "fail to open geoip mmdb database: " + dir_->path() + ": ",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    auto built = Load(c.settings);
    ASSERT_FALSE(built.ok());
    if (c.sentinel) {
      EXPECT_EQ(built.error().Message(), c.want);
      // The sentinel must still be found under the "fail to unpack" prefix, so callers can test
      // for the kind of error without comparing text.
      EXPECT_TRUE(kit::Is(built.error(), *c.sentinel));
    } else {
      EXPECT_TRUE(built.error().Message().starts_with(c.want)) << built.error().Message();
    }
  }
}

// One instance runs on several threads at once, as in the global chain;
// every record gets exactly its own place.
TEST_F(GeoIpTest, ConcurrentRunsKeepTheirOwnPlaces) {
  // Built once and shared by all the threads; a processor per thread would not exercise shared use
  // of the database and the log counter.
  auto p = Build("language: en");
  const Record berlin = {{"city", "Berlin"},         {"province", "Land Berlin"}, {"province_code", "BE"},
                         {"country", "Germany"},     {"country_code", "DE"},      {"longitude", "-13.40500000"},
                         {"latitude", "52.52000000"}};
  // The threads only count mismatches, and the total is asserted once after they have finished.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Neighbouring threads start on different address families and switch at each step, so
        // IPv4 and IPv6 lookups can overlap. A result mixed up between calls would show as the
        // wrong city.
        const bool v6 = (i + t) % 2 == 0;
        // The remainder keeps the last IPv4 part within 0 to 255: i = 299 gives 1.2.3.43. In the
        // IPv6 form the digits are read as hexadecimal, and every value up to 299 stays within
        // 2001:db8::/32.
        const std::string ip = v6 ? "2001:db8::" + std::to_string(i) : "1.2.3." + std::to_string(i % 256);
        message::Event ev = MakeEvent({{"ip", ip}});
        processors::RunResult r = p->Run(&ev);
        if (r.Err || Contents(ev) != (v6 ? berlin : kHangzhouEn)) ++bad;
        // A failing record after each lookup runs the shared reporting path concurrently as well.
        message::Event miss = MakeEvent({{"ip", "x"}});
        if (p->Run(&miss).Err.Message() != "parse ip fail, ip is: x") ++bad;
      }
    });
  }
  // All threads must end before the count is read and before `p`, which they use by reference, is
  // destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace geoip
