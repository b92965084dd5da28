/*
 * Runs ParentStop and NotifyReady inside the test process, with event numbers passed through
 * environment variables as the daemon would pass them. Where a poller is started, the stop event
 * or the interrupt must end it before the StopSignal is destroyed, because the destructor joins
 * it.
 */
#include "cmd/windowsagent/windowsagent.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/event.h"
#include "platform/osenv/env.h"
#include "testsupport/http_server.h"

namespace windowsagent {
namespace {

using testsupport::ScopedEnv;

TEST(WindowsAgentTest, InvalidHandles) {
  struct Case {
    const char* stop;
    const char* ready;
    const char* want;
  } cases[] = {
      {"0", nullptr, "invalid inherited stop event"},    {"-1", nullptr, "invalid inherited stop event"},
      {"text", nullptr, "invalid inherited stop event"}, {nullptr, "0", "invalid inherited ready event"},
      {"7", "x", "invalid inherited ready event"},
  };
  for (const auto& c : cases) {
    ScopedEnv stop(kStopHandleEnv, c.stop);
    ScopedEnv ready(kReadyHandleEnv, c.ready);
    auto interrupt = kit::MakeChan<kit::Unit>();
    auto got = ParentStop(interrupt, osenv::Default());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  ScopedEnv ready(kReadyHandleEnv, "abc");
  EXPECT_EQ(NotifyReady(osenv::Default()).Message(), "invalid inherited ready event");
}

TEST(WindowsAgentTest, WithoutVariablesTheInterruptStops) {
  ScopedEnv stop(kStopHandleEnv, nullptr);
  ScopedEnv ready(kReadyHandleEnv, "");
  auto interrupt = kit::MakeChan<kit::Unit>();
  auto got = ParentStop(interrupt, osenv::Default());
  ASSERT_TRUE(got.ok());
  // The very same channel comes back, so there is no poller to join and the interrupt needs no
  // relay.
  EXPECT_TRUE(got->signal() == interrupt);
  EXPECT_FALSE(NotifyReady(osenv::Default()));
}

TEST(WindowsAgentTest, StopEventClosesTheSignal) {
  auto stop_ev = platform::Event::Create(true);
  auto ready_ev = platform::Event::Create(true);
  ASSERT_TRUE(stop_ev.ok() && ready_ev.ok());
  // The poller takes over (and closes) its own copy of the descriptor, as
  // in a child that inherited it; the test keeps its own.
  int stop_copy = dup(stop_ev->handle());
  int ready_copy = dup(ready_ev->handle());
  ScopedEnv stop(kStopHandleEnv, std::to_string(stop_copy).c_str());
  ScopedEnv ready(kReadyHandleEnv, std::to_string(ready_copy).c_str());

  auto interrupt = kit::MakeChan<kit::Unit>();
  auto got = ParentStop(interrupt, osenv::Default());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Read the flags while the descriptors are open: NotifyReady closes ready_copy, and the poller
  // closes stop_copy when it ends.
  EXPECT_NE(fcntl(stop_copy, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(ready_copy, F_GETFD) & FD_CLOEXEC, 0);

  ASSERT_FALSE(NotifyReady(osenv::Default()));
  EXPECT_EQ(std::getenv(kReadyHandleEnv), nullptr);
  EXPECT_NE(std::getenv(kStopHandleEnv), nullptr);
  // Duplicated descriptors share one kernel object, so setting the event through ready_copy is
  // visible through the original.
  auto seen = ready_ev->Wait(std::chrono::seconds(10));
  ASSERT_TRUE(seen.ok());
  EXPECT_TRUE(*seen);

  // Reporting ready must not look like a stop request, so the signal is still open here.
  bool closed = false;
  got->signal().TryRecv(&closed);
  EXPECT_FALSE(closed);
  ASSERT_FALSE(stop_ev->Set());
  EXPECT_EQ(got->signal().Recv(), std::nullopt);  // closed: the stop request
}

// The stop event is never set, so the poller can end only by finding the interrupt closed between
// two 100 ms waits. It then closes the signal, which releases Recv.
TEST(WindowsAgentTest, InterruptEndsThePoller) {
  auto stop_ev = platform::Event::Create(true);
  ASSERT_TRUE(stop_ev.ok());
  ScopedEnv stop(kStopHandleEnv, std::to_string(dup(stop_ev->handle())).c_str());
  ScopedEnv ready(kReadyHandleEnv, nullptr);
  auto interrupt = kit::MakeChan<kit::Unit>();
  auto got = ParentStop(interrupt, osenv::Default());
  ASSERT_TRUE(got.ok());
  interrupt.Close();
  EXPECT_EQ(got->signal().Recv(), std::nullopt);
}

}  // namespace
}  // namespace windowsagent
