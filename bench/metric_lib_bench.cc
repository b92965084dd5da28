// The metrics library's hot paths against their plain counterparts, each
// pair measured in the same run:
//   - interning: InternString against a std::mutex-guarded
//     std::unordered_map that does the same (look up, store a copy when
//     missing, hand out a copy), over 10,000 texts of 24-30 bytes, on 1 and
//     16 threads; items are texts interned (items/s over all threads);
//   - the clock: fasttime::UnixTimestamp against clock_gettime
//     (CLOCK_REALTIME), one reading per item.
#include <benchmark/benchmark.h>
#include <time.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/timer.h"
#include "lib/bytesutil/bytesutil.h"
#include "lib/fasttime/fasttime.h"

namespace {

const std::vector<std::string>& Texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    for (int i = 0; i < 10000; i++) t.push_back("http_requests_total_path_" + std::to_string(i));
    return t;
  }();
  return texts;
}

void InternString(benchmark::State& state) {
  fasttime::Init(kit::SystemClock());
  const std::vector<std::string>& texts = Texts();
  size_t i = static_cast<size_t>(state.thread_index()) * 613;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytesutil::InternString(texts[i % texts.size()]));
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(InternString)->Threads(1)->Threads(16)->UseRealTime();

struct MutexTable {
  std::mutex mu;
  std::unordered_map<std::string, std::string> m;
  std::string Intern(const std::string& s) {
    std::lock_guard lock(mu);
    auto it = m.find(s);
    if (it == m.end()) it = m.emplace(s, s).first;
    return it->second;
  }
};

void MutexMapIntern(benchmark::State& state) {
  static MutexTable table;
  const std::vector<std::string>& texts = Texts();
  size_t i = static_cast<size_t>(state.thread_index()) * 613;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.Intern(texts[i % texts.size()]));
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MutexMapIntern)->Threads(1)->Threads(16)->UseRealTime();

void FasttimeUnixTimestamp(benchmark::State& state) {
  fasttime::Init(kit::SystemClock());
  for (auto _ : state) benchmark::DoNotOptimize(fasttime::UnixTimestamp());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FasttimeUnixTimestamp);

void ClockGettime(benchmark::State& state) {
  for (auto _ : state) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    benchmark::DoNotOptimize(ts.tv_sec);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ClockGettime);

}  // namespace

BENCHMARK_MAIN();
