#include "kit/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "kit/chan.h"
#include "kit/context.h"

namespace kit {
namespace {

TEST(TasksTest, RegisteredWhileRunningAndListedInDump) {
  size_t base = TaskCount();
  auto release = MakeChan<Unit>(0);
  Task a = Go("test/alpha", [release] { release.Recv(); });
  Task b = Go("test/\"beta\"\n", [release] { release.Recv(); });
  EXPECT_EQ(TaskCount(), base + 2);
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(a.name(), "test/alpha");

  std::string dump = TaskDump();
  // "task <id> "test/alpha" running <age>\n", the age a duration text.
  std::string head = "task " + std::to_string(a.id()) + " \"test/alpha\" running ";
  size_t at = dump.find(head);
  ASSERT_NE(at, std::string::npos) << dump;
  size_t eol = dump.find('\n', at);
  ASSERT_NE(eol, std::string::npos);
  std::string age = dump.substr(at + head.size(), eol - at - head.size());
  EXPECT_TRUE(ParseDuration(age).ok()) << age;
  // Quotes and line breaks in a name are escaped: one line per task.
  EXPECT_NE(dump.find("task " + std::to_string(b.id()) + " \"test/\\\"beta\\\"\\n\" running"), std::string::npos)
      << dump;
  EXPECT_EQ(dump.substr(0, dump.find('\n')), std::to_string(Tasks().size()) + " tasks") << dump;

  bool found = false;
  for (const TaskInfo& t : Tasks()) found = found || t.id == a.id();
  EXPECT_TRUE(found);

  EXPECT_FALSE(a.Ended());
  EXPECT_FALSE(a.JoinFor(std::chrono::milliseconds(1)));
  release.Close();
  a.Join();
  b.Join();
  EXPECT_TRUE(a.Ended());
  EXPECT_EQ(TaskCount(), base);
  EXPECT_EQ(TaskDump().find("test/alpha"), std::string::npos);
}

TEST(TasksTest, StopTokenAndDetachedHandles) {
  size_t base = TaskCount();
  std::atomic<bool> saw_stop{false};
  Task t = Go("test/stoppable", [&](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::yield();
    saw_stop = true;
  });
  Task copy = t;
  t.RequestStop();
  copy.Join();
  EXPECT_TRUE(saw_stop.load());

  // A task whose handle is dropped at once still runs to its end.
  auto done = MakeChan<int>(0);
  (void)Go("test/fire-and-forget", [done] { done.Send(5); });
  EXPECT_EQ(done.Recv(), 5);
  while (TaskCount() != base) std::this_thread::yield();
}

TEST(TasksTest, CapturesAreReleasedBeforeJoinReturns) {
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> weak = token;
  Task t = Go("test/captures", [token = std::move(token)] { (void)*token; });
  t.Join();
  EXPECT_TRUE(weak.expired());
}

TEST(TasksDeathTest, ExitStopsAndJoinsEveryTaskThenTheTimerThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A task that runs until told to stop is stopped and joined at exit; its
  // stop path may still use timers, which fire until every task has ended.
  EXPECT_EXIT(
      {
        auto started = MakeChan<Unit>(0);
        (void)Go("test/until-stopped", [started](std::stop_token st) {
          started.Send(Unit{});
          while (!st.stop_requested()) std::this_thread::yield();
          After(std::chrono::milliseconds(1)).Recv();
          std::fputs("task stopped cleanly\n", stderr);
        });
        started.Recv();
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "task stopped cleanly");
}

TEST(TasksDeathTest, ExitIsNotHeldUpForGoodByATaskThatIgnoresStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto never = MakeChan<Unit>(0);
        (void)Go("test/deaf", [never] { never.Recv(); });
        bool ended = Shutdown(std::chrono::milliseconds(10));
        std::fputs(ended ? "all ended\n" : "left running\n", stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "\"test/deaf\" running [^\n]*\nleft running");
}

TEST(TasksDeathTest, DeadlinesFiringWhileTheProcessExitsAreSafe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Deadlines fall due all through the exit; the timer thread must neither
  // touch torn-down objects nor keep firing once the exit step has run.
  EXPECT_EXIT(
      {
        std::vector<CancelableContext> ctxs;
        for (int i = 0; i < 2000; ++i) {
          ctxs.push_back(WithTimeout(Background(), std::chrono::microseconds(i * 5)));
        }
        auto* leaked = new std::vector<CancelableContext>(std::move(ctxs));
        (void)leaked;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TasksDeathTest, EscapingExceptionAbortsWithTaskName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH({ Go("test/thrower", [] { throw std::runtime_error("boom"); }).Join(); },
               "task [0-9]+ \"test/thrower\" ended by an exception: boom");
}

}  // namespace
}  // namespace kit
