// The upgrade worker directory: an upgrade is never carried out by the
// installer of the program directory it replaces, but by a copy of an
// installer in a fresh directory of the data directory ("home"), named
// "upgrade-worker-" and a random decimal number, owned by root with mode
// 0700.
//
//   auto worker = installer::UpgradeCommand(env, exe_dir + "/tessera_installer.exe", home, args);
//   // worker->command.path: <home>/upgrade-worker-N/tessera_installer.exe
//   // worker->command.args: that path, "run-upgrade", then `args`
//
// The worker records its run in the directory: worker.lock is held while
// it runs, worker.log receives everything the run writes, and worker.result
// is written once when the run ends (empty after a success, else the
// error's text), before worker.lock is let go. A caller that waits for the
// worker holds caller.lock. A directory whose locks are both free and whose
// worker.result is empty belongs to a run that succeeded; only such a
// directory is ever removed.
//
// An interactive upgrade runs the worker as a temporary service of the
// service registry ("tessera-upgrade-worker-N", marked for deletion as soon
// as it started) and streams worker.log to its console while it waits:
//
//   kit::Error err = installer::StartUpgradeService(registry, *worker, std::cout);
//
// and the worker's process, started by the registry with --worker-service,
// runs its operation under the service frame:
//
//   return installer::RunUpgradeService(name, executable, operation, env);
//
// Plain functions; safe from any thread. A directory has at most one worker
// and one caller at a time, which its lock files see to across processes.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "kit/result.h"
#include "kit/timer.h"
#include "platform/osenv/env.h"
#include "platform/service.h"

namespace installer {

inline constexpr const char* kInstallerProgram = "tessera_installer.exe";
inline constexpr const char* kUpgradeWorkerPrefix = "upgrade-worker-";
// The files of a worker directory beside the copied installer: the
// caller's and the worker's lock files, and the worker's result (empty
// after a success, else the error's text).
inline constexpr const char* kCallerLock = "caller.lock";
inline constexpr const char* kWorkerLock = "worker.lock";
inline constexpr const char* kWorkerResult = "worker.result";
inline constexpr const char* kWorkerLog = "worker.log";

// The longest an interactive caller waits for its worker, and how often it
// looks at it meanwhile.
inline constexpr kit::Duration kUpgradeWorkerWait = std::chrono::seconds(1590);
inline constexpr kit::Duration kUpgradeWorkerPoll = std::chrono::milliseconds(200);

struct WorkerCommand {
  std::string path;               // the copied installer
  std::vector<std::string> args;  // argv: the path, "run-upgrade", the caller's arguments
};

struct UpgradeWorker {
  WorkerCommand command;
  std::string dir;
};

// Makes a new worker directory in `home` (which must be absolute: "upgrade
// home must be absolute", and nothing is made) with a copy of `installer`,
// and the command that runs the copy (RemoveAll of transaction.h removes
// the directory again). A failure after the directory was
// made removes it again with all it holds.
kit::Result<UpgradeWorker> UpgradeCommand(osenv::Env& env, const std::string& installer, const std::string& home,
                                          const std::vector<std::string>& args);

// Removes the worker directories of `home` whose run succeeded: both lock
// files free (taken here for the check, without waiting) and an empty
// worker.result. A running worker, a waiting caller, a failed run or one
// without a result leaves its directory in place, without error. The
// errors of single directories do not stop the others; they are joined.
kit::Error CleanUpgradeWorkers(osenv::Env& env, const std::string& home);

// The run a worker carries out, writing its output to `out`.
using WorkerOperation = std::function<kit::Error(std::ostream& out)>;

// The worker's side: takes worker.lock ("upgrade worker is already running"
// when another process holds it; nothing is touched then), runs `operation`
// with worker.log (appended, 0600) as its output, writes worker.result and
// lets the lock go. The run's error joined with the errors of closing the
// log and of writing the result.
kit::Error RecordUpgradeResult(osenv::Env& env, const std::string& dir, const WorkerOperation& operation);

// The caller's side once the worker has ended: copies worker.log to `out`
// and gives the run's error from worker.result ("upgrade worker exited
// without a result: %w" when it cannot be read), joined after any error of
// reading the log.
kit::Error ReadUpgradeResult(osenv::Env& env, const std::string& dir, std::ostream& out);

// Polls the worker service `service` every 200 ms on `clock` until it has
// stopped, copying what worker.log gained since the last poll to `out`
// (the status is read before the log, so the last lines before the stop
// are copied too). "timed out waiting for upgrade worker after %s" once
// `limit` has passed.
kit::Error WaitUpgradeWorker(platform::ServiceManager& manager, const std::string& service, osenv::Env& env,
                             const std::string& dir, std::ostream& out, kit::Clock& clock, kit::Duration limit);

// What the interactive caller takes from its surroundings (tests shorten
// the wait or drive the clock).
struct UpgradeServiceContext {
  // The worker directory's files.
  osenv::Env& env;
  kit::Clock& clock = kit::SystemClock();
  kit::Duration wait_limit = kUpgradeWorkerWait;
};

// The interactive caller: holds caller.lock ("upgrade worker already has a
// caller" when another process holds it), registers the worker command as
// the service "tessera-" and the directory's name (demand start,
// LocalSystem, arguments then "--worker-service" and the name), starts it,
// marks it for deletion, streams its log to `out` while it waits, and
// gives the worker's result, with "upgrade worker failed: exit=%d
// service_exit=%d" when the service ended with an exit code. After a
// success the directory is removed; after a failure it is kept and named
// ("Upgrade worker evidence: %s").
kit::Error StartUpgradeService(platform::ServiceManager& manager, const UpgradeWorker& worker, std::ostream& out,
                               const UpgradeServiceContext& ctx);

// The handler of the worker service: reports running (accepting no
// control), runs `run` on a task of its own, answers an interrogation with
// the running status again and ignores every other request until the run
// has ended. Its error goes to `*err`; an error ends the service with the
// service-specific exit code 1 (the registry shows 1066 and 1).
platform::ServiceExit ExecuteUpgradeService(const std::function<kit::Error()>& run,
                                            kit::RecvChan<platform::ServiceControl> requests,
                                            const std::function<void(const platform::ServiceStatus&)>& report,
                                            kit::Error* err);

// The worker service's process: runs `operation` through
// RecordUpgradeResult in the directory of `executable` (the running
// program) under the service frame as the service `name`. The frame's
// failure, else the run's error.
kit::Error RunUpgradeService(const std::string& name, const std::string& executable, const WorkerOperation& operation,
                             osenv::Env& env);

}  // namespace installer
