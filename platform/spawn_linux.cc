/*
 * Starts child programs with fork and execve and waits for them through process descriptors. Spawn
 * prepares everything that needs memory before the fork; the child then only makes system calls in
 * RunChild. A pipe that closes on exec tells the parent how it went: an errno means a step failed,
 * and end of file means the program is running. WaitExit reaps the child, while WaitExitOrWake and
 * Exited first poll the same descriptor.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/osenv/error.h"

extern char** environ;

namespace platform {
namespace {

// Between fork and exec only async-signal-safe calls: the child reports a
// failure as its errno through the pipe and ends.
[[noreturn]] void ChildFail(int report_fd) {
  // Saved first, since the write may change errno.
  int code = errno;
  (void)!::write(report_fd, &code, sizeof code);
  ::_exit(127);
}

[[noreturn]] void RunChild(const SpawnOptions& o, char* const* argv, char* const* envp, int report_fd, int open_max) {
  if (o.kill_with_parent && ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(report_fd);
  // setsid also makes the child a group leader, and setpgid would fail for a session leader, so
  // only one of the two runs.
  if (o.new_session) {
    if (::setsid() < 0) ChildFail(report_fd);
  } else if (o.own_group && ::setpgid(0, 0) != 0) {
    ChildFail(report_fd);
  }
  // Every source moves above every target first, so that no target
  // overwrites a source still to be copied; dup2 then clears close-on-exec
  // on the targets.
  int moved[64];
  // Spawn refuses longer maps, so the bound cuts nothing off and keeps the copies inside the
  // array.
  size_t n = std::min<size_t>(o.fds.size(), 64);
  for (size_t i = 0; i < n; ++i) {
    // Takes the lowest free number above report_fd, which is itself above every target. For a swap
    // {{0, 1}, {1, 0}} with only 0 to 2 open, the pipe gets 3 and 4, report_fd is 5 and the copies
    // are 6 and 7, so writing target 0 cannot destroy the source of target 1.
    moved[i] = ::fcntl(o.fds[i].second, F_DUPFD_CLOEXEC, report_fd + 1);
    if (moved[i] < 0) ChildFail(report_fd);
  }
  for (size_t i = 0; i < n; ++i) {
    if (::dup2(moved[i], o.fds[i].first) < 0) ChildFail(report_fd);
  }
  // Everything not in the map ends here; the report pipe ends at exec.
  for (int fd = 0; fd < report_fd; ++fd) {
    bool mapped = false;
    for (size_t i = 0; i < n; ++i) mapped = mapped || o.fds[i].first == fd;
    if (!mapped) ::close(fd);
  }
  // Closes the temporary copies and all else above the pipe. Where the kernel refuses the call,
  // the loop does the same one by one.
  if (::syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0U, 0U) != 0) {
    for (int fd = report_fd + 1; fd < open_max; ++fd) ::close(fd);
  }
  // This precedes execve, so a relative program path is looked up from the new directory.
  if (!o.dir.empty() && ::chdir(o.dir.c_str()) != 0) ChildFail(report_fd);
  // A blocked signal stays blocked across exec, so the mask inherited from the starting thread is
  // emptied.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(o.path.c_str(), argv, envp);
  // Reached only when execve returns, which means it failed.
  ChildFail(report_fd);
}

}  // namespace

kit::Result<Spawned> Spawn(const SpawnOptions& o) {
  if (o.fds.size() > 64) return kit::Errorf("start {} fail: too many descriptors", o.path);
  // execve wants writable char pointers, so they point into these copies, which must not change
  // until the child has run.
  std::vector<std::string> args = o.args, env = o.env;
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int top = 3;
  // Starts at 3 to stay clear of the standard streams; a map with child descriptor 7 raises it to
  // at least 8.
  for (const auto& [child, parent] : o.fds) top = std::max({top, child + 1, parent + 1});

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return kit::Errorf("start {} fail: {}", o.path, osenv::Errno(errno));
  // The report pipe sits above every target, so that the close loop in the
  // child can keep it.
  int report_fd = ::fcntl(report[1], F_DUPFD_CLOEXEC, top);
  ::close(report[1]);
  if (report_fd < 0) {
    int code = errno;
    ::close(report[0]);
    return kit::Errorf("start {} fail: {}", o.path, osenv::Errno(code));
  }
  // sysconf gives -1 when there is no fixed limit, and the maximum turns that into 1024.
  const int open_max = static_cast<int>(std::max<long>(::sysconf(_SC_OPEN_MAX), 1024));
  pid_t pid = ::fork();
  if (pid == 0) RunChild(o, argv.data(), envp.data(), report_fd, open_max);
  int fork_errno = errno;
  ::close(report_fd);
  if (pid < 0) {
    ::close(report[0]);
    return kit::Errorf("start {} fail: {}", o.path, osenv::Errno(fork_errno));
  }
  int child_errno = 0;
  ssize_t got;
  // The parent has closed its own write end, so the read ends once the child execs or exits.
  do {
    got = ::read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // A whole int is the errno of a failed step. The child is reaped here, so the caller gets only
  // the error.
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return kit::Errorf("start {} fail: {}", o.path, osenv::Errno(child_errno));
  }
  // The child has not been reaped, so its number cannot have passed to another process.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int code = errno;
    ::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return kit::Errorf("start {} fail: {}", o.path, osenv::Errno(code));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return Spawned{pid, pidfd};
}

kit::Result<uint32_t> WaitExit(int pidfd) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) == 0) break;
    if (errno != EINTR) return kit::Errorf("wait process fail: {}", osenv::Errno(errno));
  }
  if (info.si_code == CLD_EXITED) return static_cast<uint32_t>(info.si_status);
  // For a child ended by a signal si_status is the signal number, so SIGKILL (9) gives 137.
  return static_cast<uint32_t>(128 + info.si_status);
}

kit::Result<std::optional<uint32_t>> WaitExitOrWake(int pidfd, int wake) {
  for (;;) {
    pollfd p[2] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return kit::Errorf("wait process fail: {}", osenv::Errno(errno));
    }
    // The child is looked at first, so when both are ready its exit status wins over the wake.
    if (p[0].revents != 0) break;
    if (p[1].revents != 0) return std::optional<uint32_t>();
  }
  auto code = WaitExit(pidfd);
  if (!code.ok()) return code.error();
  return std::optional<uint32_t>(*code);
}

bool Exited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

kit::Error KillGroup(pid_t leader) {
  // Negating 0 would signal the caller's own group, and negating the default -1 would signal
  // process 1.
  if (leader <= 0) return {};
  if (::kill(-leader, SIGKILL) != 0 && errno != ESRCH) {
    return kit::Errorf("kill process group {} fail: {}", leader, osenv::Errno(errno));
  }
  return {};
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace platform
