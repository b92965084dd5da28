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
// Plain functions; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "kit/result.h"
#include "platform/osenv/env.h"

namespace installer {

inline constexpr const char* kInstallerProgram = "tessera_installer.exe";
inline constexpr const char* kUpgradeWorkerPrefix = "upgrade-worker-";
// The files of a worker directory beside the copied installer: the
// caller's and the worker's lock files, and the worker's result (empty
// after a success, else the error's text).
inline constexpr const char* kCallerLock = "caller.lock";
inline constexpr const char* kWorkerLock = "worker.lock";
inline constexpr const char* kWorkerResult = "worker.result";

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

}  // namespace installer
