// Matching discovered files against published pipeline configurations.
//
// The log input asks every configuration whether it collects each file it
// finds, on every scan. BM_MatchAll does one such scan at full scale: 1,000
// configurations (two targets and one exclude each) against 100,000 paths,
// a tenth of which some configuration collects. It runs without the agent's
// path lists, and with an allow and a block list where the caller hands in
// the link target it resolved once per file. "allocs" counts heap
// allocations during the scan (setup excluded) and must stay 0; "matched"
// counts (path, configuration) pairs that matched.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "basis/symlink/fs.h"
#include "common/config.h"
#include "common/model/pipeline_config.h"

#include "bench/alloc_counter.h"

namespace {

constexpr int kConfigs = 1000;
constexpr int kPaths = 100000;

std::vector<std::shared_ptr<model::PipelineConfig>> MakeConfigs() {
  std::vector<std::shared_ptr<model::PipelineConfig>> out;
  out.reserve(kConfigs);
  for (int i = 0; i < kConfigs; ++i) {
    model::Config rule;
    rule.ConfigID = "rule-" + std::to_string(i);
    auto pc = std::make_shared<model::PipelineConfig>(rule);
    const std::string dir = "/data/svc" + std::to_string(i);
    pc->TargetPaths = {dir + "/*/app-?.log", dir + "/current/[a-m]*.log"};
    pc->TargetExcludePaths = {dir + "/*/app-[0-3].log"};
    out.push_back(std::move(pc));
  }
  return out;
}

// One path in ten lies under a configured directory; the rest are spread
// over directories no configuration names.
std::vector<std::string> MakePaths() {
  std::vector<std::string> out;
  out.reserve(kPaths);
  for (int j = 0; j < kPaths; ++j) {
    const int svc = j % kConfigs;
    if (j % 10 == 0) {
      out.push_back("/data/svc" + std::to_string(svc) + (j % 20 == 0 ? "/current/" : "/old/") + "app-" +
                    std::to_string(j % 10 + (j / 10) % 10) + ".log");
    } else {
      out.push_back("/var/log/host" + std::to_string(svc) + "/service-" + std::to_string(j) + ".log");
    }
  }
  return out;
}

void ReportAllocs(benchmark::State& state, int64_t allocs, int64_t matched) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["matched"] = benchmark::Counter(static_cast<double>(matched), benchmark::Counter::kAvgIterations);
}

void BM_MatchAll(benchmark::State& state) {
  const bool lists = state.range(0) != 0;
  common::Config agent;
  const basissymlink::EnvFS host(osenv::Default());
  if (lists) {
    agent.Input.Allowlist = {"/data/*/*/*", "/var/log/*/*"};
    agent.Input.Blocklist = {"/data/*/secret/*"};
  }
  const auto configs = MakeConfigs();
  const auto paths = MakePaths();
  int64_t allocs = 0;
  int64_t matched = 0;
  for (auto _ : state) {
    const int64_t before = bench_alloc::Count();
    for (const std::string& path : paths) {
      for (const auto& pc : configs) {
        // The files here are not links: their resolved path is their own.
        std::optional<int> index = lists ? pc->Match(path, path, agent.Input) : pc->Match(path, agent, host);
        benchmark::DoNotOptimize(index);
        matched += index.has_value();
      }
    }
    allocs += bench_alloc::Count() - before;
  }
  ReportAllocs(state, allocs, matched);
  state.counters["match_calls_per_s"] =
      benchmark::Counter(static_cast<double>(kConfigs) * kPaths, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MatchAll)->ArgName("lists")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// One configuration, a path it collects and one it does not.
void BM_MatchOne(benchmark::State& state) {
  const common::Config& agent = common::BuiltInDefaults();
  const basissymlink::EnvFS host(osenv::Default());
  const auto configs = MakeConfigs();
  const std::string hit = "/data/svc500/current/app-7.log";
  const std::string miss = "/var/log/host500/service-1.log";
  const auto& pc = configs[500];
  const int64_t before = bench_alloc::Count();
  int64_t matched = 0;
  for (auto _ : state) {
    matched += pc->Match(hit, agent, host).has_value();
    matched += pc->Match(miss, agent, host).has_value();
  }
  ReportAllocs(state, bench_alloc::Count() - before, matched);
}
BENCHMARK(BM_MatchOne);

}  // namespace

BENCHMARK_MAIN();
