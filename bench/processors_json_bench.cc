// The "json" processor on typical one-level JSON log lines: the field is
// taken out, its eleven members become fields, and the record goes through
// the duplicate-key check, as in the agent for every record of a rule that
// parses JSON.
//
// line_MB_per_s is line text (the JSON value, MB = 10^6 bytes) per second
// of processor work; allocs_per_record counts heap allocations per record
// (the new fields' texts among them). Records are refilled outside the
// timed part, a batch at a time.
//   BM_JsonLine          the typical line: strings without escapes, numbers
//   BM_JsonLineEscapes   the same line with escapes in three values
//   BM_JsonLineNoKeyCheck  the typical line with skip_overwrite_keys_validate
//   BM_DecodeToValue     the reference: the codec decoding the typical line
//                        into a dynamic object (every member, no fields made)
// BM_JsonLine also runs on 16 threads at once over one instance
// (threads:16; line_MB_per_s is then the sum over the threads), beside the
// reference on 16 threads.
#include <benchmark/benchmark.h>

#include <string>

#include "brisa/api.h"
#include "brisa/value.h"
#include "pipeline/processors/json/json.h"
#include "pipeline/processors/registry.h"

#include "bench/bench_main.h"
#include "bench/processor_bench.h"

namespace {

constexpr const char* kLine =
    R"({"time":"2026-12-17T10:00:00.123Z","level":"info","host":"web-17.example.internal","method":"GET",)"
    R"("path":"/api/v2/orders/12345","status":200,"latency_ms":42.7,"bytes":18231,"agent":"curl/8.5.0",)"
    R"("trace_id":"4bf92f3577b34da6a3ce929d0e0e4736","msg":"order 12345 served to customer 991 from cache"})";

constexpr const char* kLineEscapes =
    R"({"time":"2026-12-17T10:00:00.123Z","level":"info","host":"web-17.example.internal","method":"GET",)"
    R"("path":"\/api\/v2\/orders\/12345","status":200,"latency_ms":42.7,"bytes":18231,"agent":"curl\/8.5.0",)"
    R"("trace_id":"4bf92f3577b34da6a3ce929d0e0e4736","msg":"order \"12345\" served\tto customer 991 from cache"})";

void RunJson(benchmark::State& state, const std::string& line, const char* settings = "{field: content}") {
  processors::ProcessorPtr p = bench_processor::Build(
      processors::Unpacked<jsonproc::JsonProcessor, jsonproc::Config>(jsonproc::kName), settings);
  bench_processor::RunLines(state, *p, line, 11);
}

// One instance for every thread.
void BM_JsonLine(benchmark::State& state) {
  static const processors::ProcessorPtr p = bench_processor::Build(
      processors::Unpacked<jsonproc::JsonProcessor, jsonproc::Config>(jsonproc::kName), "{field: content}");
  bench_processor::RunLines(state, *p, kLine, 11);
}
BENCHMARK(BM_JsonLine)->Threads(1)->Threads(16)->UseRealTime();

void BM_JsonLineEscapes(benchmark::State& state) { RunJson(state, kLineEscapes); }
BENCHMARK(BM_JsonLineEscapes);

void BM_JsonLineNoKeyCheck(benchmark::State& state) {
  RunJson(state, kLine, "{field: content, skip_overwrite_keys_validate: true}");
}
BENCHMARK(BM_JsonLineNoKeyCheck);

void BM_DecodeToValue(benchmark::State& state) {
  const std::string line = kLine;
  int64_t records = 0;
  for (auto _ : state) {
    brisa::Value v;
    if (kit::Error err = brisa::CompatConfig.Unmarshal(line, &v)) {
      state.SkipWithError(("decode fail: " + err.Message()).c_str());
      return;
    }
    benchmark::DoNotOptimize(v);
    ++records;
  }
  state.SetItemsProcessed(records);
  state.counters["line_MB_per_s"] = benchmark::Counter(
      static_cast<double>(records) * static_cast<double>(line.size()) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeToValue)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv, "line_MB_per_s: 10^6 bytes of JSON line text per second; items_per_second: records");
}
