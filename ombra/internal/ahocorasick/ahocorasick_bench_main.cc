// The anchor machine of the detection library: building it from a large
// pattern list, and walking a log text through it. Units: build rates count
// words built into the machine; walk rates count text bytes (M/s = MiB/s).
#include <benchmark/benchmark.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "ombra/internal/ahocorasick/ahocorasick.h"

namespace {

// Scanner-like prefixes: the first three groups of IPv4 addresses, with the
// dot that follows, n of them ("0.0.0.", "0.0.1.", ...); and anchor words.
std::vector<std::string> Patterns(int n) {
  std::vector<std::string> out = {"password", "passwd",  "pwd",    "token",         "access_token", "accessToken",
                                  "secret",   "api_key", "apiKey", "Authorization", "cookie",       "session"};
  for (int i = 0; i < n; ++i) {
    out.push_back(std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + ".");
  }
  return out;
}

// Access-log and application lines with addresses, keys and plain words.
std::string LogText(size_t size) {
  std::mt19937 rng(7);
  std::string text;
  while (text.size() < size) {
    text += std::to_string(rng() % 5) + "." + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "." +
            std::to_string(rng() % 256) +
            " - user [18/Dec/2026:03:55:36 +0000] \"GET /api/v1/items?id=" + std::to_string(rng() % 100000) +
            "&token=abc HTTP/1.1\" 200 2326 password=hunter2 rt=0.012\n";
  }
  text.resize(size);
  return text;
}

void BM_Build(benchmark::State& state) {
  const std::vector<std::string> words = Patterns(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ahocorasick::Machine m;
    kit::Error err = m.Build(words);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(words.size()));
}
BENCHMARK(BM_Build)->Arg(1000)->Arg(300000)->Unit(benchmark::kMillisecond);

// Args: the number of patterns; 0 for the byte-by-byte Transition loop, 1
// for Scan (the same walk, skipping at the root).
void BM_Walk(benchmark::State& state) {
  ahocorasick::Machine m;
  if (kit::Error err = m.Build(Patterns(static_cast<int>(state.range(0))))) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const std::string text = LogText(64 << 10);
  const bool scan = state.range(1) != 0;
  int64_t hits = 0;
  for (auto _ : state) {
    if (scan) {
      m.Scan(text, [&](int64_t, const ahocorasick::Term*) { ++hits; });
    } else {
      ahocorasick::State s = ahocorasick::kRootState;
      for (char c : text) {
        s = m.Transition(s, static_cast<uint8_t>(c));
        hits += static_cast<int64_t>(m.Outputs(s).size());
      }
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["hits_per_MiB"] =
      benchmark::Counter(static_cast<double>(hits) / state.iterations() / (text.size() / 1048576.0));
}
BENCHMARK(BM_Walk)->Args({1000, 0})->Args({1000, 1})->Args({300000, 0})->Args({300000, 1});

// Whether a short span holds a word, as a value test asks it: Args are the
// span's length in bytes; 0 for Scan read to the span's end, 1 for
// Contains; 0 for spans of random letters and digits (nearly all without a
// word), 1 for the same spans with a word at their start.
// items_per_second = spans; hits = spans that hold a word, per span.
void BM_Contains(benchmark::State& state) {
  std::vector<std::string> words;
  for (const char* w : {"expireSec", "false", "identity", "exception", "service_id="}) {
    std::string upper = w;
    std::string lower = w;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string title = lower;
    title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
    words.insert(words.end(), {w, upper, lower, title});
  }
  ahocorasick::Machine m;
  if (kit::Error err = m.Build(words)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const auto size = static_cast<size_t>(state.range(0));
  const bool contains = state.range(1) != 0;
  const std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937 rng(42);
  std::vector<std::string> spans(256);
  for (std::string& span : spans) {
    if (state.range(2) != 0) span = words[rng() % words.size()];
    while (span.size() < size) span.push_back(letters[rng() % letters.size()]);
    span.resize(size);
  }
  int64_t hits = 0;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& span = spans[i++ % spans.size()];
    bool found = false;
    if (contains) {
      found = m.Contains(span);
    } else {
      m.Scan(span, [&](int64_t, const ahocorasick::Term*) { found = true; });
    }
    hits += found ? 1 : 0;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["hits"] = benchmark::Counter(static_cast<double>(hits) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Contains)->ArgsProduct({{12, 23, 24, 42, 200}, {0, 1}, {0, 1}});

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv,
                     "bytes_per_second: M/s = MiB/s; items_per_second: words built into the machine (BM_Build), "
                     "spans tested (BM_Contains)");
}
