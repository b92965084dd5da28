// Running a record processor over batches of one log line, as the processor
// benchmarks measure it: records that hold only the field "content" are
// refilled outside the timed part, a batch at a time, and the processor runs
// over each. Reports line_MB_per_s (line text, MB = 10^6 bytes, per second
// of processor work) and allocs_per_record (heap allocations per line).
//
// Runs with several threads (->Threads(n)) share one processor instance, as
// the tasks of the global chain do: the benchmark builds it once (a static)
// and every thread runs it over its own records. line_MB_per_s is then the
// sum over the threads; allocs_per_record is left out, since the allocation
// count is one for the whole process.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "basis/config/config.h"
#include "kit/fatal.h"
#include "pipeline/conditions/testing_test_util.h"
#include "pipeline/processors/processor.h"

#include "bench/alloc_counter.h"

namespace bench_processor {

inline constexpr int kBatch = 1024;

// The processor that `factory` builds from `settings` (YAML); a failure ends
// the program.
inline processors::ProcessorPtr Build(const processors::Factory& factory, const char* settings) {
  auto tree = config::NewConfigFrom(settings);
  if (!tree) kit::Fatal("read settings fail: " + tree.error().Message());
  auto p = factory(**tree, processors::Context{});
  if (!p) kit::Fatal("build processor fail: " + p.error().Message());
  return std::move(*p);
}

// Sets the counters for `lines` lines of `line_size` bytes that took
// `allocs` heap allocations.
inline void ReportLines(benchmark::State& state, int64_t lines, size_t line_size, int64_t allocs) {
  state.SetItemsProcessed(lines);
  state.counters["line_MB_per_s"] = benchmark::Counter(
      static_cast<double>(lines) * static_cast<double>(line_size) / 1e6, benchmark::Counter::kIsRate);
  state.counters["allocs_per_record"] = lines > 0 ? static_cast<double>(allocs) / static_cast<double>(lines) : 0;
}

// Runs `p` over batches of records holding {"content": line}; skips with an
// error unless the first run succeeds with `fields` contents left.
inline void RunLines(benchmark::State& state, processors::Processor& p, const std::string& line, size_t fields) {
  std::vector<message::Event> events;
  for (int i = 0; i < kBatch; ++i) events.push_back(conditions::testing::MakeEvent({}));
  auto refill = [&] {
    for (auto& ev : events) {
      auto& contents = ev.PbLogWrapper->PbLog()->Contents;
      contents.clear();
      contents.push_back(proto::LogContent{"content", line});
    }
  };
  refill();
  if (kit::Error err = p.Run(&events[0]).Err) {
    state.SkipWithError(("run fail: " + err.Message()).c_str());
    return;
  }
  if (events[0].PbLogWrapper->PbLog()->Contents.size() != fields) {
    state.SkipWithError("unexpected field count");
    return;
  }
  int64_t lines = 0;
  int64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    refill();
    state.ResumeTiming();
    const int64_t before = bench_alloc::Count();
    for (auto& ev : events) benchmark::DoNotOptimize(p.Run(&ev));
    allocs += bench_alloc::Count() - before;
    lines += kBatch;
  }
  ReportLines(state, lines, line.size(), allocs);
  if (state.threads() > 1) state.counters.erase("allocs_per_record");
}

}  // namespace bench_processor
