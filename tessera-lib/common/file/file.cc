/*
 * Reads files through the osenv seam and turns its stat results into this package's FileInfo, with
 * or without an identity. Stat, Lstat and InfoFromHandle differ in what they ask the system, and
 * on success all end in MakeInfo. SameHandle and IsRemoved work from a fresh stat of the open
 * handle, so they do not depend on what the path names by now. Where a failed stat carries a
 * system error number, Renamed rebuilds the error under this package's operation name.
 */
#include "common/file/file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <string>

#include "basis/filepath/filepath.h"
#include "basis/logp/global.h"
#include "platform/osenv/error.h"

namespace file {

namespace {

// The mode word of the host's stat: type bits and permission bits.
uint32_t ModeWord(const osenv::FileInfo& fi) {
  // A kOther file keeps type 0, so its mode word holds nothing but what fi.mode supplies.
  uint32_t type = 0;
  switch (fi.type) {
    case osenv::FileType::kRegular:
      type = S_IFREG;
      break;
    case osenv::FileType::kDirectory:
      type = S_IFDIR;
      break;
    case osenv::FileType::kSymlink:
      type = S_IFLNK;
      break;
    case osenv::FileType::kFifo:
      type = S_IFIFO;
      break;
    case osenv::FileType::kSocket:
      type = S_IFSOCK;
      break;
    case osenv::FileType::kBlockDevice:
      type = S_IFBLK;
      break;
    case osenv::FileType::kCharDevice:
      type = S_IFCHR;
      break;
    case osenv::FileType::kOther:
      break;
  }
  return type | fi.mode;
}

}  // namespace

SysInfo SysInfoOf(const osenv::FileInfo& fi) {
  SysInfo s;
  s.dev = fi.dev;
  s.ino = fi.ino;
  s.nlink = fi.nlink;
  s.mode = ModeWord(fi);
  s.uid = fi.uid;
  s.gid = fi.gid;
  s.size = static_cast<int64_t>(fi.size);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(fi.mtime.time_since_epoch()).count();
  // Integer division truncates toward zero, so a time before the epoch can leave a negative
  // remainder. For ns = -1 this gives 0 s and -1 ns, which the correction below turns into -1 s
  // and 999,999,999 ns, keeping mtime_nsec between 0 and 999,999,999.
  s.mtime_sec = ns / 1'000'000'000;
  s.mtime_nsec = static_cast<int32_t>(ns % 1'000'000'000);
  if (s.mtime_nsec < 0) {
    s.mtime_nsec += 1'000'000'000;
    --s.mtime_sec;
  }
  return s;
}

namespace {

std::string BaseName(const std::string& path) {
  std::string clean = filepath::Clean(filepath::kHostFlavor, path);
  return filepath::Split(filepath::kHostFlavor, clean).second;
}

bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

std::shared_ptr<const FileInfo> MakeInfo(std::string name, const SysInfo& sys, bool with_identity) {
  // Left empty when with_identity is false; SameHandle refuses such information.
  std::optional<StateOS> id;
  // The identity of a file on Linux: its inode on its device.
  if (with_identity) id = StateOS::FromIndex(sys.ino, sys.dev);
  return std::make_shared<const FileInfo>(std::move(name), sys, id);
}

std::shared_ptr<const FileInfo> MakeInfo(const std::string& path, const osenv::FileInfo& fi, bool with_identity) {
  return MakeInfo(BaseName(path), SysInfoOf(fi), with_identity);
}

// The same failure under this package's name for the operation.
kit::Error Renamed(const kit::Error& err, const char* op, const std::string& path) {
  // A code of 0 leaves no system error to build a path error from, so err is then passed on
  // unchanged.
  int code = osenv::ErrnoOf(err);
  return code ? osenv::PathErrno(op, path, code) : err;
}

}  // namespace

kit::Result<size_t> File::Read(void* buf, size_t n) {
  // f_ is null in a default-constructed, moved-from or closed File; the check turns the use of one
  // into an EBADF path error instead of a null dereference.
  if (!f_) return osenv::PathErrno("read", name_.str(), EBADF);
  return f_->Read(static_cast<char*>(buf), n);
}

kit::Result<size_t> File::ReadAt(void* buf, size_t n, int64_t offset) {
  if (!f_) return osenv::PathErrno("read", name_.str(), EBADF);
  // Has to come before the cast to uint64_t, which would turn -1 into 18446744073709551615.
  if (offset < 0) return osenv::PathErrno("read", name_.str(), EINVAL);
  return f_->ReadAt(static_cast<uint64_t>(offset), static_cast<char*>(buf), n);
}

kit::Result<int64_t> File::Seek(int64_t offset, int whence) {
  if (!f_) return osenv::PathErrno("seek", name_.str(), EBADF);
  osenv::Whence w;
  switch (whence) {
    case SEEK_SET:
      w = osenv::Whence::kSet;
      break;
    case SEEK_CUR:
      w = osenv::Whence::kCurrent;
      break;
    case SEEK_END:
      w = osenv::Whence::kEnd;
      break;
    default:
      return osenv::PathErrno("seek", name_.str(), EINVAL);
  }
  return f_->Seek(offset, w);
}

// Only the handle is released. name_ stays, so a second Close, or a read after the first, fails
// with EBADF and still names the path.
kit::Error File::Close() {
  if (!f_) return osenv::PathErrno("close", name_.str(), EBADF);
  // Nothing was written through a reading file: closing cannot lose data.
  f_.reset();
  return {};
}

kit::Result<std::shared_ptr<const FileInfo>> Stat(const std::string& path, osenv::Env& env) {
  if (HasNul(path)) return osenv::Errno(EINVAL);
  kit::Result<osenv::FileInfo> fi = env.Stat(path);
  if (!fi) return Renamed(fi.error(), "identity", path);
  return MakeInfo(path, *fi, true);
}

kit::Result<std::shared_ptr<const FileInfo>> Lstat(const std::string& path, osenv::Env& env) {
  return LstatInfo(env.Lstat(path), path, BaseName(path));
}

kit::Result<std::shared_ptr<const FileInfo>> LstatInfo(const kit::Result<osenv::FileInfo>& fi, const std::string& path,
                                                       std::string name) {
  if (!fi) return Renamed(fi.error(), "lstat", path);
  // Not a link: what lstat saw is the file itself, identity included.
  return MakeInfo(std::move(name), SysInfoOf(*fi), fi->type != osenv::FileType::kSymlink);
}

kit::Result<std::shared_ptr<const FileInfo>> InfoFromHandle(const File& f) {
  if (!f.valid()) return osenv::PathErrno("stat", f.Name(), EBADF);
  kit::Result<osenv::FileInfo> fi = f.get()->Stat();
  if (!fi) return Renamed(fi.error(), "stat", f.Name());
  // The name is taken from the path the file was opened under, even if the file has been renamed
  // since.
  return MakeInfo(f.Name(), *fi, true);
}

kit::Result<int64_t> SizeFromHandle(const File& f) {
  if (!f.valid()) return osenv::PathErrno("stat", f.Name(), EBADF);
  kit::Result<osenv::FileInfo> fi = f.get()->Stat();
  if (!fi) return Renamed(fi.error(), "stat", f.Name());
  return static_cast<int64_t>(fi->size);
}

kit::Result<bool> SameHandle(const FileInfo& info, const FileInfo* /*other*/, const File& f) {
  // Information from Lstat on a symbolic link ends here, as it carries no identity. Otherwise the
  // handle is queried again and the two identities, built from inode and device, are compared; the
  // names play no part.
  if (!info.HasIdentity()) return kit::Errorf("file information of {} carries no identity", info.Name());
  kit::Result<std::shared_ptr<const FileInfo>> open = InfoFromHandle(f);
  if (!open) return open.error();
  return (*open)->Identity().IsSame(info.Identity());
}

kit::Result<File> ReadOpen(const kit::SharedText& path, osenv::Env& env) {
  auto f = env.NewReadableFile(path.str());
  if (!f) return f.error();
  return File(std::move(*f), path);
}

bool IsRemoved(const File& f) {
  if (!f.valid()) return false;
  kit::Result<osenv::FileInfo> fi = f.get()->Stat();
  // A false result is therefore no proof that the file still has a name.
  if (!fi) {
    logp::L().Warnf("query deletion state for {} failed: {}", f.Name(), fi.error());
    return false;
  }
  // The link count covers all names of the file: with two hard links, deleting one leaves nlink at
  // 1 and the answer is false.
  return fi->nlink == 0;
}

}  // namespace file
