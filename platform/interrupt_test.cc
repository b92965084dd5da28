#include "platform/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "testsupport/wait.h"

namespace platform {
namespace {

// Waits until `watch` sees a signal, sending `sig` to this process again
// every half second. Under ThreadSanitizer the runtime's own thread may
// take a signal sent to the process and never hand it on, so one send is
// not always enough there; the watch names the first signal it sees.
void AwaitSeen(InterruptWatch& watch, int sig) {
  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    bool closed = false;
    (void)watch.signal().TryRecv(&closed);
    if (closed) return true;
    if (std::chrono::steady_clock::now() - sent > std::chrono::milliseconds(500)) {
      sent = std::chrono::steady_clock::now();
      (void)::kill(::getpid(), sig);
    }
    return false;
  }));
}

// Each of the three signals closes a watch's signal and names itself; one
// that came before the watch started is not lost.
TEST(InterruptWatchTest, EachStopSignalIsSeenAndNamed) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    InterruptWatch watch;
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    AwaitSeen(watch, sig);
    EXPECT_EQ(watch.number(), sig);
    watch.Stop();
    EXPECT_EQ(watch.number(), sig);
  }
  // Recorded before the watch exists: seen by it at once.
  InstallInterruptHandler();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  InterruptWatch late;
  AwaitSeen(late, SIGTERM);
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
