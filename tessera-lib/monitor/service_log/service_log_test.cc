/*
 * Drives the trigger with a fake clock, so that minutes of periods pass without real waiting. Each
 * test waits until the loop's timer is pending before it advances the clock; an advance made
 * earlier would not count towards that timer. Uploads stands in for the real upload and lets a
 * test keep one in progress while it moves the clock or calls Stop.
 */
#include "monitor/service_log/service_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace service_log {
namespace {

using std::chrono::seconds;

// An upload that records when it started (on the fake clock) and, while
// held, blocks until released.
class Uploads {
 public:
  explicit Uploads(kit::FakeClock& clock) : clock_(clock), start_(clock.Now()) {}

  std::function<void()> Fn() {
    // The function captures this, so the Uploads object must outlive the trigger; the tests
    // declare it first, so it is destroyed last.
    return [this] {
      std::unique_lock lock(mu_);
      started_.push_back(clock_.Now() - start_);
      cv_.notify_all();
      // The wait gives up mu_ while held, which lets the test call Started and Hold during an
      // upload.
      cv_.wait(lock, [&] { return !hold_; });
      // Set only after the wait, so an upload still held is missing from Finished.
      finished_ = static_cast<int>(started_.size());
    };
  }
  void Hold(bool h) {
    std::lock_guard lock(mu_);
    hold_ = h;
    cv_.notify_all();
  }
  // Waits (in real time) until n uploads have started.
  bool AwaitStarted(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(10), [&] { return started_.size() >= n; });
  }
  std::vector<kit::Duration> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int Finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  kit::FakeClock& clock_;
  const kit::TimePoint start_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<kit::Duration> started_;
  int finished_ = 0;
  bool hold_ = false;
};

std::unique_ptr<ServiceLogging> Make(kit::FakeClock& clock, std::function<void()> upload) {
  Options o;
  o.clock = &clock;
  o.period = std::chrono::minutes(1);
  o.upload = std::move(upload);
  auto sl = NewServiceLogging(std::move(o));
  EXPECT_TRUE(sl);
  return std::move(*sl);
}

TEST(ServiceLoggingTriggerTest, AStopWithinTheFirstPeriodUploadsNothing) {
  kit::FakeClock clock;
  Uploads uploads(clock);
  auto sl = Make(clock, uploads.Fn());
  sl->Start();
  ASSERT_TRUE(clock.AwaitPending(1, seconds(10)));
  clock.Advance(seconds(30));
  sl->Stop();
  EXPECT_TRUE(uploads.Started().empty());
}

TEST(ServiceLoggingTriggerTest, EachPeriodCountsFromTheEndOfTheUploadBefore) {
  kit::FakeClock clock;
  Uploads uploads(clock);
  auto sl = Make(clock, uploads.Fn());
  sl->Start();
  for (size_t n = 1; n <= 3; ++n) {
    // The next timer is armed once the upload before has returned.
    ASSERT_TRUE(clock.AwaitPending(1, seconds(10)));
    // Set before the clock reaches the period's end, or the upload could return before the 20 s
    // are added.
    uploads.Hold(true);
    clock.Advance(seconds(59));
    EXPECT_EQ(uploads.Started().size(), n - 1);
    clock.Advance(seconds(1));
    ASSERT_TRUE(uploads.AwaitStarted(n));
    clock.Advance(seconds(20));  // the upload takes 20 s
    uploads.Hold(false);
  }
  ASSERT_TRUE(clock.AwaitPending(1, seconds(10)));
  sl->Stop();
  // The first upload starts at 60 and returns at 80, so the next starts at 80 + 60 = 140, and the
  // third at 160 + 60 = 220.
  EXPECT_EQ(uploads.Started(), (std::vector<kit::Duration>{seconds(60), seconds(140), seconds(220)}));
}

TEST(ServiceLoggingTriggerTest, StopWaitsForTheUploadInProgress) {
  kit::FakeClock clock;
  Uploads uploads(clock);
  auto sl = Make(clock, uploads.Fn());
  sl->Start();
  uploads.Hold(true);
  ASSERT_TRUE(clock.AwaitPending(1, seconds(10)));
  clock.Advance(seconds(60));
  ASSERT_TRUE(uploads.AwaitStarted(1));
  // Starts at -1 to tell a Stop that never returned from one that returned with 0 uploads
  // finished.
  std::atomic<int> finished_at_stop{-1};
  std::thread stopper([&] {
    sl->Stop();
    finished_at_stop = uploads.Finished();
  });
  // The release may come before or after Stop begins; in both cases Stop joins the task only after
  // the cycle has ended, so the count is 1.
  uploads.Hold(false);
  stopper.join();
  EXPECT_EQ(finished_at_stop.load(), 1);
  sl->Stop();  // a second Stop does nothing
}

TEST(ServiceLoggingTriggerTest, WithoutAnUploadThePeriodsPassAndTheTriggerStops) {
  kit::FakeClock clock;
  auto sl = Make(clock, nullptr);
  sl->Start();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock.AwaitPending(1, seconds(10)));
    clock.Advance(seconds(60));  // nothing to upload: the next period is armed
  }
  ASSERT_TRUE(clock.AwaitPending(1, seconds(10)));
  sl->Stop();
  // The loop stops its armed timer on the way out, so none stays pending on the clock.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace service_log
