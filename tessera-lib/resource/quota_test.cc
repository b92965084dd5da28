#include "resource/quota.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basis/metric/metric_list.h"
#include "kit/context.h"
#include "kit/tasks.h"
#include "kit/waitgroup.h"

namespace resource {
namespace {

using kit::detail::ChanAccess;
using std::chrono::seconds;

template <class Pred>
void WaitUntil(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

void ResetQuotaMetrics() {
  for (const metric::AgentMetric& m :
       {metric::TesseraCurrQuota, metric::TesseraBorrowedQuota, metric::TesseraReturnedQuota,
        metric::QuotaStockIsLessThan0, metric::QuotaStockIsLessThan1, metric::QuotaStockIsOverflow}) {
    m.Store(0);
  }
}

int64_t Curr() { return metric::TesseraCurrQuota.Load(); }
int64_t Borrowed() { return metric::TesseraBorrowedQuota.Load(); }
int64_t Spilled() { return metric::TesseraReturnedQuota.Load(); }

// An allocator on a fake clock whose fatal stops are recorded instead of
// ending the process.
class QuotaTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetQuotaMetrics(); }
  void TearDown() override {
    if (allocator_) {
      cancel_();
      allocator_->Join();
    }
    ResetQuotaMetrics();
  }

  QuotaAllocator& Make(int64_t stock, int64_t quota_mem_size, int64_t queue_size = 100,
                       std::function<void()> stock_back = {}) {
    allocator_ = std::make_unique<QuotaAllocator>(QuotaAllocator::Options{.init_stock = stock,
                                                                          .quota_mem_size = quota_mem_size,
                                                                          .return_queue_size = queue_size,
                                                                          .check_interval = seconds(1),
                                                                          .clock = &clock_,
                                                                          .fatal =
                                                                              [this](std::string_view msg) {
                                                                                std::lock_guard<std::mutex> lock(mu_);
                                                                                fatal_.emplace_back(msg);
                                                                              },
                                                                          .stock_back = std::move(stock_back)});
    return *allocator_;
  }
  void Start() {
    auto [ctx, cancel] = kit::WithCancel(kit::Background());
    cancel_ = std::move(cancel);
    allocator_->Start(ctx);
  }
  std::vector<std::string> Fatals() {
    std::lock_guard<std::mutex> lock(mu_);
    return fatal_;
  }

  kit::FakeClock clock_;
  std::unique_ptr<QuotaAllocator> allocator_;
  kit::CancelFunc cancel_;
  std::mutex mu_;
  std::vector<std::string> fatal_;
};

TEST_F(QuotaTest, BorrowQueueClosesBelowQuotaSizeAndReopensOnReturn) {
  QuotaAllocator& q = Make(250, 100);
  Start();
  EXPECT_EQ(Curr(), 250);
  // A send completes when the allocator takes the amount; the booking
  // follows at once.
  q.BorrowCh().Send(100);
  q.BorrowCh().Send(100);
  WaitUntil([&] { return Curr() == 50; });
  EXPECT_EQ(Borrowed(), 200);

  // 50 left: the next borrower waits on the queue.
  kit::Task third = kit::Go("test/borrower", [&] { q.BorrowCh().Send(100); });
  WaitUntil([&] { return ChanAccess::ParkedSenders(q.BorrowCh()) == 1; });
  // A return that leaves the stock below 100 keeps the queue closed.
  ReturnQuota(q.ReturnCh(), 20);
  WaitUntil([&] { return Curr() == 70; });
  EXPECT_EQ(ChanAccess::ParkedSenders(q.BorrowCh()), 1u);
  EXPECT_FALSE(third.Ended());
  EXPECT_EQ(Borrowed(), 180);

  // One that lifts it to 100 opens it, and the waiting borrow is served.
  ReturnQuota(q.ReturnCh(), 30);
  third.Join();
  WaitUntil([&] { return Curr() == 0; });
  EXPECT_EQ(Borrowed(), 250);
  EXPECT_TRUE(Fatals().empty());
}

// An allocator stopped with a loan out and a return still queued (a test's,
// or a process that makes another one) leaves nothing on the next one's
// books.
TEST_F(QuotaTest, ANewAllocatorStartsWithNothingBorrowed) {
  QuotaAllocator& first = Make(300, 100);
  Start();
  first.BorrowCh().Send(100);
  WaitUntil([&] { return Borrowed() == 100; });
  cancel_();
  first.Join();
  ReturnQuota(first.ReturnCh(), 40);
  ReturnQuota(kit::Chan<int64_t>(), 60);  // no queue: spilled
  EXPECT_EQ(Spilled(), 60);

  QuotaAllocator& second = Make(500, 100);
  EXPECT_EQ(Curr(), 500);
  EXPECT_EQ(Borrowed(), 0);
  EXPECT_EQ(Spilled(), 0);
  Start();
  second.BorrowCh().Send(100);
  WaitUntil([&] { return Borrowed() == 100; });
  EXPECT_EQ(Curr(), 400);
  EXPECT_TRUE(Fatals().empty());
}

TEST_F(QuotaTest, ClosedFromTheStartWhenTheStockIsBelowQuotaSize) {
  QuotaAllocator& q = Make(99, 100);
  Start();
  EXPECT_FALSE(q.BorrowCh().TrySend(int64_t{100}));
  kit::Task borrower = kit::Go("test/borrower", [&] { q.BorrowCh().Send(10); });
  WaitUntil([&] { return ChanAccess::ParkedSenders(q.BorrowCh()) == 1; });
  // A return of 0 is no booking and opens nothing.
  ReturnQuota(q.ReturnCh(), 0);
  WaitUntil([&] { return q.ReturnCh().Len() == 0; });
  EXPECT_FALSE(borrower.Ended());
  // A negative return (a borrower that used more than it had) is booked too.
  ReturnQuota(q.ReturnCh(), -9);
  WaitUntil([&] { return Curr() == 90; });
  EXPECT_EQ(Borrowed(), 9);
  EXPECT_FALSE(borrower.Ended());
  cancel_();
  allocator_->Join();
  // The borrower gives up: nothing was booked for it.
  EXPECT_EQ(Curr(), 90);
  EXPECT_EQ(q.BorrowCh().TryRecv(), std::optional<int64_t>(10));
  borrower.Join();
}

// Bookings that break the stock's bounds: the counter, then the fatal stop
// with its message; the allocator serves nothing more.
TEST_F(QuotaTest, BrokenBoundsAreFatal) {
  struct Case {
    std::string name;
    std::vector<int64_t> borrows;
    std::vector<int64_t> returns;
    std::string want;
    const metric::AgentMetric* counter;
  };
  const std::vector<Case> cases = {
      {"borrow beyond the stock",
       {150},
       {},
       "after borrowing: 150, quota stock is less than 0",
       &metric::QuotaStockIsLessThan0},
      {"return above the initial stock",
       {},
       {1},
       "after returning: 1, current quota stock: 101 is greater than initial quota stock: 100",
       &metric::QuotaStockIsOverflow},
      {"return of more than was borrowed",
       {100},
       {60, 41},
       "after returning: 41, current quota stock: 101 is greater than initial quota stock: 100",
       &metric::QuotaStockIsOverflow},
      {"negative return below minus the initial stock",
       {},
       {-201},
       "after returning: -201, quota stock is less than 1",
       &metric::QuotaStockIsLessThan1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetQuotaMetrics();
    fatal_.clear();
    QuotaAllocator& q = Make(100, 100);
    Start();
    for (int64_t b : c.borrows) q.BorrowCh().Send(b);
    for (int64_t r : c.returns) q.ReturnCh().Send(r);
    q.Join();
    EXPECT_THAT(Fatals(), ::testing::ElementsAre(c.want));
    EXPECT_EQ(c.counter->Load(), 1);
    allocator_.reset();
  }
}

TEST_F(QuotaTest, StockMayReachBothBounds) {
  QuotaAllocator& q = Make(100, 100);
  Start();
  q.ReturnCh().Send(-200);  // down to minus the initial stock
  WaitUntil([&] { return Curr() == -100; });
  q.ReturnCh().Send(200);  // back up to the initial stock
  WaitUntil([&] { return Curr() == 100; });
  q.BorrowCh().Send(100);  // down to exactly 0
  WaitUntil([&] { return Curr() == 0; });
  EXPECT_TRUE(Fatals().empty());
}

TEST(QuotaDeathTest, FatalStopEndsTheProcessWithStatus2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        QuotaAllocator q(
            {.init_stock = 100, .quota_mem_size = 100, .return_queue_size = 1, .check_interval = seconds(1)});
        q.Start(kit::Background());
        q.ReturnCh().Send(1);
        q.Join();
      },
      ::testing::ExitedWithCode(2),
      "after returning: 1, current quota stock: 101 is greater than initial quota stock: 100");
}

TEST_F(QuotaTest, FullReturnQueueSpillsIntoTheGaugeAndIsBookedAtTheNextDrain) {
  QuotaAllocator& q = Make(100000, 100, /*queue_size=*/2);
  // The allocator is not running yet: two returns fill the queue, the third
  // spills.
  EXPECT_TRUE(ReturnQuota(q.ReturnCh(), -3000));
  EXPECT_TRUE(ReturnQuota(q.ReturnCh(), -3000));
  EXPECT_FALSE(ReturnQuota(q.ReturnCh(), 4096));
  EXPECT_EQ(Spilled(), 4096);
  EXPECT_EQ(Curr(), 100000);

  Start();
  WaitUntil([&] { return Curr() == 94000; });
  EXPECT_EQ(Spilled(), 4096);
  clock_.Advance(seconds(1));
  WaitUntil([&] { return Spilled() == 0 && Curr() == 98096; });
  EXPECT_EQ(Borrowed(), 6000 - 4096);
  EXPECT_TRUE(Fatals().empty());
}

// The allocator's memory is given back once per burst that came back: when
// half the initial stock returned since the lowest stock a drain saw, not
// at every drain and not for returns that add up to less.
TEST_F(QuotaTest, HalfTheStockBackSinceItsLowestCallsStockBackOnce) {
  std::atomic<int> calls{0};
  QuotaAllocator& q = Make(1000, 10, 100, [&] { calls.fetch_add(1); });
  const Quota quota = q.Borrowers();
  Start();
  struct Step {
    const char* name;
    int64_t borrow;    // at once, before the drain
    int64_t returned;  // through the gauge, booked by the drain
    int64_t want_curr;
    int want_calls;
  };
  const Step steps[] = {
      {"a burst borrowed", 700, 1, 301, 0},
      {"less than half back", 0, 300, 601, 0},
      {"half the stock back since its lowest", 0, 299, 900, 1},
      {"nothing more comes back", 0, 1, 901, 1},
      {"a smaller burst", 450, 1, 452, 1},
      {"the smaller burst back", 0, 449, 901, 1},
      {"a larger burst", 800, 1, 102, 1},
      {"the larger burst back", 0, 797, 899, 2},
      {"one more drain", 0, 1, 900, 2},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    if (st.borrow > 0) {
      ASSERT_TRUE(quota.TryBorrow(st.borrow));
    }
    metric::TesseraReturnedQuota.Add(st.returned);
    clock_.Advance(seconds(1));
    WaitUntil([&] { return Curr() == st.want_curr; });
    // A call this drain owes comes right after its booking; one it must not
    // make would show at a later step, whose drain comes after this one's.
    WaitUntil([&] { return calls.load() >= st.want_calls; });
    EXPECT_EQ(calls.load(), st.want_calls);
  }
  EXPECT_TRUE(Fatals().empty());
}

TEST_F(QuotaTest, ReturnWithoutQueueSpills) {
  EXPECT_FALSE(ReturnQuota(kit::Chan<int64_t>(), 512));
  EXPECT_EQ(Spilled(), 512);
}

TEST_F(QuotaTest, JsonText) {
  QuotaAllocator& q = Make(53687091, 524288);
  EXPECT_EQ(QuotaJson(q.init_stock()), R"({"BorrowedQuota":0,"CurrQuotaStock":53687091,"InitQuotaStock":53687091})");
  Start();
  q.BorrowCh().Send(524288);
  // The borrowed count moves before the stock: wait for both.
  WaitUntil([&] { return Borrowed() == 524288 && Curr() == 53687091 - 524288; });
  EXPECT_EQ(QuotaJson(q.init_stock()),
            R"({"BorrowedQuota":524288,"CurrQuotaStock":53162803,"InitQuotaStock":53687091})");
}

// Many borrowers and returners at once, with a small return queue that
// spills: when all is given back, the stock is whole.
TEST_F(QuotaTest, ConcurrentBorrowAndReturnEndsWithTheStockWhole) {
  constexpr int64_t kQuota = 1000;
  constexpr int64_t kStock = 8 * kQuota;
  constexpr int kBorrowers = 32;
  constexpr int kReturners = 8;
  constexpr int kRounds = 200;
  QuotaAllocator& q = Make(kStock, kQuota, /*queue_size=*/4);
  Start();

  // Borrowers give back a third at once and hand the rest to returners,
  // which give it back in two pieces.
  auto handoff = kit::MakeChan<int64_t>(16);
  std::vector<kit::Task> returners;
  for (int r = 0; r < kReturners; ++r) {
    returners.push_back(kit::Go("test/returner", [&] {
      while (std::optional<int64_t> amount = handoff.Recv()) {
        ReturnQuota(q.ReturnCh(), *amount / 2);
        ReturnQuota(q.ReturnCh(), *amount - *amount / 2);
      }
    }));
  }
  std::atomic<int> borrowers_left{kBorrowers};
  std::vector<kit::Task> borrowers;
  for (int b = 0; b < kBorrowers; ++b) {
    borrowers.push_back(kit::Go("test/borrower", [&, b] {
      for (int i = 0; i < kRounds; ++i) {
        q.BorrowCh().Send(kQuota);
        const int64_t now = (b + i) % 3 == 0 ? kQuota : kQuota / 3;
        ReturnQuota(q.ReturnCh(), now);
        if (now < kQuota) handoff.Send(kQuota - now);
      }
      borrowers_left.fetch_sub(1);
    }));
  }
  // Spilled returns come back only at a drain: keep time moving until every
  // borrower is through.
  while (borrowers_left.load() > 0) {
    clock_.Advance(seconds(1));
    std::this_thread::yield();
  }
  for (auto& t : borrowers) t.Join();
  handoff.Close();
  for (auto& t : returners) t.Join();
  // Whatever spilled last is booked at the next drain.
  clock_.Advance(seconds(1));
  WaitUntil([&] { return Curr() == kStock && Borrowed() == 0 && Spilled() == 0; });
  EXPECT_TRUE(Fatals().empty());
  EXPECT_EQ(
      metric::QuotaStockIsLessThan0.Load() + metric::QuotaStockIsLessThan1.Load() + metric::QuotaStockIsOverflow.Load(),
      0);
}

// Borrows the stock serves at once, and returns, are booked without the
// allocator task (not started here); a borrow that would leave less than
// quota_mem_size is refused, as the last of the stock goes through the
// queue.
TEST_F(QuotaTest, BorrowsAndReturnsAreBookedAtOnceWhileTheStockServesThem) {
  QuotaAllocator& q = Make(250, 100);
  const Quota quota = q.Borrowers();
  struct Step {
    const char* name;
    int64_t borrow;  // 0: a return of `give_back`
    int64_t give_back;
    bool want_booked;
    int64_t want_curr;
  };
  const Step steps[] = {
      {"a loan leaving 150", 100, 0, true, 150},
      {"one more would leave 50", 100, 0, false, 150},
      {"a smaller one leaves 100", 50, 0, true, 100},
      {"nothing more at once", 1, 0, false, 100},
      {"a return", 0, 30, true, 130},
      {"the stock whole again", 0, 120, true, 250},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    if (st.borrow > 0) {
      EXPECT_EQ(quota.TryBorrow(st.borrow), st.want_booked);
    } else {
      quota.Return(st.give_back);
    }
    EXPECT_EQ(Curr(), st.want_curr);
    EXPECT_EQ(Borrowed(), 250 - st.want_curr);
  }
  EXPECT_EQ(q.ReturnCh().Len(), 0u);
  // Without books (the queues alone) nothing is booked at once.
  EXPECT_FALSE(Quota(q.BorrowCh(), q.ReturnCh()).TryBorrow(1));
  EXPECT_TRUE(Fatals().empty());
}

// A borrower waiting on the queue is served by the allocator task, which
// must see the stock the returns leave: one booked at once before the
// borrower came (the task asleep with the queue shut) and one made while it
// waits (which then goes through the queue, waking the task).
TEST_F(QuotaTest, AWaitingBorrowerIsServedOnceReturnsRefillTheStock) {
  QuotaAllocator& q = Make(250, 100);
  Start();
  const Quota quota = q.Borrowers();
  q.BorrowCh().Send(200);  // through the queue: the task shuts it at 50
  WaitUntil([&] { return Curr() == 50; });
  quota.Return(100);  // booked at once: the task sleeps on
  EXPECT_EQ(Curr(), 150);
  ASSERT_FALSE(quota.TryBorrow(100));  // would leave less than 100
  kit::Task first = kit::Go("test/borrower", [&] {
    const Quota::Waiting waiting = quota.Wait();
    quota.BorrowCh().Send(100);
  });
  first.Join();
  WaitUntil([&] { return Curr() == 50; });

  kit::Task second = kit::Go("test/borrower", [&] {
    const Quota::Waiting waiting = quota.Wait();
    quota.BorrowCh().Send(100);
  });
  WaitUntil([&] { return ChanAccess::ParkedSenders(q.BorrowCh()) == 1; });
  // Someone waits: a return takes the queue, and its booking opens it.
  quota.Return(60);
  second.Join();
  WaitUntil([&] { return Curr() == 10; });
  EXPECT_EQ(Borrowed(), 240);
  EXPECT_TRUE(Fatals().empty());
}

// A return booked at once that lifts the stock above its start is fatal
// like one from the queue, and nothing is lent at once afterwards.
TEST_F(QuotaTest, AReturnBookedAtOnceBeyondTheLoansIsFatal) {
  QuotaAllocator& q = Make(1000, 100);
  const Quota quota = q.Borrowers();
  ASSERT_TRUE(quota.TryBorrow(100));
  quota.Return(101);
  EXPECT_THAT(Fatals(),
              ::testing::ElementsAre(
                  "after returning: 101, current quota stock: 1001 is greater than initial quota stock: 1000"));
  EXPECT_EQ(metric::QuotaStockIsOverflow.Load(), 1);
  EXPECT_FALSE(quota.TryBorrow(100));
}

// A debt on the queue holds the returns of records sent behind it until it
// is booked: the output's return of the records it paid for, booked at once
// before it, would lift the stock above its start. A harvester's return of
// what its loan did not use is booked at once meanwhile, and once the debt
// is booked, records sent are too.
TEST_F(QuotaTest, ReturnsOfRecordsSentWaitBehindAQueuedDebt) {
  QuotaAllocator& q = Make(1000, 100);
  const Quota quota = q.Borrowers();
  ASSERT_TRUE(quota.TryBorrow(100));
  ASSERT_TRUE(quota.TryBorrow(100));
  quota.Return(-50);      // 150 records held on the first loan
  quota.ReturnHeld(150);  // those records sent
  quota.Return(100);      // the second loan not used
  EXPECT_EQ(Curr(), 900);
  EXPECT_EQ(q.ReturnCh().Len(), 2u);
  Start();
  WaitUntil([&] { return Curr() == 1000 && q.ReturnCh().Len() == 0; });
  // Nothing queued ahead: booked at once again.
  ASSERT_TRUE(quota.TryBorrow(100));
  quota.ReturnHeld(100);
  EXPECT_EQ(Curr(), 1000);
  EXPECT_EQ(q.ReturnCh().Len(), 0u);
  EXPECT_EQ(Borrowed(), 0);
  EXPECT_TRUE(Fatals().empty());
}

// Borrowers that take the stock at once where they can and wait on the
// queue where they cannot, with returns at once and through a small queue
// that spills, and debts: when all is given back, the stock is whole, and
// no booking broke its bounds. (A return that spilled and was booked at a
// drain before a debt still on the queue would lift a stock near its start
// above it: the drain books the queue first.)
TEST_F(QuotaTest, BorrowsAtOnceAndOnTheQueueTogetherEndWithTheStockWhole) {
  constexpr int64_t kQuota = 1000;
  constexpr int64_t kStock = 8 * kQuota;
  constexpr int kBorrowers = 32;
  constexpr int kRounds = 200;
  QuotaAllocator& q = Make(kStock, kQuota, /*queue_size=*/4);
  Start();
  const Quota quota = q.Borrowers();
  // Ends the borrowers' waits once a booking broke the bounds, which stops
  // the allocator.
  auto [stop, give_up] = kit::WithCancel(kit::Background());
  std::atomic<int> borrowers_left{kBorrowers};
  std::atomic<int64_t> at_once{0};
  std::vector<kit::Task> borrowers;
  for (int b = 0; b < kBorrowers; ++b) {
    borrowers.push_back(kit::Go("test/borrower", [&, b, stop = stop] {
      for (int i = 0; i < kRounds; ++i) {
        if (quota.TryBorrow(kQuota)) {
          at_once.fetch_add(1);
        } else {
          Quota::Waiting waiting = quota.Wait();
          bool served = false;
          kit::Select(kit::SendCase(q.BorrowCh(), kQuota, [&] { served = true; }), kit::RecvCase(stop.Done()));
          if (!served) break;
          waiting.Served();
        }
        // Most goes back at once, the rest through the queue (the output's
        // way), and every third round a debt is booked first.
        const int64_t debt = (b + i) % 3 == 0 ? kQuota / 10 : 0;
        if (debt > 0) q.ReturnCh().Send(-debt);
        quota.Return(kQuota / 2);
        ReturnQuota(q.ReturnCh(), kQuota / 2 + debt);
      }
      borrowers_left.fetch_sub(1);
    }));
  }
  // Spilled returns come back only at a drain: keep time moving until every
  // borrower is through.
  while (borrowers_left.load() > 0 && Fatals().empty()) {
    clock_.Advance(seconds(1));
    std::this_thread::yield();
  }
  give_up();
  for (auto& t : borrowers) t.Join();
  ASSERT_THAT(Fatals(), ::testing::IsEmpty());
  clock_.Advance(seconds(1));
  WaitUntil([&] { return Curr() == kStock && Borrowed() == 0 && Spilled() == 0; });
  EXPECT_GT(at_once.load(), 0);
  EXPECT_TRUE(Fatals().empty());
  EXPECT_EQ(
      metric::QuotaStockIsLessThan0.Load() + metric::QuotaStockIsLessThan1.Load() + metric::QuotaStockIsOverflow.Load(),
      0);
}

TEST(QuotaSettingsTest, InitialStock) {
  common::Config cfg = common::NewDefaultConfig();
  cfg.MaxMem = 1073741824;
  EXPECT_EQ(InitialStock(cfg).value(), 53687091);
  cfg.UsedMemRatio = 0;
  EXPECT_EQ(InitialStock(cfg).error().Message(), "initial quota stock is zero");
  cfg.UsedMemRatio = 1e-12;  // truncates to nothing too
  EXPECT_EQ(InitialStock(cfg).error().Message(), "initial quota stock is zero");
  cfg.UsedMemRatio = -0.05;
  EXPECT_EQ(InitialStock(cfg).error().Message(), "initial quota stock is negative: -53687091");
}

TEST(QuotaSettingsTest, RateLimitersFromTheirSections) {
  struct Case {
    std::string name;
    int64_t stock;
    common::RateLimiterConfig cfg;
    // name -> {limit, burst, policy}; absent names are not built
    std::map<std::string, std::tuple<double, int64_t, std::string>> want;
  };
  common::RateLimiterConfig defaults = common::NewDefaultConfig().RateLimiter;
  common::RateLimiterConfig disk_off = defaults;
  disk_off.DiskBandwidthRateLimiter.Enable = false;
  common::RateLimiterConfig burst_set = defaults;
  burst_set.NetworkBandwidthRateLimiter.Burst = 1000;
  burst_set.NetworkBandwidthRateLimiter.Policy = "rate_limiter_discard";
  common::RateLimiterConfig iops_on = defaults;
  iops_on.DiskIopsRateLimiter = {true, 10, 10, "rate_limiter_discard"};
  const std::vector<Case> cases = {
      {"defaults",
       53687091,
       defaults,
       {{"disk_bandwidth_rate_limiter", {85899345, 107374182, "rate_limiter_block"}},
        {"net_bandwidth_rate_limiter", {85899345, 107374182, "rate_limiter_block"}}}},
      {"computed burst stops at 300 MiB",
       161061273,
       defaults,
       {{"disk_bandwidth_rate_limiter", {251658240, 314572800, "rate_limiter_block"}},
        {"net_bandwidth_rate_limiter", {251658240, 314572800, "rate_limiter_block"}}}},
      {"disabled section",
       53687091,
       disk_off,
       {{"net_bandwidth_rate_limiter", {85899345, 107374182, "rate_limiter_block"}}}},
      {"configured burst keeps the configured limit, 0 included",
       53687091,
       burst_set,
       {{"disk_bandwidth_rate_limiter", {85899345, 107374182, "rate_limiter_block"}},
        {"net_bandwidth_rate_limiter", {0, 1000, "rate_limiter_discard"}}}},
      {"no limiter from the iops section",
       53687091,
       iops_on,
       {{"disk_bandwidth_rate_limiter", {85899345, 107374182, "rate_limiter_block"}},
        {"net_bandwidth_rate_limiter", {85899345, 107374182, "rate_limiter_block"}}}},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    ratelimiter::RateLimiterMap out;
    ASSERT_FALSE(BuildRateLimiters(c.cfg, c.stock, kit::SystemClock(), out));
    ASSERT_EQ(out.size(), c.want.size());
    for (const auto& [name, want] : c.want) {
      ASSERT_TRUE(out.count(name)) << name;
      EXPECT_EQ(out[name]->limit(), std::get<0>(want)) << name;
      EXPECT_EQ(out[name]->burst(), std::get<1>(want)) << name;
      EXPECT_EQ(out[name]->policy(), std::get<2>(want)) << name;
    }
    // The computed values are written back into the section.
    if (out.count("disk_bandwidth_rate_limiter")) {
      EXPECT_EQ(c.cfg.DiskBandwidthRateLimiter.Burst, out["disk_bandwidth_rate_limiter"]->burst());
    }
  }
}

TEST(QuotaSettingsTest, BlockingLimiterNeedsAWaitTime) {
  common::RateLimiterConfig cfg = common::NewDefaultConfig().RateLimiter;
  cfg.WaitTimeout = kit::Duration::zero();
  ratelimiter::RateLimiterMap out;
  EXPECT_EQ(BuildRateLimiters(cfg, 1000, kit::SystemClock(), out).Message(),
            "init rate limiter fail: value of rate_limiter.wait_timeout is 0s, not positive");
  // Limiters that never wait do not need one.
  cfg.DiskBandwidthRateLimiter.Policy = "rate_limiter_discard";
  cfg.NetworkBandwidthRateLimiter.Enable = false;
  EXPECT_FALSE(BuildRateLimiters(cfg, 1000, kit::SystemClock(), out));
}

// The refusals of InitQuota start nothing.
TEST(QuotaSettingsTest, InitQuotaRefusesUnworkableSettings) {
  struct Case {
    std::string name;
    void (*change)(common::Config&);
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no stock", [](common::Config& c) { c.UsedMemRatio = 0; }, "initial quota stock is zero"},
      {"negative queue size", [](common::Config& c) { c.ReturnQuotaQueueSize = -1; },
       "init quota fail: value of return_quota_queue_size is -1, less than 0"},
      {"no drain period", [](common::Config& c) { c.ReturnQuotaCheckInterval = kit::Duration::zero(); },
       "init quota fail: value of return_quota_check_interval is 0s, not positive"},
      {"negative wait", [](common::Config& c) { c.RateLimiter.WaitTimeout = -seconds(1); },
       "init rate limiter fail: value of rate_limiter.wait_timeout is -1s, not positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::Config cfg;
    cfg.MaxMem = 1073741824;
    c.change(cfg);
    QuotaState state;
    EXPECT_EQ(InitQuota(cfg, state).Message(), c.want);
    EXPECT_EQ(state.allocator, nullptr);
    EXPECT_TRUE(state.rate_limiters.empty());
  }
}

// The allocator InitQuota starts runs until the agent's root context is
// done, so the test runs in a child process of its own.
TEST(QuotaDeathTest, InitQuotaWithDefaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        common::Config cfg;
        cfg.MaxMem = 1073741824;
        QuotaState state;
        kit::Error err = InitQuota(cfg, state);
        auto check = [](bool ok, const char* what) {
          if (!ok) {
            std::cerr << "failed: " << what << std::endl;
            std::_Exit(1);
          }
        };
        check(!err, "InitQuota");
        check(state.init_stock.load() == 53687091, "stock");
        check(QuotaJson(state.init_stock.load()) ==
                  R"({"BorrowedQuota":0,"CurrQuotaStock":53687091,"InitQuotaStock":53687091})",
              "json at start");
        const Quota quota = state.allocator->Borrowers();
        const kit::Chan<int64_t>& return_ch = state.allocator->ReturnCh();
        check(quota.BorrowCh().Cap() == 0 && return_ch.Cap() == 100 && quota.ReturnCh() == return_ch, "queues");
        quota.BorrowCh().Send(524288);
        while (metric::TesseraBorrowedQuota.Load() != 524288) std::this_thread::yield();
        check(QuotaJson(state.init_stock.load()) ==
                  R"({"BorrowedQuota":524288,"CurrQuotaStock":53162803,"InitQuotaStock":53687091})",
              "json after a borrow");
        ReturnQuota(return_ch, 524288);
        while (metric::TesseraCurrQuota.Load() != 53687091) std::this_thread::yield();
        auto& limiters = state.rate_limiters;
        check(limiters.size() == 2, "two limiters");
        check(limiters["disk_bandwidth_rate_limiter"]->burst() == 107374182, "disk burst");
        check(limiters["net_bandwidth_rate_limiter"]->limit() == 85899345, "net limit");
        check(cfg.RateLimiter.NetworkBandwidthRateLimiter.Burst == 107374182, "written back");
        std::cerr << "quota ready" << std::endl;
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "quota ready");
}

}  // namespace
}  // namespace resource
