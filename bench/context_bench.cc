// Polling a running context: the cost of Err() and of a select on Done()
// with a default, on one thread and from 8 threads sharing one context (the
// shape of many tasks checking for a stop between units of work).
//
// "Time" is the wall time divided by the calls of all threads together;
// "per_call" is the time one call takes on its thread (ns/op), the figure to
// compare between one thread and eight.
#include <benchmark/benchmark.h>

#include "kit/chan.h"
#include "kit/context.h"

namespace {

// One context for every thread, never ended.
const kit::Context& SharedContext() {
  static const auto* made = new auto(kit::WithCancel(kit::Background()));
  const auto& [ctx, cancel] = *made;
  return ctx;
}

void PerCall(benchmark::State& state) {
  state.counters["per_call"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads | benchmark::Counter::kInvert);
}

void ContextErr(benchmark::State& state) {
  const kit::Context& ctx = SharedContext();
  for (auto _ : state) benchmark::DoNotOptimize(ctx.Err());
  PerCall(state);
}
BENCHMARK(ContextErr)->Threads(1)->Threads(8)->UseRealTime();

void ContextSelectDoneDefault(benchmark::State& state) {
  const kit::Context& ctx = SharedContext();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kit::Select(kit::RecvCase(ctx.Done()), kit::Default()));
  }
  PerCall(state);
}
BENCHMARK(ContextSelectDoneDefault)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
