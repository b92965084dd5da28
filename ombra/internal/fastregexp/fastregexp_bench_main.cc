// The lazy byte automaton's MatchIndex on 100-byte spans, for patterns of
// the kinds de-identification rules use, against RE2's anchored match of
// the same pattern on the same spans in the same run. Cold: a Regexp
// compiled for each pass over the spans (its states built while matching);
// warm: a Regexp whose states are all built. Units: ns per call, the
// counter "ns_per_call" (wall time of one pass over the 256 spans divided
// by 256; with 16 threads, each thread's passes count).
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "ombra/internal/fastregexp/fastregexp.h"

namespace {

const std::vector<std::string>& Patterns() {
  static const auto* const p = new std::vector<std::string>{
      "^([0-9a-f]{32})",
      "^([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})",
      "^([a-zA-Z0-9]{2}[0-9]{5,10})",
  };
  return *p;
}

// 100-byte spans that begin with a value of each pattern's kind half of the
// time, and with other text otherwise.
const std::vector<std::string>& Spans() {
  static const auto* const spans = [] {
    auto* out = new std::vector<std::string>();
    std::mt19937 rng(5);
    const std::string hex = "0123456789abcdef";
    const std::string text = "abcdefghijklmnopqrstuvwxyz0123456789 =:,\"";
    for (int i = 0; i < 256; ++i) {
      std::string s;
      switch (i % 6) {
        case 0:
          for (int j = 0; j < 32; ++j) s.push_back(hex[rng() % 16]);
          break;
        case 1:
          for (int g : {8, 4, 4, 4, 12}) {
            for (int j = 0; j < g; ++j) s.push_back(hex[rng() % 16]);
            if (g != 12) s.push_back('-');
          }
          break;
        case 2:
          s = "AB" + std::to_string(1000000 + rng() % 9000000);
          break;
        default:
          break;
      }
      while (s.size() < 100) s.push_back(text[rng() % text.size()]);
      out->push_back(s);
    }
    return out;
  }();
  return *spans;
}

void Report(benchmark::State& state) {
  state.counters["ns_per_call"] = benchmark::Counter(
      static_cast<double>(Spans().size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["ns_per_call"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(Spans().size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FastWarm(benchmark::State& state) {
  static std::vector<std::unique_ptr<fastregexp::Regexp>>* res = [] {
    auto* v = new std::vector<std::unique_ptr<fastregexp::Regexp>>();
    for (const auto& p : Patterns()) v->push_back(std::move(*fastregexp::Compile(p)));
    return v;
  }();
  const auto& re = *(*res)[static_cast<size_t>(state.range(0))];
  for (const auto& s : Spans()) benchmark::DoNotOptimize(re.MatchIndex(s, true, true));
  for (auto _ : state) {
    for (const auto& s : Spans()) benchmark::DoNotOptimize(re.MatchIndex(s, true, true));
  }
  Report(state);
}

void BM_FastCold(benchmark::State& state) {
  const std::string& p = Patterns()[static_cast<size_t>(state.range(0))];
  for (auto _ : state) {
    auto re = std::move(*fastregexp::Compile(p));
    for (const auto& s : Spans()) benchmark::DoNotOptimize(re->MatchIndex(s, true, true));
  }
  Report(state);
}

void BM_RE2(benchmark::State& state) {
  static std::vector<std::unique_ptr<RE2>>* res = [] {
    auto* v = new std::vector<std::unique_ptr<RE2>>();
    for (const auto& p : Patterns()) v->push_back(std::make_unique<RE2>(p));
    return v;
  }();
  const RE2& re = *(*res)[static_cast<size_t>(state.range(0))];
  for (auto _ : state) {
    for (const auto& s : Spans()) {
      benchmark::DoNotOptimize(re.Match(s, 0, s.size(), RE2::ANCHOR_START, nullptr, 0));
    }
  }
  Report(state);
}

void BM_RE2Cold(benchmark::State& state) {
  const std::string& p = Patterns()[static_cast<size_t>(state.range(0))];
  for (auto _ : state) {
    RE2 re(p);
    for (const auto& s : Spans()) {
      benchmark::DoNotOptimize(re.Match(s, 0, s.size(), RE2::ANCHOR_START, nullptr, 0));
    }
  }
  Report(state);
}

// Arg: the pattern (0 hexadecimal 32, 1 UUID, 2 letters and digits).
BENCHMARK(BM_FastWarm)->DenseRange(0, 2)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_RE2)->DenseRange(0, 2)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_FastCold)->DenseRange(0, 2)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_RE2Cold)->DenseRange(0, 2)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv, "ns_per_call: ns per MatchIndex (or RE2 anchored Match) on one 100-byte span");
}
