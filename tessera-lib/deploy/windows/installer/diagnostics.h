// The installer's diagnostics log and its redaction of secrets.
//
// Every run of the installer other than the version shortcut and the help
// request leaves a log of JSON lines: a "start" record, one "output" record
// per line the run printed, and "success" or "failed" (with the error
// numbers found in the failure). Values of the command line that hold
// credentials (secret_id, secret_key, and addresses with user information
// or a query) are replaced by "<redacted>" in the console output, the log
// and the error that finally leaves the wrapper.
//
// WithInstallerDiagnostics hands the operation an output stream whose lines
// reach the console and the log; that stream may be written from several
// tasks at once (lines are recorded whole, in the order their line ends
// arrive), but only while the operation runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kit/errors.h"
#include "kit/result.h"
#include "kit/timer.h"
#include "platform/osenv/env.h"

namespace installer {

inline constexpr std::string_view kRedacted = "<redacted>";

// An open log file and its path.
struct DiagnosticLog {
  std::string path;
  std::unique_ptr<osenv::WritableFile> file;
};
using LogOpener = std::function<kit::Result<DiagnosticLog>()>;

// The operation of a run: it writes its output to the stream it is given.
using Operation = std::function<kit::Error(std::ostream& out)>;

// Opens a log, runs `operation` with the log's stream and finishes the log
// with its outcome. A log that cannot be opened or started keeps the
// operation from running. Every error text that leaves is redacted (see
// RedactedInstallerError); the cause chain stays for tests of kinds.
kit::Error WithInstallerDiagnostics(const std::vector<std::string>& args, std::ostream& output, const LogOpener& open,
                                    const Operation& operation, kit::Clock& clock = kit::SystemClock());

// The log opener of the installer: a new file
// "installer-YYYYMMDD-hhmmss-<pid>-<random>.log" in
// <base>/Tessera/installer-logs, the base being the platform's data
// directory for root and the user's own for anyone else (an absolute path,
// else an error). Neither
// directory may be a symbolic link. Root's logs directory is protected.
kit::Result<DiagnosticLog> OpenInstallerDiagnostics(osenv::Env& env, kit::Clock& clock = kit::SystemClock());

// The texts to redact for these arguments, longest first.
std::vector<std::string> InstallerSecrets(const std::vector<std::string>& args);
// `text` with every secret replaced, the longest first at each position.
std::string Redact(std::string_view text, const std::vector<std::string>& secrets);
// The error as a redacted error (none for none).
kit::Error RedactInstallerFailure(const std::vector<std::string>& args, const kit::Error& err);
// The system error numbers in the error's tree, each once, in the order
// found (depth first, a node before its causes).
std::vector<uint32_t> InstallerErrorCodes(const kit::Error& err);

// An error whose text is redacted and whose cause is the error as it
// happened.
class RedactedInstallerError : public kit::ErrorRep {
 public:
  RedactedInstallerError(kit::Error cause, std::string message);
};

}  // namespace installer
