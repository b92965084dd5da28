// Typed decoding through the two back ends of the codec: the generated
// decoders (jitdec) against the document-tree decoder (optdec), on the
// configuration answer and the container log lines of the decoding
// benchmarks (bench/brisa_decode_texts.h), into the same records with the
// same option bits: Plain (none) and Compat (copied strings, UTF-8 checked).
// Each run measures both back ends on the same input; each first checks
// that it decodes every document.
//
// Units: SetBytesProcessed counts input bytes; Google Benchmark prints the
// rate in binary units (Mi/s = 2^20 bytes per second). Times are per
// iteration, i.e. per whole input.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/brisa_decode_texts.h"
#include "brisa/internal/decoder/consts/options.h"
#include "brisa/internal/decoder/jitdec/driver.h"
#include "brisa/internal/decoder/optdec/decode.h"
#include "brisa/internal/rt/describe.h"

namespace {

constexpr brisa::consts::Options kPlain = 0;
constexpr brisa::consts::Options kCompat = brisa::consts::CopyString | brisa::consts::ValidateString;

template <class T>
bool Machine(std::string_view doc, T* v, brisa::consts::Options opts) {
  static thread_local auto stack = std::make_unique<brisa::jitdec::Stack>();
  const brisa::jitdec::Decoded d =
      brisa::jitdec::DecodeTypedPointer(doc, 0, brisa::rt::TypeOf<T>(), v, stack.get(), opts);
  return !d.err;
}

template <class T>
bool Tree(std::string_view doc, T* v, brisa::consts::Options opts) {
  int64_t pos = 0;
  return !brisa::optdec::DecodeInto(doc, &pos, opts, v);
}

// Decodes every document of docs into a fresh T with d.
template <class T, bool (*D)(std::string_view, T*, brisa::consts::Options)>
void Run(benchmark::State& state, const std::vector<std::string_view>& docs, brisa::consts::Options opts) {
  size_t bytes = 0;
  for (std::string_view doc : docs) bytes += doc.size();
  for (auto _ : state) {
    for (std::string_view doc : docs) {
      T v;
      if (!D(doc, &v, opts)) {
        state.SkipWithError("decode failed");
        return;
      }
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

const std::vector<std::string_view>& Rules() {
  static const std::vector<std::string_view> v = {bench::RulesText()};
  return v;
}
const std::vector<std::string_view>& LogLines() {
  static const std::vector<std::string_view> v = bench::Lines();
  return v;
}

using bench::Answer;
using bench::LogLine;

void BM_Rules_Plain_MachineCode(benchmark::State& s) { Run<Answer, Machine<Answer>>(s, Rules(), kPlain); }
void BM_Rules_Plain_DocumentTree(benchmark::State& s) { Run<Answer, Tree<Answer>>(s, Rules(), kPlain); }
void BM_Rules_Compat_MachineCode(benchmark::State& s) { Run<Answer, Machine<Answer>>(s, Rules(), kCompat); }
void BM_Rules_Compat_DocumentTree(benchmark::State& s) { Run<Answer, Tree<Answer>>(s, Rules(), kCompat); }
void BM_Lines_Plain_MachineCode(benchmark::State& s) { Run<LogLine, Machine<LogLine>>(s, LogLines(), kPlain); }
void BM_Lines_Plain_DocumentTree(benchmark::State& s) { Run<LogLine, Tree<LogLine>>(s, LogLines(), kPlain); }
void BM_Lines_Compat_MachineCode(benchmark::State& s) { Run<LogLine, Machine<LogLine>>(s, LogLines(), kCompat); }
void BM_Lines_Compat_DocumentTree(benchmark::State& s) { Run<LogLine, Tree<LogLine>>(s, LogLines(), kCompat); }

BENCHMARK(BM_Rules_Plain_MachineCode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rules_Plain_DocumentTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rules_Compat_MachineCode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rules_Compat_DocumentTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lines_Plain_MachineCode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lines_Plain_DocumentTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lines_Compat_MachineCode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lines_Compat_DocumentTree)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
