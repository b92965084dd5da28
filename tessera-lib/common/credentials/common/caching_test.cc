#include "common/credentials/common/caching.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/chan.h"
#include "kit/context.h"
#include "kit/tasks.h"

namespace credcommon {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(ValueTest, IsReady) {
  struct Case {
    Value v;
    bool ready;
  } cases[] = {
      {Value{}, false},
      {Value::Keys("ak", "", "", "p"), false},
      {Value::Keys("", "sk", "", "p"), false},
      {Value::Keys("ak", "sk", "", "p"), true},
      {Value::Anonymous("1@t", "p"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.IsReady(), c.ready) << c.v.AccessKeyID << "/" << c.v.AnonymousIdentity;
}

TEST(ExpiryTest, WindowAndUnset) {
  kit::WallTime t = kit::WallTime{} + hours(1000);
  Expiry e;
  EXPECT_TRUE(e.IsExpired(t - hours(500)));  // never set
  e.SetExpiration(t, minutes(30));
  EXPECT_FALSE(e.IsExpired(t - minutes(31)));
  EXPECT_TRUE(e.IsExpired(t - minutes(29)));
  for (kit::Duration w : {kit::Duration(0), kit::Duration(-minutes(5))}) {
    e.SetExpiration(t, w);
    EXPECT_EQ(e.expiration(), t);
  }
}

// Keys valid `lifetime` from the clock's wall time at each fetch; counts
// fetches and fails while `fail` is set.
class FakeProvider final : public CachingProvider {
 public:
  FakeProvider(kit::Duration window, kit::Clock& clock, kit::Duration lifetime = hours(12))
      : CachingProvider("fake", window, clock), lifetime_(lifetime) {}
  std::string Name() const override { return "FakeProvider"; }

  std::atomic<int> fetches{0};
  std::atomic<bool> fail{false};

 private:
  kit::Result<Fetched> Fetch(const kit::Context&) override {
    int n = ++fetches;
    if (fail) return kit::Error::New("fetch fail");
    auto expired = typeconv::Time::FromSys(clock().WallNow() + lifetime_);
    return Accept(Value::Keys("ak" + std::to_string(n), "sk", "tok", "FakeProvider"), expired);
  }
  kit::Duration lifetime_;
};

TEST(CachingProviderTest, RefreshesBeforeExpiry) {
  kit::FakeClock clock;
  FakeProvider p(minutes(30), clock);
  // A fresh provider fetches even though nothing was cleaned.
  ASSERT_EQ(p.Retrieve()->AccessKeyID, "ak1");
  EXPECT_EQ(p.Retrieve()->AccessKeyID, "ak1");
  clock.Advance(hours(11) + minutes(29));
  EXPECT_EQ(p.Retrieve()->AccessKeyID, "ak1");
  clock.Advance(minutes(2));  // past 12 h less the window
  EXPECT_EQ(p.Retrieve()->AccessKeyID, "ak2");
  EXPECT_EQ(p.fetches, 2);
}

TEST(CachingProviderTest, ZeroWindowKeepsStatedExpiry) {
  kit::FakeClock clock;
  FakeProvider p(kit::Duration(0), clock);
  ASSERT_TRUE(p.Retrieve());
  clock.Advance(hours(11) + minutes(59));
  EXPECT_EQ(p.Retrieve()->AccessKeyID, "ak1");
  clock.Advance(minutes(2));
  EXPECT_EQ(p.Retrieve()->AccessKeyID, "ak2");
}

TEST(CachingProviderTest, CleanForcesFetch) {
  kit::FakeClock clock;
  FakeProvider p(minutes(30), clock);
  ASSERT_TRUE(p.Retrieve());
  p.Clean();
  EXPECT_FALSE(p.Cached().value.IsReady());
  EXPECT_EQ(p.Retrieve()->AccessKeyID, "ak2");
}

TEST(CachingProviderTest, FailedFetchKeepsCache) {
  kit::FakeClock clock;
  FakeProvider p(minutes(30), clock);
  ASSERT_TRUE(p.Retrieve());
  clock.Advance(hours(12));
  p.fail = true;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.Retrieve().error().Message(), "fetch fail");
  EXPECT_EQ(p.fetches, 4);  // every Retrieve after expiry fetches again
  EXPECT_EQ(p.Cached().value.AccessKeyID, "ak1");
  p.fail = false;
  EXPECT_EQ(p.Retrieve()->AccessKeyID, "ak5");
}

// A clock whose first `n` WallNow calls wait for each other: callers that
// check the cache together all see it stale before any of them fetches.
class GateClock final : public kit::Clock {
 public:
  explicit GateClock(int n) : n_(n) {}
  kit::TimePoint Now() const override { return kit::TimePoint{} + hours(1); }
  kit::WallTime WallNow() const override {
    std::unique_lock lock(gate_mu_);
    if (arrived_ < n_) {
      if (++arrived_ == n_) {
        cv_.notify_all();
      } else if (!cv_.wait_for(lock, seconds(30), [&] { return arrived_ >= n_; })) {
        timed_out_ = true;
      }
    }
    return kit::WallTime{} + hours(1000);
  }
  void Arm(int n) {
    std::lock_guard lock(gate_mu_);
    n_ = n;
    arrived_ = 0;
  }
  bool timed_out() const {
    std::lock_guard lock(gate_mu_);
    return timed_out_;
  }

 private:
  void ChangedLocked(bool) override {}
  mutable std::mutex gate_mu_;
  mutable std::condition_variable cv_;
  int n_;
  mutable int arrived_ = 0;
  mutable bool timed_out_ = false;
};

TEST(CachingProviderTest, CallersThatMissTogetherFetchOnce) {
  constexpr int kCallers = 8;
  GateClock clock(0);
  FakeProvider p(minutes(30), clock);
  ASSERT_TRUE(p.Retrieve());
  // As after a refusal by the service: the keys are forgotten and every
  // sender asks at once.
  p.Clean();
  clock.Arm(kCallers);
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      auto v = p.Retrieve();
      if (v && v->AccessKeyID == "ak2") ++ok;
    });
  }
  for (auto& t : callers) t.join();
  ASSERT_FALSE(clock.timed_out());
  EXPECT_EQ(p.fetches, 2);
  EXPECT_EQ(ok, kCallers);
}

// A provider whose fetch reports its start on `started` and then waits
// for `release` (or the end of its context), as a call to a service that
// has not answered yet.
class SlowProvider final : public CachingProvider {
 public:
  explicit SlowProvider(kit::Clock& clock) : CachingProvider("slow", minutes(30), clock) {}
  std::string Name() const override { return "SlowProvider"; }

  kit::Chan<kit::Unit> started = kit::MakeChan<kit::Unit>(1);
  kit::Chan<kit::Unit> release = kit::MakeChan<kit::Unit>(0);
  std::atomic<int> fetches{0};

 private:
  kit::Result<Fetched> Fetch(const kit::Context& ctx) override {
    ++fetches;
    started.Send(kit::Unit{});
    kit::Error ended;
    kit::Select(kit::RecvCase(release, [] {}), kit::RecvCase(ctx.Done(), [&] { ended = ctx.Err(); }));
    if (ended) return kit::Errorf("call the service fail: {}", ended);
    return Accept(Value::Keys("slow-ak", "sk", "tok", "SlowProvider"),
                  typeconv::Time::FromSys(clock().WallNow() + hours(12)));
  }
};

// While one caller waits for the service, the cache's other users do not
// wait with it, waiting callers give up with their context, and the ones
// that stay get the fetched keys without fetching again.
TEST(CachingProviderTest, ASlowFetchHoldsNoLock) {
  kit::FakeClock clock;
  SlowProvider p(clock);
  kit::Result<Value> first = kit::Error::New("not run"), second = kit::Error::New("not run");
  kit::Task fetcher = kit::Go("fetcher", [&] { first = p.Retrieve(); });
  ASSERT_TRUE(p.started.Recv());

  EXPECT_FALSE(p.Cached().value.IsReady());
  p.Clean();
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  cancel();
  kit::Result<Value> gave_up = p.RetrieveWithContext(ctx);
  ASSERT_FALSE(gave_up.ok());
  EXPECT_EQ(gave_up.error().Message(), "wait for credentials fail: context canceled");

  kit::Task waiter = kit::Go("waiter", [&] { second = p.Retrieve(); });
  p.release.Send(kit::Unit{});
  fetcher.Join();
  waiter.Join();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(first->AccessKeyID, "slow-ak");
  EXPECT_EQ(second->AccessKeyID, "slow-ak");
  EXPECT_EQ(p.fetches, 1);

  // The fetch itself ends with the context of the caller that runs it.
  p.Clean();
  auto [fetch_ctx, stop] = kit::WithCancel(kit::Background());
  kit::Result<Value> stopped = kit::Error::New("not run");
  fetcher = kit::Go("fetcher", [&, c = fetch_ctx] { stopped = p.RetrieveWithContext(c); });
  ASSERT_TRUE(p.started.Recv());
  stop();
  fetcher.Join();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().Message(), "call the service fail: context canceled");
}

}  // namespace
}  // namespace credcommon
