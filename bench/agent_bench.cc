// The whole agent on the main road: one file of access-log lines read from
// disk by the real `tessera` program and sent to the loopback stand-in of
// the log service, on one processor and on four.
//
//   agent_bench [--size_mib=N] [--agent=PATH] [benchmark flags]
//
// --size_mib: the file's size (default 1024 MiB); --agent: the agent program
// to measure (default the one built beside this benchmark), to compare two
// builds on the same machine one run after the other.
//
// The lines read like a real access log: varied client addresses, users,
// times, methods, paths and queries, status codes, sizes, referers and
// agents, about 200 bytes on average and never padded (padding compresses
// faster than text and would flatter the figures). Both rate limiters are
// off.
// BM_AgentMainRoad/max_procs:N runs the agent with `max_procs` N.
//
// The file is written before the agent starts; the clock runs from the
// start of the agent until the stand-in has accepted every line. Reported:
//   MB/s            line bytes (line feeds included; MB = 10^6 bytes) per
//                   second of wall time;
//   bulk_MB/s       the bulk rate: line bytes per wall-clock second until
//                   99.9 % of the lines have arrived (which leaves out the
//                   end-of-file flush timers of the last groups);
//   MB/cpu_s        line bytes per CPU-second of the agent (user + system,
//                   from /proc/<pid>/stat, start-up included);
//   peak_rss_MiB    the agent's peak resident memory (VmHWM);
//   quota_MiB       the most memory quota borrowed at once (records held
//                   by harvesters, the event loop and the outputs), sampled
//                   from the agent's /current_quota every 100 ms;
//   bodies_MiB      the largest put_logs body times the output workers: the
//                   encoded and compressed lists in flight at once;
//   rest_MiB        peak resident memory less the two above;
//   requests        put_logs requests the stand-in accepted;
//   load_before, load_after  the machine's one-minute load average around
//                   the run (the processor count is printed at the start);
//   run_s, queue_wait_s, busiest_run_s  the scheduler's times of the
//                   agent's threads (agentrun::SchedTimes): a queue_wait_s
//                   near run_s or above marks a run the machine held back;
//   busiest_thread_MB/s  line bytes per second of the busiest thread's own
//                   processor time: the most any max_procs can reach while
//                   that thread's work (the one file's harvester) stays on
//                   one thread.
// After the runs the ratio of the bulk rates at max_procs 4 and 1 is
// printed.
// Targets: at max_procs 1, at least 300 MB per agent CPU-second and peak
// resident memory under 64 MiB; at max_procs 4, a bulk rate at least 3
// times the one at max_procs 1.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <fmt/format.h>

#include "bench/agent_run.h"
#include "pipeline/processors/deidentify/corpus_test_util.h"
#include "testsupport/free_port.h"

namespace {

int64_t g_size_mib = 1024;
std::string g_agent = TESSERA_AGENT_BINARY;
// The bulk rate of each max_procs measured, for the ratio at the end.
std::map<int64_t, double> g_bulk_rates;

// A small deterministic generator (SplitMix64), so every run writes the
// same file.
class Random {
 public:
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return Next() % n; }
  template <class T, size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

 private:
  uint64_t state_ = 0x5DEECE66Dull;
};

// One access-log line (combined format with the response time and the
// upstream that answered), without its line feed.
std::string AccessLine(Random& r, int64_t i) {
  static const char* const kUsers[] = {"-", "-", "-", "-", "alice", "bob", "svc-backup", "m.rossi"};
  static const char* const kMethods[] = {"GET", "GET", "GET", "GET", "POST", "PUT", "DELETE", "HEAD"};
  static const char* const kPaths[] = {"/api/v1/items",     "/api/v1/users",          "/api/v2/orders",
                                       "/static/js/app.js", "/static/css/main.css",   "/login",
                                       "/search",           "/cart/checkout",         "/images/products",
                                       "/healthz",          "/api/v1/sessions/renew", "/docs/getting-started"};
  static const char* const kQueries[] = {
      "", "?page=", "?q=shoes+red&page=", "?id=", "?v=", "?sort=price&limit=", "?lang=en&ref=", ""};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const int kStatuses[] = {200, 200, 200, 200, 200, 200, 304, 301, 404, 500, 201, 204, 403, 502};
  static const char* const kReferers[] = {"-",
                                          "-",
                                          "https://www.example.com/",
                                          "https://shop.example.org/cart",
                                          "https://search.example.net/?q=deals",
                                          "https://m.example.com/home"};
  static const char* const kAgents[] = {
      "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148",
      "curl/8.5.0",
      "okhttp/4.12.0",
      "python-requests/2.31.0",
      "Go-http-client/2.0",
      "kube-probe/1.30"};
  const int64_t second = i / 40;  // about 40 lines a second
  std::string line = fmt::format(
      "{}.{}.{}.{} - {} [{:02d}/{}/2026:{:02d}:{:02d}:{:02d} +0000] \"{} {}/{}{}{} HTTP/1.1\" {} {} \"{}\" \"{}\" "
      "rt={}.{:03d} upstream=10.0.{}.{}:8080",
      r.Below(223) + 1, r.Below(256), r.Below(256), r.Below(254) + 1, r.Pick(kUsers), 1 + (second / 86400) % 28,
      kMonths[(second / (86400 * 28)) % 12], (second / 3600) % 24, (second / 60) % 60, second % 60, r.Pick(kMethods),
      r.Pick(kPaths), r.Below(100000), r.Pick(kQueries), r.Below(50), r.Pick(kStatuses), r.Below(250000),
      r.Pick(kReferers), r.Pick(kAgents), r.Below(3), r.Below(1000), r.Below(16), r.Below(254) + 1);
  return line;
}

// Writes about `size` bytes of lines to `path`; the lines and bytes
// written.
struct Written {
  int64_t lines = 0;
  int64_t bytes = 0;
};
// Each line is line(number) with a line break after it, written in chunks.
Written WriteLog(const std::string& path, int64_t size, const std::function<std::string(int64_t)>& line) {
  Written w;
  std::ofstream f(path, std::ios::binary);
  std::string chunk;
  while (w.bytes < size) {
    chunk += line(w.lines);
    chunk += '\n';
    ++w.lines;
    if (chunk.size() > (4u << 20) || w.bytes + static_cast<int64_t>(chunk.size()) >= size) {
      f << chunk;
      w.bytes += static_cast<int64_t>(chunk.size());
      chunk.clear();
    }
  }
  return w;
}

Written WriteAccessLog(const std::string& path, int64_t size) {
  Random r;
  return WriteLog(path, size, [&](int64_t n) { return AccessLine(r, n); });
}

void BM_AgentMainRoad(benchmark::State& state) {
  const int64_t max_procs = state.range(0);
  const int http_port = testsupport::FreeLoopbackPort();
  e2e::Options options = agentrun::Settings(g_agent, http_port, false);
  // Both rate limiters are on by default (at 0.8 times twice the quota
  // stock a second, which would pace the run); the figures are of the
  // agent's own work.
  options.extra_config = fmt::format(
      "max_procs: {}\n"
      "rate_limiter:\n"
      "  disk_bandwidth_rate_limiter:\n"
      "    enable: false\n"
      "  network_bandwidth_rate_limiter:\n"
      "    enable: false\n",
      max_procs);
  e2e::Harness h(options);
  const Written file = WriteAccessLog(h.LogPath("access.log"), g_size_mib * 1024 * 1024);
  // The records whose arrival ends the bulk rate's clock.
  const int64_t bulk_lines = static_cast<int64_t>(std::ceil(static_cast<double>(file.lines) * 0.999));

  int64_t largest_body = 0;
  for (auto _ : state) {
    const double load_before = agentrun::ReadMachineLoad().load_1m;
    const auto start = std::chrono::steady_clock::now();
    if (kit::Error err = h.StartAgent()) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    // Sample the quota borrowed until every line has arrived.
    agentrun::QuotaSampler sampler(http_port);
    const bool bulk = h.WaitForRecords(bulk_lines, std::chrono::hours(1));
    const double bulk_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool all = bulk && h.WaitForRecords(file.lines, std::chrono::hours(1));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int64_t peak_quota = sampler.Stop();
    auto usage = h.agent()->LiveUsage();
    const agentrun::SchedTimes sched = agentrun::ReadSchedTimes(h.agent()->pid());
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
    const double mb = static_cast<double>(file.bytes) / 1e6;
    const double bulk_mb = mb * static_cast<double>(bulk_lines) / static_cast<double>(file.lines);
    const double rss = static_cast<double>(usage->max_rss_kib) * 1024.0;
    const double bodies = static_cast<double>(largest_body) * agentrun::kWorkers;
    agentrun::ReportUsage(state, *usage, peak_quota);
    agentrun::ReportSchedTimes(state, sched);
    state.counters["MB/s"] = mb / seconds;
    state.counters["bulk_MB/s"] = bulk_mb / bulk_seconds;
    state.counters["MB/cpu_s"] = mb / usage->cpu_seconds;
    state.counters["busiest_thread_MB/s"] = sched.busiest_run_s > 0 ? mb / sched.busiest_run_s : 0;
    state.counters["bodies_MiB"] = bodies / agentrun::kMiB;
    state.counters["rest_MiB"] = (rss - static_cast<double>(peak_quota) - bodies) / agentrun::kMiB;
    state.counters["lines"] = static_cast<double>(file.lines);
    state.counters["requests"] = static_cast<double>(put_logs.size());
    state.counters["load_before"] = load_before;
    state.counters["load_after"] = agentrun::ReadMachineLoad().load_1m;
    g_bulk_rates[max_procs] = bulk_mb / bulk_seconds;
  }
}
BENCHMARK(BM_AgentMainRoad)
    ->ArgName("max_procs")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The mixed lines of the de-identification benchmark: one 200-byte line
// dense with sensitive values in five, the others access-log lines.
Written WriteMixedLog(const std::string& path, int64_t size) {
  Random r;
  deidentify::testing::CorpusMaker dense(17);
  return WriteLog(path, size, [&](int64_t n) { return n % 5 == 0 ? dense.Dense().text : AccessLine(r, n); });
}

// BM_AgentDeidentify/deidentify:D: the mixed lines at max_procs 1, with
// (D = 1) and without (D = 0) a "deidentify" processor on every line in
// the global chain; MB/cpu_s and peak_rss_MiB as above (the file is
// --size_mib / 16 MiB). Targets: with it, at least 25 MB per agent
// CPU-second, and a peak at most 40 MiB above the run without it.
void BM_AgentDeidentify(benchmark::State& state) {
  const bool deidentify = state.range(0) != 0;
  const int http_port = testsupport::FreeLoopbackPort();
  e2e::Options options = agentrun::Settings(g_agent, http_port, false);
  options.extra_config =
      "max_procs: 1\n"
      "rate_limiter:\n"
      "  disk_bandwidth_rate_limiter:\n"
      "    enable: false\n"
      "  network_bandwidth_rate_limiter:\n"
      "    enable: false\n";
  if (deidentify) {
    options.extra_config +=
        "processors:\n"
        "  - deidentify:\n"
        "      fields: [__content__]\n"
        "      type: bench\n";
  }
  e2e::Harness h(options);
  const Written file = WriteMixedLog(h.LogPath("access.log"), std::max<int64_t>(1, g_size_mib / 16) * 1024 * 1024);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (kit::Error err = h.StartAgent()) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    agentrun::QuotaSampler sampler(http_port);
    const bool all = h.WaitForRecords(file.lines, std::chrono::hours(1));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int64_t peak_quota = sampler.Stop();
    auto usage = h.agent()->LiveUsage();
    (void)h.StopAgent();
    if (!all || !usage) {
      state.SkipWithError("not every line arrived");
      return;
    }
    state.SetIterationTime(seconds);
    const double mb = static_cast<double>(file.bytes) / 1e6;
    agentrun::ReportUsage(state, *usage, peak_quota);
    state.counters["MB/s"] = mb / seconds;
    state.counters["MB/cpu_s"] = mb / usage->cpu_seconds;
    state.counters["lines"] = static_cast<double>(file.lines);
  }
}
BENCHMARK(BM_AgentDeidentify)
    ->ArgName("deidentify")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // Our own flags first; the rest are the benchmark library's.
  if (auto v = agentrun::TakeFlag(argc, argv, "--size_mib")) g_size_mib = std::max<int64_t>(1, std::atoll(v->c_str()));
  if (auto v = agentrun::TakeFlag(argc, argv, "--agent")) g_agent = *v;
  const agentrun::MachineLoad load = agentrun::ReadMachineLoad();
  std::printf("build type: %s; file: %lld MiB of access-log lines; agent: %s\n", TESSERA_BUILD_TYPE,
              static_cast<long long>(g_size_mib), g_agent.c_str());
  std::printf("machine: %u processors, load average (1 min) %.2f at start\n", load.processors, load.load_1m);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_bulk_rates.count(1) && g_bulk_rates.count(4) && g_bulk_rates[1] > 0) {
    std::printf("bulk rate at max_procs 4 / max_procs 1: %.2f (target at least 3)\n",
                g_bulk_rates[4] / g_bulk_rates[1]);
  }
  return 0;
}
