// The "fullregex" processor on a 200-byte access-log line: the field is
// taken out, the anchored pattern's eleven groups become fields, and the
// record goes through the duplicate-key check.
//
// line_MB_per_s is line text (MB = 10^6 bytes) per second of work;
// allocs_per_record counts heap allocations per line: the new fields' texts
// too long for a string's inline room, but the longest, which takes the
// line's own memory (three on this line). Records are refilled outside the
// timed part, a batch at a time (bench/processor_bench.h).
//   BM_FullregexLine   the processor; on one thread and on 16 threads at
//                      once over one instance (threads:16; line_MB_per_s is
//                      then the sum over the threads)
//   BM_MatchAlone      the reference: regex::Regex matching the same
//                      anchored pattern (the processor wraps the configured
//                      one as ^(...)$) on the same line with the capture
//                      offsets, and nothing else; on 1 and 16 threads
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pipeline/processors/fullregex/fullregex.h"
#include "pipeline/processors/registry.h"
#include "regex/regex.h"

#include "bench/bench_main.h"
#include "bench/processor_bench.h"

namespace {

// 200 bytes.
constexpr const char* kLine =
    R"(203.0.113.42 - alice [17/Dec/2026:10:00:00 +0000] "GET /api/v2/orders/12345?expand=items&page=2 HTTP/1.1" )"
    R"(200 18231 "https://shop.example.com/cart/view" "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Fxx")";

constexpr const char* kPattern =
    R"re((\S+) (\S+) (\S+) \[([^\]]+)\] "(\S+) (\S+) (\S+)" (\d+) (\d+) "([^"]*)" "([^"]*)")re";

constexpr size_t kFields = 11;

void BM_FullregexLine(benchmark::State& state) {
  static const processors::ProcessorPtr p = [] {
    const std::string settings =
        std::string("{field: content, pattern: '") + kPattern +
        "', keys: [ip, ident, user, time, method, path, proto, status, bytes, referer, agent]}";
    return bench_processor::Build(processors::Unpacked<fullregex::FullRegex, fullregex::Config>(fullregex::kName),
                                  settings.c_str());
  }();
  bench_processor::RunLines(state, *p, kLine, kFields);
}
BENCHMARK(BM_FullregexLine)->Threads(1)->Threads(16)->UseRealTime();

void BM_MatchAlone(benchmark::State& state) {
  static const regex::Regex re = regex::MustCompile(std::string("^(") + kPattern + ")$");
  const std::string line = kLine;
  std::vector<int> indices = regex::NewTemporaryIndices();
  std::vector<int> matches;
  matches.reserve(4);
  int64_t lines = 0;
  for (auto _ : state) {
    matches.clear();
    if (kit::Error err = re.FindAllMatchedIndex(line, indices, matches)) {
      state.SkipWithError(("match fail: " + err.Message()).c_str());
      return;
    }
    benchmark::DoNotOptimize(matches.data());
    ++lines;
  }
  if (matches.size() != 2 || matches[1] != static_cast<int>(line.size())) state.SkipWithError("no whole-line match");
  bench_processor::ReportLines(state, lines, line.size(), 0);
  state.counters.erase("allocs_per_record");
}
BENCHMARK(BM_MatchAlone)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv, "line_MB_per_s: 10^6 bytes of line text per second; items_per_second: lines");
}
