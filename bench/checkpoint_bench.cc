// The checkpoint store's disk work on the machine's own disk (the system's
// temporary directory): a flush of 100,000 changed file states, and the
// load of 100,000 stored states at start.
//   Flush/update   every state already has its row (the steady state of an
//                  agent that tails 100,000 files): one upsert each.
//   Flush/insert   every state is new (a first flush into an empty table).
//   Load           open the store and hand every row to the caller, as the
//                  log input does once when it starts.
//   EncodeJSON     the file-state JSON of the same states alone: the JSON
//                  codec's share of a flush.
// Only the flush or the load is timed; committing into memory and making
// the states are not. items_per_second counts file states. Target: a flush
// of 100,000 states in under one second.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "checkpointer/checkpointer.h"
#include "platform/osenv/env.h"
#include "testsupport/temp_dir.h"

namespace {

constexpr int kStates = 100000;

// States of files tailed from /var/log, as the log input makes them.
checkpointer::StateMap States(int64_t round) {
  checkpointer::StateMap m;
  for (int i = 0; i < kStates; ++i) {
    file::State s;
    s.FileStateOS = {static_cast<uint64_t>(i), static_cast<uint64_t>(i) * 7 + 1, 2049};
    s.Id = fmt::format("{}-{}-{}", s.FileStateOS.IdxHi, s.FileStateOS.IdxLo, s.FileStateOS.Vol);
    s.CheckSum = "13698542719432081457";
    s.Len = 1024;
    s.Source = fmt::format("/var/log/app/service-{:06}/current.log", i);
    s.Offset = 1000000 + round * 4096 + i;
    s.PackageSeq = round * 10 + 3;
    s.LogFileVersionTimeMs = 1714961730123;
    s.Timestamp = typeconv::Time::Unix(1714961730 + round, 123456789);
    s.StateIdentifier = "native";
    m.emplace(s.Id, std::move(s));
  }
  return m;
}

std::unique_ptr<checkpointer::Checkpointer> Open(const std::string& dir, benchmark::State& state) {
  checkpointer::Options o;
  o.env = &osenv::Default();
  o.data_dir = dir;
  o.config.DisableMigrate = true;
  auto cp = checkpointer::Checkpointer::Open(o);
  if (!cp) {
    state.SkipWithError(cp.error().Message().c_str());
    return nullptr;
  }
  return std::move(*cp);
}

void BM_FlushUpdate(benchmark::State& state) {
  testsupport::TempDir dir("checkpoint-bench");
  auto cp = Open(dir.path(), state);
  if (!cp) return;
  (void)cp->Commit(States(0));
  if (kit::Error err = cp->Flush()) return state.SkipWithError(err.Message().c_str());
  int64_t round = 1;
  for (auto _ : state) {
    state.PauseTiming();
    (void)cp->Commit(States(round++));
    state.ResumeTiming();
    if (kit::Error err = cp->Flush()) return state.SkipWithError(err.Message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kStates);
}
BENCHMARK(BM_FlushUpdate)->Name("Flush/update")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FlushInsert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<testsupport::TempDir>("checkpoint-bench");
    auto cp = Open(dir->path(), state);
    if (!cp) return;
    (void)cp->Commit(States(0));
    state.ResumeTiming();
    if (kit::Error err = cp->Flush()) return state.SkipWithError(err.Message().c_str());
    state.PauseTiming();
    cp.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kStates);
}
BENCHMARK(BM_FlushInsert)->Name("Flush/insert")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Load(benchmark::State& state) {
  testsupport::TempDir dir("checkpoint-bench");
  {
    auto cp = Open(dir.path(), state);
    if (!cp) return;
    (void)cp->Commit(States(0));
    if (kit::Error err = cp->Flush()) return state.SkipWithError(err.Message().c_str());
  }
  size_t loaded = 0;
  for (auto _ : state) {
    auto cp = Open(dir.path(), state);
    if (!cp) return;
    loaded = 0;
    if (kit::Error err = cp->Load([&](file::State s) { loaded += s.Offset > 0; })) {
      return state.SkipWithError(err.Message().c_str());
    }
  }
  if (loaded != kStates) state.SkipWithError("not every state loaded");
  state.SetItemsProcessed(state.iterations() * kStates);
}
BENCHMARK(BM_Load)->Name("Load")->Unit(benchmark::kMillisecond)->UseRealTime();

// The codec's share of a flush: the file-state JSON of the same states.
void BM_EncodeJSON(benchmark::State& state) {
  checkpointer::StateMap m = States(0);
  for (auto _ : state) {
    size_t bytes = 0;
    for (const auto& [key, s] : m) bytes += file::EncodeStateJSON(s)->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kStates);
}
BENCHMARK(BM_EncodeJSON)->Name("EncodeJSON")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
