/*
 * Runs one agent process at a time and keeps how it ended. Start needs a command from SetCmd; it
 * creates a capture file, starts the process, publishes a Run as current_ and leaves the rest to a
 * waiter task. That task fills in the Run's results, then takes the lock to mark it ended and
 * close its done channel, which releases those blocked on the result. The two argument filters at
 * the end are independent of the handle.
 */
#include "daemon/daemon/safe_cmd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "kit/tasks.h"
#include "platform/osenv/descriptor.h"
#include "platform/osenv/env.h"
#include "platform/osenv/error.h"
#include "platform/spawn.h"

namespace tesseradaemon {

// Shared by the handle, the waiter task and the functions WaitResult returns, so a result stays
// readable after a later Start has replaced current_.
struct SafeCmd::Run {
  std::unique_ptr<windowsagent::Process> p;
  kit::Chan<kit::Unit> done = kit::MakeChan<kit::Unit>();
  bool ended = false;  // done closed; guarded by the handle's lock
  int64_t pid = 0;
  // Written by the waiter before done closes, read after.
  uint32_t code = 0;
  kit::Error err;
  std::string stderr_tail;
};

kit::Error ExitCodeError(uint32_t code) { return kit::Errorf("collector exited with code {}", code); }

SafeCmd::SafeCmd(std::string logs_dir, osenv::Env& env) : logs_dir_(std::move(logs_dir)), env_(env) {}

SafeCmd::~SafeCmd() {
  Kill();
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    run = current_;
  }
  // Received without the lock: the waiter needs mu_ to close done, so holding it here would
  // deadlock.
  if (run) (void)run->done.Recv();
  // The waiter closes done with the lock held: once the lock is free again
  // it no longer touches the handle.
  std::lock_guard lock(mu_);
}

void SafeCmd::Kill() {
  std::lock_guard lock(mu_);
  if (current_ && !current_->ended) (void)platform::KillGroup(static_cast<pid_t>(current_->pid));
}

void SafeCmd::SetCmd(Command cmd) {
  std::lock_guard lock(mu_);
  cmd_ = std::move(cmd);
}

// The caller holds mu_.
bool SafeCmd::RunningLocked() const { return current_ && !current_->ended; }

kit::Error SafeCmd::Start() {
  std::lock_guard lock(mu_);
  if (!cmd_) return kit::Errorf("command not set");
  if (RunningLocked()) return kit::Errorf("process already running");
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string path;
  int fd = -1;
  // O_EXCL makes a name already in use fail with EEXIST, and only that failure draws another
  // random name. The file is opened for reading too, because the waiter reads the tail back
  // through the same descriptor.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    path = logs_dir_ + "/collector-stderr-" + std::to_string(rng() % 10000000000ull) + ".log";
    kit::Result<int> opened = osenv::OpenDescriptor(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (opened) {
      fd = *opened;
    } else if (osenv::ErrnoOf(opened.error()) != EEXIST) {
      return opened.error();
    }
  }
  if (fd < 0) return osenv::PathErrno("open", path, EEXIST);
  // The first element is the program's name and is dropped, as the path is passed separately:
  // {path, "--home", H} becomes {"--home", H}. An empty list must not be advanced past its end.
  std::vector<std::string> args(cmd_->args.empty() ? cmd_->args.begin() : cmd_->args.begin() + 1, cmd_->args.end());
  auto p = windowsagent::StartProcess(cmd_->path, args, fd);
  // No waiter exists yet, so the descriptor and the file are cleaned up here; current_ keeps its
  // earlier value.
  if (!p.ok()) {
    ::close(fd);
    (void)env_.RemoveFile(path);
    return p.error();
  }
  auto run = std::make_shared<Run>();
  run->pid = (*p)->PID();
  run->p = std::move(*p);
  current_ = run;
  // From here the waiter owns fd and the file. It cannot mark the run ended before Start returns,
  // since mu_ is still held.
  kit::Go("daemon/agent_waiter", [this, run, fd, path] { WaitRun(run, fd, path); });
  return {};
}

void SafeCmd::WaitRun(std::shared_ptr<Run> run, int fd, std::string path) {
  auto code = run->p->Wait();
  // A failed wait also leaves code 0; only err tells it from a clean exit.
  run->code = code.ok() ? *code : 0;
  run->err = code.ok() ? (*code != 0 ? ExitCodeError(*code) : kit::Error()) : code.error();
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (size >= 0) {
    // With 100000 bytes written, reading starts at 34464 and yields the last 65536; with 10 bytes
    // it starts at 0.
    off_t from = size > static_cast<off_t>(kStderrTailBytes) ? size - static_cast<off_t>(kStderrTailBytes) : 0;
    std::string tail(static_cast<size_t>(size - from), '\0');
    size_t got = 0;
    while (got < tail.size()) {
      kit::Result<size_t> n =
          osenv::ReadDescriptorAt(fd, static_cast<uint64_t>(from) + got, tail.data() + got, tail.size() - got);
      // A read error or an early end of file keeps what was read so far.
      if (!n || *n == 0) break;
      got += *n;
    }
    tail.resize(got);
    run->stderr_tail = std::move(tail);
  }
  ::close(fd);
  (void)env_.RemoveFile(path);
  // The results above are written before this lock is taken, so whoever sees ended or a closed
  // done sees them complete, with the capture file already dealt with.
  std::lock_guard lock(mu_);
  run->p->Close();
  run->ended = true;
  run->done.Close();
}

std::function<RunResult()> SafeCmd::WaitResult() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    run = current_;
  }
  if (!run) return [] { return RunResult{0, -1, "", kit::Errorf("process not started")}; };
  // Bound to the run current at the call, not to one started later.
  return [run] {
    (void)run->done.Recv();
    return RunResult{run->pid, run->code, run->stderr_tail, run->err};
  };
}

kit::Error SafeCmd::Stop() {
  std::lock_guard lock(mu_);
  if (!current_) return kit::Errorf("process not started");
  if (current_->ended) return {};
  return current_->p->Stop();
}

int SafeCmd::GetProcessStatus() {
  std::lock_guard lock(mu_);
  if (!current_) return kNotStarted;
  if (!current_->ended) return kRunning;
  // err may be read only once ended is set, because the waiter writes it without the lock.
  return current_->err ? kEndedError : kEndedOk;
}

int64_t SafeCmd::GetProcessPID() {
  std::lock_guard lock(mu_);
  return current_ ? current_->pid : 0;
}

kit::RecvChan<kit::Unit> SafeCmd::CurrentDone() {
  std::lock_guard lock(mu_);
  return current_ ? kit::RecvChan<kit::Unit>(current_->done) : kit::RecvChan<kit::Unit>();
}

// Other calls on the handle, Stop and Kill included, block until this wait returns.
kit::Error SafeCmd::WaitReady(kit::Duration limit, kit::Clock& clock) {
  std::lock_guard lock(mu_);
  if (!current_) return kit::Errorf("process not started");
  if (current_->ended) return kit::Errorf("collector did not become ready: wait result={}", 0);
  return current_->p->WaitReady(limit, clock);
}

std::vector<std::string> CollectorArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.empty() && a[0] == '-') {
      std::string name = a.substr(a.find_first_not_of('-') == std::string::npos ? a.size() : a.find_first_not_of('-'));
      // Must be known before the next line cuts the name at the equals sign.
      bool has_value = name.find('=') != std::string::npos;
      name = name.substr(0, name.find('='));
      if (name == "cpu" || name == "memory" || name == "package-url-template" || name == "package-public-key") {
        // The next argument is skipped whatever it looks like: {"--cpu", "--memory", "1G"} leaves
        // {"1G"}.
        if (!has_value && i + 1 < args.size()) ++i;
        continue;
      }
    }
    out.push_back(a);
  }
  return out;
}

std::vector<std::string> DropWatchArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    // Only the exact word counts, so "--w" stays. For a last "-w" the extra step just ends the
    // loop.
    if (args[i] == "-w") {
      ++i;
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

}  // namespace tesseradaemon
