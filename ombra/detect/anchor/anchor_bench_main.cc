// The anchor search of the detection library: compiling a store (which runs
// every scanner generator), and searching JSON-style application records
// with keywords, scanners and a stepped word. Units: compile in ms per
// store; search rates count text bytes (M/s = MiB/s).
//
// The reference: a store with a 300-word list searching 1 MiB of access-log
// text, against RE2 searching the same text for the alternation of the same
// words, on text without hits (both read every byte) and with a hit every
// few lines. The store also finds the words' case and style variants.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <memory>
#include <random>
#include <string>
#include <vector>
#include <algorithm>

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

// 300 made-up keywords of many first letters (so that no search may skip
// ahead to one byte), none of which occurs in the generated log text.
const std::vector<std::string>& Words() {
  static const auto* const words = [] {
    auto* out = new std::vector<std::string>();
    std::mt19937 rng(300);
    const std::string consonants = "bcdfghjklmnpqrstvwxz";
    while (out->size() < 300) {
      std::string w(1, "abcdefghijklmnopqrstuvwxyz"[rng() % 26]);
      const size_t n = 6 + rng() % 6;
      while (w.size() < n) w.push_back(consonants[rng() % consonants.size()]);
      w += "_key";
      out->push_back(w);
    }
    return out;
  }();
  return *words;
}

// 1 MiB of access-log lines; with_hits puts one of the words in every
// eighth line.
std::string AccessLog(bool with_hits) {
  std::mt19937 rng(42);
  std::string text;
  const char* paths[] = {"/api/v1/items", "/static/app.js", "/login", "/search", "/api/v2/orders"};
  for (int line = 0; text.size() < (1u << 20); ++line) {
    text += "10." + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "." +
            std::to_string(rng() % 256) + " - - [18/Dec/2026:04:16:" + std::to_string(10 + rng() % 50) +
            " +0000] \"GET " + paths[rng() % 5] + "?id=" + std::to_string(rng() % 100000) +
            (with_hits && line % 8 == 0 ? "&" + Words()[rng() % Words().size()] + "=1" : "") + " HTTP/1.1\" " +
            std::to_string(200 + rng() % 3) + " " + std::to_string(rng() % 20000) + " \"-\" \"client/1.0\"\n";
  }
  text.resize(1u << 20);
  return text;
}

// Arg: 0 text without hits, 1 with hits.
void BM_WordListStore(benchmark::State& state) {
  auto store = std::move(*anchor::NewFinderStore());
  anchor::Finder* word = *store->GetFinder("word");
  if (kit::Error err = word->AddRule(Words(), 1, false, nullptr)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  if (kit::Error err = store->Compile()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const std::string text = AccessLog(state.range(0) != 0);
  int64_t hits = 0;
  for (auto _ : state) {
    auto got = store->SearchBytes(text);
    hits += static_cast<int64_t>(got->size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["hits"] = benchmark::Counter(static_cast<double>(hits) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_WordListStore)->Arg(0)->Arg(1);

void BM_WordListRE2(benchmark::State& state) {
  std::string pattern;
  for (const auto& w : Words()) pattern += (pattern.empty() ? "" : "|") + w;
  RE2::Options options;
  options.set_max_mem(64 << 20);
  RE2 re("(?:" + pattern + ")", options);
  const std::string text = AccessLog(state.range(0) != 0);
  int64_t hits = 0;
  for (auto _ : state) {
    re2::StringPiece rest(text);
    re2::StringPiece m;
    size_t pos = 0;
    while (re.Match(rest, pos, rest.size(), RE2::UNANCHORED, &m, 1)) {
      ++hits;
      pos = static_cast<size_t>(m.data() - rest.data()) + std::max<size_t>(m.size(), 1);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["hits"] = benchmark::Counter(static_cast<double>(hits) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_WordListRE2)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv, "bytes_per_second: M/s = MiB/s; compile: ms per store (every generator runs)");
}
