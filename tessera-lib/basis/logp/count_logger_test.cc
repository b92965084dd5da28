/*
 * Exercises the sampling count logger and the alarm logger beneath it by writing into a memory
 * sink and comparing the lines that arrive. The fixture builds an alarm logger whose callbacks
 * record into the fixture itself; the tests wrap it or use it directly, then read the messages
 * back. Several expectations depend on exact call counts and on source line positions, so
 * statements cannot be moved freely.
 */
#include "basis/logp/count_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "basis/logp/alarm_logger.h"

namespace logp {
namespace {

// Counts how often a message holding it was built.
struct BuildProbe {
  static inline int built = 0;
};

}  // namespace
}  // namespace logp

// Stands outside logp because a specialisation must be declared in a namespace that encloses fmt,
// and ahead of the first use that would instantiate it.
template <>
struct fmt::formatter<logp::BuildProbe> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const logp::BuildProbe&, Ctx& ctx) const {
    ++logp::BuildProbe::built;
    return fmt::formatter<std::string_view>::format("probe", ctx);
  }
};

namespace logp {
namespace {

using ::testing::ElementsAre;

struct Alarm {
  std::string code, message;
};

class CountLoggerTest : public ::testing::Test {
 protected:
  // The sink is handed over as it stands now, so a test that replaces sink_ must do so before
  // calling this. Both callbacks capture the fixture and must not run after it is gone; may_send_
  // is read at each query, not fixed here. alarms_ has no lock, so alarms must come from one
  // thread at a time.
  AlarmLogger MakeAlarmLogger() {
    Logger base = NewLoggerOver(NewOutputCore(sink_, RecordLevel::kDebug)).Named("proc");
    return base.WithAlarm(
        [this](std::string_view code, std::string_view msg) {
          alarms_.push_back({std::string(code), std::string(msg)});
        },
        [this] { return may_send_; });
  }
  // The messages written, in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& line : sink_->Lines()) {
      // Keeps what follows the last tab. For a record with fields that is the JSON object, not the
      // message. A line without a tab is kept whole, as npos + 1 wraps to 0.
      size_t tab = line.rfind('\t');
      out.push_back(line.substr(tab + 1));
    }
    return out;
  }

  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::vector<Alarm> alarms_;
  bool may_send_ = true;
};

// With a trigger of 3, the calls written are those whose number leaves 1 when divided by 3: 1, 4
// and 7 out of seven.
TEST_F(CountLoggerTest, ErrorsWriteFirstThenEveryNth) {
  CountLogger c = NewCountLogger(MakeAlarmLogger(), 3);
  for (int i = 1; i <= 7; ++i) c.Errorf("call {}", i);
  EXPECT_THAT(Messages(), ElementsAre("call 1", "call 4", "call 7"));
  EXPECT_THAT(sink_->Lines()[0], ::testing::HasSubstr("\tERROR\t[proc]\t"));
}

TEST_F(CountLoggerTest, SampledInfoAndReset) {
  CountLogger c = NewCountLogger(MakeAlarmLogger(), 20);
  c.InfofSampling("rules not updated {}", 1);
  c.InfofSampling("rules not updated {}", 2);
  // The reset call is written whatever the count and starts it afresh, so message 4 is a first
  // call again and is written, while 5 is the second of 20 and is dropped.
  c.InfofReset("rules updated {}", 3);
  c.InfofSampling("rules not updated {}", 4);
  c.InfofSampling("rules not updated {}", 5);
  EXPECT_THAT(Messages(), ElementsAre("rules not updated 1", "rules updated 3", "rules not updated 4"));
}

// With a trigger of 2, s1 and s3 are sampled calls 1 and 3 and are written. In a count shared with
// the sampled calls e1 would be number 4 and dropped; as the first error it is written.
TEST_F(CountLoggerTest, PlainInfoLeavesTheCountsAlone) {
  CountLogger c = NewCountLogger(MakeAlarmLogger(), 2);
  c.InfofSampling("s1");
  c.Info("plain ", 1);
  c.Infof("formatted {}", 2);
  c.InfofSampling("s2");  // second sampled call: not written
  c.InfofSampling("s3");
  c.Errorf("e1");  // errors counted apart
  EXPECT_THAT(Messages(), ElementsAre("s1", "plain 1", "formatted 2", "s3", "e1"));
}

TEST_F(CountLoggerTest, TriggerValues) {
  // The sign is ignored, so -2 samples like 2, and 0 writes each call, like 1. INT64_MIN has no
  // positive counterpart in int64_t, yet must still act as a huge period that leaves just the
  // first of five calls.
  struct {
    int64_t n;
    std::vector<std::string> want;
  } cases[] = {
      {1, {"1", "2", "3", "4", "5"}},
      {-2, {"1", "3", "5"}},
      {0, {"1", "2", "3", "4", "5"}},
      {INT64_MIN, {"1"}},
  };
  for (const auto& c : cases) {
    // Replaced before MakeAlarmLogger takes it, so that lines of the previous case are not
    // compared again.
    sink_ = std::make_shared<MemorySink>();
    CountLogger counted(MakeAlarmLogger(), c.n);
    for (int i = 1; i <= 5; ++i) counted.Error(kit::Error::New(std::to_string(i)));
    EXPECT_EQ(Messages(), c.want) << c.n;
  }
}

TEST_F(CountLoggerTest, CallerIsTheCallerOfTheCountLogger) {
  CountLogger c(MakeAlarmLogger(), 1);
  // The two logging calls must stay on the two lines directly below, as the expected positions are
  // counted from this one. Anything put between them breaks the test.
  int line = __LINE__ + 1;
  c.Errorf("where {}", "?");
  c.Error(kit::Error());
  EXPECT_THAT(sink_->Lines()[0], ::testing::HasSubstr(fmt::format("\tlogp/count_logger_test.cc:{}\t", line)));
  EXPECT_THAT(sink_->Lines()[1], ::testing::HasSubstr(fmt::format("\tlogp/count_logger_test.cc:{}\t<nil>", line + 1)));
}

TEST_F(CountLoggerTest, MessagesAreBuiltOnlyWhenWritten) {
  CountLogger c(MakeAlarmLogger(), 1000);
  BuildProbe::built = 0;
  // 2500 calls at a trigger of 1000 write numbers 1, 1001 and 2001. The probe counts formatting,
  // so a logger that built the text before checking its count would reach 2500.
  for (int i = 0; i < 2500; ++i) c.Errorf("{}", BuildProbe{});
  EXPECT_EQ(Messages().size(), 3u);
  EXPECT_EQ(BuildProbe::built, 3);
}

TEST_F(CountLoggerTest, ConcurrentCallersShareOneCount) {
  CountLogger c(MakeAlarmLogger(), 100);
  CountLogger copy = c;  // copies share the count
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads use c and even ones the copy, 8 * 1000 = 8000 calls in all; one in 100 makes
      // 80 lines, however the threads interleave.
      const CountLogger& use = t % 2 ? c : copy;
      for (int i = 0; i < 1000; ++i) use.Errorf("t{} i{}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Messages().size(), 80u);
}

TEST_F(CountLoggerTest, AlarmCallbacksTravel) {
  AlarmLogger al = MakeAlarmLogger();
  ASSERT_TRUE(al.IsValidToSendAlarm());
  // Each route must reach the same fixture callback: the logger itself, a named child, ALWith,
  // ALWithOptions and a count logger. The checks by index below rely on this order.
  al.AddAlarm("PARSE_LOG_FAILED_ALARM", "desensitize failed, field {} not found", "user");
  al.Named("child").AddAlarm("READ_FAILED", "named keeps them");
  al.ALWith("k", 1).AddAlarm("DROP_LOG_ALARM", "with keeps them {}%", 100);
  al.ALWithOptions(AddCaller(false)).AddAlarm("A", "options keep them");
  CountLogger c(al, 5);
  c.AddAlarm("SEND_LOG_FAILED_ALARM", "count logger {}", "too");
  // Changed after the loggers were made; both must see it, since the callback is asked on each
  // query.
  may_send_ = false;
  EXPECT_FALSE(al.IsValidToSendAlarm());
  EXPECT_FALSE(c.IsValidToSendAlarm());
  ASSERT_EQ(alarms_.size(), 5u);
  EXPECT_EQ(alarms_[0].code, "PARSE_LOG_FAILED_ALARM");
  EXPECT_EQ(alarms_[0].message, "desensitize failed, field user not found");
  EXPECT_EQ(alarms_[2].message, "with keeps them 100%");
  EXPECT_EQ(alarms_[4].message, "count logger too");
  // The plain forms give loggers without callbacks.
  static_assert(std::is_same_v<decltype(al.With("k", 1)), Logger>);
  static_assert(std::is_same_v<decltype(al.WithOptions(AddCaller(false))), Logger>);
  static_assert(std::is_same_v<decltype(al.Named("n")), AlarmLogger>);
  EXPECT_EQ(al.Named("child").name(), "proc.child");
  // WithAlarm gives new callbacks over the same logger.
  int other = 0;
  AlarmLogger re = al.WithAlarm([&](std::string_view, std::string_view) { ++other; }, [] { return true; });
  re.AddAlarm("X", "y");
  EXPECT_EQ(other, 1);
  // Still five: the rebound logger must not call the former callback as well.
  EXPECT_EQ(alarms_.size(), 5u);
  EXPECT_EQ(re.name(), "proc");
  // Unbound callbacks are harmless.
  AlarmLogger none;
  none.AddAlarm("X", "y");
  EXPECT_FALSE(none.IsValidToSendAlarm());
  EXPECT_FALSE(CountLogger(none, 1).IsValidToSendAlarm());
}

TEST_F(CountLoggerTest, AlarmLoggerLogsLikeItsLogger) {
  AlarmLogger al = MakeAlarmLogger();
  al.Infow("hello", "n", 1);
  al.GetOriLogger().Warn("plain");
  EXPECT_THAT(Messages(), ElementsAre("{\"n\": 1}", "plain"));
}

}  // namespace
}  // namespace logp
