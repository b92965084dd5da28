/*
 * Runs an installed program under a time limit and uses that to check that a directory's programs
 * report the expected version. RunProgram spawns the program in its own process group, waits on a
 * pidfd and reads the output back from a memory file once the program has ended. VerifyVersions
 * goes through kVersionPrograms, calling each one with --version through RunVersion, and stops at
 * the first whose trimmed output is not "tessera-" plus the version.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "deploy/windows/installer/package.h"
#include "kit/errors.h"
#include "platform/osenv/descriptor.h"
#include "platform/osenv/error.h"
#include "platform/spawn.h"

namespace installer {
namespace {

// The most of a program's output that is read; a version text is short.
constexpr size_t kMaxVersionOutput = 4096;

// Owns one descriptor and closes it on every return path; copying is deleted because two owners
// would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

kit::Result<ProgramRun> RunProgram(const ProgramCall& call) {
  const std::string& path = call.argv.front();
  // A memory file, unlike a pipe, needs no reader while the program runs, so much output cannot
  // block the program before it exits.
  Fd out(::memfd_create("program-output", MFD_CLOEXEC));
  if (out.get() < 0) return osenv::PathErrno("run", path, errno);
  kit::Result<int> null_fd = osenv::OpenDescriptor("/dev/null", O_RDWR | O_CLOEXEC);
  if (!null_fd) return osenv::PathErrno("run", path, osenv::ErrnoOf(null_fd.error()));
  Fd null(*null_fd);
  platform::SpawnOptions o;
  o.path = path;
  o.args = call.argv;
  o.env = platform::Environ();
  o.env.insert(o.env.end(), call.env.begin(), call.env.end());
  o.fds = {{0, null.get()}, {1, out.get()}, {2, call.capture_errors ? out.get() : null.get()}};
  // With a group of its own, KillGroup reaches the processes the program started without touching
  // the installer's group.
  o.own_group = true;
  kit::Result<platform::Spawned> child = platform::Spawn(o);
  if (!child) return child.error();
  Fd pidfd(child->pidfd);
  pollfd p{pidfd.get(), POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + call.limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The deadline is fixed before the loop, so a retry after EINTR waits for the remainder: with
    // a 5000 ms limit, an interruption at 2000 ms leaves 3000. The clamp to 0 matters because a
    // negative timeout makes poll wait forever.
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n > 0) break;
    if (n < 0 && errno == EINTR) continue;
    (void)platform::KillGroup(child->pid);
    (void)platform::WaitExit(pidfd.get());
    return kit::Errorf("{} did not end within {} ms", path,
                       std::chrono::duration_cast<std::chrono::milliseconds>(call.limit).count());
  }
  kit::Result<uint32_t> status = platform::WaitExit(pidfd.get());
  (void)platform::KillGroup(child->pid);
  if (!status) return status.error();
  std::string text(call.max_output, '\0');
  // Reads from offset 0, since the program's writes moved the shared file offset to the end.
  // Output beyond max_output is cut off without an error.
  kit::Result<size_t> got = osenv::ReadDescriptorAt(out.get(), 0, text.data(), text.size());
  if (!got) return osenv::NewPathError("read output of", path, got.error());
  text.resize(*got);
  return ProgramRun{*status, std::move(text)};
}

namespace {

// Runs `path --version` with empty input and discarded errors; its output
// when it exits 0 within `limit`, else an error.
kit::Result<std::string> RunVersion(const std::string& path, kit::Duration limit) {
  ProgramCall call;
  call.argv = {path, "--version"};
  call.limit = limit;
  call.max_output = kMaxVersionOutput;
  kit::Result<ProgramRun> run = RunProgram(call);
  if (!run) return run.error();
  if (run->status != 0) return kit::Errorf("{} --version exited with status {}", path, run->status);
  return run->output;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // For "tessera-1.2.0\n", b is 0 and the last kept index is 12, so the length is 12 - 0 + 1 = 13.
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

kit::Error VerifyVersions(const std::string& dir, std::string_view version, kit::Duration limit) {
  const std::string want = "tessera-" + std::string(version);
  for (std::string_view program : kVersionPrograms) {
    kit::Result<std::string> out = RunVersion(dir + "/" + std::string(program), limit);
    // A failed run and a wrong text give the same error; the cause held in out is not passed on.
    if (!out || TrimSpace(*out) != want) return kit::Errorf("unexpected executable version: {}", program);
  }
  return {};
}

}  // namespace installer
