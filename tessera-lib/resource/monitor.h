// The resource monitor: watches the agent's own process.
//
// Every `monitor.monitor_period` (counted from the end of the previous
// sample) the monitor task samples CPU, memory, input/output counters, the
// log-service client's network counters, open handles and the number of
// tasks, and publishes them as agent metrics ("tessera.cpu", "tessera.mem",
// "tessera.disk_iops", ...; rates are per second of the period). A sample in
// which CPU is above 90 % of "tessera.config_cpu" or memory above 90 % of
// "tessera.config_mem" is exceeded: it counts "tessera.resource_exceed" and
// raises RESOURCE_EXCEED_ALARM. Once more consecutive samples than
// `monitor.resource_exceed_times_threshold` were exceeded, every further
// exceeded sample writes a heap profile ("heap.pprof") and a task profile
// ("tasks.pprof") into the data directory and, with
// `monitor.resource_exceed_restart`, makes a fatal stop ("resource exceed
// threshold") so that the supervisor restarts the agent.
//
// A failing statistic is skipped for that sample with an error line through
// the monitor's count logger (the first, then one in every
// logp::MonitorTriggerValue); the monitor never stops because of it.
//
//   auto m = resource::NewMonitor(data_dir, cfg, env);
//   if (!m) return m.error();
//   (*m)->Start();
//   ...
//   (*m)->Stop();
//
// Thread safety: Start and Stop are called by the agent's start-up and
// shut-down; everything else runs on the monitor task. The metrics it writes
// are atomic and may be read at any time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "basis/logp/logp.h"
#include "common/config.h"
#include "common/model/pipeline_config.h"
#include "kit/chan.h"
#include "kit/result.h"
#include "kit/tasks.h"
#include "kit/timer.h"
#include "platform/procfs/procfs.h"
#include "resource/fatal.h"
#include "resource/profile.h"

namespace resource {

// The file names of the two profiles in the data directory.
inline constexpr const char* kHeapProfileName = "heap.pprof";
inline constexpr const char* kTaskProfileName = "tasks.pprof";

// Everything the monitor reads, so that tests can give their own.
struct MonitorOptions {
  std::string data_path;  // the data directory (<home>/data)
  int64_t pid = 0;        // the agent's process id
  common::Monitor config;
  // The settled limits (after InitCpuMemory) and the quota settings.
  int64_t max_procs = 0;
  int64_t max_mem = 0;
  int64_t quota_mem_size = 0;
  int64_t flush_size = 0;  // input.log.flush_size
  kit::Clock* clock = &kit::SystemClock();
  // Where the profiles are written and the process's statistics read;
  // required.
  osenv::Env* env = nullptr;
  // The restart: a fatal stop.
  FatalFunc fatal = FatalStop;
  std::function<kit::Result<std::unique_ptr<procfs::ProcessStats>>(int64_t pid, osenv::Env& env, kit::Clock& clock)>
      open_process =
          [](int64_t pid, osenv::Env& env, kit::Clock& clock) { return procfs::OpenProcessStats(pid, env, clock); };
  // Where RESOURCE_EXCEED_ALARM goes: the run's agent-level rule context
  // (model::NewAgentRuleContext); null: nowhere.
  std::shared_ptr<const model::RuleContext> alarm_context;
  // The profiles' contents.
  std::function<kit::Result<std::string>()> heap_profile = HeapProfile;
  std::function<std::string()> task_dump = [] { return kit::TaskDump(); };
};

// The options of the agent's monitor: the settings of the agent's record
// `cfg`, this process's id, the profiles written through `env`.
MonitorOptions DefaultMonitorOptions(std::string data_path, const common::Config& cfg, osenv::Env& env);

class Monitor {
 public:
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  // Stops the task if it still runs.
  ~Monitor();

  // Starts the monitor task; its first sample comes one period later.
  void Start();
  // Ends the monitor task and waits for it; a sample in progress (profiles
  // included) is finished first. Further calls do nothing.
  void Stop();

  // One sample, as the monitor task takes it. False when a fatal stop
  // returned (tests): the task then ends.
  bool DoMonitor();

  // Consecutive exceeded samples so far.
  int64_t resource_exceed() const { return resource_exceed_; }

 private:
  friend kit::Result<std::unique_ptr<Monitor>> NewMonitor(MonitorOptions options);
  Monitor(MonitorOptions options, logp::CountLogger logger, std::unique_ptr<procfs::ProcessStats> proc);

  void Run();
  void WritePprof();

  const MonitorOptions opts_;
  const int64_t period_seconds_;
  logp::CountLogger logger_;
  std::unique_ptr<procfs::ProcessStats> proc_;
  kit::Chan<kit::Unit> done_;
  kit::Task task_;
  bool stopped_ = false;

  // Touched only by the monitor task (or the caller of DoMonitor).
  procfs::IOCounters last_io_;
  int64_t last_net_io_count_ = 0;
  int64_t last_net_write_bytes_ = 0;
  int64_t last_net_read_bytes_ = 0;
  int64_t resource_exceed_ = 0;
};

// A monitor over `options`. Errors: a period under one second, a memory
// budget under 1 MiB or a processor count under 1 ("new monitor fail:
// value of ... is ..."), which the rates and loads could not be divided by;
// a process that cannot be opened ("create process: <pid> fail: <cause>").
kit::Result<std::unique_ptr<Monitor>> NewMonitor(MonitorOptions options);
// The agent's monitor: NewMonitor(DefaultMonitorOptions(data_path, cfg, env)).
kit::Result<std::unique_ptr<Monitor>> NewMonitor(const std::string& data_path, const common::Config& cfg,
                                                 osenv::Env& env);

}  // namespace resource
