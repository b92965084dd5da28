// The anchor search of the detection library: compiling a store (which runs
// every scanner generator), and searching JSON-style application records
// with keywords, scanners and a stepped word. Units: compile in ms per
// store; search rates count text bytes (M/s = MiB/s).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include "bench/bench_main.h"
#include "ombra/detect/anchor/anchor.h"

namespace {

// A store as a typical profile fills it; with_scanners adds the IPv4, MAC
// and hexadecimal prefix scanners (several hundred thousand patterns).
std::unique_ptr<anchor::FinderStore> NewStore(bool with_scanners) {
  auto store = std::move(*anchor::NewFinderStore());
  anchor::Finder* word = *store->GetFinder("word");
  (void)word->AddRule({"password", "passwd", "access_token", "secret", "api_key", "cookie"}, 1, false, nullptr);
  (void)word->AddRule({"pwd"}, 2, false, std::make_shared<const io::Extra>(io::Extra{{"step", "2"}}));
  if (with_scanners) {
    anchor::Finder* scanner = *store->GetFinder("scanner");
    (void)scanner->AddRule({"ipv4_prefix", "mac_prefix"}, 3, true, nullptr);
    (void)scanner->AddRule({"hex_small_prefix"}, 4, true,
                           std::make_shared<const io::Extra>(io::Extra{{"left_byte_not", "hex_small"}}));
  }
  return store;
}

std::string Records(size_t size) {
  std::mt19937 rng(11);
  std::string text;
  while (text.size() < size) {
    text += "{\"ts\":\"2026-12-18T04:16:07Z\",\"client\":\"10." + std::to_string(rng() % 256) + "." +
            std::to_string(rng() % 256) + ".7\",\"session\":\"" + std::to_string(rng()) +
            "ab3f\",\"accessToken\":\"x\",\"msg\":\"login ok for user\",\"mac\":\"3c:22:fb:01:aa:09\"}\n";
  }
  text.resize(size);
  return text;
}

void BM_Compile(benchmark::State& state) {
  for (auto _ : state) {
    auto store = NewStore(state.range(0) != 0);
    if (kit::Error err = store->Compile()) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_Compile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Search(benchmark::State& state) {
  auto store = NewStore(state.range(0) != 0);
  if (kit::Error err = store->Compile()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const std::string text = Records(64 << 10);
  int64_t hits = 0;
  for (auto _ : state) {
    auto got = store->SearchBytes(text);
    hits += static_cast<int64_t>(got->size());
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["hits_per_MiB"] =
      benchmark::Counter(static_cast<double>(hits) / state.iterations() / (text.size() / 1048576.0));
}
BENCHMARK(BM_Search)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv, "bytes_per_second: M/s = MiB/s; compile: ms per store (every generator runs)");
}
