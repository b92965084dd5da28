/*
 * Holds what works over any Env without system calls of its own. An Env that supplies only ListDir
 * and Lstat gets a Directory from the default OpenDir, which walks a listing taken beforehand.
 * EnvWrapper passes its calls straight to its target, and the free functions build whole-file
 * reads and nested directory creation from the Env's single steps. Errors from those steps are
 * returned as they come, apart from the existing names that CreateDirs tolerates.
 */
#include "platform/osenv/env.h"

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "platform/osenv/error.h"

namespace osenv {

namespace {

// A directory read through ListDir, its entries examined through Lstat.
class ListedDirectory final : public Directory {
 public:
  ListedDirectory(Env& env, std::string dir, std::vector<DirEntry> entries)
      : env_(env), dir_(std::move(dir)), entries_(std::move(entries)) {}

  kit::Result<bool> Next(DirectoryEntry* entry) override {
    if (next_ == entries_.size()) return false;
    // The name handed out is a view into entries_, which never changes after construction, so it
    // outlasts the following calls of Next.
    const DirEntry& e = entries_[next_++];
    *entry = DirectoryEntry{e.name, e.type};
    return true;
  }

  kit::Result<FileInfo> Lstat(std::string_view name) override { return env_.Lstat(EntryPath(dir_, name)); }

 private:
  Env& env_;
  const std::string dir_;
  const std::vector<DirEntry> entries_;
  size_t next_ = 0;
};

}  // namespace

std::string EntryPath(std::string_view dir, std::string_view name) {
  // "/a" and "b" give "/a/b"; "/" and "b" give "/b", without a doubled slash.
  if (dir.empty() || dir == ".") return std::string(name);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (out.back() != '/') out += '/';
  out.append(name);
  return out;
}

kit::Result<std::unique_ptr<Directory>> Env::OpenDir(const std::string& dir) {
  // The whole listing is taken here, so names added later are not seen, while Lstat reports an
  // entry's state at the time it is called.
  kit::Result<std::vector<DirEntry>> entries = ListDir(dir);
  if (!entries) return entries.error();
  return std::unique_ptr<Directory>(std::make_unique<ListedDirectory>(*this, dir, std::move(*entries)));
}

kit::Result<std::unique_ptr<ReadableFile>> EnvWrapper::NewReadableFile(const std::string& path) {
  return target_.NewReadableFile(path);
}

kit::Result<std::unique_ptr<WritableFile>> EnvWrapper::NewWritableFile(const std::string& path, WriteMode mode,
                                                                       uint32_t perm) {
  return target_.NewWritableFile(path, mode, perm);
}

kit::Result<FileInfo> EnvWrapper::Stat(const std::string& path) { return target_.Stat(path); }

kit::Result<FileInfo> EnvWrapper::Lstat(const std::string& path) { return target_.Lstat(path); }

kit::Result<std::string> EnvWrapper::ReadLink(const std::string& path) { return target_.ReadLink(path); }

kit::Result<std::vector<DirEntry>> EnvWrapper::ListDir(const std::string& dir) { return target_.ListDir(dir); }

// The target's own OpenDir runs, so a layer that overrides only ListDir or Lstat does not affect
// directories opened this way; it must override OpenDir too.
kit::Result<std::unique_ptr<Directory>> EnvWrapper::OpenDir(const std::string& dir) { return target_.OpenDir(dir); }

kit::Error EnvWrapper::CreateDir(const std::string& dir, uint32_t perm) { return target_.CreateDir(dir, perm); }

kit::Error EnvWrapper::RemoveFile(const std::string& path) { return target_.RemoveFile(path); }

kit::Error EnvWrapper::RemoveDir(const std::string& dir) { return target_.RemoveDir(dir); }

kit::Error EnvWrapper::Rename(const std::string& from, const std::string& to) { return target_.Rename(from, to); }

kit::Error EnvWrapper::SyncDir(const std::string& dir) { return target_.SyncDir(dir); }

kit::Result<std::unique_ptr<FileLock>> EnvWrapper::LockFile(const std::string& path) { return target_.LockFile(path); }

std::optional<std::string> EnvWrapper::Getenv(const std::string& name) { return target_.Getenv(name); }

kit::Result<std::string> ReadAll(ReadableFile& file) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    kit::Result<size_t> n = file.Read(buf, sizeof buf);
    if (!n) return n.error();
    // Only a count of 0 ends the loop; a short read just adds fewer bytes.
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

kit::Result<std::string> ReadFileToString(Env& env, const std::string& path) {
  auto file = env.NewReadableFile(path);
  if (!file) return file.error();
  // Asks the open file rather than the path, so the file examined is the one read even if the name
  // is replaced meanwhile.
  kit::Result<FileInfo> info = (*file)->Stat();
  if (!info) return info.error();
  if (!info->IsRegular()) return kit::Errorf("{} is not a regular file", path);
  return ReadAll(**file);
}

kit::Error CreateDirs(Env& env, const std::string& dir, uint32_t perm) {
  // Each prefix ending before a '/' (and the whole path), shortest first.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    // Skips the root and repeated or trailing slashes: "/a//b" makes "/a", then "/a//b".
    if (dir[pos - 1] == '/') continue;
    std::string part = dir.substr(0, pos);
    kit::Error err = env.CreateDir(part, perm);
    if (err && !kit::IsKind(err, kit::ErrorKind::kExists)) return err;
  }
  // An existing name was accepted above whatever its type, so the final path is examined here; a
  // link to a directory passes, since Stat follows it.
  kit::Result<FileInfo> info = env.Stat(dir);
  if (!info) return info.error();
  if (!info->IsDir()) return NewPathError("mkdir", dir, Errno(ENOTDIR));
  return {};
}

}  // namespace osenv
