// The "deidentify" processor on one field of 200-byte values, clean and
// dense with sensitive values, on one thread and on 16 threads sharing one
// instance, against the shared engine's DetectAndDeidentify called directly
// on the same values in the same run. Units: items_per_second = records
// (or direct calls) per second, summed over the threads.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "kit/fatal.h"
#include "pipeline/conditions/testing_test_util.h"
#include "pipeline/processors/deidentify/deidentify.h"

namespace {

deidentify::SharedEngine& Shared() {
  static auto* shared = new deidentify::SharedEngine();
  return *shared;
}

processors::Processor& Processor() {
  static processors::Processor* p = [] {
    auto tree = config::NewConfigFrom("{fields: [content], type: bench}");
    if (!tree) kit::Fatal("read settings fail: " + tree.error().Message());
    auto built = deidentify::New(**tree, logp::AlarmLogger(), Shared());
    if (!built) kit::Fatal("build processor fail: " + built.error().Message());
    return built->release();
  }();
  return *p;
}

const ombra::Engine& Engine() {
  static const ombra::Engine* e =
      [] {
        auto got = Shared().Get();
        if (!got) kit::Fatal("build engine fail: " + got.error().Message());
        return new std::shared_ptr<const ombra::Engine>(*got);
      }()
          ->get();
  return *e;
}

const std::vector<std::string>& Values(bool dense) {
  static const auto* const sets = [] {
    auto* out = new std::vector<std::vector<std::string>>(2);
    std::mt19937 rng(17);
    const std::string words = "abcdefghijklmnopqrstuvwxyz     ";
    for (int d = 0; d < 2; ++d) {
      for (int i = 0; i < 256; ++i) {
        std::string v;
        if (d == 1) {
          v = "user=" + std::to_string(rng() % 1000) + " mobile: 1380013" + std::to_string(1000 + rng() % 9000) +
              " mail a" + std::to_string(rng() % 100) + "@example.com id 11010119900101" +
              std::to_string(1000 + rng() % 9000) + " token=" + std::string(40, "abcdef0123"[rng() % 10]) + "; ";
        }
        while (v.size() < 200) v.push_back(words[rng() % words.size()]);
        v.resize(200);
        (*out)[static_cast<size_t>(d)].push_back(v);
      }
    }
    return out;
  }();
  return (*sets)[dense ? 1 : 0];
}

// Arg: 0 clean values, 1 dense with sensitive values.
void BM_Processor(benchmark::State& state) {
  processors::Processor& p = Processor();
  const auto& values = Values(state.range(0) != 0);
  auto event = conditions::testing::MakeEvent({{"content", ""}});
  auto& content = event.PbLogWrapper->PbLog()->Contents[0].Value;
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    content = values[i++ % values.size()];
    benchmark::DoNotOptimize(p.Run(&event));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Processor)->Arg(0)->Arg(1)->Threads(1)->Threads(16)->UseRealTime();

void BM_DirectEngine(benchmark::State& state) {
  const ombra::Engine& engine = Engine();
  const auto& values = Values(state.range(0) != 0);
  std::string content;
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    content = values[i++ % values.size()];
    content = engine.DetectAndDeidentify(content, {});
    benchmark::DoNotOptimize(content);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DirectEngine)->Arg(0)->Arg(1)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv, "items_per_second: records (or direct engine calls) per second, all threads");
}
