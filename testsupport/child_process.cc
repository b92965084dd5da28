/*
 * Runs a program with fork and execve, sends its output to two files and waits for its end on a
 * pidfd. The constructor prepares strings, pointer arrays and the limit, so the child has only
 * system calls left to make. Wait reaps the child once and stores status, signal and usage; after
 * that Signal sends nothing and LiveUsage returns nullopt, because the process id may by then
 * belong to another process.
 */
#include "testsupport/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "testsupport/temp_dir.h"

namespace testsupport {

ChildProcess::ChildProcess(Options options) : opts_(std::move(options)) {
  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are allowed.
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    // An inherited variable that env also sets is left out here, so the child does not get two
    // entries for it.
    bool drop = opts_.env.count(key) > 0;
    for (const auto& u : opts_.unset_env) drop = drop || u == key;
    if (!drop) envs.push_back(kv);
  }
  for (const auto& [k, v] : opts_.env) envs.push_back(k + "=" + v);
  std::vector<std::string> args = opts_.args;
  // argv and envp point into args and envs, which must not change from here on. execve needs a
  // null pointer at the end of both.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = opts_.output_prefix + ".out";
  const std::string err = opts_.output_prefix + ".err";
  const char* dir = opts_.working_dir.empty() ? nullptr : opts_.working_dir.c_str();
  rlimit fsize{};
  if (opts_.file_size_limit) fsize.rlim_cur = fsize.rlim_max = *opts_.file_size_limit;

  pid_ = fork();
  if (pid_ == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o >= 0) dup2(o, 1);
    if (e >= 0) dup2(e, 2);
    int nul = open("/dev/null", O_RDONLY);
    if (nul >= 0) dup2(nul, 0);
    // A failed chdir ends the child with 126 and a failed execve with 127, so started() is true in
    // both cases and Wait tells them. _exit keeps the child from running the parent's exit
    // handlers or flushing its copied buffers.
    if (dir != nullptr && chdir(dir) != 0) _exit(126);
    if (opts_.file_size_limit) {
      signal(SIGXFSZ, SIG_IGN);  // stays ignored across exec
      setrlimit(RLIMIT_FSIZE, &fsize);
    }
    // As a service manager starts a program: no signal blocked, whatever
    // the test's thread blocks.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // A pidfd becomes readable when its process ends, which is what Wait polls for.
  if (pid_ > 0) pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exited_) {
    Signal(SIGKILL);
    (void)Wait(std::chrono::minutes(1));
  }
  if (pidfd_ >= 0) close(pidfd_);
}

void ChildProcess::Signal(int sig) const {
  if (pid_ > 0 && !exited_) kill(pid_, sig);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  if (pid_ <= 0) return std::nullopt;
  pollfd p{pidfd_, POLLIN, 0};
  int ready = pidfd_ >= 0 ? poll(&p, 1, static_cast<int>(timeout.count())) : 1;
  // 0 means the time ran out and -1 that poll failed; the child is not reaped in either case, so
  // Wait can be called again.
  if (ready != 1) return std::nullopt;
  int st = 0;
  rusage ru{};
  if (wait4(pid_, &st, 0, &ru) != pid_) return std::nullopt;
  exited_ = true;
  signaled_ = WIFSIGNALED(st);
  term_signal_ = signaled_ ? WTERMSIG(st) : 0;
  // "exit 3" gives 3; an end by SIGKILL (9) gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  usage_.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  usage_.max_rss_kib = ru.ru_maxrss;
  return status_;
}

std::optional<ChildProcess::Usage> ChildProcess::LiveUsage() const {
  if (pid_ <= 0 || exited_) return std::nullopt;
  const std::string proc = "/proc/" + std::to_string(pid_);
  std::string stat = ReadFileText(proc + "/stat");
  // Fields after the command name, which is in parentheses and may hold
  // blanks: state is field 3, utime 14 and stime 15.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // In "12 (a b) S 1" this skips ") " and starts at "S", which is why the loop counts from 3.
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  Usage u;
  // The kernel counts in clock ticks: at 100 a second, utime 150 and stime 50 make 2 seconds.
  u.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::istringstream status(ReadFileText(proc + "/status"));
  for (std::string line; std::getline(status, line);) {
    // VmHWM is the peak resident size in KiB; strtoll skips the blanks before the number and stops
    // at the unit.
    if (line.rfind("VmHWM:", 0) == 0) u.max_rss_kib = std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return u;
}

std::string ChildProcess::Stdout() const { return ReadFileText(opts_.output_prefix + ".out"); }
std::string ChildProcess::Stderr() const { return ReadFileText(opts_.output_prefix + ".err"); }

}  // namespace testsupport
