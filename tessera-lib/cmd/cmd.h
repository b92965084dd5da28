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

#include <CLI/CLI.hpp>

namespace cmd {

// The root command with its sub-commands `check` and `init`.
std::unique_ptr<CLI::App> GenTesseraInstanceCmd();

// Parses the arguments and runs the chosen command; returns the process's
// exit status.
int Execute(int argc, char** argv);

}  // namespace cmd
