#include <string>

#include "platform/osenv/env.h"
#include "basis/symlink/fs.h"

namespace basissymlink {

namespace {

// The host's answers come through the file seam.
class PosixFS final : public FS {
 public:
  filepath::Flavor flavor() const override { return filepath::Flavor::kPosix; }

  kit::Result<Entry> Examine(const std::string& path) const override {
    kit::Result<osenv::FileInfo> info = osenv::Default().Lstat(path);
    if (!info) return info.error();
    return info->type == osenv::FileType::kSymlink ? Entry::kLink : Entry::kOther;
  }

  kit::Result<std::string> Readlink(const std::string& path) const override { return osenv::Default().ReadLink(path); }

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
