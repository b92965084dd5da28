// The agent run and the check command.
//
// Run starts every component in one fixed order, signals readiness to the
// supervisor daemon, waits for the stop signal (the console interrupt,
// SIGINT/SIGTERM, or the daemon's stop event) and stops the components in
// the fixed order within `shutdown_timeout`. Check loads and validates the
// configuration as the run does and tests each tenant's heartbeat, without
// taking the lock or writing a file.
//
// Both run on the main task, once per process.
#pragma once

#include <string>
#include <string_view>

#include "kit/errors.h"

namespace instance {

// Options -c and --home, written by the command line before Run or Check.
inline constexpr const char* kConfigFlagName = "c";
inline constexpr const char* kConfigFlagHelp = "Configuration path";
inline constexpr const char* kHomeFlagName = "home";
inline constexpr const char* kHomeFlagHelp = "Home path";
extern std::string ConfigPathFlag;
extern std::string HomeFlag;

// Runs the agent until it is told to stop. `argv0` is the program path as
// invoked. On error it writes "tessera exit due to error: <error>" to
// standard error and returns the error.
kit::Error Run(std::string_view argv0);

// The check command; writes its lines to standard output.
kit::Error Check();

}  // namespace instance
