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
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/e2e/harness.h"
#include "testsupport/free_port.h"

namespace {

int64_t g_size_mib = 1024;
std::string g_agent = TESSERA_AGENT_BINARY;
constexpr size_t kLineBytes = 200;  // with the line feed
constexpr int kWorkers = 5;         // the default output.worker_num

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
  e2e::Options o;
  o.agent_binary = g_agent;
  o.keep_bodies = false;
  o.record_lines = false;
  o.http_port = http_port;
  o.commit_frequency = "1m";  // the defaults
  o.quick = false;
  e2e::Harness h(o);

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
    std::atomic<bool> done{false};
    int64_t peak_quota = 0;
    std::thread sampler([&] {
      httplib::Client c("127.0.0.1", http_port);
      c.set_connection_timeout(1);
      while (!done.load()) {
        if (auto res = c.Get("/current_quota"); res && res->status == 200) {
          auto j = nlohmann::json::parse(res->body, nullptr, false);
          if (!j.is_discarded() && j.contains("BorrowedQuota")) {
            peak_quota = std::max(peak_quota, j["BorrowedQuota"].get<int64_t>());
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    bool all = h.WaitForRecords(lines, std::chrono::hours(1));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    sampler.join();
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
    const double mib = 1024.0 * 1024.0;
    const double rss = static_cast<double>(usage->max_rss_kib) * 1024.0;
    const double bodies = static_cast<double>(largest_body) * kWorkers;
    state.counters["MB/s"] = mb / seconds;
    state.counters["MB/cpu_s"] = mb / usage->cpu_seconds;
    state.counters["cpu_s"] = usage->cpu_seconds;
    state.counters["peak_rss_MiB"] = rss / mib;
    state.counters["quota_MiB"] = static_cast<double>(peak_quota) / mib;
    state.counters["bodies_MiB"] = bodies / mib;
    state.counters["rest_MiB"] = (rss - static_cast<double>(peak_quota) - bodies) / mib;
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["requests"] = static_cast<double>(put_logs.size());
  }
}
BENCHMARK(BM_AgentMainRoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // Our own flag first; the rest are the benchmark library's.
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--size_mib=", 11) == 0) {
      g_size_mib = std::max<int64_t>(1, std::atoll(argv[i] + 11));
    } else if (std::strncmp(argv[i], "--agent=", 8) == 0) {
      g_agent = argv[i] + 8;
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  std::printf("build type: %s; file: %lld MiB of %zu-byte lines; agent: %s\n", TESSERA_BUILD_TYPE,
              static_cast<long long>(g_size_mib), kLineBytes, g_agent.c_str());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
