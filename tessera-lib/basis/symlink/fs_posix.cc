/*
 * Puts the walks' questions to the host: Lstat is essential, since a call that follows links could
 * never yield kLink, and Getwd asks the process, not env_.
 */
#include <string>

#include "basis/symlink/fs.h"
#include "platform/osenv/env.h"

namespace basissymlink {

kit::Result<Entry> EnvFS::Examine(const std::string& path) const {
  kit::Result<osenv::FileInfo> info = env_.Lstat(path);
  if (!info) return info.error();
  return info->type == osenv::FileType::kSymlink ? Entry::kLink : Entry::kOther;
}

kit::Result<std::string> EnvFS::Readlink(const std::string& path) const { return env_.ReadLink(path); }

kit::Result<std::string> EnvFS::Getwd() const { return filepath::HostGetwd(); }

}  // namespace basissymlink
