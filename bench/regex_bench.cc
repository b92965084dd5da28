// Matching user patterns against a typical access-log line.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "regex/regex.h"

namespace {

// Times four uses of the regex wrapper on one fixed access-log line: a match test, full field
// capture, finding separator offsets and replacement. Each benchmark compiles its pattern before
// its timed loop, so compilation is not measured. The capture and offset runs also report input
// bytes per second.
const std::string kLine =
    "127.0.0.1 - frank [10/Oct/2024:13:55:36 +0800] \"GET /api/v1/items?id=42 HTTP/1.1\" 200 2326 "
    "\"-\" \"Mozilla/5.0 (X11; Linux x86_64)\" rt=0.012";

void BM_MatchString(benchmark::State& state) {
  // The first hit is the status field, " 200 ", well into the line, so the search has to pass the
  // address, date and request first.
  regex::Regex re = regex::MustCompile(R"(\s(\d{3})\s)");
  for (auto _ : state) benchmark::DoNotOptimize(re.MatchString(kLine));
}
BENCHMARK(BM_MatchString);

void BM_FullLineCaptures(benchmark::State& state) {
  // The re delimiter is needed because the pattern itself contains )", which would end a plain raw
  // string.
  regex::Regex re = regex::MustCompile(
      R"re(^(\S+) \S+ (\S+) \[([^\]]+)\] "(\w+) ([^ ]+) [^"]+" (\d{3}) (\d+) "([^"]*)" "([^"]*)" rt=(\S+)$)re");
  std::vector<int> indices = regex::NewTemporaryIndices();
  std::vector<std::string> out;
  // Ten is the number of capture groups, from the address to the rt value; the whole match is not
  // counted.
  if (!re.FindAllCapturedSubstringWithBuffer(kLine, indices, out).ok() || out.size() != 10) {
    state.SkipWithError("the line pattern does not match the sample line");
    return;
  }
  for (auto _ : state) {
    // Clearing keeps the vector's capacity, so its array is reused between rounds.
    out.clear();
    auto err = re.FindAllCapturedSubstringWithBuffer(kLine, indices, out);
    benchmark::DoNotOptimize(err);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLine.size()));
}
BENCHMARK(BM_FullLineCaptures);

void BM_SplitOffsets(benchmark::State& state) {
  regex::Regex re = regex::MustCompile(R"(\s+)");
  std::vector<int> indices = regex::NewTemporaryIndices();
  std::vector<int> out;
  for (auto _ : state) {
    out.clear();
    auto err = re.FindAllMatchedIndex(kLine, indices, out);
    benchmark::DoNotOptimize(err);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLine.size()));
}
BENCHMARK(BM_SplitOffsets);

void BM_ReplaceAll(benchmark::State& state) {
  regex::Regex re = regex::MustCompile(R"(\d+)");
  for (auto _ : state) benchmark::DoNotOptimize(re.ReplaceAllString(kLine, "*"));
}
BENCHMARK(BM_ReplaceAll);

}  // namespace

BENCHMARK_MAIN();
