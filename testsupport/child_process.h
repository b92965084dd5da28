// A program started by a test or benchmark as a child process, with its
// standard output and error in files, watched through its process
// descriptor (no polling loop, no sleeps).
//
//   testsupport::ChildProcess::Options o;
//   o.args = {"/path/to/tessera", "--home", home, "-c", cfg};
//   o.env = {{"TESSERA_READY_HANDLE", "7"}};
//   o.output_prefix = dir / "agent";       // agent.out, agent.err
//   testsupport::ChildProcess p(o);
//   ...
//   p.Signal(SIGKILL);
//   auto st = p.Wait(std::chrono::seconds(30));   // nullopt: still running
//   p.Usage().cpu_seconds, p.Usage().max_rss_kib // after it ended
//
// The child inherits the parent's environment, with `env` set over it and
// `unset_env` removed. With `file_size_limit` set it runs under that
// RLIMIT_FSIZE and ignores SIGXFSZ, so a write past the limit fails with
// EFBIG instead of killing it: a stand-in for a full disk. It starts with
// no signal blocked, as a service manager starts a program, whatever the
// starting thread blocks.
//
// A child still running when the object is destroyed is killed and reaped.
// Thread safety: one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> args;  // args[0] is the program path
    std::map<std::string, std::string> env;
    std::vector<std::string> unset_env;
    // Standard output goes to <prefix>.out, standard error to <prefix>.err.
    std::string output_prefix;
    std::string working_dir;  // empty: the parent's
    std::optional<uint64_t> file_size_limit;
  };

  // What the ended child used (from wait4).
  struct Usage {
    double cpu_seconds = 0;  // user + system
    int64_t max_rss_kib = 0;
  };

  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False when the program could not be started (fork failed).
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool exited() const { return exited_; }

  void Signal(int sig) const;
  // The exit status (128 + signal number when a signal ended it), or
  // nullopt when the child did not end within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Whether a signal ended it (after Wait returned a status).
  bool signaled() const { return signaled_; }
  int term_signal() const { return term_signal_; }
  const Usage& usage() const { return usage_; }

  // The child's CPU seconds and peak resident KiB so far, read from /proc
  // while it runs (nullopt once it has been reaped).
  std::optional<Usage> LiveUsage() const;

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  Options opts_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool exited_ = false;
  bool signaled_ = false;
  int term_signal_ = 0;
  int status_ = -1;
  Usage usage_;
};

}  // namespace testsupport
