// Object pool and agent metric costs: taking and returning a pooled map or
// list (which must not allocate once the pool holds one) against making a
// new one per request, and updating a metric through its handle against a
// tagged update. "allocs" counts heap allocations per iteration.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "basis/metric/metric_list.h"
#include "common/poolv2/pools.h"

#include "bench/alloc_counter.h"

namespace {

void ReportAllocs(benchmark::State& state, int64_t before) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(bench_alloc::Count() - before), benchmark::Counter::kAvgIterations);
}

// A request's headers: a few short entries (within the small-string
// buffer, so only the map itself allocates).
void FillHeaders(poolv2::StringMap& m) {
  m["Content-Type"] = "json";
  m["x-api-ver"] = "0.6.0";
  m["x-date"] = "20240101";
}

// The pools of one log-service client, shared by the threads of a run.
poolv2::Pool<poolv2::StringMap> string_maps = poolv2::NewStringMapPool();
poolv2::Pool<poolv2::StringSlice> string_slices = poolv2::NewStringSlicePool();

void PooledStringMap(benchmark::State& state) {
  string_maps.Put(string_maps.Get());  // warm
  const int64_t before = bench_alloc::Count();
  for (auto _ : state) {
    poolv2::StringMap m = string_maps.Get();
    benchmark::DoNotOptimize(m.size());
    string_maps.Put(std::move(m));
  }
  ReportAllocs(state, before);
}
BENCHMARK(PooledStringMap)->ThreadRange(1, 8);

void PooledStringMapFilled(benchmark::State& state) {
  const int64_t before = bench_alloc::Count();
  for (auto _ : state) {
    auto m = string_maps.Borrow();
    FillHeaders(*m);
    benchmark::DoNotOptimize(m->size());
  }
  ReportAllocs(state, before);
}
BENCHMARK(PooledStringMapFilled);

void NewStringMapFilled(benchmark::State& state) {
  const int64_t before = bench_alloc::Count();
  for (auto _ : state) {
    poolv2::StringMap m;
    m.reserve(poolv2::kInitialRoom);
    FillHeaders(m);
    benchmark::DoNotOptimize(m.size());
  }
  ReportAllocs(state, before);
}
BENCHMARK(NewStringMapFilled);

void PooledStringSlice(benchmark::State& state) {
  string_slices.Put(string_slices.Get());  // warm
  const int64_t before = bench_alloc::Count();
  for (auto _ : state) {
    poolv2::StringSlice s = string_slices.Get();
    s.emplace_back("topic_id=abc");
    s.emplace_back("hash_key=1");
    benchmark::DoNotOptimize(s.data());
    string_slices.Put(std::move(s));
  }
  ReportAllocs(state, before);
}
BENCHMARK(PooledStringSlice);

void MetricHandleAdd(benchmark::State& state) {
  const int64_t before = bench_alloc::Count();
  for (auto _ : state) metric::SplitLogGroupCnt.Add(1);
  ReportAllocs(state, before);
}
BENCHMARK(MetricHandleAdd)->ThreadRange(1, 8);

void MetricTaggedAdd(benchmark::State& state) {
  const metric::TagMap tags{{"topic_id", "0123456789abcdef"}};
  for (auto _ : state) metric::PutLogsRawBytes.WithTags(tags).Add(100);
}
BENCHMARK(MetricTaggedAdd);

}  // namespace
BENCHMARK_MAIN();
