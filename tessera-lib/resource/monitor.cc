/*
 * Samples the agent's own process once per period, publishes the readings as gauges and reacts
 * when CPU or memory stays above 90 percent of its limit. NewMonitor checks the options and opens
 * the process statistics, Start launches one task, and that task loops in Run, calling DoMonitor
 * each time the timer fires. Stop closes done_ and joins the task. The counters from the previous
 * sample and the count of exceeded samples are used by DoMonitor alone, on that task, and so need
 * no lock.
 */
#include "resource/monitor.h"

#include <unistd.h>

#include <utility>

#include "basis/metric/metric_list.h"
#include "kit/errors.h"
#include "kit/fatal.h"

namespace resource {
namespace {

constexpr int64_t kMiB = 1048576;

// The difference of two readings of a counter that only grows, per second.
int64_t Rate(uint64_t now, uint64_t before, int64_t seconds) { return static_cast<int64_t>(now - before) / seconds; }

}  // namespace

// Copies the limits as they are now, so the processor count and budget must be settled first:
// NewMonitor refuses a record that still holds 0. Only the address of env is kept, so it must
// outlive the monitor.
MonitorOptions DefaultMonitorOptions(std::string data_path, const common::Config& cfg, osenv::Env& env) {
  MonitorOptions o;
  o.data_path = std::move(data_path);
  o.env = &env;
  o.pid = ::getpid();
  o.config = cfg.Monitor;
  o.max_procs = cfg.MaxProcs;
  o.max_mem = cfg.MaxMem;
  o.quota_mem_size = cfg.QuotaMemSize;
  o.flush_size = cfg.Input.Log.FlushSize;
  return o;
}

kit::Result<std::unique_ptr<Monitor>> NewMonitor(const std::string& data_path, const common::Config& cfg,
                                                 osenv::Env& env) {
  return NewMonitor(DefaultMonitorOptions(data_path, cfg, env));
}

kit::Result<std::unique_ptr<Monitor>> NewMonitor(MonitorOptions options) {
  // The rates are divided by the period in whole seconds, the loads by the
  // processor count and by the budget in whole MiB.
  if (options.config.MonitorPeriod < std::chrono::seconds(1)) {
    return kit::Errorf("new monitor fail: value of monitor.monitor_period is {}, less than 1s",
                       kit::FormatDuration(options.config.MonitorPeriod));
  }
  // Keeps the divisor max_mem / kMiB in DoMonitor at 1 or more.
  if (options.max_mem < kMiB) {
    return kit::Errorf("new monitor fail: value of max_mem is {}, less than 1MiB", options.max_mem);
  }
  if (options.max_procs < 1) {
    return kit::Errorf("new monitor fail: value of max_procs is {}, less than 1", options.max_procs);
  }

  logp::CountLogger logger = logp::NewCountLogger(
      model::BindAlarmLogger(logp::NewLogger("monitor"), options.alarm_context), logp::MonitorTriggerValue.load());
  kit::Result<std::unique_ptr<procfs::ProcessStats>> proc =
      options.open_process(options.pid, *options.env, *options.clock);
  if (!proc) {
    logger.Errorf("create process: {} fail: {}", options.pid, proc.error());
    return proc.error();
  }
  // Takes a first CPU reading and discards its value. A failure is logged but does not prevent the
  // monitor from being made.
  if (kit::Result<double> first = (*proc)->CpuPercent(); !first) {
    logger.Errorf("initialize cpu_percent fail: {}", first.error());
  }
  return std::unique_ptr<Monitor>(new Monitor(std::move(options), std::move(logger), std::move(*proc)));
}

// The period is read from opts_, not from the parameter, which has been moved from by then. Member
// order matters for this: opts_ has to be initialized before period_seconds_. The check in
// NewMonitor guarantees at least one whole second, so the rates never divide by zero.
Monitor::Monitor(MonitorOptions options, logp::CountLogger logger, std::unique_ptr<procfs::ProcessStats> proc)
    : opts_(std::move(options)),
      period_seconds_(std::chrono::duration_cast<std::chrono::seconds>(opts_.config.MonitorPeriod).count()),
      logger_(std::move(logger)),
      proc_(std::move(proc)),
      done_(kit::MakeChan<kit::Unit>()) {}

// The task captures this, so it has to be joined before the members go away.
Monitor::~Monitor() { Stop(); }

void Monitor::Start() {
  if (task_) kit::Fatal("monitor already started");
  logger_.Info("starting monitor...");
  task_ = kit::Go("monitor", [this] { Run(); });
  logger_.Info("monitor started");
}

void Monitor::Stop() {
  // Makes a repeated Stop harmless, including the one from the destructor after an explicit call,
  // and ensures that done_ is closed only once.
  if (stopped_) return;
  stopped_ = true;
  logger_.Info("stopping monitor...");
  // A closed channel is always ready to receive, which wakes the Select in Run. The join then
  // waits for a sample still in progress, and is skipped when Start was never called.
  done_.Close();
  if (task_) task_.Join();
  logger_.Info("monitor stopped");
}

void Monitor::Run() {
  // Armed again only after a sample has finished, so samples cannot overlap and the period runs
  // from the end of one to the start of the next wait.
  kit::Timer timer = kit::NewTimer(opts_.config.MonitorPeriod, *opts_.clock);
  for (;;) {
    bool done = false;
    kit::Select(kit::RecvCase(timer.C()), kit::RecvCase(done_, [&] { done = true; }));
    if (done) {
      timer.Stop();
      return;
    }
    // False means that the fatal function was called and came back, so the task ends instead of
    // sampling on.
    if (!DoMonitor()) return;
    timer.Reset(opts_.config.MonitorPeriod);
  }
}

bool Monitor::DoMonitor() {
  // Stays 0 when the reading fails, so a failed CPU reading cannot count as exceeded. Memory
  // differs: the check below uses its gauge, which then still holds the last good value.
  double cpu_percent = 0;
  if (kit::Result<double> p = proc_->CpuPercent()) {
    cpu_percent = *p;
    const int64_t cpu = static_cast<int64_t>(cpu_percent);
    metric::TesseraCpu.Store(cpu);
    // Load per configured processor: 150 percent on 2 processors gives 75.
    metric::TesseraCpuLoad.Store(cpu / opts_.max_procs);
  } else {
    logger_.Errorf("get cpu_percent fail: {}", p.error());
  }

  if (kit::Result<int64_t> rss = proc_->ResidentBytes()) {
    const int64_t mem = *rss >> 20;
    metric::TesseraMem.Store(mem);
    // Multiplied by 100 before the division, since whole numbers would otherwise give 0: 512 MiB
    // of 1024 is 50.
    metric::TesseraMemLoad.Store(mem * 100 / (opts_.max_mem / kMiB));
    metric::TesseraProcessMemUsed.Store(*rss);
  } else {
    logger_.Errorf("get memory_info fail: {}", rss.error());
  }

  if (kit::Result<procfs::IOCounters> io = proc_->IO()) {
    // A reference to last_io_, not a copy, so last_io_ may be overwritten only after all three
    // rates are computed.
    const procfs::IOCounters& last = last_io_;
    metric::TesseraDiskIops.Store(
        Rate(io->ReadCount + io->WriteCount, last.ReadCount + last.WriteCount, period_seconds_));
    metric::TesseraDiskReadBytes.Store(Rate(io->DiskReadBytes, last.DiskReadBytes, period_seconds_));
    metric::TesseraDiskWriteBytes.Store(Rate(io->DiskWriteBytes, last.DiskWriteBytes, period_seconds_));
    last_io_ = *io;
  } else {
    logger_.Errorf("get io_counters fail: {}", io.error());
  }

  // Each counter is read once, and that value serves both for this rate and as the next baseline.
  // Reading again later would lose whatever was added in between.
  const int64_t net_io_count = metric::NetIoCount.Load();
  const int64_t net_read_bytes = metric::NetReadBytes.Load();
  const int64_t net_write_bytes = metric::NetWriteBytes.Load();
  metric::TesseraNetIops.Store((net_io_count - last_net_io_count_) / period_seconds_);
  metric::TesseraNetReadBytes.Store((net_read_bytes - last_net_read_bytes_) / period_seconds_);
  metric::TesseraNetWriteBytes.Store((net_write_bytes - last_net_write_bytes_) / period_seconds_);
  last_net_io_count_ = net_io_count;
  last_net_read_bytes_ = net_read_bytes;
  last_net_write_bytes_ = net_write_bytes;

  if (kit::Result<int64_t> fds = proc_->NumHandles()) {
    metric::TesseraOpenFds.Store(*fds);
  } else {
    logger_.Errorf("get num_fds fail: {}", fds.error());
  }

  metric::TesseraCurrGoroutine.Store(proc_->TaskCount());

  if (opts_.quota_mem_size < opts_.flush_size) metric::QuotasizeLessThanFlushsize.Store(1);

  const int64_t cpu = metric::TesseraCpu.Load();
  const int64_t config_cpu = metric::TesseraConfigCpu.Load();
  const int64_t mem = metric::TesseraMem.Load();
  const int64_t config_mem = metric::TesseraConfigMem.Load();
  // Strictly above 90 percent of either limit. With one processor and 1024 MiB that means more
  // than 90 percent CPU, or 922 MiB and up, since 921 is still under 921.6.
  const bool exceeded = cpu_percent > static_cast<double>(config_cpu) * 0.9 ||
                        static_cast<double>(mem) > static_cast<double>(config_mem) * 0.9;
  if (exceeded) {
    metric::TesseraResourceExceed.Store(1);
    // The alarm context is optional; the log line below is written either way.
    if (opts_.alarm_context) {
      opts_.alarm_context->AddAlarm("RESOURCE_EXCEED_ALARM",
                                    "Resource exceed limit, cpu now is {}, limit is {}, mem now is {}, limit is {}",
                                    cpu, config_cpu, mem, config_mem);
    }
    logger_.Errorf("resource exceed limit, cpu now is {}, limit is {}, mem now is {}, limit is {}", cpu, config_cpu,
                   mem, config_mem);
    ++resource_exceed_;
  } else {
    // One sample within the limits starts the count over, so only an unbroken run of exceeded
    // samples adds up.
    resource_exceed_ = 0;
  }

  // With a threshold of 3, the fourth exceeded sample in a row gets here. The count is not reset,
  // so without a restart the profiles are written again on each further exceeded sample.
  if (resource_exceed_ > opts_.config.ResourceExceedTimesThreshold) {
    // Has to come before the fatal call, which normally ends the process.
    WritePprof();
    if (opts_.config.ResourceExceedRestart) {
      opts_.fatal("resource exceed threshold");
      return false;
    }
  }
  return true;
}

void Monitor::WritePprof() {
  const std::string heap_path = opts_.data_path + "/" + kHeapProfileName;
  std::string heap;
  if (kit::Result<std::string> profile = opts_.heap_profile()) {
    heap = std::move(*profile);
  } else {
    // Not a reason to stop: the heap file is then written with empty contents and the task profile
    // still follows.
    logger_.Errorf("write {} fail: {}", kHeapProfileName, profile.error());
  }
  if (kit::Error err = ReplaceFile(*opts_.env, heap_path, heap)) {
    logger_.Errorf("create {} fail: {}", kHeapProfileName, err);
    // If the heap file cannot be written, the task profile is not attempted.
    return;
  }
  const std::string task_path = opts_.data_path + "/" + kTaskProfileName;
  if (kit::Error err = ReplaceFile(*opts_.env, task_path, opts_.task_dump())) {
    logger_.Errorf("create {} fail: {}", kTaskProfileName, err);
  }
}

}  // namespace resource
