#include "deploy/windows/installer/upgrade_worker.h"

#include "basis/filepath/filepath.h"
#include "deploy/windows/installer/service.h"
#include "deploy/windows/installer/transaction.h"
#include "kit/errors.h"

namespace installer {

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

}  // namespace installer
