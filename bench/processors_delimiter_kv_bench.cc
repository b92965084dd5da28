// The quote-aware splitters and the "delimiter" and "kv" processors on
// typical log lines: a CSV-like access line of ten columns, two of them
// quoted, and a key/value line of ten entries, one with a quoted value.
//
// line_MB_per_s is line text (MB = 10^6 bytes) per second of work;
// allocs_per_record counts heap allocations per line (for the processors
// the new fields' texts too long for a string's inline room; the splitters
// alone need none). Processor records are refilled outside the
// timed part, a batch at a time (bench/processor_bench.h).
//   BM_SplitLiteral       commondelimiter::SplitWithBuffer on the CSV line
//   BM_SplitRegex         commondelimiter::SplitByRegexWithBuffer on the kv
//                         line, pattern " "
//   BM_DelimiterLine      "delimiter": field out, ten columns in, key check
//   BM_DelimiterHandSplit the reference of BM_DelimiterLine: the same line
//                         cut by hand with memchr into the same contents
//   BM_KvLine             "kv" with its default patterns " " and "="
//   BM_KvLineLiteral      "kv" with not_use_regex
// The processors also run on 16 threads at once over one instance
// (threads:16; line_MB_per_s is then the sum over the threads).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "delimiter/delimiter.h"
#include "pipeline/processors/delimiter/delimiter.h"
#include "pipeline/processors/kv/kv.h"
#include "pipeline/processors/registry.h"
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
  RunSplit(state, line,
           [&](auto& parts, auto& spans) { return commondelimiter::SplitWithBuffer(parts, spans, line, ",", "\""); });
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
  static const processors::ProcessorPtr p = bench_processor::Build(
      processors::Unpacked<delimiter::DelimiterProcessor, delimiter::Config>(delimiter::kName), kCsvSettings);
  bench_processor::RunLines(state, *p, kCsvLine, kFields);
}
BENCHMARK(BM_DelimiterLine)->Threads(1)->Threads(16)->UseRealTime();

// The CSV line cut by hand: the field leaves the record, memchr finds each
// comma (after the closing quote of a part that opens with one), the quotes
// at a part's ends are stripped as the processor's default trim does, and
// the ten columns are appended as new contents. No general quote rule, trim
// set or duplicate-key check: the least work that gives the same record.
class HandSplit final : public processors::Processor {
 public:
  processors::RunResult Run(message::Event* event) override {
    static const char* const kKeys[] = {"time",       "host",  "method", "path",     "status",
                                        "latency_ms", "bytes", "agent",  "trace_id", "msg"};
    std::vector<proto::LogContent>& contents = event->PbLogWrapper->PbLog()->Contents;
    size_t at = 0;
    while (at < contents.size() && contents[at].Key != "content") ++at;
    if (at == contents.size()) return {event, {}};
    const std::string value = std::move(contents[at].Value);
    contents.erase(contents.begin() + static_cast<std::ptrdiff_t>(at));
    const char* p = value.data();
    const char* const end = p + value.size();
    for (const char* key : kKeys) {
      const char* from = p;
      if (p < end && *p == '"') {
        const void* close = std::memchr(p + 1, '"', static_cast<size_t>(end - p - 1));
        from = close != nullptr ? static_cast<const char*>(close) + 1 : end;
      }
      const void* found = std::memchr(from, ',', static_cast<size_t>(end - from));
      const char* comma = found != nullptr ? static_cast<const char*>(found) : end;
      std::string_view part(p, static_cast<size_t>(comma - p));
      while (!part.empty() && part.front() == '"') part.remove_prefix(1);
      while (!part.empty() && part.back() == '"') part.remove_suffix(1);
      if (!part.empty()) contents.push_back(proto::LogContent{key, std::string(part)});
      if (comma == end) break;
      p = comma + 1;
    }
    return {event, {}};
  }
  std::string String() const override { return "hand_split"; }
};

void BM_DelimiterHandSplit(benchmark::State& state) {
  HandSplit p;
  bench_processor::RunLines(state, p, kCsvLine, kFields);
}
BENCHMARK(BM_DelimiterHandSplit)->UseRealTime();

void BM_KvLine(benchmark::State& state) {
  static const processors::ProcessorPtr p = bench_processor::Build(
      processors::Unpacked<kv::KvProcessor, kv::Config>(kv::kName), "{field: content, quote: '\"'}");
  bench_processor::RunLines(state, *p, kKvLine, kFields);
}
BENCHMARK(BM_KvLine)->Threads(1)->Threads(16)->UseRealTime();

void BM_KvLineLiteral(benchmark::State& state) {
  static const processors::ProcessorPtr p =
      bench_processor::Build(processors::Unpacked<kv::KvProcessor, kv::Config>(kv::kName),
                             "{field: content, quote: '\"', not_use_regex: true}");
  bench_processor::RunLines(state, *p, kKvLine, kFields);
}
BENCHMARK(BM_KvLineLiteral)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv, "line_MB_per_s: 10^6 bytes of line text per second; items_per_second: lines");
}
