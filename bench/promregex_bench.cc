// Whole-text pattern matches: regexutil::PromRegex against RE2::FullMatch
// of the same pattern (dot matching a line feed) on the same texts, both in
// the same run. Five shapes: a literal, a prefix, a contains, an or-list,
// and one that only the engine decides (the fallback, whose results
// PromRegex remembers per text). Each item is one match of one text, over
// 64 texts of 8-40 bytes taken in turn; the figure is items/s.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "kit/timer.h"
#include "lib/fasttime/fasttime.h"
#include "lib/regexutil/regexutil.h"

namespace {

const char* const kPatterns[] = {
    "http_requests_total",       // literal
    "http_.*",                   // prefix
    ".*error.*",                 // contains
    "GET|POST|PUT|DELETE|HEAD",  // or-list
    "[a-z]+_[0-9]+(_x)?",        // fallback
};

const std::vector<std::string>& Texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    const char* const stems[] = {"http_requests_total",         "GET", "disk_error_count", "node_", "POST", "abc_12",
                                 "an error occurred in module", "x"};
    for (int i = 0; i < 64; i++) t.push_back(std::string(stems[i % 8]) + (i < 8 ? "" : std::to_string(i)));
    return t;
  }();
  return texts;
}

void PromRegexMatch(benchmark::State& state) {
  fasttime::Init(kit::SystemClock());
  auto re = regexutil::PromRegex::New(kPatterns[state.range(0)]);
  if (!re) {
    state.SkipWithError(re.error().Message().c_str());
    return;
  }
  const auto& texts = Texts();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(re->MatchString(texts[i++ % texts.size()]));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(kPatterns[state.range(0)]);
}

void RE2FullMatch(benchmark::State& state) {
  RE2::Options opts;
  opts.set_dot_nl(true);
  const RE2 re(kPatterns[state.range(0)], opts);
  const auto& texts = Texts();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(RE2::FullMatch(texts[i++ % texts.size()], re));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(kPatterns[state.range(0)]);
}

BENCHMARK(PromRegexMatch)->DenseRange(0, 4);
BENCHMARK(RE2FullMatch)->DenseRange(0, 4);

}  // namespace

BENCHMARK_MAIN();
