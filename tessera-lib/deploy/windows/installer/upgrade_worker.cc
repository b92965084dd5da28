#include "deploy/windows/installer/upgrade_worker.h"

#include <algorithm>
#include <memory>

#include "basis/filepath/filepath.h"
#include "deploy/windows/installer/service.h"
#include "deploy/windows/installer/transaction.h"
#include "kit/errors.h"
#include "platform/osenv/error.h"

namespace installer {
namespace {

kit::Error CleanUpgradeWorker(osenv::Env& env, const std::string& dir) {
  auto path = [&dir](const char* name) { return filepath::Join(filepath::kHostFlavor, {dir, name}); };
  std::vector<std::unique_ptr<osenv::FileLock>> locks;  // let go on every way out
  for (const char* name : {kCallerLock, kWorkerLock}) {
    kit::Result<std::unique_ptr<osenv::FileLock>> lock = env.LockFile(path(name));
    if (!lock) return kit::IsKind(lock.error(), kit::ErrorKind::kBusy) ? kit::Error() : lock.error();
    locks.push_back(std::move(*lock));
  }
  kit::Result<std::string> result = osenv::ReadFileToString(env, path(kWorkerResult));
  if (!result) return osenv::IsNotExist(result.error()) ? kit::Error() : result.error();
  if (!result->empty()) return {};  // a failed run's evidence
  if (kit::Error err = env.RemoveFile(path(kInstallerProgram)); err && !osenv::IsNotExist(err)) return err;
  locks.clear();
  return RemoveAll(env, dir);
}

}  // namespace

kit::Result<UpgradeWorker> UpgradeCommand(osenv::Env& env, const std::string& installer, const std::string& home,
                                          const std::vector<std::string>& args) {
  if (!filepath::IsAbs(filepath::kHostFlavor, home)) return kit::Errorf("upgrade home must be absolute");
  auto dir = CreateUniqueDir(env, home, kUpgradeWorkerPrefix);
  if (!dir.ok()) return dir.error();
  UpgradeWorker w;
  w.dir = *dir;
  w.command.path = filepath::Join(filepath::kHostFlavor, {w.dir, kInstallerProgram});
  kit::Error err = ProtectDirectory(env, w.dir);
  if (!err) err = CopyFile(env, installer, w.command.path, 0700);
  if (err) return kit::Join({err, RemoveAll(env, w.dir)});
  w.command.args = {w.command.path, "run-upgrade"};
  w.command.args.insert(w.command.args.end(), args.begin(), args.end());
  return w;
}

kit::Error CleanUpgradeWorkers(osenv::Env& env, const std::string& home) {
  kit::Result<std::vector<osenv::DirEntry>> entries = env.ListDir(home);
  if (!entries) return entries.error();
  std::sort(entries->begin(), entries->end(),
            [](const osenv::DirEntry& a, const osenv::DirEntry& b) { return a.name < b.name; });
  std::vector<kit::Error> errs;
  for (const osenv::DirEntry& e : *entries) {
    if (!e.name.starts_with(kUpgradeWorkerPrefix)) continue;
    const std::string dir = filepath::Join(filepath::kHostFlavor, {home, e.name});
    kit::Result<osenv::FileInfo> info = env.Lstat(dir);
    if (!info) {
      if (!osenv::IsNotExist(info.error())) errs.push_back(info.error());
      continue;
    }
    if (!info->IsDir()) continue;
    if (kit::Error err = CleanUpgradeWorker(env, dir)) errs.push_back(err);
  }
  return kit::Join(errs);
}

}  // namespace installer
