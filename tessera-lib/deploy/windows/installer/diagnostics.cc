/*
 * Runs an installer operation under a log of JSON records and hides the command line's credentials
 * in what leaves it. WithInstallerDiagnostics collects the secrets, opens the log, has the start
 * record written and synced, and only then calls the operation. What the operation prints passes
 * through a stream buffer that cuts it into lines, and each line goes redacted to the console and
 * to the log. Finish then writes the outcome, closes the file and joins any log failure with the
 * operation's own. Once the operation runs, a failed log write stops later records but not the
 * console lines.
 */
#include "deploy/windows/installer/diagnostics.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <mutex>
#include <random>

#include "brisa/api.h"
#include "deploy/windows/installer/service.h"
#include "kit/fatal.h"
#include "kit/quote.h"
#include "kit/stacktrace.h"
#include "nuvex-sdk/base/http.h"
#include "pipeline/processors/url_parse/url.h"
#include "platform/machine.h"
#include "platform/osenv/error.h"
#include "typeconv/time.h"

namespace installer {
namespace {

constexpr std::string_view kNotStarted = "initialize installer diagnostics; operation was not started: ";

// Record writes this word without redaction, so only the four known commands are passed through. A
// first argument such as "--secret_key=S" gives "unknown" and stays out of the log.
std::string CommandOf(const std::vector<std::string>& args) {
  if (!args.empty()) {
    const std::string& w = args[0];
    if (w == "install" || w == "upgrade" || w == "uninstall" || w == "run-upgrade") return w;
  }
  return "unknown";
}

// A JSON string with the codec's escapes (<, >, & and the line separators
// escaped, invalid UTF-8 as U+FFFD).
std::string JsonString(std::string_view s) {
  kit::Result<std::string> out = brisa::CompatConfig.Marshal(std::string(s));
  return out ? *out : "\"\"";
}

// The log's stream: lines go to the console (redacted) and into the log as
// "output" records. The buffer is locked; each std::ostream over it belongs
// to one task.
class Diagnostics final : public std::streambuf {
 public:
  Diagnostics(std::ostream& output, std::unique_ptr<osenv::WritableFile> file, std::string command,
              std::vector<std::string> secrets, kit::Clock& clock)
      : output_(output),
        file_(std::move(file)),
        command_(std::move(command)),
        secrets_(std::move(secrets)),
        clock_(clock) {}

  // Writes a record; the first failure stops every later record.
  void Record(std::string_view event, std::string_view message, const std::vector<uint32_t>& codes) {
    // Line and Finish call this with mu_ held. Start calls it without the lock, which is enough
    // because no stream over the buffer exists yet.
    if (err_) return;
    std::string line = "{\"time\":" + JsonString(typeconv::Time::FromSys(clock_.WallNow()).FormatRFC3339Nano()) +
                       ",\"pid\":" + std::to_string(::getpid()) + ",\"command\":" + JsonString(command_) +
                       ",\"event\":" + JsonString(event);
    // Redaction has to come before the JSON escapes: a secret holding "&" or "<" would no longer
    // match its escaped form.
    std::string redacted = Redact(message, secrets_);
    if (!redacted.empty()) line += ",\"message\":" + JsonString(redacted);
    if (!codes.empty()) {
      line += ",\"error_codes\":[";
      for (size_t i = 0; i < codes.size(); ++i) line += (i > 0 ? "," : "") + std::to_string(codes[i]);
      line += "]";
    }
    line += "}\n";
    size_t written = 0;
    kit::Error err = file_->Append(line, &written);
    if (!err && written != line.size()) err = kit::Error::New("short write");
    if (err) err_ = kit::Errorf("write installer diagnostics: {}", err);
  }

  // Writes the start record and flushes it.
  kit::Error Start() {
    // Record returns nothing; its failure is left in err_, which is why err_ is joined with the
    // sync error below.
    Record("start", "", {});
    kit::Error sync = file_->Sync();
    return kit::Join({err_, sync});
  }
  kit::Error CloseFile() { return file_->Close(); }

  // Ends the log, so nothing may be written to the stream afterwards. The outcome record has to
  // follow the last output record, and the sync has to come before the close.
  kit::Error Finish(const kit::Error& result) {
    std::lock_guard<std::mutex> lock(mu_);
    // Text after the last line end is still waiting here; printing "a\nb" leaves "b", which
    // becomes a line of its own.
    if (!pending_.empty()) {
      Line(pending_);
      pending_.clear();
    }
    if (result) {
      Record("failed", result.Message(), InstallerErrorCodes(result));
    } else {
      Record("success", "", {});
    }
    kit::Error sync = file_->Sync();
    kit::Error close = file_->Close();
    kit::Error failure = kit::Join({err_, sync, close});
    if (failure) {
      failure = result ? kit::Errorf("installer diagnostics failed: {}", failure)
                       : kit::Errorf("operation completed, but installer diagnostics failed: {}", failure);
    }
    // The operation's error comes first in the joined text. The joined message is redacted as a
    // whole, while the original error stays reachable as the cause, so callers can still test its
    // kind.
    kit::Error joined = kit::Join({result, failure});
    if (!joined) return {};
    return kit::Error::Make<RedactedInstallerError>(joined, Redact(joined.Message(), secrets_));
  }

  const std::vector<std::string>& secrets() const { return secrets_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    Write(std::string_view(s, static_cast<size_t>(n)));
    return n;
  }
  // The buffer sets up no put area, so single characters arrive here one at a time and take the
  // same path as longer writes.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    Write(std::string_view(&ch, 1));
    return c;
  }

 private:
  void Write(std::string_view data) {
    std::lock_guard<std::mutex> lock(mu_);
    // Text is held until its line end arrives, so a secret printed in two pieces, "TOP" and then
    // "SECRET\n", is still matched whole.
    pending_.append(data);
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      // The view points into pending_, so the line must be handled before the erase. With "ab\ncd"
      // pending, "ab" is emitted and "cd" stays.
      Line(std::string_view(pending_).substr(0, nl));
      pending_.erase(0, nl + 1);
    }
  }

  // Needs mu_ held. One trailing carriage return is dropped, so "first\r\n" shows and records
  // "first".
  void Line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    output_ << Redact(line, secrets_) << '\n' << std::flush;
    output_.clear();  // a console failure is not the run's
    Record("output", line, {});
  }

  std::ostream& output_;
  std::unique_ptr<osenv::WritableFile> file_;
  const std::string command_;
  const std::vector<std::string> secrets_;
  kit::Clock& clock_;
  std::mutex mu_;
  std::string pending_;  // guarded by mu_
  kit::Error err_;       // guarded by mu_
};

// Adds the text and its quoted form without the outer quotes, since messages may print a value
// quoted: ID"q also gives ID\"q. Empty text must stay out, because Redact would match it at each
// position and not advance.
void AddSecret(std::vector<std::string>* out, const std::string& text) {
  if (text.empty()) return;
  std::string quoted = kit::Quote(text);
  for (const std::string& s : {text, quoted.substr(1, quoted.size() - 2)}) {
    if (std::find(out->begin(), out->end(), s) == out->end()) out->push_back(s);
  }
}

void AddAddressSecrets(std::vector<std::string>* out, const std::string& value) {
  // Done before parsing, so that an address that looks like it holds credentials is hidden even
  // when it does not parse.
  if (value.find_first_of("?@") != std::string::npos) AddSecret(out, value);
  kit::Result<url_parse::Url> u = url_parse::Parse(value);
  if (!u || (u->raw_query.empty() && !u->user)) return;
  AddSecret(out, value);
  if (kit::Result<std::vector<url_parse::Param>> params = url_parse::ParseQuery(u->raw_query); params) {
    for (const url_parse::Param& p : *params) {
      for (const std::string& v : p.values) {
        if (v.empty()) continue;
        AddSecret(out, v);
        // Query values come decoded from ParseQuery, but text may show either form: "sig=a%2Fb"
        // adds both "a/b" and "a%2Fb".
        AddSecret(out, base::QueryEscape(v));
      }
    }
  }
  if (u->user) {
    AddSecret(out, u->user->username);
    if (u->user->has_password) AddSecret(out, u->user->password);
  }
}

}  // namespace

// Only this error's own message is redacted. The cause keeps its original text, so print the
// message of this error and not that of its cause.
RedactedInstallerError::RedactedInstallerError(kit::Error cause, std::string message)
    : kit::ErrorRep(std::move(message)) {
  cause_ = cause.shared_rep();
}

std::vector<std::string> InstallerSecrets(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Strips any number of leading dashes; an argument made of dashes alone becomes empty instead
    // of running past its end.
    a.remove_prefix(std::min(a.find_first_not_of('-'), a.size()));
    size_t eq = a.find('=');
    std::string name(a.substr(0, eq));
    std::string value = eq != std::string_view::npos ? std::string(a.substr(eq + 1))
                        : i + 1 < args.size()        ? args[i + 1]
                                                     : "";
    if (name == "secret_id" || name == "secret_key") {
      AddSecret(&out, value);
    } else if (name == "url" || name == "endpoint" || name == "package-url-template") {
      AddAddressSecrets(&out, value);
    }
  }
  // Redact takes the first match, so a whole address must come before the user name inside it, or
  // the rest of the address would remain visible.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

// Makes one pass from left to right and does not scan its own output, so a secret that occurs
// inside the marker cannot alter it. Relies on secrets being non-empty and sorted longest first.
std::string Redact(std::string_view text, const std::vector<std::string>& secrets) {
  if (secrets.empty()) return std::string(text);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const std::string& s : secrets) {
      if (text.substr(i).starts_with(s)) {
        out += kRedacted;
        i += s.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

kit::Error RedactInstallerFailure(const std::vector<std::string>& args, const kit::Error& err) {
  if (!err) return {};
  return kit::Error::Make<RedactedInstallerError>(err, Redact(err.Message(), InstallerSecrets(args)));
}

std::vector<uint32_t> InstallerErrorCodes(const kit::Error& err) {
  std::vector<uint32_t> codes;
  auto take = [&](uint32_t code) {
    if (code != 0 && std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  };
  std::function<void(const kit::ErrorRep*)> walk = [&](const kit::ErrorRep* rep) {
    for (; rep != nullptr; rep = rep->cause_.get()) {
      // A system error gives its code. For other nodes the kind counts only when positive and
      // outside kNotFound to kOther, since kinds in that range are general categories and not
      // system numbers.
      if (const auto* sys = dynamic_cast<const osenv::SysError*>(rep)) {
        take(static_cast<uint32_t>(sys->code()));
      } else if (int kind = rep->kind_; kind > 0 && (kind < static_cast<int>(kit::ErrorKind::kNotFound) ||
                                                     kind > static_cast<int>(kit::ErrorKind::kOther))) {
        // The service manager's and the file system's numbers, which the
        // platform layer gives as kinds.
        take(static_cast<uint32_t>(kind));
      }
      // Joined branches are walked before the loop moves on to the cause.
      for (const auto& j : rep->joined_) walk(j.get());
    }
  };
  walk(err.rep());
  return codes;
}

kit::Error WithInstallerDiagnostics(const std::vector<std::string>& args, std::ostream& output, const LogOpener& open,
                                    const Operation& operation, kit::Clock& clock) {
  std::vector<std::string> secrets = InstallerSecrets(args);
  auto redacted = [&](const kit::Error& err) {
    return kit::Error::Make<RedactedInstallerError>(err, Redact(err.Message(), secrets));
  };
  kit::Result<DiagnosticLog> log = open();
  if (!log) return redacted(kit::Errorf("{}{}", kNotStarted, log.error()));
  output << "Installer log: " << Redact(log->path, secrets) << "\n" << std::flush;
  // A console that fails here must not keep the run from starting, so the stream's error state is
  // dropped.
  output.clear();
  Diagnostics diag(output, std::move(log->file), CommandOf(args), secrets, clock);
  if (kit::Error err = diag.Start()) {
    // Finish is not reached on this path, so the file is closed here and a close error is reported
    // too.
    kit::Error close = diag.CloseFile();
    return redacted(kit::Join({kit::Errorf("{}{}", kNotStarted, err), close}));
  }
  std::ostream out(&diag);
  kit::Error result;
  try {
    result = operation(out);
  } catch (const std::exception& e) {
    (void)diag.Finish(kit::Errorf("installer panic: {}\n{}", e.what(), kit::StackTrace()));
    // The failure is already recorded and the log closed by now, so the record is on file before
    // Fatal is called.
    kit::Fatal(Redact(e.what(), secrets));
  }
  return diag.Finish(result);
}

kit::Result<DiagnosticLog> OpenInstallerDiagnostics(osenv::Env& env, kit::Clock& clock) {
  const bool elevated = platform::Elevated();
  std::string base = elevated ? platform::ProgramDataDir(env) : platform::LocalAppDataDir(env);
  // An empty or relative base is refused; a relative one would make the log's place depend on the
  // working directory.
  if (base.empty() || base[0] != '/') {
    return kit::Error::New("installer diagnostics base directory must be absolute");
  }
  const std::string top = base + "/Tessera";
  const std::string dir = top + "/installer-logs";
  for (const std::string& d : {top, dir}) {
    // Lstat looks at the link itself, where Stat would follow it. A directory that does not exist
    // yet is fine, as it is created below; other errors end the attempt.
    kit::Result<osenv::FileInfo> info = env.Lstat(d);
    if (!info) {
      if (osenv::IsNotExist(info.error())) continue;
      return info.error();
    }
    if (info->type == osenv::FileType::kSymlink) {
      return kit::Errorf("installer diagnostics directory must not be a reparse point: {}", d);
    }
  }
  if (elevated) {
    if (kit::Error err = ProtectDirectory(env, dir)) return err;
  } else if (kit::Error err = osenv::CreateDirs(env, dir, 0700)) {
    return err;
  }
  std::time_t now = std::chrono::system_clock::to_time_t(clock.WallNow());
  std::tm local{};
  localtime_r(&now, &local);
  // The stamp takes 15 characters and a terminator, well within the 32 bytes.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::random_device rd;
  // Each attempt draws a new random number, and create-new mode refuses a name already in use.
  // Only that refusal is retried, for attempts 0 to 100, so at most 101 names are tried.
  for (int attempt = 0;; ++attempt) {
    std::string path = fmt::format("{}/installer-{}-{}-{}.log", dir, stamp, ::getpid(), rd());
    auto file = env.NewWritableFile(path, osenv::WriteMode::kCreateNew, 0600);
    if (file) return DiagnosticLog{path, std::move(*file)};
    if (!kit::IsKind(file.error(), kit::ErrorKind::kExists) || attempt >= 100) return file.error();
  }
}

}  // namespace installer
