// The program tesserad: its command line, the platform entry (home, lock,
// resource job, console or service) and the daemon's composition root.
//
// The process-wide state of the daemon lives here: the parsed options, the
// paths, the configuration as loaded at start, the tenant table and the
// log-service client, the daemon record. Main task only, except
// RequestServiceStop (the service frame).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/errors.h"
#include "kit/result.h"
#include "platform/osenv/env.h"

namespace CLI {
class App;
}

namespace tesseradaemon {

struct Options {
  std::string c;
  std::string w;
  bool e = false;
  std::string httpprof;
  std::string home;
  std::string cpu = "200%";
  std::string memory = "2G";
  std::string package_url_template;
  // A PEM public key that must have signed the packages of an upgrade.
  std::string package_public_key;
};

// The root command "tessera_daemon" with its options bound to `o`.
std::unique_ptr<CLI::App> GenTesseraDaemonCmd(Options* o);

// The program: parses the arguments (argv[0] is the program) and runs;
// the process's exit status.
int Execute(int argc, char** argv);

// The running program's file (links resolved).
kit::Result<std::string> ExecutablePath(osenv::Env& env);

// The agent's file name beside a daemon whose own file is `self` (its path or
// name): programs installed from a package carry the package's ".exe" names
// ("tesserad.exe" starts "tessera.exe"), a build tree's carry none.
std::string AgentProgram(std::string_view self);

}  // namespace tesseradaemon
