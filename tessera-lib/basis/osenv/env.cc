/*
 * Builds whole-file reading and nested directory creation from an Env's basic calls; except for
 * kExists while creating directories, the first failure ends the work and is returned.
 */
#include "basis/osenv/env.h"

#include <fmt/format.h>

#include <cerrno>

#include "basis/osenv/error.h"

namespace osenv {

kit::Result<std::string> ReadAll(ReadableFile& file) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    kit::Result<size_t> n = file.Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

kit::Result<std::string> ReadFileToString(Env& env, const std::string& path) {
  auto file = env.NewReadableFile(path);
  if (!file) return file.error();
  // Asks the open file, not the path, so the check and the read concern the same file even if the
  // path is replaced meanwhile.
  kit::Result<FileInfo> info = (*file)->Stat();
  if (!info) return info.error();
  if (!info->IsRegular()) return kit::Errorf("{} is not a regular file", path);
  return ReadAll(**file);
}

kit::Error CreateDirs(Env& env, const std::string& dir, uint32_t perm) {
  // Each prefix ending before a '/' (and the whole path), shortest first.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    if (dir[pos - 1] == '/') continue;
    std::string part = dir.substr(0, pos);
    kit::Error err = env.CreateDir(part, perm);
    if (err && !kit::IsKind(err, kit::ErrorKind::kExists)) return err;
  }
  // kExists may have come from a plain file of that name, so only this Stat proves that dir is a
  // directory.
  kit::Result<FileInfo> info = env.Stat(dir);
  if (!info) return info.error();
  if (!info->IsDir()) return NewPathError("mkdir", dir, Errno(ENOTDIR));
  return {};
}

}  // namespace osenv
