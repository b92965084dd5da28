#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "basis/osenv/error.h"
#include "basis/symlink/fs.h"

namespace basissymlink {

namespace {

kit::Error CheckNoNul(const char* op, const std::string& path) {
  if (path.find('\0') != std::string::npos) return osenv::NewPathError(op, path, osenv::Errno(EINVAL));
  return {};
}

class PosixFS final : public FS {
 public:
  filepath::Flavor flavor() const override { return filepath::Flavor::kPosix; }

  kit::Result<Entry> Examine(const std::string& path) const override {
    if (kit::Error err = CheckNoNul("lstat", path)) return err;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return osenv::NewPathError("lstat", path, osenv::Errno(errno));
    return S_ISLNK(st.st_mode) ? Entry::kLink : Entry::kOther;
  }

  kit::Result<std::string> Readlink(const std::string& path) const override {
    if (kit::Error err = CheckNoNul("readlink", path)) return err;
    std::vector<char> buf(256);
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      if (n < 0) return osenv::NewPathError("readlink", path, osenv::Errno(errno));
      // A full buffer may mean a cut target: ask again with more room.
      if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
      if (buf.size() >= (1u << 20)) return osenv::NewPathError("readlink", path, osenv::Errno(ENAMETOOLONG));
      buf.resize(buf.size() * 2);
    }
  }

  kit::Result<std::string> Getwd() const override { return filepath::HostGetwd(); }

  // POSIX file systems have one name form.
  kit::Result<std::string> ToShort(const std::string& path) const override { return path; }
  kit::Result<std::string> ToLong(const std::string& path) const override { return path; }
};

}  // namespace

const FS& HostFS() {
  static const PosixFS fs;
  return fs;
}

}  // namespace basissymlink
