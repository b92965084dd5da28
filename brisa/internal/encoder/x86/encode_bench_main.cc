// The generated encoders against the interpreter on the encoder benchmark's
// cases: a list of 60,000 file read states and a configuration answer of
// 1,000 collection rules, each under the Compat options (sorted keys, HTML
// escaping, UTF-8 check) and the Plain ones (none). Both back ends run the
// same programs' bytes through the same entry (encoder::EncodeInto with the
// back end bound), so only the back end differs. Target: the generated
// encoders faster than the interpreter on every case.
//
// Units: SetBytesProcessed counts the bytes produced (Mi/s = MiB/s); times
// are per whole document.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bench/brisa_encode_records.h"
#include "brisa/internal/encoder/encoder.h"
#include "brisa/internal/encoder/options.h"
#include "brisa/internal/encoder/vars/pools.h"
#include "brisa/value.h"

namespace encode_bench {

using brisa::encoder::Options;

template <class T>
void Run(benchmark::State& state, const T& v, Options opts, bool jit) {
  if (jit ? !brisa::encoder::ForceUseJit() : (brisa::encoder::ForceUseVM(), false)) {
    state.SkipWithError("the generated encoders cannot run here");
    return;
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    brisa::types::Bytes buf = brisa::vars::NewBytes();
    kit::Error err = brisa::encoder::EncodeInto(&buf, brisa::rt::AnyValue::Of(v), opts);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    bytes += buf.len;
    benchmark::DoNotOptimize(buf.data);
    brisa::vars::FreeBytes(std::move(buf));
  }
  state.SetBytesProcessed(bytes);
}

constexpr Options kCompat = brisa::encoder::CompatOptions;
constexpr Options kPlain = 0;

void BM_States_Compat_Jit(benchmark::State& s) { Run(s, bench::States(), kCompat, true); }
void BM_States_Compat_Vm(benchmark::State& s) { Run(s, bench::States(), kCompat, false); }
void BM_States_Plain_Jit(benchmark::State& s) { Run(s, bench::States(), kPlain, true); }
void BM_States_Plain_Vm(benchmark::State& s) { Run(s, bench::States(), kPlain, false); }
void BM_Rules_Compat_Jit(benchmark::State& s) { Run(s, bench::Rules(), kCompat, true); }
void BM_Rules_Compat_Vm(benchmark::State& s) { Run(s, bench::Rules(), kCompat, false); }
void BM_Rules_Plain_Jit(benchmark::State& s) { Run(s, bench::Rules(), kPlain, true); }
void BM_Rules_Plain_Vm(benchmark::State& s) { Run(s, bench::Rules(), kPlain, false); }
BENCHMARK(BM_States_Compat_Jit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_States_Compat_Vm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_States_Plain_Jit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_States_Plain_Vm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rules_Compat_Jit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rules_Compat_Vm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rules_Plain_Jit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rules_Plain_Vm)->Unit(benchmark::kMillisecond);

}  // namespace encode_bench

BENCHMARK_MAIN();
