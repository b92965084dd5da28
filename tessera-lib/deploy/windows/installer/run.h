// The work behind every installer command that got past its command line:
// the checks of the machine and the caller, the directories (defaults,
// validation, resolution), the machine-wide lock against other runs, the
// match with the installed service, and the dispatch to uninstall, install,
// upgrade or run-upgrade.
//
// One run per process, on the caller's task.
#pragma once

#include <ostream>
#include <string>

#include "deploy/windows/installer/control.h"
#include "deploy/windows/installer/options.h"
#include "kit/result.h"
#include "kit/timer.h"
#include "platform/osenv/env.h"

namespace installer {

// Another run holds the machine-wide lock or the home's upgrade.lock.
inline const kit::Error& ErrAnotherRun = kit::Sentinel("another installation or upgrade is running");

// The machine-wide name that serialises every run that changes the service.
inline constexpr const char* kServiceChangeName = "Global\\Tessera.ServiceChange";

// What a run takes from its surroundings (tests give their own).
struct RunContext {
  osenv::Env& env = osenv::Default();
  kit::Clock& clock = kit::SystemClock();
  std::string state_dir;   // the service registry's; empty: the platform's
  std::string executable;  // the running installer; empty: this process's
  ServiceLimits limits;
  kit::Duration start_limit = std::chrono::seconds(60);
  kit::Duration version_limit = std::chrono::seconds(30);
  // The machine-wide name of the lock (tests running side by side use
  // names of their own).
  std::string service_change_name = kServiceChangeName;
};

kit::Error RunInstaller(std::ostream& out, Options options, const RunContext& ctx = {});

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
