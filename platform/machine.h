// What the installer asks of the machine: whether the process runs with
// the rights of the administrator (effective user 0), the machine's native
// architecture (uname's machine, "x86_64"), the default places of programs
// and their data, and a machine-wide name that one process at a time may
// hold.
//
// The places: ProgramFiles, ProgramData and LOCALAPPDATA of the environment
// when set, else /opt, /var/lib and $HOME/.local/state.
//
// All functions are safe from any thread.
#pragma once

#include <string>

#include "kit/result.h"
#include "platform/osenv/env.h"

namespace platform {

bool Elevated();
kit::Result<std::string> NativeMachine();

std::string ProgramFilesDir(osenv::Env& env);
std::string ProgramDataDir(osenv::Env& env);
// Empty when neither LOCALAPPDATA nor HOME is set.
std::string LocalAppDataDir(osenv::Env& env);

// A machine-wide name held by this process (an abstract Unix socket bound
// to it); released when destroyed or when the process ends, however it
// ends. With TESSERA_STATE_DIR set, the machine is the service registry
// kept there: the name is that registry's alone.
class MachineName {
 public:
  MachineName() = default;
  ~MachineName();
  MachineName(MachineName&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  MachineName& operator=(MachineName&& o) noexcept;
  MachineName(const MachineName&) = delete;
  MachineName& operator=(const MachineName&) = delete;

  // Takes the name; kit::ErrorKind::kBusy when another holder has it.
  static kit::Result<MachineName> Take(const std::string& name);

 private:
  explicit MachineName(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform
