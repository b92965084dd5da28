#include "deploy/windows/installer/upgrade_worker.h"

#include <random>

#include "basis/filepath/filepath.h"
#include "deploy/windows/installer/service.h"
#include "kit/errors.h"
#include "platform/osenv/error.h"

namespace installer {
namespace {

constexpr size_t kCopyBuffer = 64 * 1024;

// Copies the program file to `target` (a new file, mode 0700), flushed to
// stable storage before it is closed.
kit::Error CopyProgram(osenv::Env& env, const std::string& source, const std::string& target) {
  auto in = env.NewReadableFile(source);
  if (!in.ok()) return in.error();
  auto out = env.NewWritableFile(target, osenv::WriteMode::kCreateNew, 0700);
  if (!out.ok()) return out.error();
  kit::Error err;
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    kit::Result<size_t> n = (*in)->Read(buf.data(), buf.size());
    if (!n.ok()) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    if (err = (*out)->Append(std::string_view(buf.data(), *n)); err) break;
  }
  if (!err) err = (*out)->Sync();
  kit::Error close = (*out)->Close();
  return err ? err : close;
}

// Makes a directory of `parent` whose name is `prefix` and a random decimal
// number that was not taken.
kit::Result<std::string> CreateUniqueDir(osenv::Env& env, const std::string& parent, const std::string& prefix) {
  std::random_device rd;
  std::mt19937_64 rng((static_cast<uint64_t>(rd()) << 32) | rd());
  for (int attempt = 0;; ++attempt) {
    std::string dir = filepath::Join(filepath::kHostFlavor, {parent, prefix + std::to_string(rng() % 10000000000ull)});
    kit::Error err = env.CreateDir(dir, 0700);
    if (!err) return dir;
    if (!kit::IsKind(err, kit::ErrorKind::kExists) || attempt >= 100) return err;
  }
}

}  // namespace

kit::Error RemoveUpgradeWorker(osenv::Env& env, const std::string& dir) {
  kit::Result<osenv::FileInfo> info = env.Lstat(dir);
  if (!info.ok()) return osenv::IsNotExist(info.error()) ? kit::Error() : info.error();
  if (!info->IsDir()) return env.RemoveFile(dir);
  auto entries = env.ListDir(dir);
  if (!entries.ok()) return entries.error();
  for (const osenv::DirEntry& e : *entries) {
    if (kit::Error err = RemoveUpgradeWorker(env, filepath::Join(filepath::kHostFlavor, {dir, e.name}))) return err;
  }
  return env.RemoveDir(dir);
}

kit::Result<UpgradeWorker> UpgradeCommand(osenv::Env& env, const std::string& installer, const std::string& home,
                                          const std::vector<std::string>& args) {
  if (!filepath::IsAbs(filepath::kHostFlavor, home)) return kit::Errorf("upgrade home must be absolute");
  auto dir = CreateUniqueDir(env, home, kUpgradeWorkerPrefix);
  if (!dir.ok()) return dir.error();
  UpgradeWorker w;
  w.dir = *dir;
  w.command.path = filepath::Join(filepath::kHostFlavor, {w.dir, kInstallerProgram});
  kit::Error err = ProtectDirectory(env, w.dir);
  if (!err) err = CopyProgram(env, installer, w.command.path);
  if (err) return kit::Join({err, RemoveUpgradeWorker(env, w.dir)});
  w.command.args = {w.command.path, "run-upgrade"};
  w.command.args.insert(w.command.args.end(), args.begin(), args.end());
  return w;
}

}  // namespace installer
