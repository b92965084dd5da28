// Starting a child program with exactly the descriptors it is given, and
// waiting for it through its process descriptor.
//
//   platform::SpawnOptions o;
//   o.path = "/opt/tessera/tessera";
//   o.args = {o.path, "-c", cfg};
//   o.env = {"PATH=/usr/bin", "TESSERA_STOP_HANDLE=7"};
//   o.fds = {{0, null_fd}, {1, out_fd}, {2, err_fd}, {7, stop_fd}};
//   o.own_group = true;          // the child leads a process group
//   o.kill_with_parent = true;   // SIGKILL when the starting thread ends
//   auto child = platform::Spawn(o);
//   auto code = platform::WaitExit(child->pidfd);
//   platform::KillGroup(child->pid);
//
// The child gets descriptor n from the parent's descriptor fds[n] for every
// entry of the map and nothing else: every other descriptor, inheritable or
// not, is closed before exec. The parent's own descriptors keep their flags.
//
// A child started with own_group leads a process group of its own, so that
// KillGroup ends it and every descendant that stayed in the group: the
// "kill on close" group of one agent run. kill_with_parent asks the kernel
// to send the child SIGKILL when the thread that started it ends (the
// parent-death signal follows the starting thread, not the process: start
// such children from a task that outlives them).
//
// All functions are safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/duration.h"
#include "kit/result.h"

namespace platform {

struct SpawnOptions {
  std::string path;               // the program to run
  std::vector<std::string> args;  // argv, its first element the program's name
  std::vector<std::string> env;   // the whole environment, "NAME=value" entries
  // (descriptor in the child, descriptor of the parent), at most one entry
  // per child descriptor.
  std::vector<std::pair<int, int>> fds;
  std::string dir;  // working directory; empty: the parent's
  bool own_group = false;
  bool kill_with_parent = false;
  bool new_session = false;  // leads a new session (and group); own_group is implied
};

struct Spawned {
  pid_t pid = -1;
  int pidfd = -1;  // owned by the caller: close it once the child is reaped
};

// Starts the program. A program that cannot be run (missing, not
// executable) fails here with the reason, and no child is left behind.
kit::Result<Spawned> Spawn(const SpawnOptions& options);

// Waits without limit for the child of `pidfd` to end and reaps it. Its
// exit status, or 128 plus the signal number when a signal ended it.
kit::Result<uint32_t> WaitExit(int pidfd);

// As WaitExit, until the child ends or `wake` (a descriptor such as an
// event's) becomes readable: nullopt when woken first, the child then not
// reaped.
kit::Result<std::optional<uint32_t>> WaitExitOrWake(int pidfd, int wake);

// Whether the child of `pidfd` has ended, without waiting or reaping.
bool Exited(int pidfd);

// SIGKILL to every process of the process group led by `leader`; a group
// that no longer exists is not an error.
kit::Error KillGroup(pid_t leader);

// The environment of the calling process as "NAME=value" entries.
std::vector<std::string> Environ();

}  // namespace platform
