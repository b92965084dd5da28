// Decoding into dynamic values (brisa::Value): the generic machine-code
// routine (decode_value) against the document-tree decoder into the same
// brisa::Value and nlohmann::json::parse of the same text, on the
// configuration answer and the container log lines of the decoding
// benchmarks (bench/brisa_decode_texts.h). Each run measures every
// reference on the same input.
//
// Typed decoding of scalars and strings: the machine-code back end against
// the document-tree back end, both chosen through api::ChooseBackEnd and
// called the same way (the codec's decoding function on one text into one
// target), on 200-byte JSON strings with and without escapes into a
// std::string and on number texts into every integer and float width.
//
// Units: SetBytesProcessed counts input bytes; Google Benchmark prints the
// rate in binary units (Mi/s = 2^20 bytes per second). Times are per
// iteration, i.e. per whole input (one document for the typed cases).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "bench/brisa_decode_texts.h"
#include "brisa/internal/decoder/api/decoder.h"
#include "brisa/internal/decoder/jitdec/decode.h"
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
  const bool ok = brisa::optdec::DecodeInto(doc, &pos, 0, &v).ok();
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

// ---- Typed targets through the back ends ----

const brisa::api::BackEnd& MachineCode() {
  static const brisa::api::BackEnd& b = []() -> const brisa::api::BackEnd& {
    brisa::api::SetMachineCodeBackEnd(brisa::jitdec::MachineCodeBackEnd());
    return brisa::api::ChooseBackEnd(false);
  }();
  return b;
}
const brisa::api::BackEnd& DocumentTreeBackEnd() { return brisa::api::ChooseBackEnd(true); }

template <class T>
void Typed(benchmark::State& state, const brisa::api::BackEnd& be, const std::string& text) {
  if (&be == &MachineCode() && std::string_view(be.name) != "jit") {
    state.SkipWithError("the machine-code back end is not ready here");
    return;
  }
  std::string owner;
  for (auto _ : state) {
    T v{};
    std::string_view t = text;
    int64_t pos = 0;
    if (be.decode(&t, &owner, &pos, 0, brisa::api::Target::Of(&v))) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// 200 bytes of body, plain or with an escape every ten bytes.
std::string Body200(bool escapes) {
  std::string body;
  while (body.size() < 200) body += escapes && body.size() % 10 == 0 ? "\\n" : "abcdefghij";
  body.resize(200);
  if (escapes && body.back() == '\\') body.back() = 'x';
  return "\"" + body + "\"";
}

template <class T>
void RegisterTyped(const std::string& name, const std::string& text) {
  benchmark::RegisterBenchmark(("BM_" + name + "_MachineCode").c_str(),
                               [text](benchmark::State& s) { Typed<T>(s, MachineCode(), text); });
  benchmark::RegisterBenchmark(("BM_" + name + "_DocumentTree").c_str(),
                               [text](benchmark::State& s) { Typed<T>(s, DocumentTreeBackEnd(), text); });
}

}  // namespace

int main(int argc, char** argv) {
  RegisterTyped<std::string>("String200", Body200(false));
  RegisterTyped<std::string>("String200Escaped", Body200(true));
  RegisterTyped<int8_t>("Int8", "-100");
  RegisterTyped<int16_t>("Int16", "-30000");
  RegisterTyped<int32_t>("Int32", "-2000000000");
  RegisterTyped<int64_t>("Int64", "-9000000000000000000");
  RegisterTyped<uint8_t>("Uint8", "200");
  RegisterTyped<uint16_t>("Uint16", "60000");
  RegisterTyped<uint32_t>("Uint32", "4000000000");
  RegisterTyped<uint64_t>("Uint64", "18000000000000000000");
  RegisterTyped<float>("Float32", "3.25e10");
  RegisterTyped<double>("Float64", "-1.2345678901234e-100");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
