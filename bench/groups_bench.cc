// Log groups and lists: packing a batch of groups into put_logs lists within
// the list size limit, and filling and splitting a group of 10,000 records.
// Packing must grow linearly with the number of groups (the list's encoded
// size is kept as a running sum, not recomputed per append); the
// complexity fit over 4,096 to 16,384 groups shows it.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "basis/logp/logger.h"
#include "common/message/pb_log_group_list_wrapper.h"
#include "common/message/pb_log_group_wrapper.h"

namespace {

constexpr int64_t kListLimit = 10 * 1024 * 1024;

std::shared_ptr<message::PbLogWrapper> Record(int64_t time, size_t value_len) {
  auto log = std::make_shared<proto::Log>();
  log->Time = time;
  log->Contents.push_back(proto::LogContent{"__content__", std::string(value_len, 'x')});
  log->Contents.push_back(proto::LogContent{"level", "INFO"});
  const int64_t size = log->Size();
  return message::PbLogWrapper::New(std::move(log), size);
}

// n groups of 8 records of ~120 bytes (about 1 KiB encoded per group), as a
// busy host's harvesters produce them between two batches.
message::Batch MakeBatch(int64_t n) {
  auto tags = std::vector<std::shared_ptr<proto::LogTag>>{
      std::make_shared<proto::LogTag>(proto::LogTag{"__hostname__", "node-17.prod.example"})};
  message::Batch batch;
  batch.PbLogGroupWrapperList.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    auto g = message::NewLogGroupWrapper("/var/log/app/" + std::to_string(i % 64) + ".log", "ctx", tags, "rule");
    for (int r = 0; r < 8; ++r) g->AppendLog(Record(1700000000000 + i * 8 + r, 100));
    batch.PbLogGroupWrapperList.push_back(std::move(g));
  }
  return batch;
}

void BM_PackGroupsIntoLists(benchmark::State& state) {
  const message::Batch batch = MakeBatch(state.range(0));
  size_t lists = 0;
  for (auto _ : state) {
    auto out = message::splitPbLogGroupList(batch, kListLimit);
    lists = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["lists"] = static_cast<double>(lists);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PackGroupsIntoLists)->RangeMultiplier(2)->Range(4096, 16384)->Complexity(benchmark::oN);

std::vector<std::shared_ptr<message::PbLogWrapper>> MakeRecords(int n) {
  std::vector<std::shared_ptr<message::PbLogWrapper>> records;
  records.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) records.push_back(Record(1700000000000 + i, 100 + i % 50));
  return records;
}

void BM_AppendLogMoreThanSize10000(benchmark::State& state) {
  const auto records = MakeRecords(10000);
  for (auto _ : state) {
    auto g = message::NewLogGroupWrapper("/var/log/app.log", "ctx", {}, "rule");
    for (const auto& r : records) {
      if (g->AppendLogMoreThanSize(r)) state.SkipWithError("group full");
    }
    benchmark::DoNotOptimize(g);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_AppendLogMoreThanSize10000);

// 10,001 records into one group, split by the default count limit into
// 10,000 + 1.
void BM_SplitGroup10001(benchmark::State& state) {
  const auto records = MakeRecords(10001);
  auto g = message::NewLogGroupWrapper("/var/log/app.log", "ctx", {}, "rule");
  for (const auto& r : records) g->AppendLog(r);
  const logp::Logger log;
  for (auto _ : state) {
    auto pieces = g->Split(log);
    if (pieces.size() != 2) state.SkipWithError("unexpected split");
    benchmark::DoNotOptimize(pieces);
  }
  state.SetItemsProcessed(state.iterations() * 10001);
}
BENCHMARK(BM_SplitGroup10001);

}  // namespace

BENCHMARK_MAIN();
