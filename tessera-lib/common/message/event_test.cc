/*
 * Checks key look-up in an event's record and the equality of whole events. Both tests build their
 * events through MakeEvent, and the equality test then alters one aspect at a time to show that
 * each one counts.
 */
#include "common/message/event.h"

#include <gtest/gtest.h>

namespace message {
namespace {

// Each call allocates its own record and wrapper, so editing one event leaves the others alone.
// The wrapper's size starts as the record's own Size.
Event MakeEvent(std::vector<proto::LogContent> contents) {
  auto log = std::make_shared<proto::Log>();
  log->Time = 10;
  log->Contents = std::move(contents);
  Event e;
  e.PbLogWrapper = PbLogWrapper::New(log, log->Size());
  e.LogTimestamp = 10'000'000;
  e.ReadTimestamp = 11'000'000;
  return e;
}

TEST(EventTest, GetValueFromLogFindsTheFirstContentOfAKey) {
  Event e = MakeEvent({{"a", "1"}, {"k", "first"}, {"k", "second"}, {"K", "upper"}});
  LogValue v = e.GetValueFromLog("k");
  EXPECT_FALSE(v.Err);
  EXPECT_EQ(v.Value, "first");
  EXPECT_EQ(v.Index, 1);
  EXPECT_EQ(e.GetValueFromLog("a").Index, 0);
  EXPECT_EQ(e.GetValueFromLog("K").Value, "upper");  // byte for byte

  LogValue missing = e.GetValueFromLog("absent");
  EXPECT_EQ(missing.Index, -1);
  EXPECT_EQ(missing.Value, "");
  EXPECT_EQ(missing.Err.Message(), "get value from log failed, key: absent not in log");

  // A record without contents reports a missing key, unlike the event without any record below.
  Event empty = MakeEvent({});
  EXPECT_EQ(empty.GetValueFromLog("k").Err.Message(), "get value from log failed, key: k not in log");
  EXPECT_EQ(empty.GetValueFromLog("k").Index, -1);

  Event none;
  LogValue no_log = none.GetValueFromLog("k");
  EXPECT_EQ(no_log.Index, -1);
  EXPECT_EQ(no_log.Err.Message(), "get value from log failed, event has no log");
}

// Starts from two separately built but identical events, so equality cannot rest on shared
// pointers.
TEST(EventTest, EqualComparesRecordSizeAndTimes) {
  Event a = MakeEvent({{"k", "v"}});
  Event b = MakeEvent({{"k", "v"}});
  EXPECT_TRUE(a.Equal(b));

  struct Change {
    const char* what;
    void (*apply)(Event&);
  };
  // Each entry makes a single change. "v" becomes "w" at the same length, so the text itself must
  // be compared, and a nanosecond part set to 0 must differ from one that is absent.
  const Change changes[] = {
      {"content", [](Event& e) { e.PbLogWrapper->PbLog()->Contents[0].Value = "w"; }},
      {"content order",
       [](Event& e) {
         e.PbLogWrapper->PbLog()->Contents.insert(e.PbLogWrapper->PbLog()->Contents.begin(), {"a", "b"});
       }},
      {"time", [](Event& e) { e.PbLogWrapper->PbLog()->Time = 11; }},
      {"time ns set to 0", [](Event& e) { e.PbLogWrapper->PbLog()->OptionalTimeNs = proto::Log_TimeNs{0}; }},
      {"size", [](Event& e) { e.PbLogWrapper->Size++; }},
      {"nanosecond flag", [](Event& e) { e.StrptimeEnableNanoSecond = true; }},
      {"log timestamp", [](Event& e) { e.LogTimestamp++; }},
      {"read timestamp", [](Event& e) { e.ReadTimestamp++; }},
      {"strptime", [](Event& e) { e.Strptime = "success"; }},
      {"no wrapper", [](Event& e) { e.PbLogWrapper.reset(); }},
  };
  for (const Change& c : changes) {
    Event changed = MakeEvent({{"k", "v"}});
    c.apply(changed);
    // Both directions are checked because a one-sided test, such as for the missing wrapper, could
    // pass in one and fail in the other.
    EXPECT_FALSE(a.Equal(changed)) << c.what;
    EXPECT_FALSE(changed.Equal(a)) << c.what;
  }

  // Neither event has a wrapper, and the remaining fields hold equal defaults.
  Event x, y;
  EXPECT_TRUE(x.Equal(y));
}

}  // namespace
}  // namespace message
