// The process-wide logging state.
//
// Until logp::Init (or Configure) runs, the root logger discards every
// record. Init reads the `logging` section and installs a new root: records
// then go to standard output or to rotating files under the logs directory
// (basis/file/rotator.h). Loggers keep the root they were derived from, so
// components call NewLogger after Init:
//
//   std::string logs = home + "/logs", name = "tessera";
//   if (kit::Error err = logp::Init(cfg.logging.get(), logs, name, false, env)) ...
//   logp::Logger log = logp::NewLogger("get_rule");
//
// The root is replaced atomically; reading it (NewLogger, L, Sync) is safe
// from any thread. Init is meant to run once, during start-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "basis/logp/config.h"
#include "basis/logp/core.h"
#include "basis/logp/logger.h"
#include "kit/errors.h"
#include "platform/osenv/env.h"

namespace config {
class C;
}

namespace logp {

// Trigger values of the sampling loggers (count_logger.h), set by Init from
// the `logging` section; they hold the defaults before. Read them when
// making a count logger, after Init.
inline std::atomic<int64_t> ProcessorTriggerValue{50000};
inline std::atomic<int64_t> MonitorTriggerValue{100};
inline std::atomic<int64_t> CommonTriggerValue{20};
inline std::atomic<int64_t> OutputQuill429TriggerValue{50};

// The command-line option "-e": log to standard output instead of files.
// The command line registers it with these texts and hands its value to
// SetLogToStdoutFlag before calling Init.
inline constexpr std::string_view kLogToStdoutFlagName = "e";
inline constexpr std::string_view kLogToStdoutFlagHelp = "Log to stdout and disable file output";
void SetLogToStdoutFlag(bool on);
bool LogToStdoutFlag();

// Reads the `logging` section (may be null: all defaults) over
// DefaultConfig() and installs it. `logs_path` and `base_name` are the
// caller's logs directory and file base name: a `files.path` / `files.name`
// in the section replaces them and is written back, otherwise they fill
// the configuration. The "-e" option sets ToStdout unless
// `ignore_stdout_flag` is set (the daemon's own records always go to its
// files). An unpack error is returned unchanged and nothing changes. The
// log files are those of `env`, which must outlive the logging.
kit::Error Init(const config::C* logging, std::string& logs_path, std::string& base_name, bool ignore_stdout_flag,
                osenv::Env& env);

// As Init, for a configuration already read.
kit::Error InitWithConfig(Config cfg, std::string& logs_path, std::string& base_name, bool ignore_stdout_flag,
                          osenv::Env& env);

// ConfigureWithOutputs with no extra cores.
kit::Error Configure(const Config& cfg, osenv::Env& env);

// Builds the output of `cfg` (standard output, or rotating files under
// Files.Path/Files.Name), limits debug records to the selectors when the
// level is debug, adds `extra_cores` in front, and installs the result as
// the new root after flushing the old one. On error the current state stays.
// Files are those of `env`, which must outlive the logging.
kit::Error ConfigureWithOutputs(const Config& cfg, std::vector<std::shared_ptr<Core>> extra_cores, osenv::Env& env);

// A child of the current root named exactly `name` (unnamed when empty),
// with the options applied first.
Logger RootLogger();
template <class... Opts>
Logger NewLogger(std::string_view name, const Opts&... opts) {
  return RootLogger().WithOptions(opts...).Named(name);
}

// The current unnamed logger.
Logger L();

// Flushes the current root's outputs.
kit::Error Sync();

}  // namespace logp
