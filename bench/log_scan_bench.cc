// A steady-state scan pass of the log input over 100,000 files in 1,000
// directories (100 files each), every file already known and unchanged, so
// that no harvester starts: the glob walk of the pattern "<root>/*/*.log",
// the examination of every file, the match cache, and the start decision
// that finds the file unchanged.
//
// BM_ScanPass        one periodic pass of the scanner (ms per pass; files/s
//                    is files examined per second of wall time)
// BM_FindReference   `find <root> -type f | wc -l` over the same tree in the
//                    same run (ms per run, process start included)
// BM_ListAndStat     the system calls any such pass makes, alone: every
//                    directory listed and every entry examined through it
//                    (fstatat), in the same run (ms per run; not the target's
//                    reference, it shows what is left to the scanner's own
//                    work)
// Target: a scan pass within 3x of the find run.
//
// Both run in several repetitions, interleaved in random order (unless the
// command line says otherwise), so that a machine whose load changes
// during the run weighs on both alike. After the table the medians of the
// repetitions' wall times in ms and their ratio are printed.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "basis/metric/metric_list.h"
#include "common/data/pipeline_configs.h"
#include "common/file/file.h"
#include "common/file/identifier.h"
#include "pipeline/inputs/log/head.h"
#include "pipeline/inputs/log/input.h"
#include "pipeline/inputs/log/scanner.h"
#include "pipeline/topic_pipeline.h"
#include "platform/osenv/env.h"

namespace {

constexpr int kDirs = 1000;
constexpr int kFilesPerDir = 100;

struct Tree {
  Tree() {
    // tmpfs when there is one: making and removing 100,000 files on a disk
    // takes minutes; passes read the page cache either way.
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    root = (base / ("log_scan_bench." + std::to_string(::getpid()))).string();
    std::string line = "2024-05-06 10:00:00 INFO a line of an application log\n";
    for (int d = 0; d < kDirs; ++d) {
      std::string dir = root + "/d" + std::to_string(d);
      std::filesystem::create_directories(dir);
      for (int f = 0; f < kFilesPerDir; ++f) {
        std::ofstream(dir + "/f" + std::to_string(f) + ".log", std::ios::binary) << line;
      }
    }
  }
  ~Tree() { std::filesystem::remove_all(root); }
  std::string root;
};

Tree& TheTree() {
  static Tree* tree = new Tree();
  return *tree;
}

// The input with every file of the tree known and read to its end.
struct Stand {
  Stand() {
    common::Config cfg;
    cfg.Input.Log.EnableScan = false;  // the benchmark drives its own scanner
    loginput::InputOptions o;
    o.Config = cfg;
    o.Env = &osenv::Default();
    o.PipelineConfigs = &configs;
    o.Pipelines = &pipelines;  // none runs: a harvester started would fail
    auto in = loginput::NewInput(std::move(o));
    input = *in;

    model::Config rule;
    rule.ConfigID = "bench";
    rule.TopicID = "T";
    config = std::make_shared<model::PipelineConfig>(rule);
    config->TargetPaths = {TheTree().root + "/*/*.log"};
    config->Hash = 1;
    configs.Store({{"", {{1, config}}}});

    loginput::Head head(cfg.Input.Log.CheckSumBytes, osenv::Default());
    for (const auto& dir : std::filesystem::directory_iterator(TheTree().root)) {
      for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
        const std::string path = f.path().string();
        auto info = file::Stat(path, osenv::Default());
        auto st = file::NewState(*info, path, "", **file::NewStateIdentifier(""), cfg.Checkpointer.CleanInactive);
        st->ReadPath = path;
        auto c = head.Checksum(path, cfg.Input.Log.CheckSumBytes);
        st->Len = c->Len;
        st->CheckSum = c->CheckSum;
        st->Offset = (*info)->Size();
        st->Finished = true;
        input->states().Update(*st);
      }
    }
    scanner = std::make_unique<loginput::Scanner>(input.get());
    scanner->AddConfigs({{1, config}});  // the first scan
  }

  data::PipelineConfigs configs;
  pipeline::TopicPipelines pipelines;
  std::shared_ptr<loginput::Input> input;
  std::shared_ptr<model::PipelineConfig> config;
  std::unique_ptr<loginput::Scanner> scanner;
};

Stand& TheStand() {
  static Stand* stand = new Stand();
  return *stand;
}

void BM_ScanPass(benchmark::State& state) {
  Stand& stand = TheStand();
  for (auto _ : state) stand.scanner->ScanOnce();
  if (stand.input->harvester_registry().Count() != 0 || metric::TesseraHarvesterNum.Load() != 0) {
    state.SkipWithError("a harvester started");
  }
  state.counters["files"] = kDirs * kFilesPerDir;
  state.counters["files/s"] = benchmark::Counter(kDirs * kFilesPerDir, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(TESSERA_BUILD_TYPE);
}
constexpr int kRepetitions = 7;
BENCHMARK(BM_ScanPass)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)->Repetitions(kRepetitions);

void BM_FindReference(benchmark::State& state) {
  const std::string cmd = "find " + TheTree().root + " -type f | wc -l";
  long n = 0;
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p || std::fscanf(p, "%ld", &n) != 1) state.SkipWithError("find failed");
    if (p) ::pclose(p);
  }
  if (n != kDirs * kFilesPerDir) state.SkipWithError("find counted another number of files");
  state.counters["files"] = static_cast<double>(n);
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(TESSERA_BUILD_TYPE);
}
BENCHMARK(BM_FindReference)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)->Repetitions(kRepetitions);

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

void BM_ListAndStat(benchmark::State& state) {
  std::vector<std::string> dirs;
  for (const auto& d : std::filesystem::directory_iterator(TheTree().root)) dirs.push_back(d.path().string());
  std::sort(dirs.begin(), dirs.end());
  long n = 0;
  for (auto _ : state) {
    n = 0;
    for (const std::string& d : dirs) {
      DIR* dir = ::opendir(d.c_str());
      if (!dir) continue;
      while (struct dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        struct stat st;
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++n;
      }
      ::closedir(dir);
    }
  }
  if (n != kDirs * kFilesPerDir) state.SkipWithError("examined another number of files");
  state.counters["files"] = static_cast<double>(n);
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(TESSERA_BUILD_TYPE);
}
BENCHMARK(BM_ListAndStat)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)->Repetitions(kRepetitions);

// The console table, and the wall time per iteration of each repetition
// for the closing comparison.
class Reporter final : public benchmark::ConsoleReporter {
 public:
  Reporter() : benchmark::ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0 || r.error_occurred) continue;
      const double ms = r.real_accumulated_time * 1e3 / static_cast<double>(r.iterations);  // seconds to ms
      if (r.benchmark_name().rfind("BM_ScanPass", 0) == 0) scan_ms.push_back(ms);
      if (r.benchmark_name().rfind("BM_FindReference", 0) == 0) find_ms.push_back(ms);
      if (r.benchmark_name().rfind("BM_ListAndStat", 0) == 0) calls_ms.push_back(ms);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::vector<double> scan_ms;
  std::vector<double> find_ms;
  std::vector<double> calls_ms;
};

}  // namespace

int main(int argc, char** argv) {
  // Interleaved repetitions unless the command line chooses.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  if (std::none_of(args.begin(), args.end(), [](const char* a) {
        return std::string_view(a).rfind("--benchmark_enable_random_interleaving", 0) == 0;
      })) {
    args.insert(args.begin() + 1, interleave);
  }
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  TheTree();
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double scan = Median(reporter.scan_ms);
  const double find = Median(reporter.find_ms);
  if (scan > 0 && find > 0) {
    std::printf(
        "median of %zu/%zu repetitions: scan pass %.1f ms (%.0f files/s), find %.1f ms (%d files): ratio %.2f "
        "(target <= 3.00)\n",
        reporter.scan_ms.size(), reporter.find_ms.size(), scan, kDirs * kFilesPerDir / (scan / 1e3), find,
        kDirs * kFilesPerDir, scan / find);
  }
  if (const double calls = Median(reporter.calls_ms); calls > 0) {
    std::printf("median list-and-stat system calls alone: %.1f ms, %.2f of the find run\n", calls, calls / find);
  }
  delete &TheTree();
  benchmark::Shutdown();
  return 0;
}
