/*
 * Plain open(2) and pread(2) calls, repeated while a signal interrupts them; an open failure is
 * wrapped with its path, a read failure carries the error number alone, as only the descriptor is
 * known there.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/osenv/descriptor.h"
#include "platform/osenv/error.h"

namespace osenv {

kit::Result<int> OpenDescriptor(const std::string& path, int flags, uint32_t perm) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(perm));
    if (fd >= 0) return fd;
    if (errno != EINTR) return PathErrno("open", path, errno);
  }
}

kit::Result<size_t> ReadDescriptorAt(int fd, uint64_t offset, char* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Errno(errno);
  }
}

}  // namespace osenv
