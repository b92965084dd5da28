// The agent handle: the daemon's current run of the agent. (The package's
// namespace is tesseradaemon: daemon names a C library function.)
//
//   SafeCmd cmd(logs_dir, env);
//   cmd.SetCmd({path, {path, "--home", home}});
//   cmd.Start();
//   auto result = cmd.WaitResult();   // later, on any task: result() blocks
//   cmd.Stop();                       // sets the run's stop event
//
// Each run starts the agent (windowsagent::StartProcess) with a fresh file
// <logs>/collector-stderr-<random>.log for its standard error. A waiter
// task per run waits for the agent's end, keeps the last 64 KiB of that
// file as the run's error text, deletes the file, closes the process (which
// ends what is left of its group) and marks the run ended, the last two in
// one step under the handle's lock.
//
// Status codes: 0 no run yet, 1 running, 2 ended without error, 3 ended
// with an error. Every method is safe from any task; WaitReady holds the
// lock for the whole wait, so the run cannot be closed under it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/windowsagent/process.h"
#include "kit/chan.h"
#include "kit/errors.h"
#include "kit/timer.h"
#include "platform/osenv/env.h"

namespace tesseradaemon {

inline constexpr size_t kStderrTailBytes = 65536;

// What to start: the program and its argument list, whose first element is
// the program's name.
struct Command {
  std::string path;
  std::vector<std::string> args;
};

enum ProcessStatus : int { kNotStarted = 0, kRunning = 1, kEndedOk = 2, kEndedError = 3 };

// How one run ended.
struct RunResult {
  int64_t pid = 0;
  int64_t code = 0;
  std::string stderr_tail;
  kit::Error err;
};

// The error of a run whose agent ended with a non-zero code.
kit::Error ExitCodeError(uint32_t code);

class SafeCmd {
 public:
  // `env` removes each run's standard-error file; it outlives the handle.
  SafeCmd(std::string logs_dir, osenv::Env& env);
  // Kills a run still in progress and waits for its waiter.
  ~SafeCmd();
  SafeCmd(const SafeCmd&) = delete;
  SafeCmd& operator=(const SafeCmd&) = delete;

  void SetCmd(Command cmd);
  // Ends the current run's group at once, when it runs.
  void Kill();
  kit::Error Start();
  // A function that waits for the end of the run current now.
  std::function<RunResult()> WaitResult();
  kit::Error Stop();
  int GetProcessStatus();
  int64_t GetProcessPID();
  // Closed when the current run has ended; nil without a run.
  kit::RecvChan<kit::Unit> CurrentDone();
  // Waits for the current run's ready event (see windowsagent::Process);
  // a run that has ended gives wait result 0.
  kit::Error WaitReady(kit::Duration limit, kit::Clock& clock);

 private:
  struct Run;
  bool RunningLocked() const;
  void WaitRun(std::shared_ptr<Run> run, int stderr_fd, std::string stderr_path);

  const std::string logs_dir_;
  osenv::Env& env_;
  std::mutex mu_;  // guards cmd_, current_ and the end of a run
  std::optional<Command> cmd_;
  std::shared_ptr<Run> current_;
};

// The agent's arguments: the daemon's own less the resource and upgrade
// options (--cpu, --memory, --package-url-template, --package-public-key,
// with their value
// unless given as name=value), in order.
std::vector<std::string> CollectorArgs(const std::vector<std::string>& args);

// The arguments less every "-w" together with the argument after it.
std::vector<std::string> DropWatchArgs(const std::vector<std::string>& args);

}  // namespace tesseradaemon
