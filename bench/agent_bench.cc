// The whole agent on the main road: one file of access-log-like lines of
// 200 bytes (line feed included) read from disk by the real `tessera`
// program and sent to the loopback stand-in of the log service.
//
//   agent_bench [--size_mib=N] [--agent=PATH] [benchmark flags]
//
// --size_mib: the file's size (default 1024 MiB); --agent: the agent program
// to measure (default the one built beside this benchmark), to compare two
// builds on the same machine one run after the other.
//
// The file is written before the agent starts; the clock runs from the
// start of the agent until the stand-in has accepted every line. Reported:
//   MB/s            line bytes (MB = 10^6 bytes) per second of wall time;
//   MB/cpu_s        line bytes per CPU-second of the agent (user + system,
//                   from /proc/<pid>/stat, start-up included);
//   peak_rss_MiB    the agent's peak resident memory (VmHWM);
//   quota_MiB       the most memory quota borrowed at once (records held
//                   by harvesters, the event loop and the outputs), sampled
//                   from the agent's /current_quota every 100 ms;
//   bodies_MiB      the largest put_logs body times the output workers: the
//                   encoded and compressed lists in flight at once;
//   rest_MiB        peak resident memory less the two above;
//   requests        put_logs requests the stand-in accepted.
// Targets: at least 150 MB per agent CPU-second; peak resident memory under
// 128 MiB at the default settings.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/agent_run.h"
#include "testsupport/free_port.h"

namespace {

int64_t g_size_mib = 1024;
std::string g_agent = TESSERA_AGENT_BINARY;
constexpr size_t kLineBytes = 200;  // with the line feed

// An access-log line of exactly kLineBytes - 1 characters.
std::string AccessLine(int64_t i) {
  static const char* const kPaths[] = {"/api/v1/items", "/api/v1/users", "/static/app.js", "/login", "/search"};
  static const char* const kAgents[] = {"Mozilla/5.0 (X11; Linux x86_64)", "curl/8.5.0", "okhttp/4.12.0"};
  char buf[512];
  int n = std::snprintf(buf, sizeof buf,
                        "10.%d.%d.%d - - [17/Dec/2026:19:%02d:%02d +0000] \"GET %s/%lld?page=%d HTTP/1.1\" %d %lld "
                        "\"-\" \"%s\" rt=0.%03d",
                        static_cast<int>(i % 251), static_cast<int>((i / 251) % 251), static_cast<int>(i % 7),
                        static_cast<int>((i / 60) % 60), static_cast<int>(i % 60), kPaths[i % 5],
                        static_cast<long long>(i * 7919 % 100000), static_cast<int>(i % 17), (i % 13) ? 200 : 404,
                        static_cast<long long>(i * 31 % 65536), kAgents[i % 3], static_cast<int>(i % 1000));
  std::string s(buf, static_cast<size_t>(n));
  s.resize(kLineBytes - 1, ' ');
  return s;
}

void BM_AgentMainRoad(benchmark::State& state) {
  const int64_t lines = g_size_mib * 1024 * 1024 / static_cast<int64_t>(kLineBytes);
  const int http_port = testsupport::FreeLoopbackPort();
  e2e::Harness h(agentrun::Settings(g_agent, http_port, false));

  int64_t largest_body = 0;
  {
    std::ofstream f(h.LogPath("access.log"), std::ios::binary);
    std::string chunk;
    for (int64_t i = 0; i < lines; ++i) {
      chunk += AccessLine(i);
      chunk += '\n';
      if (chunk.size() > (4u << 20)) {
        f << chunk;
        chunk.clear();
      }
    }
    f << chunk;
  }

  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (kit::Error err = h.StartAgent()) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    // Sample the quota borrowed until every line has arrived.
    agentrun::QuotaSampler sampler(http_port);
    bool all = h.WaitForRecords(lines, std::chrono::hours(1));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int64_t peak_quota = sampler.Stop();
    auto usage = h.agent()->LiveUsage();
    const auto put_logs = h.service().Requests("/put_logs");
    for (const auto& r : put_logs) {
      largest_body = std::max<int64_t>(largest_body, std::atoll(r.Header("x-quill-bodyrawsize").c_str()));
    }
    (void)h.StopAgent();
    if (!all || !usage) {
      state.SkipWithError("not every line arrived");
      return;
    }
    state.SetIterationTime(seconds);
    const double mb = static_cast<double>(lines) * kLineBytes / 1e6;
    const double rss = static_cast<double>(usage->max_rss_kib) * 1024.0;
    const double bodies = static_cast<double>(largest_body) * agentrun::kWorkers;
    agentrun::ReportUsage(state, *usage, peak_quota);
    state.counters["MB/s"] = mb / seconds;
    state.counters["MB/cpu_s"] = mb / usage->cpu_seconds;
    state.counters["bodies_MiB"] = bodies / agentrun::kMiB;
    state.counters["rest_MiB"] = (rss - static_cast<double>(peak_quota) - bodies) / agentrun::kMiB;
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["requests"] = static_cast<double>(put_logs.size());
  }
}
BENCHMARK(BM_AgentMainRoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // Our own flags first; the rest are the benchmark library's.
  if (auto v = agentrun::TakeFlag(argc, argv, "--size_mib")) g_size_mib = std::max<int64_t>(1, std::atoll(v->c_str()));
  if (auto v = agentrun::TakeFlag(argc, argv, "--agent")) g_agent = *v;
  std::printf("build type: %s; file: %lld MiB of %zu-byte lines; agent: %s\n", TESSERA_BUILD_TYPE,
              static_cast<long long>(g_size_mib), kLineBytes, g_agent.c_str());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
