// What the benchmarks of the whole agent share (agent_bench,
// agent_files_bench): the harness at the agent's own settings, the sampler
// of the memory quota it borrows, and the counters of its CPU and memory.
//
// The agent is the real `tessera` program, sent to the loopback stand-in of
// the log service (tests/e2e/harness.h).
#pragma once

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "kit/tasks.h"
#include "tests/e2e/harness.h"

namespace agentrun {

// The default output.worker_num.
inline constexpr int kWorkers = 5;
inline constexpr double kMiB = 1024.0 * 1024.0;

// Harness options at the agent's built-in settings (the harness's quick
// settings and short service periods off, checkpoints committed every
// minute) with the local HTTP interface on `http_port`. Bodies are never
// kept; the records' lines are decoded only when `record_lines` (to tell
// each line's arrival).
inline e2e::Options Settings(const std::string& agent, int http_port, bool record_lines) {
  e2e::Options o;
  o.agent_binary = agent;
  o.keep_bodies = false;
  o.record_lines = record_lines;
  o.http_port = http_port;
  o.commit_frequency = "1m";
  o.quick = false;
  o.quick_services = false;
  return o;
}

// The number of threads of process `pid` now (Threads in /proc/PID/status);
// 0 when it cannot be read.
inline int64_t ThreadCount(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::strtoll(line.c_str() + 8, nullptr, 10);
  }
  return 0;
}

// Reads the agent's /current_quota every `quota_period` (100 ms unless
// told otherwise) from construction until Stop and keeps the largest quota
// borrowed at once (records held by harvesters, the event loop and the
// outputs); given the agent's process id, also the most threads it ran at
// once, counted every 100 ms. Each reading is a request the agent answers
// on its local HTTP interface, on its own CPU.
class QuotaSampler {
 public:
  explicit QuotaSampler(int http_port, int pid = 0, std::chrono::milliseconds quota_period = kThreadPeriod)
      : pid_(pid),
        quota_every_(std::max<int64_t>(1, quota_period / kThreadPeriod)),
        task_(kit::Go("bench/quota-sampler", [this, http_port](std::stop_token stop) { Run(http_port, stop); })) {}
  ~QuotaSampler() { Stop(); }
  QuotaSampler(const QuotaSampler&) = delete;
  QuotaSampler& operator=(const QuotaSampler&) = delete;

  // Ends the sampling; the peak in bytes.
  int64_t Stop() {
    task_.RequestStop();
    task_.Join();
    return peak_.load();
  }

  // The most threads seen at once (0 without a process id).
  int64_t PeakThreads() const { return peak_threads_.load(); }

  // Stops asking the agent for its quota (threads are still counted), so a
  // measurement of the agent at rest does not count the answers.
  void PauseQuota() { quota_paused_.store(true); }

 private:
  static constexpr std::chrono::milliseconds kThreadPeriod{100};

  void Run(int http_port, std::stop_token stop) {
    httplib::Client c("127.0.0.1", http_port);
    c.set_connection_timeout(1);
    for (int64_t tick = 0; !stop.stop_requested(); ++tick) {
      if (pid_ > 0) peak_threads_.store(std::max(peak_threads_.load(), ThreadCount(pid_)));
      if (!quota_paused_.load() && tick % quota_every_ == 0) {
        if (auto res = c.Get("/current_quota"); res && res->status == 200) {
          auto j = nlohmann::json::parse(res->body, nullptr, false);
          if (!j.is_discarded() && j.contains("BorrowedQuota")) {
            peak_.store(std::max(peak_.load(), j["BorrowedQuota"].get<int64_t>()));
          }
        }
      }
      // A sampling period, not a wait on the agent.
      std::this_thread::sleep_for(kThreadPeriod);
    }
  }

  const int pid_;
  const int64_t quota_every_;
  std::atomic<int64_t> peak_{0};
  std::atomic<int64_t> peak_threads_{0};
  std::atomic<bool> quota_paused_{false};
  kit::Task task_;
};

// The agent's CPU and memory as counters:
//   cpu_s         CPU-seconds of the agent (user + system, from
//                 /proc/<pid>/stat, start-up included);
//   peak_rss_MiB  its peak resident memory (VmHWM);
//   quota_MiB     the most memory quota borrowed at once.
inline void ReportUsage(benchmark::State& state, const testsupport::ChildProcess::Usage& usage, int64_t peak_quota) {
  state.counters["cpu_s"] = usage.cpu_seconds;
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.max_rss_kib) * 1024.0 / kMiB;
  state.counters["quota_MiB"] = static_cast<double>(peak_quota) / kMiB;
}

// Where the agent's threads spent their time, from the scheduler's
// /proc/<pid>/task/<tid>/schedstat of the threads alive when read (each
// line: nanoseconds on a processor, nanoseconds runnable but waiting for
// one). Read just before the agent stops:
//   run_s         seconds on a processor, all threads;
//   queue_wait_s  seconds runnable but waiting for a processor: a figure
//                 near run_s or above means the machine's other load (or
//                 the processors max_procs allows) held the agent back, so
//                 its rates describe the machine, not the agent;
//   busiest_run_s the run_s of its busiest thread (the harvester of the
//                 one file, on the pool thread that runs it): a thread
//                 cannot use more than one processor, so the bulk rate
//                 cannot exceed this thread's bytes per second of its own.
struct SchedTimes {
  double run_s = 0;
  double queue_wait_s = 0;
  double busiest_run_s = 0;
};
inline SchedTimes ReadSchedTimes(int pid) {
  SchedTimes t;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream f(e.path() / "schedstat");
    double run_ns = 0;
    double wait_ns = 0;
    if (!(f >> run_ns >> wait_ns)) continue;
    t.run_s += run_ns / 1e9;
    t.queue_wait_s += wait_ns / 1e9;
    t.busiest_run_s = std::max(t.busiest_run_s, run_ns / 1e9);
  }
  return t;
}
inline void ReportSchedTimes(benchmark::State& state, const SchedTimes& t) {
  state.counters["run_s"] = t.run_s;
  state.counters["queue_wait_s"] = t.queue_wait_s;
  state.counters["busiest_run_s"] = t.busiest_run_s;
}

// The machine's load: the run-queue average over the last minute from
// /proc/loadavg (0 when it cannot be read), and the processors online. A
// figure measured while the load exceeds the processors is not comparable
// with one measured on an idle machine.
struct MachineLoad {
  double load_1m = 0;
  unsigned processors = 0;
};
inline MachineLoad ReadMachineLoad() {
  MachineLoad m;
  std::ifstream f("/proc/loadavg");
  f >> m.load_1m;
  if (!f) m.load_1m = 0;
  m.processors = std::thread::hardware_concurrency();
  return m;
}

// Takes "--name=value" out of the command line (so that the rest can go to
// the benchmark library); nullopt when absent.
inline std::optional<std::string> TakeFlag(int& argc, char** argv, const char* name) {
  const size_t n = std::strlen(name);
  std::optional<std::string> value;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') {
      value = argv[i] + n + 1;
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  return value;
}

}  // namespace agentrun
