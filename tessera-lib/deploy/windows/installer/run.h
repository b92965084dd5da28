// The work behind every installer command that got past its command line:
// the checks of the machine and the caller, the directories (defaults,
// validation, resolution), the machine-wide lock against other runs, the
// match with the installed service, and the dispatch to uninstall, install,
// upgrade or run-upgrade.
//
// upgrade hands the same work to a copy of the running installer in an
// upgrade worker directory, run as a temporary worker service whose log it
// streams (upgrade_worker.h); this process takes none of the locks.
//
// run-upgrade replaces the installed programs with a package's without
// questions: it joins the home's resource job, takes upgrade.lock, stages
// the package (downloaded from --url, else copied from --package) in a
// temporary directory "upgrade-N" of home, verifies it and runs the Upgrade
// transaction. With --operation-path P it writes the operation's result,
// P.success ("installed tessera-" and the version) or P.fail (the error),
// once: a run that finds either file changes nothing, one that cannot take
// the lock writes nothing. A failed run keeps the temporary directory (its
// backup and the package) as evidence; a successful one removes it.
//
// One run per process, on the caller's task.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "deploy/windows/installer/control.h"
#include "deploy/windows/installer/options.h"
#include "deploy/windows/installer/package.h"
#include "deploy/windows/installer/upgrade_worker.h"
#include "kit/result.h"
#include "kit/timer.h"
#include "platform/osenv/env.h"
#include "platform/resource_job.h"
#include "platform/service.h"

namespace installer {

// Another run holds the machine-wide lock or the home's upgrade.lock.
inline const kit::Error& ErrAnotherRun = kit::Sentinel("another installation or upgrade is running");
// run-upgrade's version is not dot-separated groups of digits.
inline const kit::Error& ErrInvalidUpgradeVersion = kit::Sentinel("invalid upgrade version");
// run-upgrade got neither package addresses nor a package directory.
inline const kit::Error& ErrMissingUpgradePackage = kit::Sentinel("missing upgrade package");

// run-upgrade was started from the program directory it would replace.
inline const kit::Error& ErrRunUpgradeFromProgramDir = kit::Sentinel(
    "run run-upgrade from a copy outside the installed program directory (as the daemon does, from an upgrade "
    "worker directory), not from the program directory it replaces");

// Printed by a run of an operation (one with --operation-path) that finds
// another run holding a lock; it ends successfully without a result, so
// that the daemon launches the operation again later.
inline constexpr std::string_view kDeferLine = "Another installation or upgrade is running; defer this attempt.";

// The machine-wide name that serialises every run that changes the service.
inline constexpr const char* kServiceChangeName = "Global\\Tessera.ServiceChange";

// What a run reaches beside its options: the installer's form of the
// daemon's Deps. The program names it once (installercmd::Main, on the
// process's environment); tests give their own.
struct RunContext {
  // The files and environment variables the run reaches: directories,
  // packages, locks, the service registry's records, the download's proxy
  // and certificate variables.
  osenv::Env& env;
  // The time limits' waits and the diagnostics' times.
  kit::Clock& clock = kit::SystemClock();
  // Where the service registry keeps its records when systemd does not
  // run; empty: the platform's place.
  std::string state_dir = {};
  // The running installer, whose directory is the default package and
  // whose copy an upgrade runs; empty: this process's program.
  std::string executable = {};
  // How long the service's stop, deletion and rollback may take.
  ServiceLimits limits = {};
  // How long an installed or upgraded service may take to start.
  kit::Duration start_limit = std::chrono::seconds(60);
  // How long each staged program may take to report its version.
  kit::Duration version_limit = std::chrono::seconds(30);
  // The bounds of a downloaded package and of what it unpacks to.
  PackageLimits package_limits = {};
  // The machine-wide name of the lock (tests running side by side use
  // names of their own).
  std::string service_change_name = kServiceChangeName;
  // Where the home's resource job (which run-upgrade joins) is kept.
  platform::JobPlaces job_places = platform::DefaultJobPlaces();
  // How long an interactive upgrade waits for its worker service.
  kit::Duration worker_wait = kUpgradeWorkerWait;
  // Where systemd is looked for: where it runs, it is the service manager.
  platform::SystemdPlaces systemd = platform::DefaultSystemdPlaces(env);
};

// The running installer: the context's, else this process's program.
kit::Result<std::string> RunningExecutable(const RunContext& ctx);

kit::Error RunInstaller(std::ostream& out, Options options, const RunContext& ctx);

// Checks the program, data and (when not empty) package directories: each
// absolute and not a root, resolvable (through its nearest existing
// parent), not resolving to a root, and none equal to or inside another.
kit::Error ValidateDirectories(osenv::Env& env, const std::string& program, const std::string& data,
                               const std::string& package);
// The final path of a directory that may not exist yet.
kit::Result<std::string> ResolveDirectory(osenv::Env& env, const std::string& path);
// Equal ignoring case, or the same existing object.
bool SameDirectory(osenv::Env& env, const std::string& a, const std::string& b);

// The installed service's directory, home and quotas, from its command
// line. A service that cannot be opened gives an error whose text starts
// "installed.OpenService: " and whose cause is the manager's refusal.
kit::Result<InstallOptions> InstalledOptions(WindowsService& service);

}  // namespace installer
