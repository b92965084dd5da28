#include "platform/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace platform {
namespace {

// Each of the three signals closes a watch's signal and names itself; one
// that came before the watch started is not lost.
TEST(InterruptWatchTest, EachStopSignalIsSeenAndNamed) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    InterruptWatch watch;
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    ASSERT_TRUE(watch.signal().Recv() == std::nullopt);
    EXPECT_EQ(watch.number(), sig);
    watch.Stop();
    EXPECT_EQ(watch.number(), sig);
  }
  // Recorded before the watch exists: seen by it at once.
  InstallInterruptHandler();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  InterruptWatch late;
  ASSERT_TRUE(late.signal().Recv() == std::nullopt);
  EXPECT_EQ(late.number(), SIGTERM);
}

TEST(InterruptWatchTest, AStoppedWatchNamesNoSignal) {
  InterruptWatch watch;
  watch.Stop();
  ASSERT_TRUE(watch.signal().Recv() == std::nullopt);
  EXPECT_EQ(watch.number(), 0);
}

}  // namespace
}  // namespace platform
