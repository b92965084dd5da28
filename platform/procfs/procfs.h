// What the operating system tells about a process: its statistics, for
// the resource monitor, and the calling process's command line.
//
// ProcessStats is the monitor's view of one process; tests give the monitor
// their own samples through it. OpenProcessStats reads Linux's /proc files
// of the process (procfs_linux.cc): stat (CPU time), status (resident set),
// io (read and write counters) and the fd directory (open handles).
//
// A ProcessStats is used by one task at a time (the monitor's).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kit/result.h"
#include "kit/timer.h"
#include "platform/osenv/env.h"

namespace procfs {

// Cumulative input/output counters since the process started.
struct IOCounters {
  uint64_t ReadCount = 0;   // read system calls
  uint64_t WriteCount = 0;  // write system calls
  uint64_t ReadBytes = 0;   // bytes transferred by reads, caches included
  uint64_t WriteBytes = 0;  // bytes transferred by writes, caches included
  uint64_t DiskReadBytes = 0;
  uint64_t DiskWriteBytes = 0;
  friend bool operator==(const IOCounters&, const IOCounters&) = default;
};

class ProcessStats {
 public:
  virtual ~ProcessStats() = default;

  // 100 x (user + system CPU time since the previous call) / (wall time
  // since it): one fully busy processor reads 100. The first call only sets
  // the starting point and answers 0.
  virtual kit::Result<double> CpuPercent() = 0;
  // The resident set in bytes.
  virtual kit::Result<int64_t> ResidentBytes() = 0;
  virtual kit::Result<IOCounters> IO() = 0;
  // Open handles (file descriptors) of the process.
  virtual kit::Result<int64_t> NumHandles() = 0;
  // The agent's running tasks, at least 1.
  virtual int64_t TaskCount() = 0;
};

// The statistics of process `pid` from /proc ("/proc/self" for the calling
// process), its files read through `env`, with CPU time measured against
// `clock`. Fails when the process's stat file cannot be read. The
// environment and the clock must outlive the result.
kit::Result<std::unique_ptr<ProcessStats>> OpenProcessStats(int64_t pid, osenv::Env& env,
                                                            kit::Clock& clock = kit::SystemClock());

// The same over a directory laid out as /proc/<pid> (for tests).
kit::Result<std::unique_ptr<ProcessStats>> OpenProcDir(std::string dir, osenv::Env& env,
                                                       kit::Clock& clock = kit::SystemClock());

// The command line of the calling process, its arguments each ended by a
// NUL byte, read through `env`.
kit::Result<std::string> CommandLine(osenv::Env& env);

}  // namespace procfs
