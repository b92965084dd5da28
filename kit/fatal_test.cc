/*
 * Runs both fatal stops in child processes and checks the line they print and, for FatalExit, the
 * status.
 */
#include "kit/fatal.h"

#include <gtest/gtest.h>

#include "kit/tasks.h"

namespace kit {
namespace {

// The task itself calls Fatal, so the child process ends before Join can return.
TEST(FatalDeathTest, FatalNamesTheTaskAndAborts) {
  EXPECT_DEATH(
      {
        Task t = Go("ingest/worker", [] { Fatal("broken invariant"); });
        t.Join();
      },
      "fatal error: \\[task ingest/worker\\] broken invariant");
}

TEST(FatalDeathTest, FatalExitEndsWithTheStatus) {
  EXPECT_EXIT(FatalExit(2, "stop now"), ::testing::ExitedWithCode(2), "\\[task main\\] stop now");
}

}  // namespace
}  // namespace kit
