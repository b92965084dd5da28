// The "deidentify" processor and its engine.
//
//   BM_EngineBuild       building the engine of the embedded rule file:
//                        wall time per build (ms) and the resident memory the
//                        built engine holds (rss_MiB, after the allocator gave
//                        back what the build freed).
//   BM_Detect            the shared engine's DetectAndDeidentify over the
//                        generated 200-byte lines of a corpus (0 clean access
//                        lines, 1 dense with sensitive values, 2 one dense line
//                        in five), beside
//   BM_Reference         one RE2 alternation over the same lines with every
//                        match's position collected, of comparable value
//                        shapes: mobile numbers, national-ID numbers, card
//                        numbers behind their key words, e-mail addresses,
//                        passport numbers, MAC addresses, dates of birth,
//                        key=value passwords and secret keys, Bearer UUIDs
//                        and JWTs.
//                        Both on 1 thread and on 16 threads sharing one
//                        engine; bytes_per_second is per CPU-second of the
//                        benchmark's threads, all added up (MB = 10^6
//                        bytes). Each thread reads the same number of
//                        lines, so the process's clock, read as each thread
//                        ends, would miss the work of those still running.
//   BM_DetectEveryCpu    BM_Detect with each processor of the process's set
//                        taking an equal share: one thread moves to the next
//                        processor every 20 ms of its run, 16 threads stay one
//                        on each. The processors of a virtual machine are not
//                        alike (a host's other guests share their cores), so a
//                        thread left where the system puts it compares one
//                        processor with the average of sixteen.
//                        The host's load moves within seconds: compare the
//                        two thread counts in one run with
//                        --benchmark_enable_random_interleaving=true
//                        --benchmark_repetitions=12 and their medians.
//   BM_DetectOwnEngine   the same on 16 threads, each with an engine of its
//                        own: what sharing one engine costs.
//   BM_Machine           what the processors give code that touches no memory
//                        and keeps the core's units busy (six independent
//                        shift-and-add chains), spread as BM_DetectEveryCpu:
//                        the machine's own 16-thread ratio in the same run.
//                        krounds = thousands of rounds per CPU-second of
//                        the threads.
//   BM_Hostile           a line of 4 or 8 MiB of repeated key words or digit
//                        runs: the rate stays the same when it doubles.
//   BM_Processor,
//   BM_DirectEngine      the processor on one field of 200-byte values (0
//                        clean, 1 dense), on 1 and 16 threads sharing one
//                        instance, against the shared engine called
//                        directly; items_per_second = records (or calls) per
//                        second of wall time, all threads.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <re2/re2.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "kit/fatal.h"
#include "pipeline/conditions/testing_test_util.h"
#include "pipeline/processors/deidentify/corpus_test_util.h"
#include "pipeline/processors/deidentify/deidentify.h"
#include "platform/osenv/env.h"
#include "platform/procfs/procfs.h"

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

int64_t ResidentBytes() {
  static auto* stats = [] {
    auto opened = procfs::OpenProcessStats(static_cast<int64_t>(::getpid()), osenv::Default());
    if (!opened) kit::Fatal("open process stats fail: " + opened.error().Message());
    return opened->release();
  }();
  auto rss = stats->ResidentBytes();
  return rss ? *rss : 0;
}

void BM_EngineBuild(benchmark::State& state) {
  double rss_mib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    const int64_t before = ResidentBytes();
    state.ResumeTiming();
    auto engine = deidentify::BuildEmbeddedEngine();
    state.PauseTiming();
    if (!engine) kit::Fatal("build engine fail: " + engine.error().Message());
    malloc_trim(0);
    rss_mib = static_cast<double>(ResidentBytes() - before) / (1 << 20);
    engine->reset();
    state.ResumeTiming();
  }
  state.counters["rss_MiB"] = rss_mib;
}
BENCHMARK(BM_EngineBuild)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::vector<std::string>& Corpus(int64_t which) {
  static const auto* const sets = [] {
    auto* out = new std::vector<std::vector<std::string>>();
    deidentify::testing::CorpusMaker maker(17);
    for (auto c : {deidentify::testing::Corpus::kClean, deidentify::testing::Corpus::kDense,
                   deidentify::testing::Corpus::kMixed}) {
      std::vector<std::string> lines;
      for (auto& l : maker.Lines(c, 1000)) lines.push_back(std::move(l.text));
      out->push_back(std::move(lines));
    }
    return out;
  }();
  return (*sets)[static_cast<size_t>(which)];
}

// Spreads a benchmark's threads over the processors the process may run on:
// as many threads as processors (or more) each stay on one; fewer move on
// together every 20 ms, so that every processor serves an equal share.
class EveryCpu {
 public:
  EveryCpu(int thread, int threads) : thread_(thread), threads_(threads) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) kit::Fatal("sched_getaffinity fail");
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) cpus_.push_back(c);
    }
    moving_ = static_cast<size_t>(threads_) < cpus_.size();
    Pin();
  }
  ~EveryCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus_) CPU_SET(c, &set);
    ::sched_setaffinity(0, sizeof set, &set);
  }
  // Called now and then from the benchmark's loop.
  void Tick() {
    if (!moving_ || std::chrono::steady_clock::now() < next_) return;
    ++round_;
    Pin();
  }

 private:
  void Pin() {
    const size_t cpu = static_cast<size_t>(thread_ + round_ * threads_) % cpus_.size();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpus_[cpu], &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) kit::Fatal("sched_setaffinity fail");
    next_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  }

  int thread_;
  int threads_;
  int round_ = 0;
  bool moving_ = false;
  std::vector<int> cpus_;
  std::chrono::steady_clock::time_point next_;
};

// The lines of corpus range(0) through the engine; with a spread, its
// threads keep to it.
void DetectLines(benchmark::State& state, const ombra::Engine& engine, EveryCpu* spread) {
  const auto& lines = Corpus(state.range(0));
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& line = lines[i++ % lines.size()];
    std::string masked = engine.DetectAndDeidentify(line, {});
    benchmark::DoNotOptimize(masked);
    bytes += static_cast<int64_t>(line.size());
    if (spread != nullptr && (i & 255) == 0) spread->Tick();
  }
  state.SetBytesProcessed(bytes);
}

// Arg: 0 clean, 1 dense, 2 mixed.
void BM_Detect(benchmark::State& state) { DetectLines(state, Engine(), nullptr); }
BENCHMARK(BM_Detect)->DenseRange(0, 2)->Threads(1)->Threads(16);

void BM_DetectEveryCpu(benchmark::State& state) {
  EveryCpu spread(state.thread_index(), state.threads());
  DetectLines(state, Engine(), &spread);
}
BENCHMARK(BM_DetectEveryCpu)->DenseRange(0, 2)->Threads(1)->Threads(16);

void BM_DetectOwnEngine(benchmark::State& state) {
  auto own = deidentify::BuildEmbeddedEngine();
  if (!own) kit::Fatal("build engine fail: " + own.error().Message());
  EveryCpu spread(state.thread_index(), state.threads());
  DetectLines(state, **own, &spread);
}
BENCHMARK(BM_DetectOwnEngine)->DenseRange(0, 2)->Threads(16);

void BM_Machine(benchmark::State& state) {
  EveryCpu spread(state.thread_index(), state.threads());
  uint64_t a = 1, b = 3, c = 5, d = 7, e = 11, f = 13;
  for (auto _ : state) {
    for (int r = 0; r < 1000; ++r) {
      a += a >> 3;
      b ^= b << 5;
      c += c >> 7;
      d ^= d << 9;
      e += e >> 11;
      f ^= f << 13;
      asm volatile("" : "+r"(a), "+r"(b), "+r"(c), "+r"(d), "+r"(e), "+r"(f));
    }
    spread.Tick();
  }
  benchmark::DoNotOptimize(a + b + c + d + e + f);
  state.counters["krounds"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Machine)->Threads(1)->Threads(16);

const re2::RE2& Reference() {
  static const re2::RE2* re =
      new re2::RE2(R"(1[3-9]\d{9})"
                   R"(|\d{17}[0-9Xx])"
                   R"(|(?:card_no|card_number|bank_card|bank_account|credit_card)[=:]\s*\d[\d -]{11,22}\d)"
                   R"(|[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,})"
                   R"(|(?:passport|passport_no)[=:]\s*[A-Za-z0-9]{2}\d{5,10})"
                   R"(|[0-9A-Fa-f]{2}(?:[:-][0-9A-Fa-f]{2}){5})"
                   R"(|(?:birthday|dob|birth_date)[=:]\s*(?:19|20)\d{2}[-/.]\d{1,2}[-/.]\d{1,2})"
                   R"(|(?:password|passwd|secret_key|access_key)[=:]\s*[^\s&;,]{6,60})"
                   R"(|Bearer\s+[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})"
                   R"(|eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})");
  if (!re->ok()) kit::Fatal("reference pattern: " + re->error());
  return *re;
}

// The same lines through the reference alternation, every match's start and
// end collected.
void BM_Reference(benchmark::State& state) {
  const re2::RE2& re = Reference();
  const auto& lines = Corpus(state.range(0));
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  int64_t bytes = 0;
  std::vector<std::pair<size_t, size_t>> spans;
  for (auto _ : state) {
    const std::string& line = lines[i++ % lines.size()];
    spans.clear();
    re2::StringPiece text(line);
    re2::StringPiece m;
    size_t pos = 0;
    while (pos <= line.size() && re.Match(text, pos, line.size(), re2::RE2::UNANCHORED, &m, 1)) {
      const auto start = static_cast<size_t>(m.data() - line.data());
      spans.emplace_back(start, start + m.size());
      pos = start + std::max<size_t>(m.size(), 1);
    }
    benchmark::DoNotOptimize(spans.data());
    bytes += static_cast<int64_t>(line.size());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Reference)->DenseRange(0, 2)->Threads(1)->Threads(16);

// Args: MiB, kind (0 repeated key words "password=secret_key=token=...", 1
// digit runs).
void BM_Hostile(benchmark::State& state) {
  const ombra::Engine& engine = Engine();
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  const std::string unit = state.range(1) == 0 ? "password=secret_key=token=card_no=imei=" : "1381234567862220212345";
  std::string line;
  line.reserve(size);
  while (line.size() < size) line += unit;
  line.resize(size);
  for (auto _ : state) {
    std::string masked = engine.DetectAndDeidentify(line, {});
    benchmark::DoNotOptimize(masked);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_Hostile)->ArgsProduct({{4, 8}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond);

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
  return bench::Main(
      argc, argv,
      "bytes_per_second: M/s = MB (10^6 bytes) per CPU-second of the benchmark's threads; items_per_second: "
      "records (or direct engine calls) per second, all threads; rss_MiB: MiB (2^20 bytes); krounds: thousands "
      "of the machine loop's rounds per CPU-second of the threads");
}
