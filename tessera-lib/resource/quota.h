// The memory quota: the agent's stock of bytes covering the log data in
// flight between reading and sending.
//
// Harvesters borrow `quota_mem_size` bytes before they read. Records count
// the memory they hold while in flight (wrapper, content list, texts as
// allocated, their place in a group: HeldSize in common/message), not their
// encoded size, so that the stock bounds the memory of the lines read ahead
// of sending. Harvesters give back what their records did not use with
// Quota::Return, and the log-service output gives back the HeldSize of each
// list it has sent with Quota::ReturnHeld; neither waits for a positive
// amount: one that is not
// booked at once and does not fit into the full return queue is added to the
// gauge "tessera.returned_quota", which the allocator drains every
// `return_quota_check_interval`, so no returned amount is lost.
//
// Two ways lead to the stock, both booked in the allocator's books, the only
// writer of "tessera.curr_quota" and "tessera.borrowed_quota":
//  - at once (Quota::TryBorrow, Quota::Return), while the stock serves a
//    borrow without waiting: at least `quota_mem_size` is left after it and
//    nobody waits on the borrow queue; a return, while nobody waits (and,
//    for the output's, no debt is queued). A harvester that reads a line
//    every second borrows and gives back around every line, and the output
//    gives back each batch; through the queues each would wake the
//    allocator task;
//  - through the allocator task's queues: a send on BorrowCh completes once
//    the allocator has booked it, and it serves borrows only while the stock
//    is at least `quota_mem_size` (borrowers simply wait on the queue
//    meanwhile, counted by a Quota::Waiting, which turns the borrows at once
//    off so that the stock goes to the queue's borrowers); it always serves
//    returns. A debt (a negative return: records beyond the loan) takes the
//    return queue (through Quota::Return, which counts it), and until the
//    allocator has booked it the output's returns take the queue behind it,
//    so that a debt is booked before the return of the records it paid
//    for.
// A booking that breaks the stock's bounds (below 0 after a borrow, below
// minus the initial stock or above the initial stock after a return) is
// counted and is a fatal stop.
//
//   // start-up, after InitCpuMemory
//   if (kit::Error err = resource::InitQuota(cfg, agent_quota)) return err;
//   // a harvester, handed agent_quota.allocator->Borrowers()
//   const resource::Quota& q = quota;
//   if (!q.TryBorrow(cfg.QuotaMemSize)) {
//     resource::Quota::Waiting waiting = q.Wait();
//     q.BorrowCh().Send(cfg.QuotaMemSize);
//     waiting.Served();
//   }
//   ...
//   q.Return(unused);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "basis/metric/agent_metric.h"
#include "common/config.h"
#include "kit/chan.h"
#include "kit/context.h"
#include "kit/errors.h"
#include "kit/tasks.h"
#include "kit/timer.h"
#include "resource/fatal.h"
#include "resource/ratelimiter/ratelimiter.h"

namespace resource {

struct QuotaBooks;

// What borrowers and returners hold of an allocator: its two queues and its
// books. Copies share them; the books live as long as any copy does.
class Quota {
 public:
  // Nil queues and no books: nothing is lent, every return spills.
  Quota() = default;
  // The queues alone: every borrow and return goes through them (a relay
  // between a borrower and an allocator).
  Quota(kit::Chan<int64_t> borrow, kit::Chan<int64_t> ret);
  Quota(kit::Chan<int64_t> borrow, kit::Chan<int64_t> ret, std::shared_ptr<QuotaBooks> books);

  // Books a loan of `amount` at once when the stock serves it without the
  // allocator task: at least quota_mem_size left after it, and no borrower
  // waiting on the queue. False: borrow on BorrowCh, within a Waiting.
  bool TryBorrow(int64_t amount) const;

  // While it lives its borrower counts as waiting on BorrowCh: no borrow is
  // booked at once meanwhile, and every return goes through the queue, so
  // that the allocator task sees the stock each return leaves.
  //
  // A borrower whose send on BorrowCh completed calls Served before the
  // Waiting ends: the allocator books the loan after the send, on its own
  // task, and until it has, the borrower still counts as waiting, so that
  // its first returns take the queue behind the loan instead of being
  // booked at once before it (which would find more than the initial stock).
  class Waiting {
   public:
    Waiting(Waiting&& other) noexcept
        : books_(std::exchange(other.books_, nullptr)),
          return_(std::move(other.return_)),
          served_(std::exchange(other.served_, false)) {}
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    Waiting& operator=(Waiting&&) = delete;
    ~Waiting();

    // The borrow on BorrowCh went through.
    void Served() { served_ = true; }

   private:
    friend class Quota;
    Waiting(QuotaBooks* books, kit::Chan<int64_t> ret) : books_(books), return_(std::move(ret)) {}
    QuotaBooks* books_;
    kit::Chan<int64_t> return_;
    bool served_ = false;
  };
  // Counts a borrower as waiting, and has the allocator task look at the
  // stock again (returns booked at once did not wake it).
  Waiting Wait() const;

  // Gives back `amount` bytes of a loan without waiting: booked at once
  // while nobody waits on the borrow queue, else as ReturnQuota does. A
  // negative amount (a debt) takes the queue and never spills, so that it is
  // booked in queue order (it may wait for room there; the allocator serves
  // returns at all times). Debts go through here, not onto ReturnCh
  // directly, so that ReturnHeld waits for them.
  void Return(int64_t amount) const;
  // Gives back the memory of records sent, as Return does, but not at once
  // while a debt is queued: the records it paid for may be among them.
  void ReturnHeld(int64_t amount) const;

  const kit::Chan<int64_t>& BorrowCh() const { return borrow_; }
  const kit::Chan<int64_t>& ReturnCh() const { return return_; }

 private:
  // A positive amount (or 0) back; `held`: records sent (ReturnHeld).
  void ReturnPositive(int64_t amount, bool held) const;

  kit::Chan<int64_t> borrow_;
  kit::Chan<int64_t> return_;
  std::shared_ptr<QuotaBooks> books_;
};

// The allocator: its two queues and its task. The gauges and counters it
// books are the process-wide agent metrics.
class QuotaAllocator {
 public:
  struct Options {
    int64_t init_stock = 0;      // must be positive
    int64_t quota_mem_size = 0;  // borrowing is open while the stock is at least this
    int64_t return_queue_size = 0;
    kit::Duration check_interval{};  // drain period of the overflow gauge; positive
    kit::Clock* clock = &kit::SystemClock();
    FatalFunc fatal = FatalStop;
    // Called on the allocator task at a drain once at least half the
    // initial stock came back since the lowest stock a drain saw: the
    // records of a burst were sent and freed, and the process's allocator
    // may give their memory back (InitQuota: platform::GiveBackFreeMemory).
    // Once per such return; unset: nothing.
    std::function<void()> stock_back{};
  };

  // Makes the queues and sets "tessera.curr_quota" to the initial stock.
  explicit QuotaAllocator(Options options);
  QuotaAllocator(const QuotaAllocator&) = delete;
  QuotaAllocator& operator=(const QuotaAllocator&) = delete;
  // Waits for the allocator task, which must have been told to end (its
  // context done) or have stopped on a fatal booking.
  ~QuotaAllocator();

  // Starts the allocator task; it runs until `ctx` is done, or until a fatal
  // booking whose fatal function returned. Call once.
  void Start(const kit::Context& ctx);
  // Waits until the allocator task has ended.
  void Join() const;

  // Capacity 0: a send completes when the allocator books it.
  const kit::Chan<int64_t>& BorrowCh() const { return borrow_; }
  // Capacity `return_queue_size`; send through ReturnQuota.
  const kit::Chan<int64_t>& ReturnCh() const { return return_; }
  // The queues with the books, for borrowers.
  Quota Borrowers() const { return Quota(borrow_, return_, books_); }
  int64_t init_stock() const { return opts_.init_stock; }

 private:
  void Run(const kit::Context& ctx, const kit::Ticker& drain);
  // Whether borrows are served at the current stock.
  bool Open() const;
  // At a drain: calls stock_back once half the initial stock came back
  // since lowest_stock_.
  void NoteStock();

  const Options opts_;
  kit::Chan<int64_t> borrow_;
  kit::Chan<int64_t> return_;
  std::shared_ptr<QuotaBooks> books_;
  // The lowest stock a drain saw since stock_back was last called; the
  // allocator task's.
  int64_t lowest_stock_ = opts_.init_stock;
  kit::Task task_;
};

// The agent's quota and rate limiters as InitQuota sets them up, before any
// harvester or output starts; read without a lock afterwards.
struct QuotaState {
  // The queues and books, and the allocator task, which runs on
  // tessera::RootContext() until that is done (the destructor waits for
  // it). Null before InitQuota.
  std::unique_ptr<QuotaAllocator> allocator;
  // The initial stock; 0 before InitQuota. Atomic, since the local
  // interface, which shows it, starts before the quota.
  std::atomic<int64_t> init_stock{0};
  // The limiters by name (see ratelimiter.h); empty before InitQuota.
  ratelimiter::RateLimiterMap rate_limiters;
};

// Sets up `out` from the agent's record `cfg`: the queues, the initial
// stock trunc(max_mem x used_mem_ratio), the rate limiters (computed
// bursts are written back into `cfg`), and the allocator task on
// tessera::RootContext(). Errors:
//   "initial quota stock is zero" (or "... is negative: %d")
//   "init quota fail: value of <key> is <v>, ..." for a negative
//     return_quota_queue_size or a return_quota_check_interval that is not
//     positive
//   "init rate limiter fail: ..." for a blocking limiter whose
//     rate_limiter.wait_timeout is not positive
// A refusal leaves `out` as it was. Call once, after InitCpuMemory; a
// second call on the same state is a program fault.
kit::Error InitQuota(common::Config& cfg, QuotaState& out);

// The initial stock of `cfg`, or the start-up error for it.
kit::Result<int64_t> InitialStock(const common::Config& cfg);

// Builds the limiters named "disk_bandwidth_rate_limiter" and
// "net_bandwidth_rate_limiter" from their sections of `cfg` into `out`
// (replacing entries of the same name; a disabled section builds nothing).
// A section with burst 0 gets burst = min(2 x stock, 300 MiB) and limit =
// trunc(0.8 x burst), written back into `cfg`.
kit::Error BuildRateLimiters(common::RateLimiterConfig& cfg, int64_t stock, kit::Clock& clock,
                             ratelimiter::RateLimiterMap& out);

// Gives back `amount` bytes of quota without waiting: onto `ch` when it has
// room, else added to the gauge "tessera.returned_quota". The amount may be
// negative (a borrower that used more than it borrowed). Returns whether the
// amount went onto the queue.
bool ReturnQuota(const kit::Chan<int64_t>& ch, int64_t amount);

// The quota status for the local HTTP interface, e.g.
// {"BorrowedQuota":0,"CurrQuotaStock":53687091,"InitQuotaStock":53687091}
// (the error's text if it cannot be encoded), for an initial stock of
// `init_stock`. Safe from any thread.
std::string QuotaJson(int64_t init_stock);

}  // namespace resource
