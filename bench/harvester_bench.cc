// One harvester reading one file through the reader chain and record
// building into a topic pipeline that does nothing with the groups (a no-op
// output that gives back their quota and reports every batch as sent, the
// default acknowledger with a no-op commit). No processors run.
//
// BM_HarvestFile (Arg: line length in bytes, terminator included) reads a
// file of 64 MB (MB = 10^6 bytes) from offset 0 to its end per iteration
// (the rule closes the harvester at the end of the file) and reports:
//   lines/s, MB/s       lines and file bytes per second of wall time
//   cpu_s               CPU seconds of the whole process per iteration
//                       (harvester, event loop, output worker, acknowledger)
//   MB_per_cpu_s        file bytes per CPU second
//   allocs_per_line     heap allocations of the whole process per line
//                       (the first pass over the file, which fills the
//                       record pool, included)
// The target is 300 MB/s or more of 200-byte lines on one core: run it
// pinned, e.g. `taskset -c 2 build/bench/harvester_bench`.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/file/identifier.h"
#include "pipeline/acker/default_acker/default_acker.h"
#include "pipeline/inputs/log/harvester.h"
#include "pipeline/inputs/log/head.h"
#include "pipeline/inputs/log/states.h"
#include "pipeline/inputs/nop_input.h"
#include "pipeline/topic_pipeline.h"
#include "platform/osenv/env.h"
#include "resource/quota.h"

#include "bench/alloc_counter.h"

namespace {

constexpr int64_t kFileBytes = 64'000'000;

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

using inputs::NopInput;

class NopOutput final : public outputs::Output {
 public:
  NopOutput(int id, std::shared_ptr<ctx::PipelineContext> c, kit::Chan<int64_t> ret)
      : id_(id), ctx_(std::move(c)), ret_(std::move(ret)) {}
  void Close() override {}
  int ID() const override { return id_; }
  kit::Error Publish(outputs::OutputContext&, const message::Batch& batch) override {
    // What the groups hold is what their harvester borrowed for them.
    int64_t held = 0;
    for (const auto& g : batch.PbLogGroupWrapperList) held += g ? g->HeldSize() : 0;
    resource::ReturnQuota(ret_, held);
    ctx_->SeqCh.Send(batch.Seq);
    return {};
  }

 private:
  int id_;
  std::shared_ptr<ctx::PipelineContext> ctx_;
  kit::Chan<int64_t> ret_;
};

// The file, the pipeline and the shared harvester environment.
struct Stand {
  explicit Stand(int line_bytes) {
    dir = std::filesystem::temp_directory_path() / ("harvester_bench." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    path = (dir / "app.log").string();
    {
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      std::string line(static_cast<size_t>(line_bytes - 1), 'x');
      line += '\n';
      for (int64_t n = 0; n + line_bytes <= kFileBytes; n += line_bytes) {
        std::string num = std::to_string(n);
        line.replace(0, num.size(), num);
        f.write(line.data(), static_cast<std::streamsize>(line.size()));
        ++lines;
      }
    }
    bytes = static_cast<int64_t>(std::filesystem::file_size(path));

    quota = std::make_unique<resource::QuotaAllocator>(resource::QuotaAllocator::Options{
        int64_t{512} << 20, 512 * 1024, 100, std::chrono::seconds(1), &kit::SystemClock(), resource::FatalStop});
    kit::CancelableContext cc = kit::WithCancel(kit::Background());
    ctx = cc.ctx;
    cancel = std::move(cc.cancel);
    quota->Start(ctx);

    inputs.Register("log", [] { return kit::Result<std::shared_ptr<inputs::Input>>(std::make_shared<NopInput>()); });
    inputs.StartAll();
    kit::Chan<int64_t> ret = quota->ReturnCh();
    outputs.Register("quill",
                     [ret](int i, std::shared_ptr<ctx::PipelineContext> c,
                           const std::string&) -> kit::Result<std::unique_ptr<outputs::Output>> {
                       return std::unique_ptr<outputs::Output>(new NopOutput(i, std::move(c), ret));
                     });
    ackers.Register("quill",
                    [](std::shared_ptr<ctx::PipelineContext> c,
                       std::shared_ptr<config::C>) -> kit::Result<std::unique_ptr<acker::Acker>> {
                      return std::unique_ptr<acker::Acker>(new default_acker::DefaultAcker(
                          std::move(c), [](const acker::FileStates&) { return kit::Error(); }));
                    });

    model::Config rule;
    rule.ConfigID = "cfg";
    rule.TopicID = "T";
    rule.AccountID = "acc";
    rule.HandledNoLineTerminatorEOFMaxTime = std::chrono::seconds(5);
    auto closer = std::make_shared<model::CloserConfig>();
    closer->CloseEOF = true;
    rule.HandledCloserConfig = closer;
    config = std::make_shared<model::PipelineConfig>(rule);

    pipeline::Options o;
    o.ResolveEndpoint = [](const std::string&, const std::string&, const std::string&) -> kit::Result<std::string> {
      return std::string("endpoint");
    };
    o.Outputs = &outputs;
    o.Ackers = &ackers;
    o.Inputs = &inputs;
    o.Registry = &pipelines;
    auto made = pipeline::NewTopicPipeline("acc", "region", "T", *config, nullptr, std::move(o));
    if (!made) std::abort();
    tp = *made;
    tp->Start({config});

    loginput::StatesOptions so;
    states = std::make_unique<loginput::States>(so);
    env.GroupSetup = std::make_shared<message::GroupSetup>(message::GroupConfig{}, kit::SystemClock(), "10.0.0.1");
    env.Env = &osenv::Default();
    env.States = states.get();
    env.Quota = quota->Borrowers();
    env.UUIDDigest = "digest";
    env.Hostname = "host";
    env.JoinedLabel = "";
  }
  ~Stand() {
    tp->Stop();
    cancel();
    quota->Join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::filesystem::path dir;
  std::string path;
  int64_t lines = 0;
  int64_t bytes = 0;
  std::unique_ptr<resource::QuotaAllocator> quota;
  kit::Context ctx;
  kit::CancelFunc cancel;
  inputs::Registry inputs;
  outputs::Registry outputs;
  acker::Registry ackers;
  pipeline::TopicPipelines pipelines;
  std::shared_ptr<model::PipelineConfig> config;
  std::shared_ptr<pipeline::TopicPipeline> tp;
  std::unique_ptr<loginput::States> states;
  loginput::HarvesterEnv env;
};

void BM_HarvestFile(benchmark::State& bs) {
  Stand stand(static_cast<int>(bs.range(0)));
  loginput::Head head(1024, osenv::Default());
  auto info = file::Stat(stand.path, osenv::Default());
  if (!info) {
    bs.SkipWithError("stat");
    return;
  }
  double cpu = 0;
  int64_t allocs = 0;
  for (auto _ : bs) {
    auto st = file::NewState(*info, stand.path, "", **file::NewStateIdentifier(""),
                             common::BuiltInDefaults().Checkpointer.CleanInactive);
    st->ReadPath = stand.path;
    (void)stand.states->HandleNewFileState(&*st, head);
    auto h = loginput::NewHarvester(stand.env, stand.config, stand.tp->Producer(), model::PathInfo{}, *st);
    if (!h) {
      bs.SkipWithError(h.error().Message().c_str());
      return;
    }
    const double c0 = ProcessCpuSeconds();
    const int64_t a0 = bench_alloc::Count();
    kit::Error err = (*h)->Run();
    allocs += bench_alloc::Count() - a0;
    cpu += ProcessCpuSeconds() - c0;
    if (err || (*h)->State().Offset != stand.bytes) {
      bs.SkipWithError("harvester did not read the whole file");
      return;
    }
  }
  const double iters = static_cast<double>(bs.iterations());
  bs.counters["lines/s"] = benchmark::Counter(static_cast<double>(stand.lines) * iters, benchmark::Counter::kIsRate);
  bs.counters["MB/s"] = benchmark::Counter(static_cast<double>(stand.bytes) / 1e6 * iters, benchmark::Counter::kIsRate);
  bs.counters["cpu_s"] = benchmark::Counter(cpu / iters);
  bs.counters["MB_per_cpu_s"] = benchmark::Counter(static_cast<double>(stand.bytes) / 1e6 * iters / cpu);
  bs.counters["allocs_per_line"] =
      benchmark::Counter(static_cast<double>(allocs) / (static_cast<double>(stand.lines) * iters));
  bs.SetLabel(TESSERA_BUILD_TYPE);
}
BENCHMARK(BM_HarvestFile)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
