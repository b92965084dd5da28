// The quote-aware splitters and the "delimiter" and "kv" processors on
// typical log lines: a CSV-like access line of ten columns, two of them
// quoted, and a key/value line of ten entries, one with a quoted value.
//
// line_MB_per_s is line text (MB = 10^6 bytes) per second of work;
// allocs_per_record counts heap allocations per line (for the processors
// the new fields' texts among them; the splitters alone should need none).
// Processor records are refilled outside the timed part, a batch at a time.
//   BM_SplitLiteral       commondelimiter::SplitWithBuffer on the CSV line
//   BM_SplitRegex         commondelimiter::SplitByRegexWithBuffer on the kv
//                         line, pattern " "
//   BM_DelimiterLine      "delimiter": field out, ten columns in, key check
//   BM_KvLine             "kv" with its default patterns " " and "="
//   BM_KvLineLiteral      "kv" with not_use_regex
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "basis/config/config.h"
#include "delimiter/delimiter.h"
#include "kit/fatal.h"
#include "pipeline/conditions/testing.h"
#include "pipeline/processors/delimiter/delimiter.h"
#include "pipeline/processors/kv/kv.h"

#include "bench/alloc_counter.h"
#include "bench/bench_main.h"

namespace {

constexpr const char* kCsvLine =
    R"(2026-12-17T10:00:00.123Z,web-17.example.internal,GET,/api/v2/orders/12345,200,42.7,18231,)"
    R"("curl/8.5.0, with a comma",4bf92f3577b34da6a3ce929d0e0e4736,"order 12345 served to customer 991 from cache")";
constexpr const char* kCsvSettings =
    "{field: content, delimiter: ',', quote: '\"', keys: [time, host, method, path, status, latency_ms, bytes, agent, "
    "trace_id, msg]}";

constexpr const char* kKvLine =
    R"(time=2026-12-17T10:00:00.123Z host=web-17.example.internal method=GET path=/api/v2/orders/12345 status=200 )"
    R"(latency_ms=42.7 bytes=18231 agent=curl/8.5.0 trace_id=4bf92f3577b34da6a3ce929d0e0e4736 )"
    R"(msg="order 12345 served to customer 991 from cache")";

constexpr int kBatch = 1024;
constexpr size_t kFields = 10;

processors::ProcessorPtr Build(kit::Result<processors::ProcessorPtr> (*factory)(const config::C&,
                                                                                 const logp::AlarmLogger&),
                               const char* settings) {
  auto tree = config::NewConfigFrom(settings);
  if (!tree) kit::Fatal("read settings fail: " + tree.error().Message());
  auto p = factory(**tree, logp::AlarmLogger());
  if (!p) kit::Fatal("build processor fail: " + p.error().Message());
  return std::move(*p);
}

void SetRate(benchmark::State& state, int64_t records, size_t line_size, int64_t allocs) {
  state.SetItemsProcessed(records);
  state.counters["line_MB_per_s"] = benchmark::Counter(
      static_cast<double>(records) * static_cast<double>(line_size) / 1e6, benchmark::Counter::kIsRate);
  state.counters["allocs_per_record"] = records > 0 ? static_cast<double>(allocs) / static_cast<double>(records) : 0;
}

void RunProcessor(benchmark::State& state, processors::ProcessorPtr p, const std::string& line) {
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
  if (kit::Error err = p->Run(&events[0]).Err) {
    state.SkipWithError(("run fail: " + err.Message()).c_str());
    return;
  }
  if (events[0].PbLogWrapper->PbLog()->Contents.size() != kFields) {
    state.SkipWithError("unexpected field count");
    return;
  }
  int64_t records = 0;
  int64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    refill();
    state.ResumeTiming();
    const int64_t before = bench_alloc::Count();
    for (auto& ev : events) benchmark::DoNotOptimize(p->Run(&ev));
    allocs += bench_alloc::Count() - before;
    records += kBatch;
  }
  SetRate(state, records, line.size(), allocs);
}

void BM_SplitLiteral(benchmark::State& state) {
  const std::string line = kCsvLine;
  std::vector<std::string_view> parts;
  std::vector<commondelimiter::Span> spans;
  parts.reserve(20);
  spans.reserve(20);
  int64_t records = 0;
  const int64_t before = bench_alloc::Count();
  for (auto _ : state) {
    parts.clear();
    spans.clear();
    benchmark::DoNotOptimize(commondelimiter::SplitWithBuffer(parts, spans, line, ",", "\""));
    ++records;
  }
  if (parts.size() != kFields) state.SkipWithError("unexpected part count");
  SetRate(state, records, line.size(), bench_alloc::Count() - before);
}
BENCHMARK(BM_SplitLiteral);

void BM_SplitRegex(benchmark::State& state) {
  const std::string line = kKvLine;
  const regex::Regex space = regex::MustCompile(" ");
  std::vector<std::string_view> parts;
  std::vector<commondelimiter::Span> spans;
  std::vector<int> indices = regex::NewTemporaryIndices();
  std::vector<int> matches;
  parts.reserve(20);
  spans.reserve(20);
  matches.reserve(40);
  int64_t records = 0;
  const int64_t before = bench_alloc::Count();
  for (auto _ : state) {
    parts.clear();
    spans.clear();
    matches.clear();
    benchmark::DoNotOptimize(
        commondelimiter::SplitByRegexWithBuffer(parts, spans, indices, matches, line, &space, "\""));
    ++records;
  }
  if (parts.size() != kFields) state.SkipWithError("unexpected part count");
  SetRate(state, records, line.size(), bench_alloc::Count() - before);
}
BENCHMARK(BM_SplitRegex);

void BM_DelimiterLine(benchmark::State& state) { RunProcessor(state, Build(delimiter::New, kCsvSettings), kCsvLine); }
BENCHMARK(BM_DelimiterLine);

void BM_KvLine(benchmark::State& state) {
  RunProcessor(state, Build(kv::New, "{field: content, quote: '\"'}"), kKvLine);
}
BENCHMARK(BM_KvLine);

void BM_KvLineLiteral(benchmark::State& state) {
  RunProcessor(state, Build(kv::New, "{field: content, quote: '\"', not_use_regex: true}"), kKvLine);
}
BENCHMARK(BM_KvLineLiteral);

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv, "line_MB_per_s: 10^6 bytes of line text per second; items_per_second: lines");
}
