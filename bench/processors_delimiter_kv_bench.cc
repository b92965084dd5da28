// The quote-aware splitters and the "delimiter" and "kv" processors on
// typical log lines: a CSV-like access line of ten columns, two of them
// quoted, and a key/value line of ten entries, one with a quoted value.
//
// line_MB_per_s is line text (MB = 10^6 bytes) per second of work;
// allocs_per_record counts heap allocations per line (for the processors
// the new fields' texts and the duplicate-key check's map among them; the
// splitters alone need none). Processor records are refilled outside the
// timed part, a batch at a time (bench/processor_bench.h).
//   BM_SplitLiteral       commondelimiter::SplitWithBuffer on the CSV line
//   BM_SplitRegex         commondelimiter::SplitByRegexWithBuffer on the kv
//                         line, pattern " "
//   BM_DelimiterLine      "delimiter": field out, ten columns in, key check
//   BM_KvLine             "kv" with its default patterns " " and "="
//   BM_KvLineLiteral      "kv" with not_use_regex
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "delimiter/delimiter.h"
#include "pipeline/processors/delimiter/delimiter.h"
#include "pipeline/processors/kv/kv.h"
#include "regex/regex.h"

#include "bench/bench_main.h"
#include "bench/processor_bench.h"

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

constexpr size_t kFields = 10;

// Splits `line` with split(parts, spans) over and over into lists that keep
// their room, as the processors do.
template <class SplitFunc>
void RunSplit(benchmark::State& state, const std::string& line, SplitFunc split) {
  std::vector<std::string_view> parts;
  std::vector<commondelimiter::Span> spans;
  parts.reserve(20);
  spans.reserve(20);
  int64_t lines = 0;
  const int64_t before = bench_alloc::Count();
  for (auto _ : state) {
    parts.clear();
    spans.clear();
    benchmark::DoNotOptimize(split(parts, spans));
    ++lines;
  }
  if (parts.size() != kFields) state.SkipWithError("unexpected part count");
  bench_processor::ReportLines(state, lines, line.size(), bench_alloc::Count() - before);
}

void BM_SplitLiteral(benchmark::State& state) {
  const std::string line = kCsvLine;
  RunSplit(state, line, [&](auto& parts, auto& spans) {
    return commondelimiter::SplitWithBuffer(parts, spans, line, ",", "\"");
  });
}
BENCHMARK(BM_SplitLiteral);

void BM_SplitRegex(benchmark::State& state) {
  const std::string line = kKvLine;
  const regex::Regex space = regex::MustCompile(" ");
  std::vector<int> indices = regex::NewTemporaryIndices();
  std::vector<int> matches;
  matches.reserve(40);
  RunSplit(state, line, [&](auto& parts, auto& spans) {
    matches.clear();
    return commondelimiter::SplitByRegexWithBuffer(parts, spans, indices, matches, line, &space, "\"");
  });
}
BENCHMARK(BM_SplitRegex);

void BM_DelimiterLine(benchmark::State& state) {
  bench_processor::RunLines(state, *bench_processor::Build(delimiter::New, kCsvSettings), kCsvLine, kFields);
}
BENCHMARK(BM_DelimiterLine);

void BM_KvLine(benchmark::State& state) {
  bench_processor::RunLines(state, *bench_processor::Build(kv::New, "{field: content, quote: '\"'}"), kKvLine,
                            kFields);
}
BENCHMARK(BM_KvLine);

void BM_KvLineLiteral(benchmark::State& state) {
  bench_processor::RunLines(
      state, *bench_processor::Build(kv::New, "{field: content, quote: '\"', not_use_regex: true}"), kKvLine, kFields);
}
BENCHMARK(BM_KvLineLiteral);

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv, "line_MB_per_s: 10^6 bytes of line text per second; items_per_second: lines");
}
