#include "basis/logp/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <regex>
#include <thread>

#include "basis/logp/core.h"
#include "testsupport/log_lines.h"

namespace logp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Counts how often it was formatted, to prove that disabled records are not.
struct Counted {
  static inline std::atomic<int> formatted{0};
};

}  // namespace
}  // namespace logp

template <>
struct fmt::formatter<logp::Counted> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const logp::Counted&, Ctx& ctx) const {
    logp::Counted::formatted++;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace logp {
namespace {

using testsupport::LogColumns;

class LoggerTest : public ::testing::Test {
 protected:
  Logger Make(RecordLevel min = RecordLevel::kDebug) { return NewLoggerOver(NewOutputCore(sink_, min)); }
  std::vector<std::string> Lines() const { return sink_->Lines(); }
  std::string Only() const {
    auto lines = Lines();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? std::string() : lines.back();
  }

  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
};

TEST_F(LoggerTest, LineColumns) {
  Logger log = Make().Named("httpserver").With("endpoint", "localhost:62987");
  int line = __LINE__ + 1;
  log.Infof("starting http server...");
  auto cols = LogColumns(Only());
  ASSERT_EQ(cols.size(), 6u) << Only();
  EXPECT_THAT(cols[0],
              MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}(Z|[-+][0-9]{4}))"));
  EXPECT_EQ(cols[1], "INFO");
  EXPECT_EQ(cols[2], "[httpserver]");
  EXPECT_EQ(cols[3], fmt::format("logp/logger_test.cc:{}", line));
  EXPECT_EQ(cols[4], "starting http server...");
  EXPECT_EQ(cols[5], R"({"endpoint": "localhost:62987"})");
  EXPECT_EQ(sink_->Contents().back(), '\n');
}

TEST_F(LoggerTest, UnnamedLoggerAndNoFieldsDropColumns) {
  Logger log = Make();
  log.Warn("plain");
  log.Errorw("with fields", "n", 3);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  auto a = LogColumns(lines[0]), b = LogColumns(lines[1]);
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[1], "WARN");
  EXPECT_EQ(a[3], "plain");
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[1], "ERROR");
  EXPECT_EQ(b[4], R"({"n": 3})");
  // Without the caller option the caller column goes too.
  Make().WithOptions(AddCaller(false)).Named("x").Info("m");
  EXPECT_EQ(LogColumns(Lines().back()).size(), 4u);
}

TEST_F(LoggerTest, MessageForms) {
  Logger log = Make();
  kit::Error err = kit::Error::New("boom");
  log.Info("a", 1, 2, "b", err, 2.5, true);
  log.Info(std::chrono::seconds(90));
  log.Infof("100% {} done, {{}}");  // no values: the text as is
  log.Infof("{} of {}", 3, std::string("four"));
  log.Infof(fmt::runtime("{}-{}"), 1, 2);
  log.Infow("kv");
  auto msgs = Lines();
  ASSERT_EQ(msgs.size(), 6u);
  std::vector<std::string> got;
  for (const auto& l : msgs) got.push_back(LogColumns(l)[3]);
  EXPECT_THAT(got, ElementsAre("a1 2bboom 2.5 true", "1m30s", "100% {} done, {{}}", "3 of four", "1-2", "kv"));
}

TEST_F(LoggerTest, FieldValuesAsJson) {
  Logger log = Make().With("ctx", 1);
  kit::Error err = kit::Error::New("bad \"input\"");
  auto t = std::chrono::system_clock::from_time_t(1714961730) + std::chrono::milliseconds(7);
  log.Infow("m", "s", "q\"b\\s\n\t\x01\x7f", "i", -5, "u", uint64_t{18446744073709551615u}, "f", 0.5, "b", false, "d",
            std::chrono::milliseconds(1500), "err", err, "none", kit::Error(), "nul", nullptr, "bad",
            std::string("\xff\xfe ok \xc3\xa9"), 42, "numeric key", String("typed", "v"), "dangling");
  auto cols = LogColumns(Only());
  ASSERT_EQ(cols.size(), 5u);
  EXPECT_EQ(cols[4],
            "{\"ctx\": 1, \"s\": \"q\\\"b\\\\s\\n\\t\\u0001\x7f\", \"i\": -5, \"u\": 18446744073709551615, "
            "\"f\": 0.5, \"b\": false, \"d\": 1500000000, \"err\": \"bad \\\"input\\\"\", \"none\": null, "
            "\"nul\": null, \"bad\": \"\\ufffd\\ufffd ok \xc3\xa9\", \"42\": \"numeric key\", "
            "\"typed\": \"v\", \"!BADKEY\": \"dangling\"}");
  sink_ = std::make_shared<MemorySink>();
  Make().Infow("t", "at", t);
  EXPECT_EQ(LogColumns(Only())[4], fmt::format(R"({{"at": "{}"}})", FormatTime(t)));
}

TEST_F(LoggerTest, NamedChildren) {
  Logger root = Make();
  EXPECT_EQ(root.name(), "");
  EXPECT_EQ(root.Named("").name(), "");
  EXPECT_EQ(root.Named("a").name(), "a");
  EXPECT_EQ(root.Named("a").Named("b").name(), "a.b");
  EXPECT_EQ(root.Named("a").Named("").name(), "a");
  // Derivations leave the parent alone.
  Logger a = root.Named("a");
  Logger ab = a.With("k", 1).Named("b");
  a.Info("x");
  ab.Info("y");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(LogColumns(lines[0]).size(), 5u);
  EXPECT_EQ(LogColumns(lines[1])[2], "[a.b]");
  EXPECT_EQ(LogColumns(lines[1])[5], R"({"k": 1})");
}

TEST_F(LoggerTest, DisabledLevelsAreNotFormatted) {
  Logger log = Make(RecordLevel::kWarn);
  Counted::formatted = 0;
  Counted c;
  log.Debugf("{}", c);
  log.Infof("{}", c);
  log.Info(c);
  log.Infow("m", "k", c);
  EXPECT_EQ(Counted::formatted, 0);
  EXPECT_TRUE(Lines().empty());
  log.Warnf("{}", c);
  EXPECT_EQ(Counted::formatted, 1);
  EXPECT_FALSE(log.IsDebug());
  EXPECT_TRUE(Make().IsDebug());
  EXPECT_FALSE(Logger().IsDebug());
}

TEST_F(LoggerTest, DefaultLoggerDiscards) {
  Logger log;
  log.Error("nothing");
  EXPECT_FALSE(log.Enabled(RecordLevel::kFatal));
  EXPECT_TRUE(log.Sync().ok());
}

TEST_F(LoggerTest, SelectiveCoreLimitsDebugRecords) {
  struct Case {
    std::set<std::string> selectors;
    std::vector<std::string> want;  // names whose debug record is written
  } cases[] = {
      {{"quillapi"}, {"quillapi"}},
      {{"quillapi", "get_rule"}, {"quillapi", "get_rule"}},
      {{"*"}, {"", "quillapi", "quillapi.sub", "get_rule"}},
      {{"quill"}, {}},
  };
  for (const auto& c : cases) {
    sink_ = std::make_shared<MemorySink>();
    Logger root = NewLoggerOver(NewSelectiveCore(c.selectors, NewOutputCore(sink_, RecordLevel::kDebug)));
    std::vector<std::string> debug_written;
    for (std::string name : {"", "quillapi", "quillapi.sub", "get_rule"}) {
      Logger l = root.Named(name).With("f", 1);  // With keeps the selection
      size_t before = Lines().size();
      l.Debug("d");
      if (Lines().size() > before) debug_written.push_back(name);
      EXPECT_EQ(l.IsDebug(), Lines().size() > before);
      l.Info("i");  // other levels always pass
      EXPECT_EQ(LogColumns(Lines().back())[1], "INFO");
    }
    EXPECT_EQ(debug_written, c.want);
  }
}

class FailingSink final : public WriteSyncer {
 public:
  kit::Error Write(std::string_view) override { return kit::Error::New("disk full"); }
  kit::Error Sync() override { return kit::Error::New("sync failed"); }
};

TEST_F(LoggerTest, MultiCoreWritesEveryCoreAndReportsFailures) {
  auto failing = NewOutputCore(std::make_shared<FailingSink>(), RecordLevel::kInfo);
  auto good = NewOutputCore(sink_, RecordLevel::kDebug);
  Logger log = NewLoggerOver(NewMultiCore({failing, good}));
  EXPECT_TRUE(log.Enabled(RecordLevel::kDebug));
  log.Debug("only the good core takes debug");
  ::testing::internal::CaptureStderr();
  log.Info("both");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Lines().size(), 2u);
  EXPECT_THAT(err, MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+(Z|[-+][0-9]{4}) write error: disk full)"
                                "\n"));
  kit::Error sync = log.Sync();
  EXPECT_EQ(sync.Message(), "sync failed");
}

TEST_F(LoggerTest, PanicAndRecover) {
  Logger log = Make().Named("worker");
  EXPECT_THROW(log.Panicf("bad state {}", 7), PanicError);
  log.DPanic("only written");
  EXPECT_THROW(log.WithOptions(Development(true)).DPanic("dev"), PanicError);
  // Panic acts even when nothing takes the record.
  EXPECT_THROW(Logger().Panic("x"), PanicError);

  log.Recover("outside a handler");  // nothing
  try {
    log.Panicw("exploded", "id", 1);
  } catch (...) {
    log.Recover("task failed");
  }
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(LogColumns(lines[0])[1], "PANIC");
  EXPECT_EQ(LogColumns(lines[0])[4], "bad state 7");
  EXPECT_EQ(LogColumns(lines[1])[1], "DPANIC");
  auto rec = LogColumns(lines[4]);
  EXPECT_EQ(rec[1], "ERROR");
  EXPECT_EQ(rec[4], "task failed. Recovering, but please report this.");
  EXPECT_THAT(rec[5], ::testing::StartsWith(R"({"panic": "exploded", "stack": ")"));
}

TEST(LoggerDeathTest, FatalWritesThenExits) {
  auto sink = StdoutSink();
  Logger log = NewLoggerOver(NewOutputCore(sink, RecordLevel::kInfo));
  EXPECT_EXIT(log.Fatalf("cannot go on: {}", "reason"), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(Logger().Fatal("discarded but still fatal"), ::testing::ExitedWithCode(1), "");
}

TEST_F(LoggerTest, ConcurrentRecordsStayWhole) {
  Logger log = Make().Named("par");
  constexpr int kThreads = 8, kEach = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) log.Infow("rec", "t", t, "i", i);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kEach});
  std::map<int, int> count;
  for (const auto& l : lines) {
    auto cols = LogColumns(l);
    ASSERT_EQ(cols.size(), 6u) << l;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(cols[5].c_str(), R"({"t": %d, "i": %d})", &t, &i), 2) << l;
    count[t]++;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(count[t], kEach);
}

TEST(TimeFormatTest, LocalTimeWithMillisecondsAndOffset) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  struct {
    const char* tz;
    int64_t ms;
    const char* want;
  } cases[] = {
      {"CST-8", 1714961730123, "2024-05-06T10:15:30.123+0800"},
      {"UTC0", 1714961731005, "2024-05-06T02:15:31.005Z"},
      {"EST5", 1714961732999, "2024-05-05T21:15:32.999-0500"},
      {"IST-5:30", 1714961733000, "2024-05-06T07:45:33.000+0530"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    TimePoint t{std::chrono::milliseconds(c.ms)};
    EXPECT_EQ(FormatTime(t), c.want) << c.tz;
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(ShortCallerTest, LastDirectoryAndFile) {
  EXPECT_EQ(ShortCaller("/work/main/tessera-lib/basis/logp/logger.cc"), "logp/logger.cc");
  EXPECT_EQ(ShortCaller("logp/logger.cc"), "logp/logger.cc");
  EXPECT_EQ(ShortCaller("logger.cc"), "logger.cc");
  EXPECT_EQ(ShortCaller("/logger.cc"), "/logger.cc");
}

}  // namespace
}  // namespace logp
