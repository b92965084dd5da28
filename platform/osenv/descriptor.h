// Descriptors of the real file system, for what needs the kernel's own open
// file rather than an Env's: the standard streams handed to a child program,
// a directory held open to learn its final path, a child's output read back
// after it ended. An Env (a test's FaultEnv among them) cannot stand in for
// these, so they are free functions on the process's file system, beside the
// POSIX Env. The caller owns every descriptor returned and closes it.
//
// Failures are osenv/error.h errors, so their numbers and kinds are found up
// the chain as for any Env call.
//
// Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kit/result.h"

namespace osenv {

// open(2) of `path` with `flags` (the O_* flags of <fcntl.h>) and, where
// they create the file, permission bits `perm`; retried on EINTR. Fails with
// "open <path>: <cause>".
kit::Result<int> OpenDescriptor(const std::string& path, int flags, uint32_t perm = 0);

// One pread(2) of at most `n` bytes at `offset` of the open file `fd`,
// retried on EINTR: the count read, 0 at the end of the file. Fails with the
// bare system error (osenv::Errno); the caller names the file.
kit::Result<size_t> ReadDescriptorAt(int fd, uint64_t offset, char* buf, size_t n);

}  // namespace osenv
