#include "basis/file/safe_file_rotate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace basisfile {

namespace {

std::string Reason(int err) { return std::system_category().message(err); }

// Flushes a file or directory to disk. A path that cannot be opened is left
// to the operation that follows, which reports it better.
kit::Error SyncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return {};
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) return kit::Errorf("sync {}: {}", path, Reason(err));
  return {};
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

LinkError::LinkError(std::string op_, std::string old_path_, std::string new_path_, int err_no_)
    : op(std::move(op_)), old_path(std::move(old_path_)), new_path(std::move(new_path_)), err_no(err_no_) {
  message_ = fmt::format("{} {} {}: {}", op, old_path, new_path, Reason(err_no));
}

kit::Error SafeFileRotate(const std::string& target, const std::string& temp) {
  if (kit::Error err = SyncPath(temp, O_RDONLY)) return err;
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return kit::Error::Make<LinkError>("rename", temp, target, errno);
  }
  // The move itself is only durable once the directory entry is on disk.
  return SyncPath(DirOf(target), O_RDONLY | O_DIRECTORY);
}

}  // namespace basisfile
