// Throughput of the native routines, AVX2 build against SSE build, on about
// 1 MiB of log text (mostly ASCII lines with the odd quote, tab, backslash
// and multi-byte character, as the agent's records carry).
// Units: SetBytesProcessed counts input bytes; the rate is printed in binary
// units (Mi/s = MiB/s = 2^20 bytes per second, Gi/s = 2^30).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "brisa/internal/native/native.h"

namespace {

using brisa::native::Build;
using brisa::native::Routines;
using brisa::native::RoutinesOf;

const std::string& LogText() {
  static const std::string text = [] {
    std::mt19937 rng(3);
    const char* words[] = {"INFO",
                           "request",
                           "served",
                           "in",
                           "12ms",
                           "path=/api/v1/items",
                           "user=\"alice\"",
                           "status=200",
                           "bytes=5120",
                           "\xe4\xb8\xad\xe6\x96\x87",
                           "C:\\logs\\app.log",
                           "retry",
                           "ok",
                           "upstream=10.0.0.7:8080"};
    std::string s;
    while (s.size() < (1u << 20)) {
      s += "2024-05-01T12:00:00.000+08:00\t";
      int n = 6 + static_cast<int>(rng() % 10);
      for (int i = 0; i < n; i++) {
        s += words[rng() % (sizeof(words) / sizeof(words[0]))];
        s += ' ';
      }
      s += '\n';
    }
    return s;
  }();
  return text;
}

bool Available(Build b) { return b == Build::kSSE || __builtin_cpu_supports("avx2"); }

// Runs one routine of the build named by the benchmark's argument over the
// log text; run(r, text) makes one pass.
template <class Run>
void OverLogText(benchmark::State& state, Run run) {
  Build b = static_cast<Build>(state.range(0));
  if (!Available(b)) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  const Routines& r = RoutinesOf(b);
  const std::string& in = LogText();
  for (auto _ : state) run(r, in);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
  state.SetLabel(b == Build::kAVX2 ? "avx2" : "sse");
}

void BM_Quote(benchmark::State& state) {
  std::vector<char> out(LogText().size() * 2);
  OverLogText(state, [&](const Routines& r, const std::string& in) {
    int64_t room = static_cast<int64_t>(out.size());
    int64_t n = r.quote(in.data(), static_cast<int64_t>(in.size()), out.data(), &room, 0);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_Quote)->Arg(static_cast<int>(Build::kAVX2))->Arg(static_cast<int>(Build::kSSE));

void BM_HtmlEscape(benchmark::State& state) {
  std::vector<char> out(LogText().size() * 2);
  OverLogText(state, [&](const Routines& r, const std::string& in) {
    int64_t room = static_cast<int64_t>(out.size());
    int64_t n = r.html_escape(in.data(), static_cast<int64_t>(in.size()), out.data(), &room);
    benchmark::DoNotOptimize(n);
  });
}
BENCHMARK(BM_HtmlEscape)->Arg(static_cast<int>(Build::kAVX2))->Arg(static_cast<int>(Build::kSSE));

void BM_ValidateUTF8(benchmark::State& state) {
  brisa::types::Text t(LogText());
  OverLogText(state,
              [&](const Routines& r, const std::string&) { benchmark::DoNotOptimize(r.validate_utf8_fast(&t)); });
}
BENCHMARK(BM_ValidateUTF8)->Arg(static_cast<int>(Build::kAVX2))->Arg(static_cast<int>(Build::kSSE));

void BM_F64toa(benchmark::State& state) {
  std::mt19937_64 rng(5);
  std::vector<double> vals(4096);
  for (double& v : vals) v = static_cast<double>(rng() % 1000000) / 1000.0;
  char buf[64];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(brisa::native::F64toa(buf, vals[i++ & 4095]));
  }
}
BENCHMARK(BM_F64toa);

}  // namespace

BENCHMARK_MAIN();
