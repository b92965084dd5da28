// The topic pipeline's own cost: groups of 1,000 records of 200 bytes, built
// beforehand, go from 8 producer tasks through one pipeline (event loop,
// output workers, acknowledger with a no-op commit) into a no-op output
// that reports every batch as sent.
//
// BM_PipelineThroughput (Arg: groups per producer per run) reports records/s (items_per_second) and
// `cpu_pct_at_1M_rps`: the CPU time of the pipeline's own tasks (the event
// loop, the output workers and the acknowledger, read per thread from
// /proc/self/task/<tid>/schedstat) per million records, as a percentage of
// one core. That is the share of a core the pipeline would take at one
// million records per second; the target is under 5%. The producers' own
// time is not counted: they stand for the harvesters.
//
// BM_ProduceToPublishLatency times one small group (10 records) from the
// call to Produce to the start of Publish, with `flush_num` 1 so that the
// group is due at once: the hand-overs of the pipeline alone. With the
// default settings a lone small group also waits for `flush_timeout` (2 s).
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "kit/chan.h"
#include "kit/fatal.h"
#include "kit/tasks.h"
#include "pipeline/acker/default_acker/default_acker.h"
#include "pipeline/topic_pipeline.h"

namespace {

constexpr int kProducers = 8;
constexpr int kRecordsPerGroup = 1000;
constexpr size_t kRecordBytes = 200;
constexpr int kGroupsPerProducer = 16;  // built once, handed over in turn

// The CPU nanoseconds of this process's threads whose name starts with one
// of the pipeline's task names (Linux keeps 15 bytes of a thread name).
struct CpuNs {
  int64_t eventloop = 0, outputs = 0, acker = 0;
  int64_t Total() const { return eventloop + outputs + acker; }
  CpuNs operator+(const CpuNs& o) const { return {eventloop + o.eventloop, outputs + o.outputs, acker + o.acker}; }
  CpuNs operator-(const CpuNs& o) const { return {eventloop - o.eventloop, outputs - o.outputs, acker - o.acker}; }
};

CpuNs PipelineCpu() {
  static const char* const kPrefixes[] = {"pipeline/eventl", "pipeline/output", "pipeline/acker"};
  CpuNs total;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return total;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    int kind = -1;
    for (int k = 0; k < 3; ++k) {
      if (name.rfind(kPrefixes[k], 0) == 0) kind = k;
    }
    if (kind < 0) continue;
    std::ifstream sched(base + "/schedstat");
    int64_t ns = 0;
    if (!(sched >> ns)) continue;
    (kind == 0 ? total.eventloop : kind == 1 ? total.outputs : total.acker) += ns;
  }
  closedir(dir);
  return total;
}

int64_t PipelineCpuNs() { return PipelineCpu().Total(); }

std::shared_ptr<message::PbLogGroupWrapper> MakeGroup(int records, int64_t time) {
  static const auto setup = std::make_shared<const message::GroupSetup>(
      message::GroupConfig::From(common::BuiltInDefaults()), kit::SystemClock(), "127.0.0.1");
  auto g = message::NewLogGroupWrapper(setup, "/var/log/app/app.log", "ctx", {}, "rule");
  for (int r = 0; r < records; ++r) {
    auto log = std::make_shared<proto::Log>();
    log->Time = time + r;
    log->Contents.push_back(proto::LogContent{"__content__", std::string(kRecordBytes - 20, 'x')});
    const int64_t size = log->Size();
    g->AppendLog(message::PbLogWrapper::New(std::move(log), size));
  }
  return g;
}

// Counts published records and wakes the benchmark when a target is reached.
struct Progress {
  std::mutex mu;
  std::condition_variable cv;
  int64_t records = 0;
  void Add(int64_t n) {
    std::lock_guard<std::mutex> lock(mu);
    records += n;
    cv.notify_all();
  }
  void WaitFor(int64_t target) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return records >= target; });
  }
};

// Reports every batch as sent at once; tells the benchmark what it saw.
class NoopOutput final : public outputs::Output {
 public:
  NoopOutput(int id, std::shared_ptr<ctx::PipelineContext> c, Progress* progress,
             kit::Chan<std::chrono::steady_clock::time_point> published)
      : id_(id), ctx_(std::move(c)), progress_(progress), published_(std::move(published)) {}
  void Close() override {}
  int ID() const override { return id_; }
  kit::Error Publish(outputs::OutputContext&, const message::Batch& batch) override {
    if (published_) published_.TrySend(std::chrono::steady_clock::now());
    int64_t n = 0;
    for (const auto& g : batch.PbLogGroupWrapperList) n += g ? g->Num() : 0;
    ctx_->SeqCh.Send(batch.Seq);
    if (progress_) progress_->Add(n);
    return {};
  }

 private:
  int id_;
  std::shared_ptr<ctx::PipelineContext> ctx_;
  Progress* progress_;
  kit::Chan<std::chrono::steady_clock::time_point> published_;
};

// One pipeline with local registries and the given settings.
struct Bench {
  outputs::Registry outputs;
  acker::Registry ackers;
  inputs::Registry inputs;
  pipeline::TopicPipelines registry;
  Progress progress;
  kit::Chan<std::chrono::steady_clock::time_point> published;
  std::shared_ptr<pipeline::TopicPipeline> tp;
  std::shared_ptr<model::PipelineConfig> cfg;

  explicit Bench(common::EventLoop eventloop, bool signal_publish) {
    if (signal_publish) published = kit::MakeChan<std::chrono::steady_clock::time_point>(1);
    outputs.Register("noop",
                     [this](int i, std::shared_ptr<ctx::PipelineContext> c,
                            const std::string&) -> kit::Result<std::unique_ptr<outputs::Output>> {
                       return std::unique_ptr<outputs::Output>(new NoopOutput(i, std::move(c), &progress, published));
                     });
    ackers.Register(default_acker::kName,
                    [](std::shared_ptr<ctx::PipelineContext> c,
                       std::shared_ptr<config::C>) -> kit::Result<std::unique_ptr<acker::Acker>> {
                      return std::unique_ptr<acker::Acker>(new default_acker::DefaultAcker(
                          std::move(c), [](const acker::FileStates&) -> kit::Error { return {}; }));
                    });
    pipeline::Options o;
    o.EventLoop = eventloop;
    o.OutputName = "noop";
    o.ResolveEndpoint = [](const std::string&, const std::string&, const std::string&) -> kit::Result<std::string> {
      return std::string("endpoint");
    };
    o.Outputs = &outputs;
    o.Ackers = &ackers;
    o.Inputs = &inputs;
    o.Registry = &registry;
    model::Config rule;
    rule.TopicID = "bench";
    cfg = std::make_shared<model::PipelineConfig>(rule);
    tp = *pipeline::NewTopicPipeline("acc", "region", "bench", *cfg, nullptr, o);
    tp->Start({});
  }
  ~Bench() { tp->Stop(); }
};

void BM_PipelineThroughput(benchmark::State& state) {
  const int groups_per_producer = static_cast<int>(state.range(0));
  std::vector<std::vector<std::shared_ptr<message::PbLogGroupWrapper>>> groups(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    for (int g = 0; g < kGroupsPerProducer; ++g) groups[p].push_back(MakeGroup(kRecordsPerGroup, 1700000000000));
  }
  // Every group is due as it arrives. With the default flush_num (1024) a
  // lone last group of 1,000 records would wait for flush_timeout (2 s),
  // and the run would time the timer instead of the pipeline.
  common::EventLoop eventloop;
  eventloop.FlushNum = kRecordsPerGroup;
  Bench b(eventloop, /*signal_publish=*/false);
  kit::Chan<kit::Unit> never = kit::MakeChan<kit::Unit>(0);
  int64_t target = 0;
  int64_t cpu_ns = 0;
  int64_t records = 0;
  for (auto _ : state) {
    target += int64_t{kProducers} * groups_per_producer * kRecordsPerGroup;
    int64_t cpu_before = PipelineCpuNs();
    std::vector<kit::Task> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.push_back(kit::Go("bench/producer", [&, p] {
        file::State st;
        st.Id = "file-" + std::to_string(p);
        for (int i = 0; i < groups_per_producer; ++i) {
          st.Offset += kRecordsPerGroup * static_cast<int64_t>(kRecordBytes);
          if (kit::Error err = b.tp->Producer()->Produce(groups[p][i % kGroupsPerProducer], st, never)) {
            kit::Fatal("produce fail: " + err.Message());
          }
        }
      }));
    }
    for (auto& t : producers) t.Join();
    b.progress.WaitFor(target);
    cpu_ns += PipelineCpuNs() - cpu_before;
    records += int64_t{kProducers} * groups_per_producer * kRecordsPerGroup;
  }
  state.SetItemsProcessed(records);
  state.counters["cpu_pct_at_1M_rps"] =
      benchmark::Counter(100.0 * (static_cast<double>(cpu_ns) / 1e9) / (static_cast<double>(records) / 1e6));
}
BENCHMARK(BM_PipelineThroughput)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

// The target itself: 8 producers paced to 1,000,000 records/s in total
// (1,000 groups/s of 1,000 records) with the default event loop and output
// settings, for the Arg's milliseconds. Reports the pipeline's CPU time over
// that window as a percentage of one core, in total and per kind of task.
void BM_PipelineCpuAt1MRecordsPerSecond(benchmark::State& state) {
  const auto window = std::chrono::milliseconds(state.range(0));
  constexpr auto kGroupInterval = std::chrono::microseconds(1000 * kProducers);  // per producer
  std::vector<std::vector<std::shared_ptr<message::PbLogGroupWrapper>>> groups(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    for (int g = 0; g < kGroupsPerProducer; ++g) groups[p].push_back(MakeGroup(kRecordsPerGroup, 1700000000000));
  }
  Bench b(common::EventLoop{}, /*signal_publish=*/false);
  kit::Chan<kit::Unit> never = kit::MakeChan<kit::Unit>(0);
  CpuNs cpu;
  double seconds = 0;
  int64_t target = 0;
  for (auto _ : state) {
    const int per_producer = static_cast<int>(window / kGroupInterval);
    target += int64_t{kProducers} * per_producer * kRecordsPerGroup;
    CpuNs before = PipelineCpu();
    const auto start = std::chrono::steady_clock::now();
    std::vector<kit::Task> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.push_back(kit::Go("bench/producer", [&, p] {
        file::State st;
        st.Id = "file-" + std::to_string(p);
        // Producers start staggered, one group interval apart in total.
        auto next = start + std::chrono::microseconds(1000 * p);
        for (int i = 0; i < per_producer; ++i) {
          std::this_thread::sleep_until(next);
          next += kGroupInterval;
          st.Offset += kRecordsPerGroup * static_cast<int64_t>(kRecordBytes);
          if (kit::Error err = b.tp->Producer()->Produce(groups[p][i % kGroupsPerProducer], st, never)) {
            kit::Fatal("produce fail: " + err.Message());
          }
        }
      }));
    }
    for (auto& t : producers) t.Join();
    cpu = cpu + (PipelineCpu() - before);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The last groups leave with the flush timer; not part of the window.
    b.progress.WaitFor(target);
  }
  auto pct = [&](int64_t ns) { return 100.0 * static_cast<double>(ns) / 1e9 / seconds; };
  state.counters["cpu_pct_of_core"] = pct(cpu.Total());
  state.counters["eventloop_pct"] = pct(cpu.eventloop);
  state.counters["outputs_pct"] = pct(cpu.outputs);
  state.counters["acker_pct"] = pct(cpu.acker);
  state.counters["records_per_s"] = static_cast<double>(target) / seconds;
}
BENCHMARK(BM_PipelineCpuAt1MRecordsPerSecond)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProduceToPublishLatency(benchmark::State& state) {
  common::EventLoop eventloop;
  eventloop.FlushNum = 1;
  Bench b(eventloop, /*signal_publish=*/true);
  auto group = MakeGroup(10, 1700000000000);
  kit::Chan<kit::Unit> never = kit::MakeChan<kit::Unit>(0);
  file::State st;
  st.Id = "file";
  for (auto _ : state) {
    ++st.Offset;
    auto start = std::chrono::steady_clock::now();
    if (kit::Error err = b.tp->Producer()->Produce(group, st, never)) kit::Fatal("produce fail: " + err.Message());
    auto at = b.published.Recv();
    state.SetIterationTime(std::chrono::duration<double>(*at - start).count());
  }
}
BENCHMARK(BM_ProduceToPublishLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
