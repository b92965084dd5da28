// Typed decoding through the two back ends of the codec, each called as the
// codec calls it (api::ChooseBackEnd's decoding function): the generated
// decoders (jitdec) against the document-tree decoder (optdec), on the
// configuration answer and the container log lines of the decoding
// benchmarks (bench/brisa_decode_texts.h), into the same records with the
// same option bits: Plain (none) and Compat (copied strings, UTF-8 checked).
// Each run measures both back ends on the same input; a failed decode ends
// the benchmark with an error.
//
// Units: SetBytesProcessed counts input bytes; Google Benchmark prints the
// rate in binary units (Mi/s = 2^20 bytes per second). Times are per
// iteration, i.e. per whole input.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "bench/brisa_decode_texts.h"
#include "brisa/internal/decoder/api/decoder.h"
#include "brisa/internal/decoder/consts/options.h"

namespace {

constexpr brisa::consts::Options kPlain = 0;
constexpr brisa::consts::Options kCompat = brisa::consts::CopyString | brisa::consts::ValidateString;

// The codec's decoding function of a back end on one document.
template <class T>
bool Through(const brisa::api::BackEnd& be, std::string_view doc, T* v, brisa::consts::Options opts) {
  std::string_view text = doc;
  std::string owner;
  int64_t pos = 0;
  return !be.decode(&text, &owner, &pos, opts, brisa::api::Target::Of(v));
}

template <class T>
bool Machine(std::string_view doc, T* v, brisa::consts::Options opts) {
  return Through(brisa::api::ChooseBackEnd(false), doc, v, opts);
}

template <class T>
bool Tree(std::string_view doc, T* v, brisa::consts::Options opts) {
  return Through(brisa::api::ChooseBackEnd(true), doc, v, opts);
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
