// Costs of the logging facility: a record of a disabled level, and many
// threads writing records to one rotating file.
#include <benchmark/benchmark.h>

#include <string>

#include "basis/file/rotator.h"
#include "basis/logp/logp.h"
#include "kit/fatal.h"
#include "platform/osenv/env.h"
#include "testsupport/temp_dir.h"

namespace {

// Times logging calls on two kinds of logger, both with their core at info level. The debug
// benchmarks and the formatted info one each build a logger over a sink that discards its input,
// so no file I/O enters their figures. The file benchmark instead sends structured records from
// its threads through one shared logger into a rotating file.
class NullSink final : public logp::WriteSyncer {
 public:
  kit::Error Write(std::string_view) override { return {}; }
  kit::Error Sync() override { return {}; }
};

logp::Logger InfoLogger() {
  return logp::NewLoggerOver(logp::NewOutputCore(std::make_shared<NullSink>(), logp::RecordLevel::kInfo))
      .Named("bench");
}

void BM_DisabledDebugf(benchmark::State& state) {
  logp::Logger log = InfoLogger();
  int64_t i = 0;
  for (auto _ : state) {
    log.Debugf("value {} of {}", i, "items");
    ++i;
  }
}
BENCHMARK(BM_DisabledDebugf);

void BM_DisabledDebugw(benchmark::State& state) {
  logp::Logger log = InfoLogger();
  // Built before the loop so that constructing the string is not part of the timed work.
  std::string path = "/var/log/app.log";
  int64_t i = 0;
  for (auto _ : state) {
    log.Debugw("read", "path", path, "offset", i);
    ++i;
  }
}
BENCHMARK(BM_DisabledDebugw);

void BM_InfofToNullSink(benchmark::State& state) {
  // The field is attached once, outside the loop, so only the Infof calls are timed.
  logp::Logger log = InfoLogger().With("endpoint", "localhost:62987");
  int64_t i = 0;
  for (auto _ : state) {
    log.Infof("value {} of {}", i, "items");
    ++i;
  }
}
BENCHMARK(BM_InfofToNullSink);

// One logger over one rotating file in a temporary directory, shared by all
// benchmark threads; files are capped so that long runs stay small on disk.
const logp::Logger& FileLogger() {
  // Initialization of a function-local static runs once even when 16 threads arrive together; the
  // others wait for it.
  static const logp::Logger log = [] {
    // Being static, the directory outlives this lambda. Its construction finishes before that of
    // the logger, so it is destroyed after it.
    static const testsupport::TempDir dir("logp-bench");
    auto rotator = basisfile::NewFileRotator(
        dir / "tessera", osenv::Default(),
        {basisfile::MaxSizeBytes(64 << 20), basisfile::MaxBackups(1), basisfile::Permissions(0644)});
    if (!rotator) kit::Fatal("open the benchmark's log file fail: " + rotator.error().Message());
    struct RotatorSink final : logp::WriteSyncer {
      explicit RotatorSink(std::unique_ptr<basisfile::Rotator> r) : r(std::move(r)) {}
      kit::Error Write(std::string_view line) override { return r->Write(line); }
      kit::Error Sync() override { return r->Sync(); }
      std::unique_ptr<basisfile::Rotator> r;
    };
    auto sink = std::make_shared<RotatorSink>(std::move(*rotator));
    return logp::NewLoggerOver(logp::NewOutputCore(sink, logp::RecordLevel::kInfo)).Named("bench");
  }();
  return log;
}

void BM_FileWrite(benchmark::State& state) {
  const logp::Logger& log = FileLogger();
  int64_t i = 0;
  for (auto _ : state) {
    log.Infow("harvester read lines", "thread", state.thread_index(), "seq", i);
    ++i;
  }
  // Each thread reports its own iterations and the library sums them; with UseRealTime the rate is
  // records per wall-clock second over all threads.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileWrite)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
