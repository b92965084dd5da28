// Memory quota throughput: borrow/return pairs per second through the one
// allocator task, with 1,000 borrowers at once.
//
// Each borrower sends the default borrow amount (quota_mem_size, 512 KiB) on
// the borrow queue, then gives it all back through ReturnQuota, as a
// harvester and the output together do for one 512 KiB of log data. The
// quota has the agent's defaults: a 1 GiB budget (stock 53687091 bytes, about
// 102 loans out at most), a return queue of 100 and a drain every second on
// the system clock. Returns that find the queue full spill into the
// "tessera.returned_quota" gauge and come back at the next drain, as in the
// agent; the "spilled" counter is the share of returns that did.
//
// One iteration is 10,000 pairs, handed out as 1,000 jobs of 10 pairs to
// long-lived borrower tasks over a channel, so task start-up is not
// measured. The argument is the number of borrowers: 1,000, and 1 for
// comparison (the same pairs without contention). Throughput is reported as
// items_per_second: borrow/return pairs per second of wall time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "basis/metric/metric_list.h"
#include "common/config.h"
#include "kit/chan.h"
#include "kit/context.h"
#include "kit/tasks.h"
#include "kit/waitgroup.h"
#include "resource/quota.h"

namespace {

constexpr int kJobs = 1000;
constexpr int kPairsPerJob = 10;

void BorrowReturnPairs(benchmark::State& state) {
  const int borrower_count = static_cast<int>(state.range(0));
  common::Config cfg = common::NewDefaultConfig();
  cfg.MaxMem = 1073741824;
  const int64_t stock = resource::InitialStock(cfg).value();
  const int64_t amount = cfg.QuotaMemSize;
  metric::TesseraBorrowedQuota.Store(0);
  metric::TesseraReturnedQuota.Store(0);
  resource::QuotaAllocator quota({.init_stock = stock,
                                  .quota_mem_size = amount,
                                  .return_queue_size = cfg.ReturnQuotaQueueSize,
                                  .check_interval = cfg.ReturnQuotaCheckInterval});
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  quota.Start(ctx);

  auto jobs = kit::MakeChan<int>(kJobs);
  kit::WaitGroup round;
  std::atomic<int64_t> spilled{0};
  std::vector<kit::Task> borrowers;
  for (int b = 0; b < borrower_count; ++b) {
    borrowers.push_back(kit::Go("bench/borrower", [&] {
      while (std::optional<int> pairs = jobs.Recv()) {
        for (int i = 0; i < *pairs; ++i) {
          quota.BorrowCh().Send(amount);
          if (!resource::ReturnQuota(quota.ReturnCh(), amount)) spilled.fetch_add(1, std::memory_order_relaxed);
        }
        round.Done();
      }
    }));
  }

  for (auto _ : state) {
    round.Add(kJobs);
    for (int j = 0; j < kJobs; ++j) jobs.Send(kPairsPerJob);
    round.Wait();
  }
  jobs.Close();
  for (auto& t : borrowers) t.Join();
  cancel();
  quota.Join();

  const double pairs = static_cast<double>(state.iterations()) * kJobs * kPairsPerJob;
  state.SetItemsProcessed(static_cast<int64_t>(pairs));
  state.counters["spilled"] = static_cast<double>(spilled.load()) / pairs;
}
BENCHMARK(BorrowReturnPairs)->ArgName("borrowers")->Arg(1000)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
