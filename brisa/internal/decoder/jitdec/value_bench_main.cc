// Decoding into dynamic values (brisa::Value): the generic machine-code
// routine (decode_value) against the document-tree decoder into the same
// brisa::Value and nlohmann::json::parse of the same text, on the
// configuration answer and the container log lines of the decoding
// benchmarks (bench/brisa_decode_texts.h). Each run measures every
// reference on the same input.
//
// Units: SetBytesProcessed counts input bytes; Google Benchmark prints the
// rate in binary units (Mi/s = 2^20 bytes per second). Times are per
// iteration, i.e. per whole input.
#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "bench/brisa_decode_texts.h"
#include "brisa/internal/decoder/jitdec/frame.h"
#include "brisa/internal/decoder/jitdec/value_decoder.h"
#include "brisa/internal/decoder/optdec/decode.h"
#include "brisa/value.h"

namespace {

// Decodes every document of docs into a fresh value with the decoder d;
// a failure ends the run with an error.
template <class D>
void Run(benchmark::State& state, const std::vector<std::string_view>& docs, D d) {
  size_t bytes = 0;
  for (std::string_view doc : docs) bytes += doc.size();
  for (auto _ : state) {
    for (std::string_view doc : docs) {
      if (!d(doc)) {
        state.SkipWithError("decode failed");
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

bool ValueRoutine(std::string_view doc) {
  static thread_local auto stack = std::make_unique<brisa::jitdec::Stack>();
  brisa::Value v;
  brisa::jitdec::ValueDecoded d = brisa::jitdec::DecodeValue(doc, 0, &v, stack.get(), 0);
  benchmark::DoNotOptimize(v);
  return !d.err && d.code == brisa::types::kErrOK;
}

bool DocumentTree(std::string_view doc) {
  brisa::Value v;
  int64_t pos = 0;
  const bool ok = !brisa::optdec::DecodeInto(doc, &pos, 0, &v);
  benchmark::DoNotOptimize(v);
  return ok;
}

bool Nlohmann(std::string_view doc) {
  nlohmann::json j = nlohmann::json::parse(doc, nullptr, false);
  benchmark::DoNotOptimize(j);
  return !j.is_discarded();
}

const std::vector<std::string_view>& Rules() {
  static const std::vector<std::string_view> v = {bench::RulesText()};
  return v;
}
const std::vector<std::string_view>& LogLines() {
  static const std::vector<std::string_view> v = bench::Lines();
  return v;
}

void BM_Rules_DecodeValue(benchmark::State& s) { Run(s, Rules(), ValueRoutine); }
void BM_Rules_DocumentTree(benchmark::State& s) { Run(s, Rules(), DocumentTree); }
void BM_Rules_Nlohmann(benchmark::State& s) { Run(s, Rules(), Nlohmann); }
void BM_Lines_DecodeValue(benchmark::State& s) { Run(s, LogLines(), ValueRoutine); }
void BM_Lines_DocumentTree(benchmark::State& s) { Run(s, LogLines(), DocumentTree); }
void BM_Lines_Nlohmann(benchmark::State& s) { Run(s, LogLines(), Nlohmann); }

BENCHMARK(BM_Rules_DecodeValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rules_DocumentTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rules_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lines_DecodeValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lines_DocumentTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lines_Nlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
