#include "monitor/metric/alarm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "monitor/metric/common_metrics.h"

// An argument that counts how often it is formatted.
struct CountedArg {
  int* n;
};
template <>
struct fmt::formatter<CountedArg> : fmt::formatter<std::string_view> {
  auto format(const CountedArg& a, fmt::format_context& ctx) const {
    ++*a.n;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace metric {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

// What the alarm records are handed to carry.
const CommonMetrics kIdentity{"uuid-1", "lab_a,lab_b", "10.0.0.1"};

// A clock whose wall time stands where the test puts it, backwards too (a
// stepped host clock); it schedules no timers.
struct TestClock final : kit::Clock {
  std::atomic<int64_t> ms{1'700'000'000'000};
  kit::TimePoint Now() const override { return kit::TimePoint(milliseconds(ms.load())); }
  kit::WallTime WallNow() const override { return TimePoint(milliseconds(ms.load())); }
  void ChangedLocked(bool /*earliest*/) override {}
  kit::Clock& Fn() { return *this; }
};

// A record's contents as a key list and a map.
std::vector<std::string> Keys(const proto::Log& log) {
  std::vector<std::string> keys;
  for (const auto& c : log.Contents) keys.push_back(c.Key);
  return keys;
}
std::map<std::string, std::string> Fields(const proto::Log& log) {
  std::map<std::string, std::string> m;
  for (const auto& c : log.Contents) m[c.Key] = c.Value;
  return m;
}
std::vector<std::shared_ptr<proto::Log>> Records(const std::optional<proto::LogGroupList>& list) {
  if (!list) return {};
  EXPECT_EQ(list->LogGroups.size(), 1u);
  const auto& g = *list->LogGroups[0];
  EXPECT_EQ(g.Source, "");
  EXPECT_EQ(g.FileName, "");
  EXPECT_TRUE(g.LogTags.empty());
  return g.Logs;
}

TEST(CommonMetricsTest, VersionIsTheAgents) {
  const CommonMetrics c{"uuid-1", "lab_a,lab_b", "10.0.0.1"};
  EXPECT_EQ(c.Version, "tessera-2.4.6");
}

TEST(AlarmManagerTest, RepeatsOfOneCodeAndRuleCountIntoTheFirstMessage) {
  TestClock clock;
  AlarmManager agent(clock.Fn());
  AlarmManager m(clock.Fn(), &agent);
  m.AddAlarm("READ_FAILED", "topic-1", "rule-1", "read {} failed: {}", "/a.log", "denied");
  m.AddAlarm("READ_FAILED", "topic-1", "rule-1", "read {} failed: {}", "/b.log", "gone");
  m.AddAlarm("READ_FAILED", "topic-1", "rule-1", "something else");

  auto list = m.ToLogGroupList(kIdentity);
  auto records = Records(list);
  ASSERT_EQ(records.size(), 1u);
  const proto::Log& r = *records[0];
  EXPECT_EQ(r.Time, 1'700'000'000'000);
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"AlarmType", "AlarmMessage", "AlarmCount", "TopicId", "RuleId", "IP",
                                               "Label", "Version", "InstanceId"}));
  auto f = Fields(r);
  EXPECT_EQ(f["AlarmType"], "READ_FAILED");
  EXPECT_EQ(f["AlarmMessage"], "read /a.log failed: denied");
  EXPECT_EQ(f["AlarmCount"], "3");
  EXPECT_EQ(f["TopicId"], "topic-1");
  EXPECT_EQ(f["RuleId"], "rule-1");
  EXPECT_EQ(f["IP"], "10.0.0.1");
  EXPECT_EQ(f["Label"], "lab_a,lab_b");
  EXPECT_EQ(f["Version"], "tessera-2.4.6");
  EXPECT_EQ(f["InstanceId"], "uuid-1");
}

TEST(AlarmManagerTest, RepeatsAreNotFormatted) {
  AlarmManager m;
  int formatted = 0;
  m.AddAlarm("A", "", "r", "{}", CountedArg{&formatted});
  m.AddAlarm("A", "", "r", "{}", CountedArg{&formatted});
  m.AddAlarm("A", "", "r", std::string_view("ignored"));
  EXPECT_EQ(formatted, 1);
  auto buf = m.Snapshot();
  EXPECT_EQ(buf["A"]["r"].AlarmContent, "counted");
  EXPECT_EQ(buf["A"]["r"].AlarmCount, 3);
  m.Clear();
  EXPECT_TRUE(m.Snapshot().empty());
}

TEST(AlarmManagerTest, OneRecordPerCodeAndRulePair) {
  AlarmManager agent;
  AlarmManager m(kit::SystemClock(), &agent);
  m.AddAlarm("READ_FAILED", "t", "rule-1", "one");
  m.AddAlarm("READ_FAILED", "t", "rule-2", "two");
  m.AddAlarm("PARSE_LOG_FAILED_ALARM", "t", "rule-1", "three");
  auto buf = m.Snapshot();
  EXPECT_EQ(buf.size(), 2u);
  EXPECT_EQ(buf["READ_FAILED"].size(), 2u);
  EXPECT_EQ(Records(m.ToLogGroupList(kIdentity)).size(), 3u);
}

TEST(AlarmManagerTest, AgentLevelAlarmHasNoTopicOrRule) {
  AlarmManager agent;
  AlarmManager m(kit::SystemClock(), &agent);
  m.AddAlarm("EXECUTE_OPS_FAILED_ALARM", "", "", "ops {} failed", 3);
  auto records = Records(m.ToLogGroupList(kIdentity));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Keys(*records[0]), (std::vector<std::string>{"AlarmType", "AlarmMessage", "AlarmCount", "IP", "Label",
                                                         "Version", "InstanceId"}));
}

TEST(AlarmManagerTest, UploadAppendsAgentLevelAlarmsOnlyWhenItHasItsOwn) {
  TestClock clock;
  AlarmManager agent(clock.Fn());
  AlarmManager account(clock.Fn(), &agent);
  agent.AddAlarm("RESOURCE_EXCEED_ALARM", "", "", "cpu {}%", 250);

  // Nothing of its own: no upload, even with agent-level alarms waiting.
  EXPECT_FALSE(account.ToLogGroupList(kIdentity).has_value());

  account.AddAlarm("READ_FAILED", "t", "r", "x");
  auto records = Records(account.ToLogGroupList(kIdentity));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(Fields(*records[0])["AlarmType"], "READ_FAILED");  // own first
  EXPECT_EQ(Fields(*records[1])["AlarmType"], "RESOURCE_EXCEED_ALARM");
  EXPECT_EQ(Fields(*records[1])["AlarmMessage"], "cpu 250%");
  EXPECT_EQ(Fields(*records[1])["InstanceId"], "uuid-1");  // the identity the upload is handed

  // The own buffer is emptied; the agent-level one is left for the cycle's
  // final Clear, so a second account in the same cycle gets it too.
  EXPECT_FALSE(account.ToLogGroupList(kIdentity).has_value());
  EXPECT_EQ(agent.Snapshot().size(), 1u);
  AlarmManager second(clock.Fn(), &agent);
  second.AddAlarm("READ_FAILED", "t2", "r2", "y");
  EXPECT_EQ(Records(second.ToLogGroupList(kIdentity)).size(), 2u);
  agent.Clear();
  second.AddAlarm("READ_FAILED", "t2", "r2", "y");
  EXPECT_EQ(Records(second.ToLogGroupList(kIdentity)).size(), 1u);
}

TEST(AlarmManagerTest, AgentManagerUploadsOnlyItsOwnAlarms) {
  AlarmManager agent;
  agent.AddAlarm("GET_CONFIG_FAILED", "", "", "x");
  // Calling it on the agent-level manager itself must neither deadlock nor
  // list the alarms twice.
  EXPECT_EQ(Records(agent.ToLogGroupList(kIdentity)).size(), 1u);
  EXPECT_TRUE(agent.Snapshot().empty());

  // Made without an agent-level manager, an account's upload carries its
  // own alarms only; made with one, the agent's too.
  AlarmManager alone;
  AlarmManager account(kit::SystemClock(), &agent);
  agent.AddAlarm("GET_CONFIG_FAILED", "", "", "x");
  alone.AddAlarm("READ_FAILED", "t", "r", "y");
  account.AddAlarm("READ_FAILED", "t", "r", "y");
  EXPECT_EQ(Records(alone.ToLogGroupList(kIdentity)).size(), 1u);
  EXPECT_EQ(Records(account.ToLogGroupList(kIdentity)).size(), 2u);
}

TEST(AlarmManagerTest, TenQuestionsPerWallClockSecond) {
  TestClock clock;
  clock.ms = 1'700'000'000'250;
  AlarmManager m(clock.Fn());
  for (int i = 1; i <= 10; ++i) EXPECT_TRUE(m.IsValidToSendAlarm()) << i;
  EXPECT_FALSE(m.IsValidToSendAlarm());
  clock.ms += 700;  // still the same second
  EXPECT_FALSE(m.IsValidToSendAlarm());
  clock.ms += 100;  // next second
  EXPECT_TRUE(m.IsValidToSendAlarm());
  for (int i = 2; i <= 10; ++i) EXPECT_TRUE(m.IsValidToSendAlarm()) << i;
  EXPECT_FALSE(m.IsValidToSendAlarm());
  // Going back in time opens a window as well.
  clock.ms -= 5000;
  EXPECT_TRUE(m.IsValidToSendAlarm());
}

TEST(AlarmManagerTest, SendLimitHoldsUnderConcurrentQuestions) {
  TestClock clock;
  AlarmManager m(clock.Fn());
  ASSERT_TRUE(m.IsValidToSendAlarm());  // open the window before the race
  std::atomic<int> allowed{1};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (m.IsValidToSendAlarm()) ++allowed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), AlarmSendLimit);
}

TEST(AlarmManagerTest, ConcurrentAddsCountEveryOccurrence) {
  AlarmManager m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) m.AddAlarm("READ_FAILED", "t", "r", "from {}", t);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.Snapshot()["READ_FAILED"]["r"].AlarmCount, 8000);
}

}  // namespace
}  // namespace metric
