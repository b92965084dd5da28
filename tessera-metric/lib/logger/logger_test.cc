/*
 * Runs the logger with its output captured in memory and checks which lines come out, how they
 * read and how they are counted. The fixture swaps in a writer that appends to lines_, turns
 * timestamps off and remembers the flags a test changes; TearDown puts both back, since the
 * logger's state is shared by the whole process. Time in the limit and throttler tests moves
 * through the library's test clock. The checks that the process ends run in child processes.
 */
#include "lib/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "kit/tasks.h"
#include "lib/counters/counters.h"
#include "lib/fasttime/fasttime_test_util.h"
#include "lib/flagutil/flagutil.h"

namespace logger {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// Collects the lines written while it lives and sets flags for its test,
// putting them back afterwards.
class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    Init(fasttime::TestClock());
    // The writer captures this, so it must be gone before the fixture is; TearDown sees to that.
    prev_ = SetWriter([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    SetFlag("loggerDisableTimestamps", "true");
  }
  void TearDown() override {
    SetWriter(prev_);
    // Backwards, because a flag set twice is saved twice: after default, then json, the oldest
    // value default is restored last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      ASSERT_FALSE(flagutil::CommandLine().Set(it->first, it->second));
    }
  }
  void SetFlag(const std::string& name, const std::string& value) {
    kit::FlagSet& fs = flagutil::CommandLine();
    saved_.emplace_back(name, fs.Lookup(name)->value->String());
    ASSERT_FALSE(fs.Set(name, value));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  Writer prev_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(LoggerTest, LevelFilterByTable) {
  struct Case {
    std::string min;
    std::vector<Level> pass;
  } cases[] = {
      {"INFO", {Level::kInfo, Level::kWarn, Level::kError}},
      {"WARN", {Level::kWarn, Level::kError}},
      {"ERROR", {Level::kError}},
      {"FATAL", {}},
      {"PANIC", {}},
      {"bogus", {Level::kInfo, Level::kWarn, Level::kError}},
  };
  for (const Case& c : cases) {
    SetFlag("loggerLevel", c.min);
    for (Level l : {Level::kInfo, Level::kWarn, Level::kError, Level::kFatal}) {
      // FATAL is not in the pass lists; the second half of the condition expects it to pass for
      // every minimum but PANIC.
      EXPECT_EQ(!detail::ShouldSkip(l),
                std::find(c.pass.begin(), c.pass.end(), l) != c.pass.end() || (l == Level::kFatal && c.min != "PANIC"))
          << c.min << " " << static_cast<int>(l);
    }
    EXPECT_FALSE(detail::ShouldSkip(Level::kPanic));
  }
  SetFlag("loggerLevel", "ERROR");
  Warnf("dropped");
  Errorf("kept");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_THAT(Lines()[0], StartsWith("error\tlib/logger/logger_test.cc:"));
  EXPECT_THAT(Lines()[0], testing::EndsWith("\tkept\n"));
}

TEST_F(LoggerTest, ShortensTextArgumentsAndTrimsLineFeeds) {
  // 1500 bytes against the default limit of 1000 leave 499 at either end, so exactly the 502 m's
  // vanish.
  const std::string long_text = std::string(499, 'a') + std::string(502, 'm') + std::string(499, 'z');
  Infof("[{}] {} {}\n\n", long_text, 12345, std::string_view("short"));
  // The limit 1 is raised to 4: six letters become a..f, while abcd just fits and stays whole.
  SetFlag("loggerMaxArgLen", "1");
  Infof("{}|{}", "abcdef", "abcd");
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              testing::EndsWith("\t[" + std::string(499, 'a') + ".." + std::string(499, 'z') + "] 12345 short\n"));
  EXPECT_THAT(lines[1], testing::EndsWith("\ta..f|abcd\n"));
}

TEST_F(LoggerTest, PerLocationLimit) {
  SetFlag("loggerErrorsPerSecondLimit", "2");
  fasttime::Advance(std::chrono::seconds(1));  // a fresh window
  // The calls go through one lambda so that they share a source line, and with it one limit count.
  auto site_one = [](int i) { Errorf("site one {}", i); };
  for (int i = 0; i < 5; i++) site_one(i);
  Errorf("site two");
  Warnf("warnings are not limited");
  std::vector<std::string> lines = Lines();
  // Two plain lines and one with the prefix from site one, the last two of its five being dropped,
  // then site two with its own count and the warning.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[0], HasSubstr("\tsite one 0\n"));
  EXPECT_THAT(lines[1], HasSubstr("\tsite one 1\n"));
  EXPECT_THAT(lines[2], HasSubstr("\tsuppressing log message with rate limit=2: site one 2\n"));
  EXPECT_THAT(lines[3], HasSubstr("\tsite two\n"));
  EXPECT_THAT(lines[4], HasSubstr("\twarnings are not limited\n"));
  fasttime::Advance(std::chrono::seconds(1));
  for (int i = 5; i < 7; i++) site_one(i);
  EXPECT_EQ(Lines().size(), 7u) << "the next second counts anew";
}

TEST_F(LoggerTest, LineFormats) {
  Warnf("a \"q\"\tb");
  SetFlag("loggerFormat", "json");
  Warnf("a \"q\"\tb");
  SetFlag("loggerDisableTimestamps", "false");
  Warnf("x");
  SetFlag("loggerFormat", "default");
  Warnf("y");
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], testing::MatchesRegex("warn\tlib/logger/logger_test.cc:[0-9]+\ta \"q\"\tb\n"));
  EXPECT_THAT(lines[1], testing::MatchesRegex(
                            R"(\{"level":"warn","caller":"lib/logger/logger_test.cc:[0-9]+","msg":"a \\"q\\"\\tb"\}
)"));
  EXPECT_THAT(
      lines[2],
      testing::MatchesRegex(
          R"(\{"ts":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z","level":"warn",.*"msg":"x"\}
)"));
  EXPECT_THAT(lines[3], testing::MatchesRegex(
                            "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z\twarn\tlib/.*\ty\n"));
}

TEST_F(LoggerTest, CountsEveryWrittenLine) {
  // A fixed location makes the counter's name known in advance; no other message names this line,
  // hence exactly 3.
  const std::source_location here = std::source_location::current();
  const std::string name = fmt::format(
      "lumo_log_messages_total{{app_version=\"\", level=\"error\", location=\"lib/logger/logger_test.cc:{}\"}}",
      here.line());
  for (int i = 0; i < 3; i++) LogAt(Level::kError, here, "counted");
  EXPECT_EQ(counters::Default().Value(name), 3.0);
}

TEST_F(LoggerTest, PanicUnwindsToTheCatcherAfterItsLine) {
  // Relies on the default format; in json the same call would end the test process.
  try {
    Panicf("BUG: bad offset={}", -1);
    FAIL() << "Panicf returned";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "BUG: bad offset=-1");
  }
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_THAT(Lines()[0], HasSubstr("panic\tlib/logger/logger_test.cc:"));
}

TEST_F(LoggerTest, PanicInJsonAndFatalEndTheProcess) {
  // The threadsafe style runs the child from a fresh start of the test binary instead of a bare
  // fork, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_EXIT matches the child's standard error, so the capturing writer has to go.
  SetWriter(nullptr);
  EXPECT_EXIT(Fatalf("fatal {}", 1), testing::ExitedWithCode(255), "\"level\":\"fatal\"|fatal\t");
  SetFlag("loggerFormat", "json");
  EXPECT_EXIT(Panicf("panic {}", 2), testing::ExitedWithCode(255), "\\{\"level\":\"panic\".*\"msg\":\"panic 2\"\\}");
}

TEST_F(LoggerTest, ThrottlerPassesOneMessagePerPeriod) {
  LogThrottler* t = WithThrottler("test", std::chrono::seconds(5));
  EXPECT_EQ(WithThrottler("test", std::chrono::seconds(1)), t);
  for (int i = 0; i < 5; i++) t->Warnf("throttled {}", i);
  // The first entry is taken at once and the task sleeps (its timer joins
  // the library clock's ticker); at most one more entry waits meanwhile.
  ASSERT_TRUE(fasttime::TestClock().AwaitPending(2, std::chrono::seconds(10)));
  // Either 1 or 2: the task may empty the slot during the loop or after it.
  const size_t burst = Lines().size();
  EXPECT_GE(burst, 1u);
  EXPECT_LE(burst, 2u);
  for (int i = 0; i < 5; i++) t->Warnf("still throttled");
  // With the task asleep, one entry fits in the slot. Whether it came from the first loop or this
  // one, the total is 2.
  EXPECT_EQ(Lines().size(), 2u);
  fasttime::Advance(std::chrono::seconds(5));
  // The task wakes and takes the waiting entry; then one more passes.
  while (Lines().size() < 3) t->Warnf("after the period");
  EXPECT_THAT(Lines()[2], HasSubstr("\tafter the period\n"));
}

TEST_F(LoggerTest, ManyTasksWriteWholeLines) {
  // High enough to drop nothing, yet it sends the 1600 messages from eight tasks through the
  // shared limit counts.
  SetFlag("loggerWarnsPerSecondLimit", "1000000");
  std::vector<kit::Task> tasks;
  for (int i = 0; i < 8; i++) {
    tasks.push_back(kit::Go("test/logger", [i] {
      for (int j = 0; j < 200; j++) Warnf("task {} line {}", i, j);
    }));
  }
  for (const kit::Task& t : tasks) t.Join();
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1600u);
  for (const std::string& l : lines) EXPECT_THAT(l, testing::MatchesRegex("warn\t.*\ttask [0-7] line [0-9]+\n"));
}

TEST_F(LoggerTest, WriteLineLogsAnError) {
  // 19 includes the line feed, though the logger trims it and adds its own.
  EXPECT_EQ(WriteLine("from a line logger\n"), 19u);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_THAT(Lines()[0], HasSubstr("error\t"));
  EXPECT_THAT(Lines()[0], testing::EndsWith("\tfrom a line logger\n"));
}

}  // namespace
}  // namespace logger
