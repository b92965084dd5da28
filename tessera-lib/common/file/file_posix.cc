/*
 * Opens, reads and examines files through POSIX calls. ReadOpen hands out a File that owns its
 * descriptor: moving passes it on, and Close or destruction gives it up, after which Read, ReadAt
 * and Seek fail with EBADF. Stat, Lstat and InfoFromHandle each fill a struct stat for MakeInfo,
 * which attaches the identity except for a link seen by Lstat. SameHandle and IsRemoved ask the
 * open descriptor, so their answers hold across renames.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "basis/filepath/filepath.h"
#include "basis/osenv/error.h"
#include "basis/logp/global.h"
#include "common/file/file.h"

namespace file {

namespace {

SysInfo FromStat(const struct stat& st) {
  SysInfo s;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.nlink = static_cast<uint64_t>(st.st_nlink);
  s.mode = static_cast<uint32_t>(st.st_mode);
  s.uid = static_cast<uint32_t>(st.st_uid);
  s.gid = static_cast<uint32_t>(st.st_gid);
  s.size = static_cast<int64_t>(st.st_size);
  s.mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  s.mtime_nsec = static_cast<int32_t>(st.st_mtim.tv_nsec);
  return s;
}

// The identity of a file on Linux: its inode on its device.
StateOS IdentityOf(const struct stat& st) {
  return StateOS::FromIndex(static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_dev));
}

// Cleaned before the split, since a trailing separator would otherwise leave the last element
// empty.
std::string BaseName(const std::string& path) {
  std::string clean = filepath::Clean(filepath::kHostFlavor, path);
  return filepath::Split(filepath::kHostFlavor, clean).second;
}

// c_str() ends at the first NUL for the system, so "a\0b" would silently name the file "a";
// callers refuse such paths before any system call.
bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

std::shared_ptr<const FileInfo> MakeInfo(const std::string& path, const struct stat& st, bool with_identity) {
  std::optional<StateOS> id;
  if (with_identity) id = IdentityOf(st);
  return std::make_shared<const FileInfo>(BaseName(path), FromStat(st), id);
}

}  // namespace

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  // Moving a File onto itself would otherwise close the descriptor it is meant to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    o.fd_ = -1;
  }
  return *this;
}

kit::Result<size_t> File::Read(void* buf, size_t n) {
  if (fd_ < 0) return osenv::NewPathError("read", name_, osenv::Errno(EBADF));
  // Repeats only when a signal interrupted the call before any data came. A short count is
  // returned as it is, and 0 means end of file, so callers wanting exactly n bytes must loop.
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return osenv::NewPathError("read", name_, osenv::Errno(errno));
  }
}

kit::Result<size_t> File::ReadAt(void* buf, size_t n, int64_t offset) {
  if (fd_ < 0) return osenv::NewPathError("read", name_, osenv::Errno(EBADF));
  if (offset < 0) return osenv::NewPathError("read", name_, osenv::Errno(EINVAL));
  for (;;) {
    // pread leaves the file position alone, so ReadAt does not disturb a sequence of Read calls.
    ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return osenv::NewPathError("read", name_, osenv::Errno(errno));
  }
}

kit::Result<int64_t> File::Seek(int64_t offset, int whence) {
  if (fd_ < 0) return osenv::NewPathError("seek", name_, osenv::Errno(EBADF));
  off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (r < 0) return osenv::NewPathError("seek", name_, osenv::Errno(errno));
  return static_cast<int64_t>(r);
}

kit::Error File::Close() {
  if (fd_ < 0) return osenv::NewPathError("close", name_, osenv::Errno(EBADF));
  int fd = fd_;
  // Cleared before the call, so that the destructor cannot close the same number again after it
  // may have been given to another file. A second Close fails with EBADF.
  fd_ = -1;
  // The descriptor is gone even when close reports an error; never retry.
  if (::close(fd) != 0 && errno != EINTR) return osenv::NewPathError("close", name_, osenv::Errno(errno));
  return {};
}

// Follows links: the identity and size are the target's, while the name is still the last element
// of `path`.
kit::Result<std::shared_ptr<const FileInfo>> Stat(const std::string& path) {
  if (HasNul(path)) return osenv::Errno(EINVAL);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return osenv::NewPathError("identity", path, osenv::Errno(errno));
  return MakeInfo(path, st, true);
}

kit::Result<std::shared_ptr<const FileInfo>> Lstat(const std::string& path) {
  if (HasNul(path)) return osenv::NewPathError("lstat", path, osenv::Errno(EINVAL));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return osenv::NewPathError("lstat", path, osenv::Errno(errno));
  // Not a link: what lstat saw is the file itself, identity included.
  return MakeInfo(path, st, !S_ISLNK(st.st_mode));
}

// The name comes from the path the File was opened with, so after a rename it may no longer be the
// file's current name.
kit::Result<std::shared_ptr<const FileInfo>> InfoFromHandle(const File& f) {
  struct stat st;
  if (!f.valid() || ::fstat(f.fd(), &st) != 0) {
    return osenv::NewPathError("stat", f.Name(), osenv::Errno(f.valid() ? errno : EBADF));
  }
  return MakeInfo(f.Name(), st, true);
}

// Compares `info` with a fresh fstat of the descriptor; `other` plays no part here. Information
// without identity is an error, not a "false".
kit::Result<bool> SameHandle(const FileInfo& info, const FileInfo* /*other*/, const File& f) {
  if (!info.HasIdentity()) return kit::Errorf("file information of {} carries no identity", info.Name());
  kit::Result<std::shared_ptr<const FileInfo>> open = InfoFromHandle(f);
  if (!open) return open.error();
  return (*open)->Identity().IsSame(info.Identity());
}

kit::Result<File> ReadOpen(const std::string& path) {
  if (path.empty()) return osenv::NewPathError("open", path, osenv::Errno(ENOENT));
  if (HasNul(path)) return osenv::NewPathError("open", path, osenv::Errno(EINVAL));
  // Non-blocking only for the open itself: a FIFO would otherwise hold the
  // caller until some writer opens it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return osenv::NewPathError("open", path, osenv::Errno(errno));
  // From here f owns the descriptor, so every failing return below closes it. The error is built
  // from errno before that close can change it.
  File f(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) return osenv::NewPathError("open", path, osenv::Errno(errno));
  // A directory can be opened read-only, so it has to be turned away here and not by open.
  if (S_ISDIR(st.st_mode)) return osenv::NewPathError("open", path, osenv::Errno(EISDIR));
  // F_SETFL replaces the status flags as a set, so they are read first and only O_NONBLOCK is
  // taken out.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return osenv::NewPathError("open", path, osenv::Errno(errno));
  }
  return f;
}

// An invalid File or a failed fstat counts as not removed, so "false" does not prove that the file
// still has a name.
bool IsRemoved(const File& f) {
  if (!f.valid()) return false;
  struct stat st;
  if (::fstat(f.fd(), &st) != 0) {
    kit::Error err = osenv::Errno(errno);
    logp::L().Warnf("query deletion state for {} failed: {}", f.Name(), err);
    return false;
  }
  // The link count is the number of names left: a rename keeps it, and a file with a second hard
  // link is not removed when one name goes.
  return st.st_nlink == 0;
}

}  // namespace file
