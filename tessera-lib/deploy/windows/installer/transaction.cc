#include "deploy/windows/installer/transaction.h"

#include <algorithm>
#include <random>

#include "basis/filepath/filepath.h"
#include "deploy/windows/installer/package.h"
#include "kit/errors.h"
#include "platform/osenv/error.h"
#include "platform/winerror.h"

namespace installer {
namespace {

constexpr size_t kCopyBuffer = 64 * 1024;
// The configuration generator may take this long.
constexpr auto kGeneratorLimit = std::chrono::minutes(5);

// `dir` and a package's relative path (back slashes).
std::string Join(const std::string& dir, const std::string& rel) {
  std::string slashed = rel;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return filepath::Join(filepath::Flavor::kPosix, {dir, slashed});
}

std::string Parent(const std::string& path) { return filepath::Split(filepath::Flavor::kPosix, path).first; }

kit::Error Exists(osenv::Env& env, const std::string& path, bool* exists) {
  kit::Result<osenv::FileInfo> info = env.Lstat(path);
  if (info) {
    *exists = true;
    return {};
  }
  *exists = false;
  return osenv::IsNotExist(info.error()) ? kit::Error() : info.error();
}

// Creates a new file (0600) in `dir` named after `pattern`, its "*"
// replaced by a random number, and closes it.
kit::Result<std::string> CreateUniqueFile(osenv::Env& env, const std::string& dir, const std::string& pattern) {
  std::random_device rd;
  for (int attempt = 0;; ++attempt) {
    std::string name = pattern;
    name.replace(name.find('*'), 1, std::to_string(rd()));
    std::string path = dir + "/" + name;
    auto file = env.NewWritableFile(path, osenv::WriteMode::kCreateNew, 0600);
    if (file) {
      if (kit::Error err = (*file)->Close()) return err;
      return path;
    }
    if (!kit::IsKind(file.error(), kit::ErrorKind::kExists) || attempt >= 100) return file.error();
  }
}

}  // namespace

kit::Error CopyFile(osenv::Env& env, const std::string& source, const std::string& target, uint32_t mode) {
  auto in = env.NewReadableFile(source);
  if (!in) return in.error();
  if (kit::Error err = osenv::CreateDirs(env, Parent(target), 0700)) return err;
  if ((mode & 0111) == 0) {
    // A data file that others may read (an older installation's) is made
    // anew, so that it gets the narrower mode.
    kit::Result<osenv::FileInfo> info = env.Lstat(target);
    if (info && (info->mode & ~mode & 0777) != 0) {
      if (kit::Error err = env.RemoveFile(target)) return err;
    }
  }
  auto out = env.NewWritableFile(target, osenv::WriteMode::kTruncate, mode);
  if (!out) return out.error();
  kit::Error err;
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    kit::Result<size_t> n = (*in)->Read(buf.data(), buf.size());
    if (!n) {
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

kit::Error CopyPayload(osenv::Env& env, const std::string& source, const std::string& target) {
  return EachFile(env, source, [&](const std::string& full, const std::string& rel) {
    return CopyFile(env, full, Join(target, rel), 0700);
  });
}

kit::Error RemoveAll(osenv::Env& env, const std::string& path) {
  kit::Result<osenv::FileInfo> info = env.Lstat(path);
  if (!info) return osenv::IsNotExist(info.error()) ? kit::Error() : info.error();
  if (!info->IsDir()) return env.RemoveFile(path);
  kit::Result<std::vector<osenv::DirEntry>> entries = env.ListDir(path);
  if (!entries) return entries.error();
  for (const osenv::DirEntry& e : *entries) {
    if (kit::Error err = RemoveAll(env, path + "/" + e.name)) return err;
  }
  return env.RemoveDir(path);
}

kit::Result<std::string> CreateUniqueDir(osenv::Env& env, const std::string& parent, const std::string& prefix) {
  std::random_device rd;
  for (int attempt = 0;; ++attempt) {
    std::string path = parent + "/" + prefix + std::to_string(rd());
    kit::Error err = env.CreateDir(path, 0700);
    if (!err) return path;
    if (!kit::IsKind(err, kit::ErrorKind::kExists) || attempt >= 100) return err;
  }
}

kit::Error FileChanges::Save(const std::string& target, const std::string& saved) {
  bool existed = false;
  if (kit::Error err = Exists(env_, target, &existed)) return err;
  if (existed) {
    if (kit::Error err = CopyFile(env_, target, saved)) return err;
  }
  files_.push_back({target, saved, existed});
  return {};
}

kit::Error FileChanges::Replace(const std::string& source, const std::string& target, const std::string& saved,
                                uint32_t mode) {
  if (kit::Error err = Save(target, saved)) return err;
  return CopyFile(env_, source, target, mode);
}

kit::Error RollbackChange(ServiceChange& change, const FileChanges& changes) {
  if (changes.files().empty()) return change.Finish(false);
  kit::Result<ServicePresence> state = change.State();
  if (!state) return state.error();
  if (state->exists) {
    if (kit::Error err = change.Stop()) return err;
  }
  std::vector<kit::Error> errs;
  osenv::Env& env = changes.env();
  for (auto it = changes.files().rbegin(); it != changes.files().rend(); ++it) {
    if (it->existed) {
      // The saved copy keeps the target's kind: a program stays runnable.
      kit::Result<osenv::FileInfo> info = env.Stat(it->target);
      errs.push_back(CopyFile(env, it->saved, it->target, info ? info->mode : 0600));
    } else if (kit::Error err = env.RemoveFile(it->target); err && !osenv::IsNotExist(err)) {
      errs.push_back(err);
    }
  }
  if (kit::Error err = kit::Join(errs)) return err;
  return change.Finish(false);
}

kit::Error Install(Service& service, const InstallOptions& o, const InstallContext& ctx) {
  osenv::Env& env = ctx.env;
  kit::Result<ServicePresence> state = service.State();
  if (!state) return state.error();
  if (state->exists && !o.Continue) {
    return kit::Error::New(
        "already installed; use --continue-installation to regenerate configuration, or upgrade to retain it");
  }
  if (state->running && !o.DirectlyStop) return kit::Error::New("stop the service first, or use --directly-stop");
  if (!o.URLTemplate.empty()) {
    if (kit::Result<std::string> url = PackageURL(o.URLTemplate, "0"); !url) return url.error();
  }
  const std::string config_dir = o.Home + "/config";
  for (const std::string& dir : {o.Directory, config_dir, o.Home + "/data", o.Home + "/logs"}) {
    if (kit::Error err = osenv::CreateDirs(env, dir, 0700)) return err;
  }
  kit::Result<std::string> temp = CreateUniqueFile(env, config_dir, "config-*.yml");
  if (!temp) return temp.error();
  struct RemoveTemp {
    osenv::Env& env;
    std::string path;
    ~RemoveTemp() { (void)env.RemoveFile(path); }
  } remove_temp{env, *temp};

  std::vector<std::string> argv = {Join(o.Payload, "cfgsmith.exe")};
  for (std::string& a : o.GeneratorArgs(*temp)) argv.push_back(std::move(a));
  ProgramCall call;
  call.argv = std::move(argv);
  call.env = o.GeneratorEnv();
  call.capture_errors = true;
  call.limit = kGeneratorLimit;
  kit::Result<ProgramRun> gen = RunProgram(call);
  if (!gen || gen->status != 0) {
    kit::Error cause = gen ? kit::Errorf("exit status {}", gen->status) : gen.error();
    return kit::Errorf("configuration generation failed: {}: {}", cause, gen ? gen->output : std::string());
  }

  kit::Result<std::string> backup = CreateUniqueDir(env, o.Home, "install-backup-");
  if (!backup) return backup.error();
  kit::Result<std::unique_ptr<ServiceChange>> change = service.BeginChange();
  if (!change) return kit::Join({change.error(), RemoveAll(env, *backup)});

  FileChanges changes(env);
  const std::string config = config_dir + "/tessera.yml";
  kit::Error result = [&]() -> kit::Error {
    if (state->exists) {
      if (kit::Error err = (*change)->Stop()) return err;
    }
    bool has_config = false;
    if (kit::Error err = Exists(env, config, &has_config)) return err;
    if (has_config) {
      if (kit::Error err = changes.Replace(config, config + ".bak", *backup + "/previous.bak")) return err;
    }
    if (kit::Error err = changes.Save(config, *backup + "/config.yml")) return err;
    if (kit::Error err = env.Rename(*temp, config)) return err;
    kit::Error err = EachFile(env, o.Payload, [&](const std::string& full, const std::string& rel) {
      return changes.Replace(full, Join(o.Directory, rel), Join(*backup + "/program", rel), 0700);
    });
    if (err) return err;
    if (kit::Error e = (*change)->Configure(o.Directory + "/tesserad.exe", o.ServiceArgs())) return e;
    if (kit::Error e = (*change)->Start(ctx.start_limit)) return e;
    return (*change)->Finish(true);
  }();
  if (result) {
    if (kit::Error rollback = RollbackChange(**change, changes)) {
      return kit::Join({result, kit::Errorf("rollback failed; backup retained at {}: {}", *backup, rollback)});
    }
  }
  return kit::Join({result, RemoveAll(env, *backup)});
}

kit::Error Uninstall(Service& service) {
  kit::Result<ServicePresence> state = service.State();
  if (!state) return state.error();
  if (!state->exists) return {};
  kit::Result<std::unique_ptr<ServiceChange>> change = service.BeginChange();
  if (!change) return change.error();
  kit::Error result = (*change)->Stop();
  if (!result) result = (*change)->Delete();
  if (result && !kit::Is(result, ErrServiceDeletionRequested)) result = kit::Join({result, (*change)->Finish(false)});
  return result;
}

kit::Error UninstallService(WindowsService& service) {
  kit::Error err = Uninstall(service);
  // Only the bare refusal of State: the service was marked already.
  if (err && err.Kind() == platform::kErrorServiceMarkedForDelete && !err.Unwrap() && err.rep()->joined_.empty()) {
    return service.DeleteAndWait(service.limits().deletion);
  }
  return err;
}

kit::Error Upgrade(osenv::Env& env, const std::string& package, const std::string& program_dir,
                   const std::string& backup_dir, Service& service, std::ostream& out, kit::Duration start_limit) {
  kit::Result<std::unique_ptr<ServiceChange>> change = service.BeginChange();
  if (!change) return change.error();
  FileChanges changes(env);
  kit::Error result = [&]() -> kit::Error {
    out << "Upgrade phase: stop service\n";
    if (kit::Error err = (*change)->Stop()) return err;
    out << "Upgrade phase: back up and replace programs\n";
    kit::Error err = EachFile(env, package, [&](const std::string& full, const std::string& rel) {
      return changes.Replace(full, Join(program_dir, rel), Join(backup_dir, rel), 0700);
    });
    if (err) return err;
    out << "Upgrade phase: start service and confirm collector readiness\n";
    if (kit::Error e = (*change)->Start(start_limit)) return e;
    return (*change)->Finish(true);
  }();
  if (!result) return {};
  out << "Upgrade phase: rollback programs and restart previous service\n";
  if (kit::Error rollback = RollbackChange(**change, changes)) {
    return kit::Join({result, kit::Errorf("rollback failed: {}", rollback)});
  }
  return result;
}

}  // namespace installer
