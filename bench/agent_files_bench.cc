// The whole agent on many files at once: the real `tessera` program at its
// built-in settings collects N files of one rule and sends them to the
// loopback stand-in of the log service. Every file hands the one topic
// pipeline its own small log groups.
//
//   agent_files_bench [--files=N] [--lines=L] [--seconds=S] [--agent=PATH]
//                     [benchmark flags]
//
// BM_FilesWrittenAtOnce: the agent runs; then N files (default 500) of L
//   lines each (default 200) are written one after the other as fast as
//   possible. The clock runs from the end of the last write until the
//   stand-in has accepted the last line.
//     last_line_s      seconds from the last write to the last line's
//                      arrival (target: at most 5 s at 500 x 200);
// BM_FilesAppendedSteadily: N files (default 1,000) each get one line a
//   second, spread evenly over the second, for S seconds (default 120).
//   Each line's latency runs from its write to its first arrival.
//     p50_s, p99_s, max_s  latency of the lines (target: every line within
//                      5 s, so max_s at most 5);
//     late_lines       lines that took more than 5 s.
//     cpu_pct          the agent's CPU while the lines are appended, in
//                      per cent of one core (target: under 3). The quota
//                      is read once a second here, not every 100 ms: the
//                      agent answers each reading on its own CPU, which
//                      would count as its cost of the lines.
// BM_FilesPresentAtStart: N files (default 10,000) of L lines each
//   (default 100) are written before the agent starts. The clock runs
//   from the agent's start until the stand-in has accepted the last line.
//     delivered_s      seconds from the start to the last line's arrival
//                      (target: at most 10 s at 10,000 x 100);
//     idle_cpu_pct     the agent's CPU over the minute after delivery
//                      (two heartbeats, one service-log period), every
//                      file read to its end and the quota no longer
//                      asked for, in per cent of one core (target: under
//                      1);
//     stop_s           seconds from SIGTERM to the agent's exit, against
//     shutdown_timeout_s  the built-in shutdown_timeout.
// All three also report, for the whole run of the agent (start-up
// included):
//     cpu_s, peak_rss_MiB, quota_MiB (bench/agent_run.h; targets at
//                      10,000 files: peak_rss_MiB under 128);
//     threads_peak     the most threads the agent ran at once (Threads in
//                      /proc/PID/status, sampled every 100 ms; target at
//                      10,000 files: at most 64);
//     lines, missing, duplicates  written lines, lines that never arrived
//                      and arrivals beyond the first;
//     requests         put_logs requests the stand-in accepted;
//     load_before, load_after  the machine's load average over one minute
//                      when the agent starts and when it stops (figures of
//                      runs at different loads are not comparable).
// Lines are 100 bytes plus the line feed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/agent_run.h"
#include "testsupport/free_port.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string g_agent = TESSERA_AGENT_BINARY;
std::optional<int> g_files;
std::optional<int64_t> g_lines;
int64_t g_seconds = 120;
constexpr double kTargetSeconds = 5;
// The agent's built-in shutdown_timeout.
constexpr double kShutdownTimeoutSeconds = 65;
// How long the agent is watched idle after delivery.
constexpr auto kIdleWindow = std::chrono::seconds(60);
// How long the benchmark waits for the lines after the last write.
constexpr auto kDrainWait = std::chrono::minutes(5);

// One scratch directory of N files, each with its own writer, and the agent
// running against the stand-in.
struct Run {
  explicit Run(int files)
      : http_port(testsupport::FreeLoopbackPort()), h(agentrun::Settings(g_agent, http_port, true)) {
    for (int i = 0; i < files; ++i) {
      const std::string name = fmt::format("f{:04}", i);
      writers.push_back(std::make_unique<e2e::Writer>(h.LogPath(name + ".log"), name));
    }
  }

  std::map<std::string, int64_t> Written() const {
    std::map<std::string, int64_t> want;
    for (const auto& w : writers) want[w->name()] = w->next();
    return want;
  }

  // Starts the agent and the quota sampler (reading the quota every
  // `quota_period`); false (and the benchmark skipped) when the agent did
  // not start.
  bool Start(benchmark::State& state, std::chrono::milliseconds quota_period = std::chrono::milliseconds(100)) {
    load_before = agentrun::ReadMachineLoad().load_1m;
    if (kit::Error err = h.StartAgent()) {
      state.SkipWithError(err.Message().c_str());
      return false;
    }
    sampler.emplace(http_port, h.agent()->pid(), quota_period);
    return true;
  }

  // Stops the agent and reports what is common to both benchmarks; false
  // (and the benchmark skipped) when not every line arrived.
  bool Finish(benchmark::State& state, bool all) {
    const int64_t peak_quota = sampler->Stop();
    auto usage = h.agent()->LiveUsage();
    const std::map<std::string, int64_t> written = Written();
    const e2e::Tally t = h.Count(written);
    int64_t lines = 0;
    for (const auto& [name, n] : written) lines += n;
    const size_t requests = h.service().Requests("/put_logs").size();
    const SteadyClock::time_point stop_at = SteadyClock::now();
    const std::optional<int> status = h.StopAgent(std::chrono::seconds(120));
    state.counters["stop_s"] = std::chrono::duration<double>(SteadyClock::now() - stop_at).count();
    state.counters["shutdown_timeout_s"] = kShutdownTimeoutSeconds;
    if (!status) std::fprintf(stderr, "the agent did not stop within 120 s\n");
    state.counters["threads_peak"] = static_cast<double>(sampler->PeakThreads());
    if (usage) agentrun::ReportUsage(state, *usage, peak_quota);
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["missing"] = static_cast<double>(t.missing);
    state.counters["duplicates"] = static_cast<double>(t.duplicates);
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["load_before"] = load_before;
    state.counters["load_after"] = agentrun::ReadMachineLoad().load_1m;
    if (!all || !usage) {
      state.SkipWithError(("not every line arrived: " + t.Summary()).c_str());
      return false;
    }
    return true;
  }

  int http_port;
  e2e::Harness h;
  std::vector<std::unique_ptr<e2e::Writer>> writers;
  std::optional<agentrun::QuotaSampler> sampler;
  double load_before = 0;
};

void BM_FilesWrittenAtOnce(benchmark::State& state) {
  const int files = g_files.value_or(500);
  const int64_t lines = g_lines.value_or(200);
  for (auto _ : state) {
    Run run(files);
    if (!run.Start(state)) return;
    for (auto& w : run.writers) w->Write(lines);
    const SteadyClock::time_point last_write = SteadyClock::now();
    const bool all = run.h.WaitForLines(run.Written(), kDrainWait);
    SteadyClock::time_point last_arrival = last_write;
    for (const auto& [id, at] : run.h.FirstArrivals()) last_arrival = std::max(last_arrival, at);
    if (!run.Finish(state, all)) return;
    const double seconds = std::chrono::duration<double>(last_arrival - last_write).count();
    state.SetIterationTime(seconds);
    state.counters["last_line_s"] = seconds;
    state.counters["target_s"] = kTargetSeconds;
  }
}
BENCHMARK(BM_FilesWrittenAtOnce)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_FilesAppendedSteadily(benchmark::State& state) {
  const int files = g_files.value_or(1000);
  const int64_t per_file = g_seconds;  // one line a second
  for (auto _ : state) {
    Run run(files);
    if (!run.Start(state, std::chrono::seconds(1))) return;
    // Line k goes to file k % files at start + k / files seconds: every
    // file gets its lines one second apart, the files in turn between.
    const int64_t total = per_file * files;
    std::vector<SteadyClock::time_point> written(static_cast<size_t>(total));
    const double cpu_before = run.h.agent()->LiveUsage().value_or(testsupport::ChildProcess::Usage{}).cpu_seconds;
    const SteadyClock::time_point start = SteadyClock::now();
    const auto step = std::chrono::duration<double>(1.0 / files);
    for (int64_t k = 0; k < total; ++k) {
      // The writer paces its own lines: this is the load, not a wait.
      std::this_thread::sleep_until(start + std::chrono::duration_cast<SteadyClock::duration>(step * k));
      run.writers[static_cast<size_t>(k % files)]->Write(1);
      written[static_cast<size_t>(k)] = SteadyClock::now();
    }
    const double append_s = std::chrono::duration<double>(SteadyClock::now() - start).count();
    const double cpu_after = run.h.agent()->LiveUsage().value_or(testsupport::ChildProcess::Usage{}).cpu_seconds;
    state.counters["cpu_pct"] = 100 * (cpu_after - cpu_before) / append_s;
    const bool all = run.h.WaitForLines(run.Written(), kDrainWait);
    std::vector<double> latency;
    latency.reserve(written.size());
    for (const auto& [id, at] : run.h.FirstArrivals()) {
      if (id.writer.size() < 2 || id.writer[0] != 'f') continue;
      const int64_t k = id.seq * files + std::atoi(id.writer.c_str() + 1);
      if (k < 0 || k >= total) continue;
      latency.push_back(std::chrono::duration<double>(at - written[static_cast<size_t>(k)]).count());
    }
    if (!run.Finish(state, all)) return;
    std::sort(latency.begin(), latency.end());
    auto quantile = [&](double q) {
      return latency.empty() ? 0.0 : latency[static_cast<size_t>(q * static_cast<double>(latency.size() - 1))];
    };
    const auto late = latency.end() - std::upper_bound(latency.begin(), latency.end(), kTargetSeconds);
    state.SetIterationTime(quantile(1.0));
    state.counters["p50_s"] = quantile(0.5);
    state.counters["p99_s"] = quantile(0.99);
    state.counters["max_s"] = quantile(1.0);
    state.counters["late_lines"] = static_cast<double>(late);
    state.counters["target_s"] = kTargetSeconds;
  }
}
BENCHMARK(BM_FilesAppendedSteadily)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_FilesPresentAtStart(benchmark::State& state) {
  const int files = g_files.value_or(10'000);
  const int64_t lines = g_lines.value_or(100);
  for (auto _ : state) {
    Run run(files);
    for (auto& w : run.writers) w->Write(lines);
    const SteadyClock::time_point start = SteadyClock::now();
    if (!run.Start(state)) return;
    const bool all = run.h.WaitForLines(run.Written(), kDrainWait);
    SteadyClock::time_point last_arrival = start;
    for (const auto& [id, at] : run.h.FirstArrivals()) last_arrival = std::max(last_arrival, at);
    // Every file read to its end: the agent now only waits.
    run.sampler->PauseQuota();
    const double cpu_before = run.h.agent()->LiveUsage().value_or(testsupport::ChildProcess::Usage{}).cpu_seconds;
    const SteadyClock::time_point idle_from = SteadyClock::now();
    // A measurement window over an idle agent, not a wait for it.
    std::this_thread::sleep_for(kIdleWindow);
    const double cpu_after = run.h.agent()->LiveUsage().value_or(testsupport::ChildProcess::Usage{}).cpu_seconds;
    const double idle_s = std::chrono::duration<double>(SteadyClock::now() - idle_from).count();
    if (!run.Finish(state, all)) return;
    const double seconds = std::chrono::duration<double>(last_arrival - start).count();
    state.SetIterationTime(seconds);
    state.counters["delivered_s"] = seconds;
    state.counters["idle_cpu_pct"] = 100 * (cpu_after - cpu_before) / idle_s;
    state.counters["target_s"] = 10;
  }
}
BENCHMARK(BM_FilesPresentAtStart)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // Our own flags first; the rest are the benchmark library's.
  if (auto v = agentrun::TakeFlag(argc, argv, "--files")) g_files = std::max(1, std::atoi(v->c_str()));
  if (auto v = agentrun::TakeFlag(argc, argv, "--lines")) g_lines = std::max<int64_t>(1, std::atoll(v->c_str()));
  if (auto v = agentrun::TakeFlag(argc, argv, "--seconds")) g_seconds = std::max<int64_t>(1, std::atoll(v->c_str()));
  if (auto v = agentrun::TakeFlag(argc, argv, "--agent")) g_agent = *v;
  std::printf("build type: %s; lines of 101 bytes; times in seconds of wall time; agent: %s\n", TESSERA_BUILD_TYPE,
              g_agent.c_str());
  const agentrun::MachineLoad load = agentrun::ReadMachineLoad();
  std::printf("machine: %u processors, load average (1 min) %.2f at start\n", load.processors, load.load_1m);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
