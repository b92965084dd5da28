/*
 * Drives the processor with YAML settings and small records and checks the event, the alarms and
 * the log lines that come out. The fixture supplies a fixed clock, a log kept in memory, recorded
 * alarms and New York as the host's zone, so expected times do not depend on the machine. Most
 * cases go through Build or MustBuild and then Run, which also checks that the record is
 * unchanged. The registry cases take the host's zone from env_ instead, and the last test shares
 * one instance between threads.
 */
#include "pipeline/processors/strp_time/strp_time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basis/logp/captured_log_test_util.h"
#include "basis/logp/global.h"
#include "pipeline/conditions/testing_test_util.h"
#include "pipeline/processors/condition_processor.h"
#include "pipeline/processors/registry.h"
#include "testsupport/vars_env.h"

namespace strp_time {
namespace {

using conditions::testing::Contents;
using conditions::testing::MakeEvent;
using conditions::testing::Record;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The host's zone the processors of this test are handed.
const commonstrptime::Location& NewYork() {
  // Loaded once and kept for the whole run. It is renamed because the host's zone goes by the name
  // "Local", which the reports print when time_zone falls back to it.
  static const commonstrptime::Location zone = commonstrptime::Location::Load("America/New_York")->Renamed("Local");
  return zone;
}

// A value that no case below parses to, so finding it in LogTimestamp afterwards means that the
// processor left the time alone.
constexpr int64_t kReadTime = 42;
constexpr int64_t kSecond = 1'000'000'000;

// Alarms recorded by the rule's callbacks, with a switch for the rate check.
struct Alarms {
  // Guards messages, since the test with several threads raises alarms from all of them at once;
  // the two atomics below need no lock for the same use.
  std::mutex mu;
  std::vector<std::string> messages;
  std::atomic<bool> allow{true};
  // Counts the permission checks, granted or not, which shows that a success does not ask at all.
  std::atomic<int> asked{0};

  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    // Hands over the messages and leaves the list empty, so the next call sees just the alarms
    // raised since this one.
    return std::exchange(messages, {});
  }
};

class StrpTimeTest : public ::testing::Test {
 protected:
  logp::AlarmLogger AlarmLog() {
    // The callbacks hold a pointer to the fixture, so a processor built with this logger must not
    // be used after the test object is gone. Processors here are locals of the test bodies and end
    // before it.
    return logp::AlarmLogger(
        memory_.logger,
        [this](std::string_view type, std::string_view msg) {
          std::lock_guard lock(alarms_.mu);
          alarms_.messages.push_back(std::string(type) + ": " + std::string(msg));
        },
        [this] {
          // Counted before the answer is given, so refused requests show up in asked as well.
          alarms_.asked.fetch_add(1);
          return alarms_.allow.load();
        });
  }

  // Goes straight to Processor::New, without the registry, and so hands over the zone and the fake
  // clock itself. The result is returned unchecked, for the cases that expect an error.
  kit::Result<processors::ProcessorPtr> Build(const std::string& yaml) {
    auto tree = config::NewConfigFrom(yaml);
    EXPECT_TRUE(tree.ok()) << yaml;
    return Processor::New(**tree, AlarmLog(), NewYork(), clock_);
  }

  // Gives null after a recorded failure instead of ending the test, so callers have to assert the
  // pointer before they use it.
  processors::ProcessorPtr MustBuild(const std::string& yaml) {
    auto p = Build(yaml);
    EXPECT_TRUE(p.ok()) << yaml << ": " << p.error().Message();
    return p.ok() ? std::move(*p) : nullptr;
  }

  // Runs the processor over a record; the event starts with the read time.
  message::Event Run(processors::Processor& p, const Record& record) {
    // Lives in the caller's hands after the return; the processor works on it through a pointer,
    // and the check on r.Event makes sure that the same event comes back.
    message::Event ev = MakeEvent(record);
    ev.LogTimestamp = ev.ReadTimestamp = kReadTime;
    processors::RunResult r = p.Run(&ev);
    EXPECT_EQ(r.Event, &ev);
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(Contents(ev), record);  // the contents are never touched
    return ev;
  }

  // 2026-01-01 00:30 UTC: still 2025 in New York.
  kit::FakeClock clock_{kit::TimePoint{}, kit::WallTime(std::chrono::seconds(1767227400))};
  // Collects the lines of all processors of one test and is not emptied between cases, so cases
  // that look for a line need texts that differ.
  logp::MemoryLogger memory_{"strp_time"};
  Alarms alarms_;
  // The registered factory's environment: TZ as each case sets it.
  testsupport::VarsEnv env_;
};

// Settings that Validate refuses must surface from New with the unpack prefix in front, which
// shows that validation runs as part of unpacking.
TEST_F(StrpTimeTest, ConfigurationErrors) {
  struct Case {
    std::string yaml, want;
  };
  // One setting is wrong per case. The long number overflows 64 bits, and the year with a leading
  // space fails because std::from_chars does not skip blanks.
  const Case cases[] = {
      {"{format: '%Y'}", "field is empty"},
      {"{field: t}", "format is empty"},
      {"{field: t, format: '%Y', extract_regex: '(a'}", "invalid extract_regex: (a, error is: "},
      {"{field: t, format: '%Y', set_year: abc}", "invalid set_year: abc, error is: parsing \"abc\": invalid syntax"},
      {"{field: t, format: '%Y', set_year: '99999999999999999999'}", "invalid set_year: 99999999999999999999"},
      {"{field: t, format: '%Y', set_year: ' 2020'}", "invalid set_year:  2020"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto p = Build(c.yaml);
    ASSERT_FALSE(p.ok());
    EXPECT_THAT(p.error().Message(), StartsWith("fail to unpack the strp_time configuration: "));
    EXPECT_THAT(p.error().Message(), HasSubstr(c.want));
  }
}

TEST_F(StrpTimeTest, StringShowsTheSettings) {
  struct Case {
    std::string yaml, want;
  };
  // The first case shows what is kept and what is normalised: the unknown zone Mars/Base is
  // printed as written, while set_year AUTO comes out as auto. full_match is set there too but has
  // no place in the text.
  const Case cases[] = {
      {"{field: t, format: '%Y', time_zone: Mars/Base, extract_regex: '(\\d+)', enable_nanosecond: true, "
       "set_year: AUTO, full_match: true}",
       "strp_time=[field=[t],format=[%Y],time_zone=[Mars/Base],extract_regex=[(\\d+)],enable_nanosecond=[true],"
       "set_year=[auto]]"},
      {"{field: t, format: '%s'}",
       "strp_time=[field=[t],format=[%s],time_zone=[],extract_regex=[],enable_nanosecond=[false],set_year=[]]"},
      {"{field: t, format: '%s', set_year: '2020'}",
       "strp_time=[field=[t],format=[%s],time_zone=[],extract_regex=[],enable_nanosecond=[false],set_year=[2020]]"},
  };
  for (const Case& c : cases) {
    auto p = MustBuild(c.yaml);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->String(), c.want);
  }
}

// Covers zones, epoch formats, the forced year, matching and extraction through the event alone.
// Cases that want "fail" also want kReadTime, since a failure must not move the time; a missing
// field wants kReadTime with "success".
TEST_F(StrpTimeTest, TimesAreWrittenIntoTheEvent) {
  struct Case {
    std::string name, yaml;
    Record record;
    std::string want_result;
    int64_t want_time;
  };
  const int64_t k2023 = 1672599845 * kSecond;  // 2023-01-01T19:04:05Z = 2023-01-02 03:04:05 +08:00
  // The two set_year cases with a current year share one clock but differ in the zone: at
  // 2026-01-01 00:30 UTC it is still 19:30 on 31 December in New York, so 03-04 becomes 2025 there
  // and 2026 in UTC. "epoch zero" makes sure that a parsed 0 is written and not taken for a
  // missing time. "extracted twice" and "two groups" reach two captured values in different ways,
  // by two matches and by two groups of one match.
  const Case cases[] = {
      {"fixed offset",
       "{field: t, format: '%Y-%m-%d %H:%M:%S', time_zone: 'GMT+08:00'}",
       {{"t", "2023-01-02 03:04:05"}},
       "success",
       k2023},
      {"named zone",
       "{field: t, format: '%Y-%m-%d %H:%M:%S', time_zone: Asia/Shanghai}",
       {{"a", "x"}, {"t", "2023-01-02 03:04:05"}},
       "success",
       k2023},
      {"only the first content of the key",
       "{field: t, format: '%Y-%m-%d %H:%M:%S', time_zone: 'GMT+08:00'}",
       {{"t", "2023-01-02 03:04:05"}, {"t", "garbage"}},
       "success",
       k2023},
      {"unknown zone is the host's",
       "{field: t, format: '%Y-%m-%d %H:%M:%S', time_zone: Mars/Base}",
       {{"t", "2023-01-02 03:04:05"}},
       "success",
       1672646645 * kSecond},
      {"no zone is the host's",
       "{field: t, format: '%Y-%m-%d %H:%M:%S'}",
       {{"t", "2023-07-02 03:04:05"}},
       "success",
       1688281445 * kSecond},
      {"zone of the value wins",
       "{field: t, format: '%Y-%m-%d %H:%M:%S %z', time_zone: Asia/Tokyo}",
       {{"t", "2023-01-02 03:04:05 +0800"}},
       "success",
       k2023},
      {"fraction",
       "{field: t, format: '%Y-%m-%d %H:%M:%S.%f', time_zone: UTC}",
       {{"t", "2023-01-02 03:04:05.123456789"}},
       "success",
       1672628645 * kSecond + 123456789},
      {"seconds", "{field: t, format: '%s'}", {{"t", "1700000000"}}, "success", 1700000000 * kSecond},
      {"milliseconds", "{field: t, format: '%F'}", {{"t", "1700000000123"}}, "success", 1700000000123000000},
      {"epoch zero", "{field: t, format: '%s'}", {{"t", "0"}}, "success", 0},
      {"missing field", "{field: t, format: '%s'}", {{"u", "1700000000"}}, "success", kReadTime},
      {"empty record", "{field: t, format: '%s'}", {}, "success", kReadTime},
      {"set year",
       "{field: t, format: '%Y-%m-%d', time_zone: UTC, set_year: '2020'}",
       {{"t", "2011-03-04"}},
       "success",
       1583280000 * kSecond},
      {"set year auto in the zone",
       "{field: t, format: '%m-%d', time_zone: America/New_York, set_year: AUTO}",
       {{"t", "03-04"}},
       "success",
       1741064400 * kSecond},  // 2025-03-04 00:00 EST
      {"set year 0 is auto",
       "{field: t, format: '%m-%d', time_zone: UTC, set_year: '0'}",
       {{"t", "03-04"}},
       "success",
       1772582400 * kSecond},  // 2026-03-04 00:00 UTC
      {"rest ignored",
       "{field: t, format: '%Y-%m-%d', time_zone: UTC}",
       {{"t", "2020-03-04 trailing"}},
       "success",
       1583280000 * kSecond},
      {"full match",
       "{field: t, format: '%Y-%m-%d', time_zone: UTC, full_match: true}",
       {{"t", "2020-03-04 trailing"}},
       "fail",
       kReadTime},
      {"extracted",
       "{field: t, format: '%Y-%m-%d', time_zone: UTC, extract_regex: '\\[(.*?)\\]'}",
       {{"t", "INFO [2020-03-04] started"}},
       "success",
       1583280000 * kSecond},
      {"extracted twice",
       "{field: t, format: '%Y-%m-%d', time_zone: UTC, extract_regex: '\\[(.*?)\\]'}",
       {{"t", "[2020-03-04] [2020-03-05]"}},
       "fail",
       kReadTime},
      {"two groups",
       "{field: t, format: '%Y-%m-%d', time_zone: UTC, extract_regex: '\\[(.*?)(\\])'}",
       {{"t", "[2020-03-04]"}},
       "fail",
       kReadTime},
      {"not extracted",
       "{field: t, format: '%Y-%m-%d', time_zone: UTC, extract_regex: '\\[(.*?)\\]'}",
       {{"t", "2020-03-04"}},
       "fail",
       kReadTime},
      {"no parse", "{field: t, format: '%Y-%m-%d'}", {{"t", "yesterday"}}, "fail", kReadTime},
      // Calendar times whose nanoseconds do not fit 64 bits fail instead of
      // wrapping around.
      {"year 1", "{field: t, format: '%Y-%m-%d', time_zone: UTC}", {{"t", "0001-01-01"}}, "fail", kReadTime},
      {"year 2300", "{field: t, format: '%Y', time_zone: UTC}", {{"t", "2300"}}, "fail", kReadTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool nanos : {false, true}) {
      // Cuts the closing brace off the settings and appends the switch, so each case runs with
      // both values; every yaml above therefore has to end in a brace. The expected time is the
      // same for both, because the switch is only passed on in the event and does not round
      // LogTimestamp.
      auto p = MustBuild(c.yaml.substr(0, c.yaml.size() - 1) + ", enable_nanosecond: " + (nanos ? "true}" : "false}"));
      ASSERT_TRUE(p);
      message::Event ev = Run(*p, c.record);
      EXPECT_EQ(ev.Strptime, c.want_result);
      EXPECT_EQ(ev.LogTimestamp, c.want_time);
      EXPECT_EQ(ev.ReadTimestamp, kReadTime);
      EXPECT_EQ(ev.StrptimeEnableNanoSecond, nanos);
    }
  }
}

// Pins the wording of the alarm and of the error line for parse failures, out-of-range times and
// the three ways an extraction can fail.
TEST_F(StrpTimeTest, FailuresRaiseAlarmsAndLines) {
  struct Case {
    std::string yaml, value, alarm, line;
  };
  // In the second case the zone is reported as Local, the name of the fallback, and not as the
  // configured Mars/Base. Its text 1 parses as the year 1, which then has no nanosecond count. The
  // expected texts may be beginnings: alarms are compared by prefix and lines by substring, which
  // leaves the engine's own error detail open.
  const Case cases[] = {
      {"{field: t, format: '%Y-%m-%d', time_zone: 'GMT+08:00', set_year: '2020'}", "x",
       "PARSE_TIME_FAILED: parse time failed, log is: x, format is: %Y-%m-%d, time_zone is: GMT+08:00, set_year is: "
       "2020, error is: parse time(x) with format(%Y-%m-%d) fail: cannot parse \"%Y\"",
       "parse fail, value is: x, format is: %Y-%m-%d, time_zone is: GMT+08:00, set_year is: 2020, error is: parse "
       "time(x) with format(%Y-%m-%d) fail: cannot parse \"%Y\""},
      {"{field: t, format: '%Y', time_zone: Mars/Base}", "1",
       "PARSE_TIME_FAILED: parse time failed, log is: 1, format is: %Y, time_zone is: Local, set_year is: , error is: "
       "parse time(1) with format(%Y) fail: time out of range",
       "parse fail, value is: 1, format is: %Y, time_zone is: Local"},
      {"{field: t, format: '%Y', extract_regex: '<(\\d+)>'}", "no time",
       "PARSE_TIME_FAILED: extract time failed, no matching, log is: no time, regex is: <(\\d+)>, error is: <nil>",
       "FindAllCapturedSubstring fail: no match, value is: no time, extract_regex is: <(\\d+)>"},
      {"{field: t, format: '%Y', extract_regex: '<(\\d+)>'}", "<1> <2>",
       "PARSE_TIME_FAILED: values([1 2]) should only have 1 element, value is: <1> <2>, extract_regex is: <(\\d+)>",
       "FindAllCapturedSubstring fail: values([1 2]) should only have 1 element, value is: <1> <2>, extract_regex is: "
       "<(\\d+)>"},
      {"{field: t, format: '%Y', extract_regex: '(\\d+)-(\\d+)'}", "1-2",
       "PARSE_TIME_FAILED: values([1 2]) should only have 1 element, value is: 1-2, extract_regex is: (\\d+)-(\\d+)",
       "FindAllCapturedSubstring fail: values([1 2]) should only have 1 element"},
      // Invalid UTF-8 is an error of the pattern engine.
      {"{field: t, format: '%Y', extract_regex: '(\\d+)'}", "2020 \xff",
       "PARSE_TIME_FAILED: extract time failed, log is: 2020 \xff, regex is: (\\d+), error is: PCRE exec error: ",
       "FindAllCapturedSubstring fail, value is: 2020 \xff, extract_regex is: (\\d+), error is: PCRE exec error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A new processor per case starts its line counter afresh, so the single failure of the case
    // is the first one and gets written.
    auto p = MustBuild(c.yaml);
    ASSERT_TRUE(p);
    message::Event ev = Run(*p, {{"t", c.value}});
    EXPECT_EQ(ev.Strptime, "fail");
    std::vector<std::string> alarms = alarms_.Take();
    // Exactly one alarm per failure. Take has emptied the list, so an alarm left over from an
    // earlier case cannot make up for a missing one.
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_THAT(alarms[0], StartsWith(c.alarm));
    EXPECT_TRUE(memory_.Has(c.line)) << memory_.sink->Contents();
  }
}

// Alarms follow the permission callback, while lines follow the counter, and neither depends on
// the other.
TEST_F(StrpTimeTest, AlarmsOnlyWhenAllowedAndLinesSampled) {
  int64_t saved = logp::ProcessorTriggerValue.load();
  // The sampling value is global and is read when a processor is built, so it is changed just
  // around the construction. It is put back before the assertion, which may leave the test early
  // and would otherwise pass the 3 on to later tests.
  logp::ProcessorTriggerValue = 3;
  auto p = MustBuild("{field: t, format: '%Y'}");
  logp::ProcessorTriggerValue = saved;
  ASSERT_TRUE(p);
  alarms_.allow = false;
  // Seven failures with alarms refused: the permission is asked each time, yet no message is
  // recorded.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Run(*p, {{"t", "bad"}}).Strptime, "fail");
  EXPECT_EQ(alarms_.asked.load(), 7);
  EXPECT_TRUE(alarms_.Take().empty());
  // Lines 1, 4 and 7 of the seven failures.
  EXPECT_EQ(memory_.Count("parse fail, value is: bad"), 3);
  alarms_.allow = true;
  // The eighth failure, now permitted, brings the one alarm and raises asked to 8, where the
  // success after it must leave it.
  Run(*p, {{"t", "bad"}});
  EXPECT_EQ(alarms_.Take().size(), 1u);
  // A success asks for nothing.
  EXPECT_EQ(Run(*p, {{"t", "2020"}}).Strptime, "success");
  EXPECT_EQ(alarms_.asked.load(), 8);
}

// A zone abbreviation the agent cannot tell the offset of reads as UTC and
// succeeds; it is counted and its line is sampled apart from the failures.
TEST_F(StrpTimeTest, UnknownZoneAbbreviationsAreCountedAndLogged) {
  int64_t saved = logp::ProcessorTriggerValue.load();
  // Applies to both counters of the processor, as each reads the value in the constructor.
  logp::ProcessorTriggerValue = 3;
  auto built = MustBuild("{field: t, format: '%Y-%m-%d %H:%M %Z', time_zone: Asia/Tokyo}");
  logp::ProcessorTriggerValue = saved;
  ASSERT_TRUE(built);
  // unknown_zones is not part of the general processor interface, so the concrete type is needed.
  auto* p = dynamic_cast<Processor*>(built.get());
  ASSERT_NE(p, nullptr);
  struct Case {
    std::string value;
    int64_t want_time;
    bool unknown;
  };
  // The host's zone is America/New_York.
  const Case cases[] = {
      {"2023-07-01 12:00 JST", 1688212800 * kSecond, true},  // as 12:00 UTC
      {"2023-07-01 12:00 EDT", 1688227200 * kSecond, false},
      {"2023-07-01 12:00 UTC", 1688212800 * kSecond, false},
      {"2023-07-01 12:00 GMT", 1688212800 * kSecond, false},
  };
  // Running total, since the processor's counter is never reset between cases.
  int64_t unknown = 0;
  // JST is unknown although time_zone is Asia/Tokyo, because abbreviations are looked up in the
  // host's zone and not in the configured one. EDT belongs to New York, so 12:00 becomes 16:00
  // UTC, four hours more than the cases read at offset 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    message::Event ev = Run(*p, {{"t", c.value}});
    EXPECT_EQ(ev.Strptime, "success");
    EXPECT_EQ(ev.LogTimestamp, c.want_time);
    if (c.unknown) ++unknown;
    EXPECT_EQ(p->unknown_zones(), unknown);
  }
  EXPECT_TRUE(
      memory_.Has("unknown time zone abbreviation: JST, read as offset 0, value is: 2023-07-01 12:00 JST, "
                  "format is: %Y-%m-%d %H:%M %Z, count: 1"))
      << memory_.sink->Contents();
  // Lines 1, 4 and 7 of seven; a parse failure between them neither takes
  // one of their turns nor is hidden by them.
  for (int i = 0; i < 6; ++i) {
    // CEST is foreign to New York too. With the JST time above, these six make seven unknown
    // abbreviations.
    Run(*p, {{"t", "2023-07-01 12:00 CEST"}});
    // Falls between the fourth and the fifth unknown time. A shared counter would move the later
    // lines or swallow this one.
    if (i == 2) {
      EXPECT_EQ(Run(*p, {{"t", "bad"}}).Strptime, "fail");
    }
  }
  EXPECT_EQ(p->unknown_zones(), 7);
  EXPECT_EQ(memory_.Count("unknown time zone abbreviation: "), 3);
  // The count in the line is the real total of 7, although this is only the third line written.
  EXPECT_TRUE(
      memory_.Has("unknown time zone abbreviation: CEST, read as offset 0, value is: 2023-07-01 12:00 CEST, "
                  "format is: %Y-%m-%d %H:%M %Z, count: 7"));
  EXPECT_EQ(memory_.Count("parse fail, value is: bad"), 1);
  // The one alarm belongs to the parse failure; unknown abbreviations raise none.
  EXPECT_EQ(alarms_.Take().size(), 1u);
}

// The registry wraps the processor in a condition when the settings hold a "when", and passes on
// the error of settings that do not validate.
TEST_F(StrpTimeTest, RegisteredUnderItsNameWithConditions) {
  processors::Registry registry;
  Register(registry);
  // The format %s needs no zone, so env_ can stay without TZ here.
  auto tree = config::NewConfigFrom("{field: t, format: '%s', when: {equals: {kind: epoch}}}");
  ASSERT_TRUE(tree.ok());
  auto p = registry.Load("strp_time", **tree, {.log = AlarmLog(), .env = &env_});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_NE(dynamic_cast<processors::ConditionProcessor*>(p->get()), nullptr);
  EXPECT_EQ(Run(**p, {{"kind", "epoch"}, {"t", "1700000000"}}).LogTimestamp, 1700000000 * kSecond);
  // The condition does not hold, so the processor inside is not run and the time stays, although
  // the field would parse.
  EXPECT_EQ(Run(**p, {{"kind", "text"}, {"t", "1700000000"}}).LogTimestamp, kReadTime);
  auto bad = config::NewConfigFrom("{format: '%s'}");
  ASSERT_TRUE(bad.ok());
  auto err = registry.Load("strp_time", **bad, {.log = AlarmLog(), .env = &env_});
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.error().Message(), StartsWith("fail to unpack the strp_time configuration: "));
}

// The registered factory reads the host's zone from the context's
// environment: the zone of times without one, of time_zone "Local", and of
// the %Z abbreviations. Without an environment it builds nothing.
TEST_F(StrpTimeTest, RegisteredFactoryReadsTheHostZoneFromTheContextsEnvironment) {
  // The registered factory takes no zone argument, so TZ in env_ is the one input that differs
  // from the tests above.
  processors::Registry registry;
  Register(registry);
  struct Case {
    const char* tz;
    const char* settings;
    const char* value;
    int64_t want_time;
  } cases[] = {
      {"Asia/Tokyo", "{field: t, format: '%Y-%m-%d %H:%M'}", "2023-07-01 12:00", 1688180400},
      {"Europe/Paris", "{field: t, format: '%Y-%m-%d %H:%M', time_zone: Local}", "2023-07-01 12:00", 1688205600},
      {"Europe/Paris", "{field: t, format: '%Y-%m-%d %H:%M %Z', time_zone: UTC}", "2023-07-01 12:00 CEST", 1688205600},
      {"America/New_York", "{field: t, format: '%Y-%m-%d %H:%M %Z', time_zone: UTC}", "2023-07-01 12:00 CEST",
       1688212800},  // not one of the host's: read as offset 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.settings);
    // Set before Load, because the zone is read once, when the factory runs.
    env_.Set("TZ", c.tz);
    auto tree = config::NewConfigFrom(c.settings);
    ASSERT_TRUE(tree.ok());
    auto p = registry.Load("strp_time", **tree, {.log = AlarmLog(), .env = &env_});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ(Run(**p, {{"t", c.value}}).LogTimestamp, c.want_time * kSecond);
  }
  auto tree = config::NewConfigFrom("{field: t, format: '%s'}");
  ASSERT_TRUE(tree.ok());
  // The context carries no env. The settings are valid and %s needs no zone, so the error can come
  // from the missing environment alone.
  auto none = registry.Load("strp_time", **tree, {.log = AlarmLog()});
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.error().Message(), HasSubstr("no environment to read the host's time zone from"));
}

// Threads share one processor, and each record has its own expected time, so a captured text that
// leaked from one thread to another would show up as a wrong time or outcome.
TEST_F(StrpTimeTest, OneInstanceOnManyTasks) {
  // The group needs two words after "at", so "started at noon" does not match and fails, while the
  // good value yields the date and the time without the " ok" behind them.
  auto p = MustBuild("{field: t, format: '%Y-%m-%d %H:%M:%S', time_zone: UTC, extract_regex: 'at (\\S+ \\S+)'}");
  ASSERT_TRUE(p);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Shifted by 7 for each thread, so that threads at the same step expect different seconds.
        int second = (t * 7 + i) % 60;
        // Every third record fails, which mixes the early return of a failed extraction with full
        // runs on the same thread's buffers.
        bool good = i % 3 != 0;
        std::string value = good ? fmt::format("started at 2020-03-04 00:00:{:02} ok", second) : "started at noon";
        message::Event ev = MakeEvent({{"t", value}});
        ev.LogTimestamp = kReadTime;
        p->Run(&ev);
        int64_t want = good ? (1583280000 + second) * kSecond : kReadTime;
        // Only counted here and checked once after the threads have been joined, which keeps 1200
        // runs from flooding the output.
        if (ev.LogTimestamp != want || ev.Strptime != (good ? "success" : "fail")) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace strp_time
