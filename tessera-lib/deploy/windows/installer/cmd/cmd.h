// The entry of tessera_installer: the version shortcut, the command line,
// and every other run wrapped in the diagnostics log (a mistyped command
// line too).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "deploy/windows/installer/diagnostics.h"
#include "deploy/windows/installer/run.h"
#include "kit/errors.h"

namespace installercmd {

// What a run takes from its surroundings beside the run's own: the opener
// of the diagnostics log (empty: the installer's).
struct Entry {
  installer::RunContext run;
  installer::LogOpener open_log = {};
};

// Runs the installer with the arguments after the program name; its output
// goes to `out`. kit::ErrHelp (or an error wrapping it) after a help
// request; every other error is already redacted.
kit::Error Run(const std::vector<std::string>& args, std::ostream& out, const Entry& entry);

// The program: exit status 0, or 1 with the error on standard error. The
// process's environment is named here.
int Main(int argc, char** argv);

}  // namespace installercmd
