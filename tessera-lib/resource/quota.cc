#include "resource/quota.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "basis/logp/logp.h"
#include "basis/metric/metric_list.h"
#include "brisa/api.h"
#include "common/tessera/tessera.h"
#include "kit/fatal.h"
#include "platform/allocator.h"

namespace resource {

namespace {

// The largest burst computed for a limiter: 300 MiB.
constexpr int64_t kMaxComputedBurst = 314572800;

}  // namespace

// The stock's books, kept in the process-wide gauges. Every booking, at
// once or by the allocator task, is made under one lock, so that the test
// of a borrow at once and its booking see the same stock.
struct QuotaBooks {
  QuotaBooks(int64_t init_stock, int64_t quota_mem_size, FatalFunc fatal)
      : init_stock(init_stock), quota_mem_size(quota_mem_size), fatal(std::move(fatal)) {}

  const int64_t init_stock;
  const int64_t quota_mem_size;
  const FatalFunc fatal;
  std::mutex mu;
  int64_t waiting = 0;  // guarded by mu: borrowers on the queue
  // Guarded by mu: borrowers served on the queue whose Waiting ended; they
  // leave `waiting` once the allocator task has booked what it took off the
  // queue (EndServedWaits), never before their loan is booked.
  int64_t served = 0;
  // Guarded by mu: debts sent on the return queue (Quota::Return) and not
  // yet booked. While there is one, the returns of records sent
  // (Quota::ReturnHeld) are not booked at once: the records a debt paid for
  // may be among them, and booked before the debt they would lift the stock
  // above its start.
  int64_t debts = 0;

  // With mu not held, on the allocator task after a booking: the borrowers
  // served so far no longer wait.
  void EndServedWaits() {
    std::lock_guard<std::mutex> lock(mu);
    waiting -= std::exchange(served, 0);
  }
  // A booking broke the stock's bounds: nothing is served any more.
  std::atomic<bool> broken{false};

  // Books a borrow or a return; false after a booking that broke the
  // bounds (counted, and the fatal stop called outside the lock).
  bool Borrow(int64_t amount) {
    std::unique_lock<std::mutex> lock(mu);
    return Booked(lock, BorrowLocked(amount));
  }
  bool Return(int64_t amount) {
    std::unique_lock<std::mutex> lock(mu);
    if (amount < 0 && debts > 0) --debts;
    return Booked(lock, ReturnLocked(amount));
  }
  // Books a return unless a borrower waits on the queue, or (for records
  // sent, `held`) a debt is queued; false then.
  bool ReturnUnlessWaiting(int64_t amount, bool held) {
    std::unique_lock<std::mutex> lock(mu);
    if (waiting > 0 || (held && debts > 0)) return false;
    (void)Booked(lock, ReturnLocked(amount));
    return true;
  }

  // With mu held: books, and gives the message of a broken bound (its
  // counter counted), or nothing.
  std::string BorrowLocked(int64_t amount) {
    metric::TesseraBorrowedQuota.Add(amount);
    const int64_t stock = metric::TesseraCurrQuota.Add(-amount);
    if (stock < 0) {
      return Broken(metric::QuotaStockIsLessThan0,
                    fmt::format("after borrowing: {}, quota stock is less than 0", amount));
    }
    return {};
  }
  std::string ReturnLocked(int64_t amount) {
    metric::TesseraBorrowedQuota.Add(-amount);
    const int64_t stock = metric::TesseraCurrQuota.Add(amount);
    if (stock < -init_stock) {
      return Broken(metric::QuotaStockIsLessThan1,
                    fmt::format("after returning: {}, quota stock is less than 1", amount));
    }
    if (stock > init_stock) {
      return Broken(metric::QuotaStockIsOverflow,
                    fmt::format("after returning: {}, current quota stock: {} is greater than initial quota stock: {}",
                                amount, stock, init_stock));
    }
    return {};
  }

 private:
  std::string Broken(const metric::AgentMetric& counter, std::string message) {
    counter.Add(1);
    broken.store(true, std::memory_order_release);
    return message;
  }
  bool Booked(std::unique_lock<std::mutex>& lock, std::string message) {
    if (message.empty()) return true;
    lock.unlock();
    fatal(message);
    return false;
  }
};

Quota::Quota(kit::Chan<int64_t> borrow, kit::Chan<int64_t> ret) : Quota(std::move(borrow), std::move(ret), nullptr) {}

Quota::Quota(kit::Chan<int64_t> borrow, kit::Chan<int64_t> ret, std::shared_ptr<QuotaBooks> books)
    : borrow_(std::move(borrow)), return_(std::move(ret)), books_(std::move(books)) {}

bool Quota::TryBorrow(int64_t amount) const {
  if (!books_ || books_->broken.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(books_->mu);
  // The last quota_mem_size of the stock is lent by the allocator task
  // alone: the borrow it took off its queue once the stock was open is
  // booked later, and must still find it there.
  if (books_->waiting > 0 || metric::TesseraCurrQuota.Load() - amount < books_->quota_mem_size) return false;
  (void)books_->BorrowLocked(amount);  // leaves at least quota_mem_size
  return true;
}

Quota::Waiting::~Waiting() {
  if (!books_) return;
  if (!served_) {
    std::lock_guard<std::mutex> lock(books_->mu);
    --books_->waiting;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(books_->mu);
    ++books_->served;
  }
  // Has the allocator task let the borrower go at once if it booked the
  // loan already (else it does right after the booking): until then the
  // borrower's returns would all take the queue.
  (void)return_.TrySend(0);
}

Quota::Waiting Quota::Wait() const {
  if (!books_) return Waiting(nullptr, {});
  {
    std::lock_guard<std::mutex> lock(books_->mu);
    ++books_->waiting;
  }
  // The task may sleep with the queue shut since the stock it saw last:
  // returns booked at once since then did not wake it. An amount of 0 books
  // nothing and has it look again (a full queue wakes it anyway).
  (void)return_.TrySend(0);
  return Waiting(books_.get(), return_);
}

void Quota::Return(int64_t amount) const {
  if (amount < 0) {
    // A debt never spills: booked in queue order, before any return of the
    // records it paid for (a spilled one included, see the drain), and
    // until it is, those returns take the queue behind it.
    if (books_) {
      std::lock_guard<std::mutex> lock(books_->mu);
      ++books_->debts;
    }
    return_.Send(amount);
    return;
  }
  ReturnPositive(amount, false);
}

void Quota::ReturnHeld(int64_t amount) const {
  if (amount < 0) return Return(amount);
  ReturnPositive(amount, true);
}

void Quota::ReturnPositive(int64_t amount, bool held) const {
  if (amount > 0 && books_ && !books_->broken.load(std::memory_order_acquire) &&
      books_->ReturnUnlessWaiting(amount, held)) {
    return;
  }
  ReturnQuota(return_, amount);
}

QuotaAllocator::QuotaAllocator(Options options)
    : opts_(std::move(options)),
      borrow_(kit::MakeChan<int64_t>(0)),
      return_(kit::MakeChan<int64_t>(static_cast<size_t>(opts_.return_queue_size))),
      books_(std::make_shared<QuotaBooks>(opts_.init_stock, opts_.quota_mem_size, opts_.fatal)) {
  // The books start afresh: what an allocator before this one lent, or had
  // returned to it without booking, is not against this stock (a process
  // that makes a second allocator would otherwise report the first one's
  // loans as borrowed for ever, with the stock full).
  metric::TesseraCurrQuota.Store(opts_.init_stock);
  metric::TesseraBorrowedQuota.Store(0);
  metric::TesseraReturnedQuota.Store(0);
}

QuotaAllocator::~QuotaAllocator() { Join(); }

void QuotaAllocator::Start(const kit::Context& ctx) {
  if (task_) kit::Fatal("quota allocator already started");
  // Made here rather than on the task, so that the first drain is due one
  // interval after Start.
  kit::Ticker drain = kit::NewTicker(opts_.check_interval, *opts_.clock);
  task_ = kit::Go("resource/quota_allocator", [this, ctx, drain] { Run(ctx, drain); });
}

void QuotaAllocator::Join() const {
  if (task_) task_.Join();
}

bool QuotaAllocator::Open() const {
  return !books_->broken.load(std::memory_order_acquire) && metric::TesseraCurrQuota.Load() >= opts_.quota_mem_size;
}

void QuotaAllocator::Run(const kit::Context& ctx, const kit::Ticker& drain) {
  // The borrow queue served: the queue itself while open, nil while closed.
  kit::Chan<int64_t> serving = Open() ? borrow_ : kit::Chan<int64_t>();
  for (bool running = true; running;) {
    kit::Select(kit::RecvCase(ctx.Done(), [&] { running = false; }),
                kit::RecvCase(return_,
                              [&](int64_t amount, bool ok) {
                                if (ok && amount != 0) running = books_->Return(amount);
                              }),
                kit::RecvCase(serving,
                              [&](int64_t amount, bool ok) {
                                if (ok) running = books_->Borrow(amount);
                              }),
                kit::RecvCase(drain.C(), [&] {
                  // What the queue holds now is booked before what spilled
                  // until now: a debt is queued before any return of the
                  // records it paid for, and booked after such a return,
                  // it would let the stock pass its start.
                  const int64_t spilled = metric::TesseraReturnedQuota.Swap(0);
                  while (running) {
                    std::optional<int64_t> queued = return_.TryRecv();
                    if (!queued) break;
                    if (*queued != 0) running = books_->Return(*queued);
                  }
                  if (running && spilled != 0) running = books_->Return(spilled);
                  if (running) NoteStock();
                }));
    books_->EndServedWaits();
    serving = Open() ? borrow_ : kit::Chan<int64_t>();
  }
  drain.Stop();
}

void QuotaAllocator::NoteStock() {
  if (!opts_.stock_back) return;
  const int64_t stock = metric::TesseraCurrQuota.Load();
  lowest_stock_ = std::min(lowest_stock_, stock);
  if (stock - lowest_stock_ < opts_.init_stock / 2) return;
  lowest_stock_ = stock;
  opts_.stock_back();
}

kit::Result<int64_t> InitialStock(const common::Config& cfg) {
  const int64_t stock = static_cast<int64_t>(std::trunc(static_cast<double>(int64_t(cfg.MaxMem)) * cfg.UsedMemRatio));
  if (stock == 0) return kit::Error::New("initial quota stock is zero");
  // A negative ratio would make every return break the stock's bounds.
  if (stock < 0) return kit::Errorf("initial quota stock is negative: {}", stock);
  return stock;
}

kit::Error BuildRateLimiters(common::RateLimiterConfig& cfg, int64_t stock, kit::Clock& clock,
                             ratelimiter::RateLimiterMap& out) {
  const std::pair<common::RateLimiterConfigDetail*, const char*> sections[] = {
      {&cfg.DiskBandwidthRateLimiter, "disk_bandwidth_rate_limiter"},
      {&cfg.NetworkBandwidthRateLimiter, "net_bandwidth_rate_limiter"},
  };
  for (auto [detail, name] : sections) {
    if (!detail->Enable) continue;
    if (detail->Burst == 0) {
      detail->Burst = std::min(2 * stock, kMaxComputedBurst);
      detail->Limit = static_cast<int64_t>(std::trunc(0.8 * static_cast<double>(int64_t(detail->Burst))));
    }
    if (detail->Policy == ratelimiter::kPolicyBlock && cfg.WaitTimeout <= kit::Duration::zero()) {
      return kit::Errorf("init rate limiter fail: value of rate_limiter.wait_timeout is {}, not positive",
                         kit::FormatDuration(cfg.WaitTimeout));
    }
    out[name] = std::make_shared<ratelimiter::RateLimiter>(static_cast<double>(int64_t(detail->Limit)), detail->Burst,
                                                           detail->Policy, cfg.WaitTimeout, clock);
  }
  return {};
}

kit::Error InitQuota(common::Config& cfg, QuotaState& out) {
  if (out.allocator) kit::Fatal("quota already initialised");

  if (cfg.ReturnQuotaQueueSize < 0) {
    return kit::Errorf("init quota fail: value of return_quota_queue_size is {}, less than 0",
                       cfg.ReturnQuotaQueueSize);
  }
  if (cfg.ReturnQuotaCheckInterval <= kit::Duration::zero()) {
    return kit::Errorf("init quota fail: value of return_quota_check_interval is {}, not positive",
                       kit::FormatDuration(cfg.ReturnQuotaCheckInterval));
  }
  kit::Result<int64_t> stock = InitialStock(cfg);
  if (!stock) return stock.error();
  logp::NewLogger("resource").Infof("initial quota stock is: {}", *stock);

  ratelimiter::RateLimiterMap limiters;
  if (kit::Error err = BuildRateLimiters(cfg.RateLimiter, *stock, kit::SystemClock(), limiters)) return err;

  out.allocator = std::make_unique<QuotaAllocator>(
      QuotaAllocator::Options{.init_stock = *stock,
                              .quota_mem_size = cfg.QuotaMemSize,
                              .return_queue_size = cfg.ReturnQuotaQueueSize,
                              .check_interval = cfg.ReturnQuotaCheckInterval,
                              // The memory of the records that came back lies free in the
                              // allocator's arenas, resident, between the objects that outlive it.
                              .stock_back = [free = *stock / 2] { platform::GiveBackFreeMemory(free); }});
  out.init_stock.store(*stock);
  for (auto& [name, limiter] : limiters) out.rate_limiters[name] = std::move(limiter);
  out.allocator->Start(tessera::RootContext());
  return {};
}

bool ReturnQuota(const kit::Chan<int64_t>& ch, int64_t amount) {
  if (ch.TrySend(amount)) return true;
  metric::TesseraReturnedQuota.Add(amount);
  return false;
}

std::string QuotaJson(int64_t init_stock) {
  const std::map<std::string, int64_t> status = {
      {"InitQuotaStock", init_stock},
      {"CurrQuotaStock", metric::TesseraCurrQuota.Load()},
      {"BorrowedQuota", metric::TesseraBorrowedQuota.Load()},
  };
  kit::Result<std::string> text = brisa::CompatConfig.Marshal(status);
  return text ? *text : text.error().Message();
}

}  // namespace resource
