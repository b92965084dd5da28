// The command tree of the `tessera` program.
//
//   tessera [-c FILE] [-e] [--home DIR] [--httpprof ADDR]   run the agent
//   tessera check [...]                                      check tenants
//   tessera init                                             container start-up wait
//   tessera --version | -v                                   "tessera-2.4.6"
//
// The four options are persistent: they may stand before or after the
// sub-command. A one-letter option takes one dash or two, a longer one two
// ("-home" is refused). Words after `check` or `init` are ignored; any other
// stray word or unknown option is a command-line error (exit status 1).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/util/pod_jitter.h"
#include "kit/timer.h"
#include "platform/osenv/env.h"

namespace cmd {

// The root command with its sub-commands `check` and `init`.
std::unique_ptr<CLI::App> GenTesseraInstanceCmd();

// Parses the arguments (without the program name) into the process-wide
// option values. A one-letter option also takes its value after "=" ("-c=F",
// "--c=F", "-e=false"). Returns the exit status when parsing ends the
// program (help, version, a command-line error, printed by then), none when
// the chosen command is to run.
std::optional<int> ParseCommandLine(CLI::App& app, std::vector<std::string> args);

// The `init` command: the start-up wait of a container deployment. Writes
// "init Container cost: <duration>" through env.log on every way out, and
// after a fatal stop of the wait (its client of the cluster cannot be made)
// "init Container panic: <stop>" and returns 1; else returns 0. Without
// cluster settings the wait itself ends the process (env.exit) before any
// line.
int InitContainer(const util::PodJitterEnv& env, kit::Clock& clock);

// Parses the arguments and runs the chosen command, the `init` wait in the
// variables and files of `env`; returns the process's exit status.
int Execute(int argc, char** argv, osenv::Env& env);

}  // namespace cmd
