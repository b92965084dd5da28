// One agent started by the supervisor: its process, its stop and ready
// events and the kill-on-close group of its run.
//
//   auto p = windowsagent::StartProcess(path, {"--home", home}, stderr_fd);
//   kit::Error ready = (*p)->WaitReady(std::chrono::seconds(60), clock);
//   (*p)->Stop();                      // sets the stop event
//   auto code = (*p)->Wait();          // waits for the end, reaps
//   (*p)->Close();                     // ends what is left of the run
//
// The agent inherits exactly: the null device as standard input, the
// supervisor's standard output when it has a usable one (else the null
// device), the given file as standard error, and the two events, whose
// numbers it finds in TESSERA_STOP_HANDLE and TESSERA_READY_HANDLE (only
// the new values: the supervisor's own values of these names, in any
// letter case, are left out). The agent leads a process group of its own,
// its run's kill-on-close job: Close kills the group, and the kernel kills
// the agent when the task that started it ends (see platform/spawn.h).
//
// Thread safety: Stop, WaitReady and Close must not run at the same time
// (the agent handle holds its lock around them); Wait may run beside Stop
// and WaitReady, and Close only after Wait has returned or while nobody
// waits.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmd/windowsagent/job.h"
#include "kit/duration.h"
#include "kit/result.h"
#include "kit/timer.h"
#include "platform/event.h"

namespace windowsagent {

class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t PID() const { return pid_; }

  // Asks the agent to stop.
  kit::Error Stop() const;
  // Waits at most `limit` on `clock` for the ready event or the agent's
  // end: none when it reported ready, else "collector did not become
  // ready: wait result=%d", 0 when it ended first, 258 when the limit
  // passed.
  kit::Error WaitReady(kit::Duration limit, kit::Clock& clock = kit::SystemClock()) const;
  // Waits without limit for the end; the exit code (128 plus the signal
  // number when a signal ended it).
  kit::Result<uint32_t> Wait() const;
  // Ends the run's group and releases the descriptors. Once.
  void Close();

 private:
  friend kit::Result<std::unique_ptr<Process>> StartProcess(const std::string&, const std::vector<std::string>&, int);
  pid_t pid_ = 0;
  int pidfd_ = -1;
  platform::Event stop_;
  platform::Event ready_;
  Job job_;
  bool closed_ = false;
};

// The environment the agent starts with: the supervisor's environment
// without its own stop and ready entries (in any letter case), the two new
// entries added, sorted by the upper-cased entries (stable).
std::vector<std::string> AgentEnvironment(const std::vector<std::string>& parent, int stop_fd, int ready_fd);

// Starts `path` with `args` (the program name is added in front) and
// `stderr_fd` as its standard error, which stays the caller's.
kit::Result<std::unique_ptr<Process>> StartProcess(const std::string& path, const std::vector<std::string>& args,
                                                   int stderr_fd);

}  // namespace windowsagent
