/*
 * Reads the machine's facts from the kernel and the environment, and uses a bound socket as a lock
 * between processes. Take binds the name and hands the descriptor to a MachineName; the socket
 * never listens, since the binding alone holds the name. Closing the descriptor, in the destructor
 * or in move assignment, frees the name.
 */
#include "platform/machine.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kit/error_kind.h"
#include "platform/osenv/error.h"

namespace platform {

bool Elevated() { return ::geteuid() == 0; }

kit::Result<std::string> NativeMachine() {
  struct utsname u {};
  if (::uname(&u) != 0) return kit::Errorf("uname: {}", osenv::Errno(errno));
  return std::string(u.machine);
}

std::string ProgramFilesDir(osenv::Env& env) { return env.Getenv("ProgramFiles").value_or("/opt"); }

std::string ProgramDataDir(osenv::Env& env) { return env.Getenv("ProgramData").value_or("/var/lib"); }

std::string LocalAppDataDir(osenv::Env& env) {
  if (auto v = env.Getenv("LOCALAPPDATA")) return *v;
  // An empty HOME counts as unset, or the result would be /.local/state at the root.
  if (auto home = env.Getenv("HOME"); home && !home->empty()) return *home + "/.local/state";
  return "";
}

MachineName::~MachineName() {
  if (fd_ >= 0) ::close(fd_);
}

MachineName& MachineName::operator=(MachineName&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

kit::Result<MachineName> MachineName::Take(const std::string& given) {
  // The machine of a service registry kept elsewhere than the default (a
  // test's) is that registry: its names are its own.
  std::string name = given;
  if (const char* state = std::getenv("TESSERA_STATE_DIR"); state != nullptr && *state != '\0') {
    name += std::string("@") + state;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path has 108 bytes on Linux and the leading zero takes one, so 107 remain for the name
  // with its suffix.
  if (name.empty() || name.size() + 1 > sizeof addr.sun_path) {
    return kit::ErrorWithKind(kit::ErrorKind::kInvalid, "machine name too long: " + name);
  }
  // The abstract name space: a leading zero byte, no file.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kit::Errorf("socket: {}", osenv::Errno(errno));
  // Abstract names are counted, not terminated: a full-size length would make the trailing zeros
  // part of the name. Five characters give 2 + 1 + 5 = 8.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // Kept because close may change errno.
    int code = errno;
    ::close(fd);
    if (code == EADDRINUSE) return kit::ErrorWithKind(kit::ErrorKind::kBusy, "machine name in use: " + name);
    return kit::Errorf("bind {}: {}", name, osenv::Errno(code));
  }
  return MachineName(fd);
}

}  // namespace platform
