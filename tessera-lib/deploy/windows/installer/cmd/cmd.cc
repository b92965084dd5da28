/*
 * Parses the arguments once and then takes one of three ways: version and help requests are
 * answered at once without a log, worker runs are also recorded in the directory of the running
 * executable, and the rest run plainly. The last two share one closure, which wraps the parse
 * error or the installer's run in the diagnostics log and copies its output to a second stream.
 * Errors that come back from the worker ways pass through another closure that logs them. The
 * program's entry maps the final error to an exit status, with help counted as success.
 */
#include "deploy/windows/installer/cmd/cmd.h"

#include <iostream>
#include <sstream>

#include "basis/filepath/filepath.h"
#include "deploy/windows/installer/options.h"
#include "deploy/windows/installer/upgrade_worker.h"
#include "kit/flags.h"
#include "kit/version.h"
#include "platform/osenv/env.h"

namespace installercmd {
namespace {

// Writes to the console and then to a second writer.
class TeeBuf final : public std::streambuf {
 public:
  TeeBuf(std::ostream& first, std::ostream& second) : first_(first), second_(second) {}

 protected:
  // Claims all n characters even when one stream has failed, so a broken console does not keep
  // text from the second writer.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    first_.write(s, n);
    second_.write(s, n);
    return n;
  }
  // The buffer has no put area, so single characters arrive here one by one. An eof argument
  // carries no character and is answered with a non-eof value, which means success.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  int sync() override {
    first_.flush();
    second_.flush();
    return 0;
  }

 private:
  std::ostream& first_;
  std::ostream& second_;
};

}  // namespace

kit::Error Run(const std::vector<std::string>& args, std::ostream& out, const Entry& entry) {
  if (args.size() == 1 && args[0] == "--version") {
    out << kit::VersionText() << "\n" << std::flush;
    return out ? kit::Error() : kit::Error::New("write version: output failed");
  }
  // Holds the parser's text back until the log is open, so that guarded can write it there first.
  std::ostringstream messages;
  installer::Parsed parsed = installer::Parse(args, messages);
  if (kit::Is(parsed.error, kit::ErrHelp)) {
    out << messages.str() << std::flush;
    return parsed.error;
  }
  installer::LogOpener open = entry.open_log;
  if (!open) open = [&env = entry.run.env] { return installer::OpenInstallerDiagnostics(env); };

  // The guarded operation: the log wraps the parser's messages and the run.
  auto guarded = [&](std::ostream& extra) -> kit::Error {
    TeeBuf tee(out, extra);
    std::ostream both(&tee);
    bool started = false;
    kit::Error result = installer::WithInstallerDiagnostics(
        args, both, open,
        [&](std::ostream& diag) -> kit::Error {
          started = true;
          diag << messages.str() << std::flush;
          if (parsed.error) return parsed.error;
          return installer::RunInstaller(diag, parsed.options, entry.run);
        },
        entry.run.clock);
    // If the body never ran, result is only the wrapper's own failure and the parse error would be
    // lost, so both are joined and redacted here.
    if (started || !parsed.error) return result;
    return installer::RedactInstallerFailure(args, kit::Join({parsed.error, result}));
  };
  // Logs a failure that happened outside the guarded operation.
  auto record = [&](const kit::Error& err) -> kit::Error {
    if (!err) return {};
    bool started = false;
    kit::Error result = installer::WithInstallerDiagnostics(
        args, out, open,
        [&](std::ostream&) {
          started = true;
          return err;
        },
        entry.run.clock);
    if (started) return result;
    return installer::RedactInstallerFailure(args, kit::Join({err, result}));
  };
  // The worker's runs record their output and result in the directory of
  // the running copy: as the worker service, or started by the daemon for
  // an operation.
  const installer::Options& o = parsed.options;
  // For example, run-upgrade without --operation-path or --worker-service skips this branch and
  // gets no worker record.
  if (!parsed.error && (!o.WorkerService.empty() || (o.Command == "run-upgrade" && !o.Operation.empty()))) {
    kit::Result<std::string> executable = installer::RunningExecutable(entry.run);
    if (!executable) return record(executable.error());
    if (!o.WorkerService.empty()) {
      return record(installer::RunUpgradeService(o.WorkerService, *executable, guarded, entry.run.env));
    }
    const std::string dir = filepath::Split(filepath::kHostFlavor, *executable).first;
    return record(installer::RecordUpgradeResult(entry.run.env, dir, guarded));
  }
  // A plain run has no second reader, so its copy ends in memory.
  std::ostringstream discard;
  return guarded(discard);
}

int Main(int argc, char** argv) {
  kit::Error err =
      Run(std::vector<std::string>(argv + 1, argv + argc), std::cout, Entry{.run = {.env = osenv::Default()}});
  std::cout.flush();
  if (!err || kit::Is(err, kit::ErrHelp)) return 0;
  std::cerr << err.Message() << "\n";
  return 1;
}

}  // namespace installercmd
