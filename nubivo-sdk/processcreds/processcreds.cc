/*
 * Runs a configured shell command and turns the JSON it prints into credentials. Retrieve gets the
 * text from ExecuteCredentialProcess, has ParseResponse read it, and then checks the version and
 * the required keys. During a run one task reads the output and another waits for the exit; each
 * reports once on its own channel to a loop that also watches a timeout. finish stops what is left
 * and joins both tasks before the read ends of the pipes are closed. Retrieve notes whether the
 * credentials expire, and IsExpired relies on that note.
 */
#include "nubivo-sdk/processcreds/processcreds.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/osenv/error.h"
#include "typeconv/time.h"
#include "kit/chan.h"
#include "kit/tasks.h"
#include "nubivo-sdk/nubivoerr/nubivoerr.h"

extern char** environ;

namespace processcreds {
namespace {

constexpr char kExecCode[] = "ProcessProviderExecutionError";

// The descriptors of one run; whatever is still open is closed on every way
// out.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // close(2) releases the descriptor even when it reports an error, and a
  // destructor has no one to tell.
  ~Fd() { (void)Close(); }
  // Setting fd to -1 makes a second call do nothing. Without it the destructor would close the
  // number again, which by then may belong to a descriptor opened elsewhere in the process.
  kit::Error Close() {
    if (fd < 0) return {};
    int rc = ::close(fd);
    fd = -1;
    return rc == 0 ? kit::Error() : osenv::Errno(errno);
  }
};

kit::Error MakePipe(Fd& r, Fd& w) {
  int fds[2];
  // Close-on-exec keeps these descriptors out of commands started by other threads. A stray copy
  // of the write end would hold back the end of the output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return osenv::Errno(errno);
  r.fd = fds[0];
  w.fd = fds[1];
  return {};
}

// The wait status of an ended command as an error; none for exit status 0.
kit::Error StatusError(int status) {
  // Exit code 3 reads "exit status 3"; a command killed by SIGKILL reads "signal: 9".
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return kit::Error::New(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return kit::Error::New(fmt::format("signal: {}", WTERMSIG(status)));
  return kit::Error::New(fmt::format("wait status {}", status));
}

// Copies from `fd` into `buf` until `max` bytes, the end of the output, a
// read failure or a wake-up on `cancel`; the read failure or none.
kit::Error ReadInput(int fd, int cancel, size_t max, std::string& buf) {
  char chunk[4096];
  while (buf.size() < max) {
    pollfd p[2] = {{fd, POLLIN, 0}, {cancel, POLLIN, 0}};
    // Waits without a limit: the timeout belongs to the caller, which ends this wait by closing
    // the write end of the cancel pipe.
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return osenv::Errno(errno);
    }
    // Closing the other end raises POLLHUP, which poll reports without being asked, hence the test
    // for any event. It comes before the read, so a cancelled reader takes no more output.
    if (p[1].revents != 0) return {};
    // Asking for no more than the remaining room keeps `buf` from growing past `max`.
    ssize_t n = ::read(fd, chunk, std::min(sizeof(chunk), max - buf.size()));
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return osenv::Errno(errno);
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
  return {};
}

kit::Error WaitFor(pid_t pid) {
  // The process may take its time: off the pool on a pooled task.
  return kit::Blocking([pid] {
    int status = 0;
    // Collecting the status also removes the ended process from the process table, so a killed
    // command leaves no zombie.
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return osenv::Errno(errno);
    }
    return StatusError(status);
  });
}

kit::Result<pid_t> Spawn(const std::vector<std::string>& args, int stdout_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // The copy made by dup2 lacks close-on-exec, so the command keeps its standard output while the
  // original descriptor closes on exec.
  posix_spawn_file_actions_adddup2(&fa, stdout_fd, STDOUT_FILENO);
  // A group of its own, so that a stuck command is stopped with everything
  // it started; default signal handling whatever this process blocks.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec. Resetting SIGPIPE lets a command that writes to a
  // closed pipe end even if this process ignores the signal.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group numbered like the child's pid, which is what lets finish signal the
  // group through the negative pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which must stay unchanged until posix_spawn
  // returns.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) return kit::Errorf("start {}: {}", argv[0], osenv::Errno(rc));
  return pid;
}

// Drops a backslash that stands directly before a quote, so output such as {\"Version\": 1}
// becomes {"Version": 1}. Other backslashes stay.
std::string ReplaceEscapedQuotes(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '"') continue;
    out.push_back(s[i]);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, so the characters go through unsigned char
           // first.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct Response {
  int64_t Version = 0;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::optional<kit::WallTime> Expiration;
};

kit::Error ParseError(std::string why) {
  return nubivoerr::New("ProcessProviderParseError", "parse failed of credential_process output",
                        kit::Error::New(std::move(why)));
}

// Reads the document the way a tolerant JSON decoder fills a record: keys
// in document order, each matched to a field exactly or else without
// regard to case, unknown keys ignored, null leaving a field as it is.
kit::Result<Response> ParseResponse(const std::string& text) {
  using Json = nlohmann::ordered_json;
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    return ParseError(e.what());
  }
  Response r;
  // A bare null gives an empty Response, whose Version 0 then fails the version check in Retrieve.
  if (doc.is_null()) return r;
  if (!doc.is_object()) return ParseError(fmt::format("cannot read {} as the credentials document", doc.type_name()));
  static const char* const kFields[] = {"Version", "AccessKeyId", "SecretAccessKey", "SessionToken", "Expiration"};
  for (const auto& [key, value] : doc.items()) {
    const char* field = nullptr;
    // The exact pass runs over all names before the pass without case. When two keys differ only
    // in case, both fill the same field and the later one in the document wins.
    for (const char* f : kFields) {
      if (key == f) field = f;
    }
    for (const char* f : kFields) {
      if (field == nullptr && EqualFold(key, f)) field = f;
    }
    if (field == nullptr || value.is_null()) continue;
    std::string_view name = field;
    if (name == "Version") {
      // 1.0 and "1" are refused: the version has to be written as a JSON integer.
      if (!value.is_number_integer())
        return ParseError(fmt::format("cannot read {} as the integer Version", value.dump()));
      r.Version = value.get<int64_t>();
      continue;
    }
    if (!value.is_string()) return ParseError(fmt::format("cannot read {} as the text {}", value.type_name(), name));
    const std::string& s = value.get_ref<const std::string&>();
    if (name == "AccessKeyId") {
      r.AccessKeyID = s;
    } else if (name == "SecretAccessKey") {
      r.SecretAccessKey = s;
    } else if (name == "SessionToken") {
      r.SessionToken = s;
    } else {
      // Expiration is the one name left at this point. A text that is not an RFC 3339 time fails
      // the whole document instead of counting as no expiry.
      kit::Result<typeconv::Time> t = typeconv::Time::ParseRFC3339(s);
      if (!t.ok()) {
        return nubivoerr::New("ProcessProviderParseError", "parse failed of credential_process output", t.error());
      }
      r.Expiration = t->ToSys();
    }
  }
  return r;
}

}  // namespace

// The whole command line is a single element, so splitting it into words is left to the shell.
ProcessProvider::ProcessProvider(std::string command) : configured_(std::move(command)) { argv_ = {configured_}; }

bool ProcessProvider::IsExpired() {
  // Credentials that came without an Expiration stay valid, so the expiry time is not consulted
  // for them.
  if (static_creds_) return false;
  return Expiry.IsExpired();
}

kit::Error ProcessProvider::PrepareCommand() {
  // The first call saves the configured command, and later calls build from that copy; otherwise
  // each run would put another "/bin/sh -c" in front.
  if (original_command_.empty()) {
    original_command_ = argv_;
    std::string first = original_command_.empty() ? "" : original_command_[0];
    // Trimming serves only the emptiness test; the shell gets the untrimmed text. For a blank
    // command find_first_not_of yields npos and the erase removes everything.
    first.erase(0, first.find_first_not_of(" \t\r\n\v\f"));
    first.erase(first.find_last_not_of(" \t\r\n\v\f") + 1);
    if (first.empty()) {
      // Clearing the copy sends the next call through the same check again.
      original_command_.clear();
      return nubivoerr::New(kExecCode, "failed to prepare command: command must not be empty");
    }
  }
  argv_ = {"/bin/sh", "-c"};
  argv_.insert(argv_.end(), original_command_.begin(), original_command_.end());
  return {};
}

kit::Result<std::string> ProcessProvider::ExecuteCredentialProcess() {
  if (kit::Error err = PrepareCommand()) return err;

  Fd out_r, out_w, cancel_r, cancel_w;
  if (kit::Error err = MakePipe(out_r, out_w)) {
    return nubivoerr::New(kExecCode, "failed to initialize pipe", err);
  }
  if (kit::Error err = MakePipe(cancel_r, cancel_w)) {
    return nubivoerr::New(kExecCode, "failed to initialize pipe", err);
  }

  kit::Result<pid_t> pid = Spawn(argv_, out_w.fd);
  if (!pid.ok()) {
    // Closed by hand so that a close failure is reported together with the start failure; the
    // other descriptors close with their destructors.
    kit::Error close_err = out_w.Close();
    return nubivoerr::NewBatchError(kExecCode, "error in credential_process", {close_err, pid.error()});
  }

  // The reader fills this buffer while the loop below waits, so it may be read only after the
  // reader has been joined.
  auto buf = std::make_shared<std::string>();
  buf->reserve(MaxBufSize);
  // Room for one value lets a task deliver its result even after the loop has stopped listening;
  // otherwise the joins in finish could wait forever.
  kit::Chan<kit::Error> read_ch = kit::MakeChan<kit::Error>(1);
  kit::Chan<kit::Error> run_ch = kit::MakeChan<kit::Error>(1);
  kit::Task reader = kit::Go("processcreds/read", [fd = out_r.fd, cancel = cancel_r.fd, max = MaxBufSize, buf,
                                                   read_ch] { read_ch.Send(ReadInput(fd, cancel, max, *buf)); });
  kit::Task runner = kit::Go("processcreds/run", [p = *pid, run_ch] { run_ch.Send(WaitFor(p)); });

  bool ran = false;
  bool read = false;
  // Leaves no process and no descriptor behind: a command still running
  // (or its group still holding the pipe) is killed, the reader woken.
  auto finish = [&]() -> std::string {
    // The negative pid addresses the command's whole group. With both flags set the exit has been
    // collected and the reading is over, so no signal is sent.
    if (!ran || !read) ::kill(-*pid, SIGKILL);
    // Closing wakes the reader; the descriptors are released whatever
    // close(2) reports.
    (void)out_w.Close();
    (void)cancel_w.Close();
    reader.Join();
    runner.Join();
    // Copied after the joins, when the reader can no longer append.
    return *buf;
  };

  // A clock set on the provider replaces the system clock for the timeout.
  kit::Clock& clock = Clock != nullptr ? *Clock : kit::SystemClock();
  while (true) {
    kit::Timer timer = kit::NewTimer(Timeout, clock);
    enum { kTimedOut, kRan, kRead } event = kTimedOut;
    kit::Error run_err;
    kit::Select(kit::RecvCase(timer.C(), [&] { event = kTimedOut; }),
                kit::RecvCase(run_ch,
                              [&](kit::Error e) {
                                event = kRan;
                                run_err = std::move(e);
                              }),
                kit::RecvCase(read_ch, [&] { event = kRead; }));
    timer.Stop();
    if (event == kTimedOut) {
      // The partial output is dropped; finish is called for its cleanup.
      finish();
      return nubivoerr::NewBatchError(kExecCode, "credential process timed out", {});
    }
    if (event == kRan) {
      ran = true;
      // While this process holds its own write end, the reader cannot see the end of the output.
      // Closing it here, after the exit, means the exit status is checked before the output is
      // accepted; only a full buffer or a read failure can end the reading earlier.
      kit::Error close_err = out_w.Close();
      if (close_err || run_err) {
        finish();
        return nubivoerr::NewBatchError(kExecCode, "error in credential_process", {close_err, run_err});
      }
      // The output may still be on its way, so the loop goes round again to wait for the reader.
      continue;
    }
    // The output ended or reached the cap; a read failure keeps what was
    // read so far.
    read = true;
    break;
  }
  return ReplaceEscapedQuotes(finish());
}

kit::Result<sdkcredentials::Value> ProcessProvider::Retrieve() {
  kit::Result<std::string> out = ExecuteCredentialProcess();
  if (!out.ok()) return out.error();
  kit::Result<Response> resp = ParseResponse(*out);
  if (!resp.ok()) return resp.error();
  // Checked first, because the other keys have a known meaning only for version 1; a document
  // without Version fails here too, with 0.
  if (resp->Version != 1) {
    return nubivoerr::New("ProcessProviderVersionError", "wrong version in process output (not 1)");
  }
  if (resp->AccessKeyID.empty()) {
    return nubivoerr::New("ProcessProviderRequiredError", "missing AccessKeyId in process output");
  }
  if (resp->SecretAccessKey.empty()) {
    return nubivoerr::New("ProcessProviderRequiredError", "missing SecretAccessKey in process output");
  }
  // Set only after all checks have passed, so a failed run leaves the earlier expiry state in
  // place. A later document may switch between expiring and lasting credentials.
  static_creds_ = !resp->Expiration.has_value();
  if (resp->Expiration) SetExpiration(*resp->Expiration, ExpiryWindow);
  return sdkcredentials::Value{resp->AccessKeyID, resp->SecretAccessKey, resp->SessionToken, kProviderName};
}

std::shared_ptr<sdkcredentials::Credentials> NewCredentials(std::string command, const std::vector<Option>& options) {
  auto p = std::make_shared<ProcessProvider>(std::move(command));
  // Options run in the given order on the finished provider, before the Credentials object
  // receives it.
  for (const Option& o : options) o(*p);
  return std::make_shared<sdkcredentials::Credentials>(p);
}

}  // namespace processcreds
