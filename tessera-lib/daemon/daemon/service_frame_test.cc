#include "daemon/daemon/service_frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "kit/tasks.h"

namespace tesseradaemon {
namespace {

using platform::ServiceControl;
using platform::ServiceState;
using platform::ServiceStatus;

// A run driven by the test: it reports ready when `go` closes and ends with
// `end`'s error once stopped (or when `end` gets a value).
class FrameTest : public ::testing::Test {
 protected:
  void Start() {
    ServiceRun svc;
    // The run holds its own handles: its task may outlive the test.
    svc.run = [go = go_, end = end_](std::function<void()> ready) -> kit::Error {
      bool started = false;
      kit::Error early;
      kit::Select(kit::RecvCase(go, [&] { started = true; }),
                  kit::RecvCase(end, [&](kit::Error e, bool) { early = e; }));
      if (!started) return early;
      ready();
      return end.Recv().value_or(kit::Error());
    };
    svc.stop = [this] {
      ++stops_;
      if (stop_ends_) end_.Send(kit::Error());
    };
    frame_ = kit::Go("test/frame", [this, svc] {
      exit_ = ExecuteService(
          svc, requests_, [this](const ServiceStatus& s) { reports_.Send(s); }, clock_, &err_);
    });
    EXPECT_EQ(Next(), (ServiceStatus{ServiceState::kStartPending, 0, 1, 10000}));
    ASSERT_TRUE(clock_.AwaitPending(1, std::chrono::seconds(30)));  // the ticker
  }
  ServiceStatus Next() { return reports_.Recv().value_or(ServiceStatus{}); }

  kit::FakeClock clock_;
  kit::Chan<kit::Unit> go_ = kit::MakeChan<kit::Unit>();
  kit::Chan<kit::Error> end_ = kit::MakeChan<kit::Error>(1);
  kit::Chan<ServiceControl> requests_ = kit::MakeChan<ServiceControl>(0);
  // Room for a report a second over the whole stop limit: the frame must
  // never wait on a test that is not reading (StopLimit advances 150 s).
  kit::Chan<ServiceStatus> reports_ = kit::MakeChan<ServiceStatus>(1000);
  std::atomic<int> stops_{0};
  bool stop_ends_ = true;
  kit::Task frame_;
  platform::ServiceExit exit_;
  kit::Error err_;
};

TEST_F(FrameTest, StopBeforeReadyWaitsForReadiness) {
  Start();
  requests_.Send(ServiceControl::kInterrogate);
  EXPECT_EQ(Next(), (ServiceStatus{ServiceState::kStartPending, 0, 1, 10000}));
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Next().checkpoint, 2u);
  requests_.Send(ServiceControl::kStop);
  EXPECT_EQ(Next(), (ServiceStatus{ServiceState::kStopPending, 0, 1, 10000}));
  requests_.Send(ServiceControl::kShutdown);  // a second stop changes nothing
  EXPECT_EQ(stops_, 0);
  go_.Close();  // ready: stop is called now, running is never reported
  frame_.Join();
  EXPECT_EQ(stops_, 1);
  EXPECT_FALSE(exit_.service_specific);
  EXPECT_EQ(exit_.code, 0u);
  EXPECT_FALSE(err_);
  while (auto s = reports_.TryRecv()) EXPECT_NE(s->state, ServiceState::kRunning);
}

TEST_F(FrameTest, RunningThenStopAndTheClosedQueue) {
  Start();
  go_.Close();
  EXPECT_EQ(Next(), (ServiceStatus{ServiceState::kRunning, platform::kAcceptStop | platform::kAcceptShutdown, 0, 0}));
  clock_.Advance(std::chrono::seconds(1));  // no checkpoints while running
  requests_.Send(ServiceControl::kInterrogate);
  EXPECT_EQ(Next().state, ServiceState::kRunning);
  requests_.Close();  // the manager is gone: as a stop
  frame_.Join();
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(exit_.code, 0u);
}

TEST_F(FrameTest, FailedRunEndsWithTheServiceSpecificCode) {
  Start();
  end_.Send(kit::Errorf("collector did not become ready: wait result=258"));
  frame_.Join();
  EXPECT_TRUE(exit_.service_specific);
  EXPECT_EQ(exit_.code, 1u);
  EXPECT_EQ(err_.Message(), "collector did not become ready: wait result=258");
}

// A run that does not end within 150 s of the stop.
TEST_F(FrameTest, StopLimit) {
  stop_ends_ = false;
  Start();
  go_.Close();
  (void)Next();
  requests_.Send(ServiceControl::kStop);
  (void)Next();
  ASSERT_TRUE(clock_.AwaitPending(2, std::chrono::seconds(30)));
  clock_.Advance(std::chrono::seconds(149));
  EXPECT_FALSE(frame_.Ended());
  clock_.Advance(std::chrono::seconds(1));
  frame_.Join();
  EXPECT_TRUE(exit_.service_specific);
  EXPECT_EQ(exit_.code, 1u);
  EXPECT_EQ(err_.Message(), "Windows daemon stop exceeded 150 seconds");
  end_.Send(kit::Error());  // lets the run's task end
}

}  // namespace
}  // namespace tesseradaemon
