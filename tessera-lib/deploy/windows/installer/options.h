// The installer's command line: `tessera_installer install|uninstall|
// upgrade|run-upgrade [options]` parsed into one Options record, and the
// two argument lists derived from it (the configuration generator's and the
// service's).
//
// Plain functions and records; safe from any thread.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kit/result.h"

namespace installer {

inline constexpr std::string_view kUsage = "usage: tessera_installer.exe install|uninstall|upgrade [options]";

// The part of the command line that the transactions use.
struct InstallOptions {
  std::string Payload;                          // --package: the extracted package
  std::string Directory;                        // --install-directory: the program directory
  std::string Home;                             // --home: the data directory
  std::string CPU;                              // --cpu, as written ("200%")
  std::string Memory;                           // --memory, as written ("2G")
  std::string URLTemplate;                      // --package-url-template
  std::string PublicKey;                        // --package-public-key: a PEM file
  std::map<std::string, std::string> Settings;  // options forwarded to cfgsmith (install)
  bool Continue = false;                        // --continue-installation
  bool DirectlyStop = false;                    // --directly-stop

  // The configuration generator's arguments: "-key=value" for the
  // forwarded settings with cpu, memory and filename set, in key order.
  // The secrets are left out: they go through the environment
  // (GeneratorEnv), never a command line other users can read.
  std::vector<std::string> GeneratorArgs(const std::string& filename) const;
  // The environment entries ("NAME=value") that carry the secrets.
  std::vector<std::string> GeneratorEnv() const;
  // The service's arguments: --home, -c <home>/config/tessera.yml, --cpu,
  // --memory, and the template and the public key when set.
  std::vector<std::string> ServiceArgs() const;
};

struct Options {
  std::string Command;  // install, uninstall, upgrade or run-upgrade
  InstallOptions Install;
  std::string Version;            // --version
  std::string Operation;          // --operation-path
  std::string WorkerService;      // --worker-service
  std::vector<std::string> URLs;  // every --url, in order
};

// Parses the arguments after the program name. The parser's complaints and
// usage listings go to `messages`. The record is returned as far as it was
// filled, also with an error (kit::ErrHelp for a help request).
struct Parsed {
  Options options;
  kit::Error error;
};
Parsed Parse(const std::vector<std::string>& args, std::ostream& messages);

}  // namespace installer
