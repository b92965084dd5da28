// The detection engine's DetectAndDeidentify on 200-byte log values, clean
// and dense with sensitive values, for a small profile of word, scanner and
// pattern rules, against that profile's anchor search alone (the finder
// store's SearchBytes) on the same values in the same run. Units:
// bytes_per_second, M/s = MiB/s of input values.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "ombra/deidentify/deidentify.h"
#include "ombra/engine.h"

namespace {

io::ExtensionExtender Link(std::string mode, std::vector<std::string> values, int64_t min, int64_t max, bool in_value,
                           io::Extra extra = {}) {
  return io::ExtensionExtender{std::move(mode), std::move(values), min, max, in_value, std::move(extra)};
}

std::shared_ptr<io::Profile> SmallProfile() {
  auto p = std::make_shared<io::Profile>();
  auto add = [&](io::RulePtr r) {
    r->Enabled = true;
    p->RuleSlice.push_back(r);
    p->Rules[r->RuleID] = r;
  };
  // Word: a keyword, a connector, then the value.
  auto pwd = std::make_shared<io::Rule>();
  pwd->RuleID = 1;
  pwd->SensitiveType = "password";
  pwd->Anchor.Finders.push_back(io::AnchorFinder{"word", {"password", "passwd", "secret"}, false, {}});
  pwd->Forward.Extenders = {Link("character_set", {"$kvconnection"}, 1, 4, false),
                            Link("character_set", {"$alphabets", "$numbers"}, 4, 64, true)};
  add(pwd);
  // Scanner: an IPv4 address from its generated prefixes.
  auto ip = std::make_shared<io::Rule>();
  ip->RuleID = 2;
  ip->SensitiveType = "ip";
  ip->Anchor.Finders.push_back(io::AnchorFinder{"scanner", {"ipv4_prefix"}, true, {}});
  ip->Forward.Extenders = {Link("character_set", {"$numbers", "."}, 3, 12, true)};
  add(ip);
  // Pattern: a 32-digit hexadecimal token behind its key, on the fast engine.
  auto tok = std::make_shared<io::Rule>();
  tok->RuleID = 3;
  tok->SensitiveType = "session";
  tok->Anchor.Finders.push_back(io::AnchorFinder{"word", {"token"}, false, {}});
  tok->Forward.Extenders = {Link("literal", {"=", "\":\""}, 1, 3, false),
                            Link("regexp", {"[0-9a-f]{32}"}, 32, 32, true, {{"use_fast_regexp_engine", true}})};
  add(tok);
  return p;
}

std::vector<std::string> Values(bool dense) {
  std::mt19937 rng(9);
  std::vector<std::string> out;
  const std::string hex = "0123456789abcdef";
  const std::string words = "abcdefghijklmnopqrstuvwxyz    ";
  for (int i = 0; i < 512; ++i) {
    std::string v;
    if (dense) {
      std::string token;
      for (int j = 0; j < 32; ++j) token.push_back(hex[rng() % 16]);
      v = "user login password=Hunter" + std::to_string(rng() % 1000) + " from 10." + std::to_string(rng() % 256) +
          ".3.4 token=" + token + " ";
    }
    while (v.size() < 200) v.push_back(words[rng() % words.size()]);
    v.resize(200);
    out.push_back(v);
  }
  return out;
}

std::unique_ptr<ombra::Engine> NewBenchEngine() {
  ombra::EngineConf conf;
  conf.Profile = SmallProfile();
  conf.Deidentifier = ombradeidentify::DefaultDeidentifier();
  return std::move(*ombra::NewEngine(std::move(conf)));
}

// Arg: 0 clean values, 1 dense with sensitive values.
void BM_DetectAndDeidentify(benchmark::State& state) {
  static auto* engine = NewBenchEngine().release();
  const auto values = Values(state.range(0) != 0);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine->DetectAndDeidentify(values[i++ % values.size()], {}));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 200);
}
BENCHMARK(BM_DetectAndDeidentify)->Arg(0)->Arg(1);

void BM_AnchorSearch(benchmark::State& state) {
  static auto* engine = NewBenchEngine().release();
  const auto& store = engine->detector()->anchor_finder_store();
  const auto values = Values(state.range(0) != 0);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.SearchBytes(values[i++ % values.size()]));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 200);
}
BENCHMARK(BM_AnchorSearch)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv, "bytes_per_second: M/s = MiB/s of 200-byte input values");
}
