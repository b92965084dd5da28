/*
 * Changes the installed service and its files so that a failed or interrupted change can be
 * undone. Install and Upgrade list the files they will write, record that list and the service as
 * found in a marker under the home directory, and only then stop the service, save and replace
 * files, and start it again. If a step fails, RollbackChange puts the saved copies back. If the
 * process dies instead, the marker remains: RecoverInterruptedChange undoes the change from it,
 * while FinishInterruptedChange keeps the new files and settles the service's configuration.
 */
#include "deploy/windows/installer/transaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string_view>

#include "basis/file/safe_file_rotate.h"
#include "basis/filepath/filepath.h"
#include "deploy/windows/installer/package.h"
#include "kit/errors.h"
#include "platform/osenv/error.h"
#include "platform/resource_job.h"
#include "platform/winerror.h"

namespace installer {
namespace {

constexpr size_t kCopyBuffer = 64 * 1024;
// The configuration generator may take this long.
constexpr auto kGeneratorLimit = std::chrono::minutes(5);

// `dir` and a package's relative path (back slashes).
std::string Join(const std::string& dir, const std::string& rel) {
  // Only the package's part is converted: bin\a.exe becomes bin/a.exe, while `dir` is used as it
  // stands.
  std::string slashed = rel;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return filepath::Join(filepath::Flavor::kPosix, {dir, slashed});
}

std::string Parent(const std::string& path) { return filepath::Split(filepath::Flavor::kPosix, path).first; }

// A missing path is an answer, not an error. On any other failure `*exists` is false too, so
// callers must look at the error before using it.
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
    // The pattern must contain a "*"; without one, find gives npos and replace throws.
    name.replace(name.find('*'), 1, std::to_string(rd()));
    std::string path = dir + "/" + name;
    // Creating the file is itself the test for a free name, so two runs cannot both take the same
    // one. Only a name clash is retried, for at most 101 tries (attempts 0 to 100).
    auto file = env.NewWritableFile(path, osenv::WriteMode::kCreateNew, 0600);
    if (file) {
      if (kit::Error err = (*file)->Close()) return err;
      return path;
    }
    if (!kit::IsKind(file.error(), kit::ErrorKind::kExists) || attempt >= 100) return file.error();
  }
}

// A value on one line of the marker: backslash, tab and line end escaped.
std::string Escape(std::string_view v) {
  // Tabs separate fields and line ends separate records in the marker, so neither may appear raw
  // in a value. The backslash is escaped as well, so that Unescape can tell a real one from an
  // escape.
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      char c = v[++i];
      // A character other than t or n stands for itself, which turns a doubled backslash back into
      // one. A single backslash at the very end is kept by the other branch.
      out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
    } else {
      out += v[i];
    }
  }
  return out;
}

// Splits at raw tabs first and unescapes afterwards, so an escaped tab inside a path does not
// break its field. The result has at least one element, even for an empty line, so the caller may
// read the first one unchecked.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t tab = line.find('\t', from);
    // For the last field `tab` is npos, and substr cuts the oversized length down to the rest of
    // the line.
    out.push_back(Unescape(std::string_view(line).substr(from, tab - from)));
    if (tab == std::string::npos) return out;
    from = tab + 1;
  }
}

std::string MarkerPath(const std::string& home) { return home + "/" + kChangeMarker; }

// Every file the change is to write, whether it exists now, and where its
// saved copy goes.
kit::Result<std::vector<ChangedFile>> Plan(osenv::Env& env,
                                           const std::vector<std::pair<std::string, std::string>>& writes) {
  std::vector<ChangedFile> files;
  for (const auto& [target, saved] : writes) {
    // Existence must be recorded before anything is written. Afterwards a new file, which a
    // rollback removes, could not be told from a replaced one, which it restores.
    bool existed = false;
    if (kit::Error err = Exists(env, target, &existed)) return err;
    files.push_back({target, saved, existed});
  }
  return files;
}

// The program files a package writes into `program_dir`, saved under
// `backup_dir`.
kit::Error PackageWrites(osenv::Env& env, const std::string& package, const std::string& program_dir,
                         const std::string& backup_dir, std::vector<std::pair<std::string, std::string>>* writes) {
  return EachFile(env, package, [&](const std::string&, const std::string& rel) {
    writes->emplace_back(Join(program_dir, rel), Join(backup_dir, rel));
    return kit::Error();
  });
}

// Marks the change open: the backup, the service as the change found it
// and the files it is to write.
kit::Error MarkOpen(osenv::Env& env, const std::string& home, const std::string& backup, const ServiceChange& change,
                    const std::vector<std::pair<std::string, std::string>>& writes) {
  kit::Result<std::vector<ChangedFile>> files = Plan(env, writes);
  if (!files) return files.error();
  return WriteOpenChange(env, home, OpenChange{.backup = backup, .service = change.Found(), .files = *files});
}

// A marker that is already gone counts as removed, so callers may also use this when a change
// failed before the marker was written.
kit::Error RemoveMarker(osenv::Env& env, const std::string& home) {
  kit::Error err = env.RemoveFile(MarkerPath(home));
  return err && !osenv::IsNotExist(err) ? err : kit::Error();
}

}  // namespace

// Writes one record a line: a key, then its values, separated by tabs. ReadOpenChange accepts a
// line only with the exact number of fields, for example five for "settings" (the key and four
// values), so both functions must be changed together.
kit::Error WriteOpenChange(osenv::Env& env, const std::string& home, const OpenChange& change) {
  const platform::ServiceConfig& c = change.service.config;
  std::string text = "backup\t" + Escape(change.backup) + "\n";
  text += fmt::format("service\t{}\t{}\n", change.service.exists ? 1 : 0, change.service.running ? 1 : 0);
  for (const std::string& a : c.command) text += "command\t" + Escape(a) + "\n";
  text += fmt::format("settings\t{}\t{}\t{}\t{}\n", static_cast<uint32_t>(c.start_type), c.reset_period_s,
                      c.non_crash ? 1 : 0, c.stop_timeout_s);
  for (const platform::RecoveryAction& a : c.actions) text += fmt::format("action\t{}\t{}\n", a.type, a.delay_ms);
  text += "display_name\t" + Escape(c.display_name) + "\n";
  text += "description\t" + Escape(c.description) + "\n";
  for (const ChangedFile& f : change.files) {
    text += fmt::format("file\t{}\t{}\t{}\n", f.existed ? 1 : 0, Escape(f.target), Escape(f.saved));
  }
  // The marker is replaced as a whole because a text cut off at a line end would still parse, and
  // the files missing from it would never be rolled back.
  return basisfile::WriteFileAtomic(env, MarkerPath(home), text, {.perm = 0600, .temp_path = ""});
}

kit::Result<std::optional<OpenChange>> ReadOpenChange(osenv::Env& env, const std::string& home) {
  kit::Result<std::string> text = osenv::ReadFileToString(env, MarkerPath(home));
  if (!text) {
    // No marker means that no change is open, which is a normal result and differs from a marker
    // that cannot be read.
    if (osenv::IsNotExist(text.error())) return std::optional<OpenChange>();
    return text.error();
  }
  OpenChange change;
  platform::ServiceConfig& c = change.service.config;
  std::istringstream in(*text);
  auto number = [](const std::string& v) { return static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10)); };
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f = Fields(line);
    const std::string& key = f[0];
    if (key == "backup" && f.size() == 2) {
      change.backup = f[1];
    } else if (key == "service" && f.size() == 3) {
      change.service.exists = f[1] == "1";
      change.service.running = f[2] == "1";
    } else if (key == "command" && f.size() == 2) {
      c.command.push_back(f[1]);
    } else if (key == "settings" && f.size() == 5) {
      c.start_type = static_cast<platform::StartType>(number(f[1]));
      c.reset_period_s = number(f[2]);
      c.non_crash = f[3] == "1";
      c.stop_timeout_s = number(f[4]);
    } else if (key == "action" && f.size() == 3) {
      // Commands, actions and files may repeat and are appended, so they keep the order in which
      // they were written.
      c.actions.push_back({number(f[1]), number(f[2])});
    } else if (key == "display_name" && f.size() == 2) {
      c.display_name = f[1];
    } else if (key == "description" && f.size() == 2) {
      c.description = f[1];
    } else if (key == "file" && f.size() == 4) {
      change.files.push_back({f[2], f[3], f[1] == "1"});
    } else {
      // An unknown key or a wrong field count stops the reading, since a rollback from a partly
      // understood marker could leave files unrestored.
      return kit::Errorf("read {} fail: unexpected line {:?}", MarkerPath(home), line);
    }
  }
  // The path is needed by both callers, which pass it to RemoveAll once the change is settled.
  if (change.backup.empty()) return kit::Errorf("read {} fail: no backup named", MarkerPath(home));
  return std::optional<OpenChange>(std::move(change));
}

kit::Error RecoverInterruptedChange(osenv::Env& env, const std::string& home, WindowsService& service,
                                    std::ostream& out) {
  kit::Result<std::optional<OpenChange>> open = ReadOpenChange(env, home);
  if (!open) return open.error();
  if (!*open) return {};
  const OpenChange& change = **open;
  out << "Recovery phase: roll back the interrupted change, backup " << change.backup << "\n";
  // The change object of the interrupted run died with its process, so a new one is built from the
  // service state kept in the marker.
  std::unique_ptr<ServiceChange> resumed = ResumeChange(service, change.service);
  // The list holds every planned file, including ones the interrupted run never reached.
  // RollbackChange copes with those by skipping missing copies and ignoring new files that are not
  // there.
  if (kit::Error err = RollbackChange(*resumed, FileChanges(env, change.files))) {
    return kit::Errorf("recover the interrupted change fail: {}; backup retained at {}", err, change.backup);
  }
  // The marker first: a backup that then stays is only left over.
  if (kit::Error err = RemoveMarker(env, home)) return err;
  return RemoveAll(env, change.backup);
}

kit::Error FinishInterruptedChange(osenv::Env& env, const std::string& home, const std::string& state_dir,
                                   const platform::SystemdPlaces& systemd) {
  kit::Result<std::optional<OpenChange>> open = ReadOpenChange(env, home);
  if (!open) return open.error();
  if (!*open) return {};
  kit::Result<std::unique_ptr<osenv::FileLock>> lock = env.LockFile(home + "/upgrade.lock");
  if (!lock) {
    // A run holds it: its change is under way (it may be starting this
    // daemon).
    if (kit::IsKind(lock.error(), kit::ErrorKind::kBusy)) return {};
    return lock.error();
  }
  const OpenChange& change = **open;
  std::unique_ptr<platform::ServiceManager> manager =
      platform::HostServiceManager(state_dir.empty() ? platform::DefaultStateDir() : state_dir, systemd, env);
  kit::Result<platform::ServiceConfig> config = manager->Config(kServiceName);
  if (!config) return kit::Errorf("finish the interrupted change fail: {}", config.error());
  // The current configuration is the base, and only the start type and the recovery settings are
  // taken from the marker, so the command line stays as the change left it. A service that did not
  // exist before has no earlier settings to bring back and gets those of CommitRecovery.
  if (change.service.exists) {
    config->start_type = change.service.config.start_type;
    config->actions = change.service.config.actions;
    config->reset_period_s = change.service.config.reset_period_s;
    config->non_crash = change.service.config.non_crash;
  } else {
    CommitRecovery(*config);
  }
  if (kit::Error err = manager->SetConfig(kServiceName, *config)) {
    return kit::Errorf("finish the interrupted change fail: {}", err);
  }
  // The marker first: a backup that then stays is only left over.
  if (kit::Error err = RemoveMarker(env, home)) return err;
  return RemoveAll(env, change.backup);
}

kit::Error CopyFile(osenv::Env& env, const std::string& source, const std::string& target, uint32_t mode) {
  auto in = env.NewReadableFile(source);
  if (!in) return in.error();
  if (kit::Error err = osenv::CreateDirs(env, Parent(target), 0700)) return err;
  if ((mode & 0111) == 0) {
    // A data file that others may read (an older installation's) is made
    // anew, so that it gets the narrower mode.
    kit::Result<osenv::FileInfo> info = env.Lstat(target);
    // With `mode` 0600, an existing 0644 file leaves 0044 after masking, so it is removed and
    // created again. A file that is already 0600 or narrower leaves 0 and is truncated in place.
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
  // Data is synced only after a complete copy, but the file is closed in either case. The first
  // error is reported in preference to one from closing.
  if (!err) err = (*out)->Sync();
  kit::Error close = (*out)->Close();
  return err ? err : close;
}

kit::Error CopyPayload(osenv::Env& env, const std::string& source, const std::string& target) {
  return EachFile(env, source, [&](const std::string& full, const std::string& rel) {
    return CopyFile(env, full, Join(target, rel), 0700);
  });
}

// Removes a file or a whole tree, and treats a missing path as done so that a cleanup can be
// repeated. Lstat looks at the entry itself, so a symbolic link is removed as a link and the tree
// behind it is not entered.
kit::Error RemoveAll(osenv::Env& env, const std::string& path) {
  kit::Result<osenv::FileInfo> info = env.Lstat(path);
  if (!info) return osenv::IsNotExist(info.error()) ? kit::Error() : info.error();
  if (!info->IsDir()) return env.RemoveFile(path);
  kit::Result<std::vector<osenv::DirEntry>> entries = env.ListDir(path);
  if (!entries) return entries.error();
  for (const osenv::DirEntry& e : *entries) {
    if (kit::Error err = RemoveAll(env, path + "/" + e.name)) return err;
  }
  // The entries go first because only an empty directory can be removed. The first failure above
  // ends the walk and leaves the rest in place.
  return env.RemoveDir(path);
}

kit::Result<std::string> CreateUniqueDir(osenv::Env& env, const std::string& parent, const std::string& prefix) {
  std::random_device rd;
  for (int attempt = 0;; ++attempt) {
    std::string path = parent + "/" + prefix + std::to_string(rd());
    kit::Error err = env.CreateDir(path, 0700);
    if (!err) return path;
    // As in CreateUniqueFile, only a name clash leads to another random number; other errors
    // return at once.
    if (!kit::IsKind(err, kit::ErrorKind::kExists) || attempt >= 100) return err;
  }
}

// Must run before the target is touched. It copies an existing target aside and notes in memory
// whether there was one, which tells RollbackChange to restore or to remove it.
kit::Error FileChanges::Save(const std::string& target, const std::string& saved) {
  bool existed = false;
  if (kit::Error err = Exists(env_, target, &existed)) return err;
  if (existed) {
    // Whole or not at all: a recovery restores only complete copies.
    const std::string part = saved + ".part";
    if (kit::Error err = CopyFile(env_, target, part)) return err;
    if (kit::Error err = env_.Rename(part, saved)) return err;
  }
  // Recorded only once the copy is complete. If saving fails, the target is still unchanged and
  // the rollback needs no entry for it.
  files_.push_back({target, saved, existed});
  return {};
}

kit::Error FileChanges::Replace(const std::string& source, const std::string& target, const std::string& saved,
                                uint32_t mode) {
  // Without a completed save nothing is overwritten, since there would be no copy to go back to.
  if (kit::Error err = Save(target, saved)) return err;
  return CopyFile(env_, source, target, mode);
}

// Undoes a change in three steps: stop the service, put the files back, then let Finish(false) end
// the service's side. It serves both a failure within a run, where the list holds what was saved
// so far, and a later recovery from the marker.
kit::Error RollbackChange(ServiceChange& change, const FileChanges& changes) {
  // No file has been saved, so none was replaced and there is no need to stop the service for
  // restoring.
  if (changes.files().empty()) return change.Finish(false);
  kit::Result<ServicePresence> state = change.State();
  if (!state) return state.error();
  // A new installation may fail before its service exists, and then there is nothing to stop.
  if (state->exists) {
    if (kit::Error err = change.Stop()) return err;
  }
  // Errors are collected instead of returned, so one file that cannot be restored does not keep
  // the others from going back.
  std::vector<kit::Error> errs;
  osenv::Env& env = changes.env();
  for (auto it = changes.files().rbegin(); it != changes.files().rend(); ++it) {
    if (it->existed) {
      if (kit::Result<osenv::FileInfo> saved = env.Lstat(it->saved); !saved) {
        // Never replaced: its save had not completed.
        if (osenv::IsNotExist(saved.error())) continue;
        errs.push_back(saved.error());
        continue;
      }
      // The saved copy keeps the target's kind: a program stays runnable.
      kit::Result<osenv::FileInfo> info = env.Stat(it->target);
      // A successful copy adds an empty error, which Join has to drop. If the target is gone its
      // mode is unknown, and 0600 is used.
      errs.push_back(CopyFile(env, it->saved, it->target, info ? info->mode : 0600));
    } else if (kit::Error err = env.RemoveFile(it->target); err && !osenv::IsNotExist(err)) {
      errs.push_back(err);
    }
  }
  // Finish is reached only when every file went back, so the service is not handed back over a
  // mixture of old and new programs.
  if (kit::Error err = kit::Join(errs)) return err;
  return change.Finish(false);
}

kit::Error Install(Service& service, const InstallOptions& o, const InstallContext& ctx) {
  osenv::Env& env = ctx.env;
  kit::Result<ServicePresence> state = service.State();
  if (!state) return state.error();
  // This check and the next run before anything is created, so a refused installation leaves no
  // trace.
  if (state->exists && !o.Continue) {
    return kit::Error::New(
        "already installed; use --continue-installation to regenerate configuration, or upgrade to retain it");
  }
  if (state->running && !o.DirectlyStop) return kit::Error::New("stop the service first, or use --directly-stop");
  if (!o.URLTemplate.empty()) {
    // The URL is built with a trial version and thrown away; the call only finds a bad template
    // before any work begins.
    if (kit::Result<std::string> url = PackageURL(o.URLTemplate, "0"); !url) return url.error();
  }
  const std::string config_dir = o.Home + "/config";
  for (const std::string& dir : {o.Directory, config_dir, o.Home + "/data", o.Home + "/logs"}) {
    if (kit::Error err = osenv::CreateDirs(env, dir, 0700)) return err;
  }
  kit::Result<std::string> temp = CreateUniqueFile(env, config_dir, "config-*.yml");
  if (!temp) return temp.error();
  // Removes the generated file on every way out of Install. Once it has been renamed to the final
  // configuration its old path is gone, so the failed removal is ignored.
  struct RemoveTemp {
    osenv::Env& env;
    std::string path;
    ~RemoveTemp() { (void)env.RemoveFile(path); }
  } remove_temp{env, *temp};

  // The generator runs before the service is touched, so a failure or a timeout here costs no
  // downtime and needs no rollback.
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
  // Nothing has been saved yet, so the empty backup directory is removed along with reporting the
  // error.
  if (!change) return kit::Join({change.error(), RemoveAll(env, *backup)});

  FileChanges changes(env);
  const std::string config = config_dir + "/tessera.yml";
  // Gathering the steps in one function gives each failure the same exit, so a single rollback
  // below serves them all.
  kit::Error result = [&]() -> kit::Error {
    // Must name every file that the steps below write, with the same backup paths, because a
    // recovery knows only what the marker lists. The .bak file is listed even if it ends up not
    // being written; removing an absent file does no harm.
    std::vector<std::pair<std::string, std::string>> writes = {{config + ".bak", *backup + "/previous.bak"},
                                                               {config, *backup + "/config.yml"}};
    if (kit::Error err = PackageWrites(env, o.Payload, o.Directory, *backup + "/program", &writes)) return err;
    // Written before the stop, because from then on a crash would leave a service that someone has
    // to bring back.
    if (kit::Error err = MarkOpen(env, o.Home, *backup, **change, writes)) return err;
    if (state->exists) {
      if (kit::Error err = (*change)->Stop()) return err;
    }
    bool has_config = false;
    if (kit::Error err = Exists(env, config, &has_config)) return err;
    if (has_config) {
      if (kit::Error err = changes.Replace(config, config + ".bak", *backup + "/previous.bak")) return err;
    }
    // The rename below overwrites the configuration, so the old one is saved first. The generated
    // file lies in the same directory, which lets the rename swap it in without a moment when the
    // configuration is half written.
    if (kit::Error err = changes.Save(config, *backup + "/config.yml")) return err;
    if (kit::Error err = env.Rename(*temp, config)) return err;
    kit::Error err = EachFile(env, o.Payload, [&](const std::string& full, const std::string& rel) {
      return changes.Replace(full, Join(o.Directory, rel), Join(*backup + "/program", rel), 0700);
    });
    if (err) return err;
    // The service is pointed at the program only after all files are in place, and is then
    // started. Finish(true) comes last, so a start that fails still leads to the rollback.
    if (kit::Error e = (*change)->Configure(o.Directory + "/tesserad.exe", o.ServiceArgs())) return e;
    if (kit::Error e = (*change)->Start(ctx.start_limit)) return e;
    return (*change)->Finish(true);
  }();
  if (result) {
    if (kit::Error rollback = RollbackChange(**change, changes)) {
      // The marker stays: the next run tries again.
      return kit::Join({result, kit::Errorf("rollback failed; backup retained at {}: {}", *backup, rollback)});
    }
  }
  // Reached after success and after a completed rollback alike. `result` is passed on, so an
  // installation that was rolled back still reports why it failed.
  return kit::Join({result, RemoveAll(env, *backup), RemoveMarker(env, o.Home)});
}

kit::Error Uninstall(Service& service) {
  kit::Result<ServicePresence> state = service.State();
  if (!state) return state.error();
  // A service that is not there counts as uninstalled, so the call can be repeated.
  if (!state->exists) return {};
  kit::Result<std::unique_ptr<ServiceChange>> change = service.BeginChange();
  if (!change) return change.error();
  kit::Error result = (*change)->Stop();
  if (!result) result = (*change)->Delete();
  // Once the deletion has been requested there is nothing to put back, and that error is passed on
  // unchanged. After any other failure Finish(false) ends the change, and its own error is joined
  // to the first.
  if (result && !kit::Is(result, ErrServiceDeletionRequested)) result = kit::Join({result, (*change)->Finish(false)});
  return result;
}

kit::Error UninstallService(WindowsService& service) {
  kit::Error err = Uninstall(service);
  // Only the bare refusal of State: the service was marked already.
  if (err && err.Kind() == platform::kErrorServiceMarkedForDelete && err.Unwrap().ok() && err.rep()->joined_.empty()) {
    // Here the deletion is already under way, so it is waited for instead of reported as a
    // failure. A joined or wrapped error of the same kind does not get here, since it carries
    // further causes that the caller must see.
    return service.DeleteAndWait(service.limits().deletion);
  }
  return err;
}

// Replaces the programs of an installed service and keeps its configuration: unlike Install, it
// calls no Configure. `backup_dir` comes from the caller and is left in place on success and on
// failure.
kit::Error Upgrade(osenv::Env& env, const std::string& package, const std::string& program_dir,
                   const std::string& backup_dir, const std::string& home, Service& service, std::ostream& out,
                   kit::Duration start_limit) {
  kit::Result<std::unique_ptr<ServiceChange>> change = service.BeginChange();
  if (!change) return change.error();
  FileChanges changes(env);
  kit::Error result = [&]() -> kit::Error {
    std::vector<std::pair<std::string, std::string>> writes;
    if (kit::Error err = PackageWrites(env, package, program_dir, backup_dir, &writes)) return err;
    // The marker must exist before the service is stopped, as in Install, so that a crash during
    // any later phase can be undone.
    if (kit::Error err = MarkOpen(env, home, backup_dir, **change, writes)) return err;
    // Each phase is announced before its step, so the last line printed shows where a failure
    // occurred.
    out << "Upgrade phase: stop service\n";
    if (kit::Error err = (*change)->Stop()) return err;
    out << "Upgrade phase: back up and replace programs\n";
    kit::Error err = EachFile(env, package, [&](const std::string& full, const std::string& rel) {
      // Each program is saved just before it is replaced, so after a failure at the third file the
      // rollback list holds at most three entries.
      return changes.Replace(full, Join(program_dir, rel), Join(backup_dir, rel), 0700);
    });
    if (err) return err;
    out << "Upgrade phase: start service and confirm collector readiness\n";
    if (kit::Error e = (*change)->Start(start_limit)) return e;
    return (*change)->Finish(true);
  }();
  // Removing the marker is what closes the change. If that fails, the error is returned although
  // the new programs are already running.
  if (!result) return RemoveMarker(env, home);
  out << "Upgrade phase: rollback programs and restart previous service\n";
  if (kit::Error rollback = RollbackChange(**change, changes)) {
    // The marker stays: the next run tries again.
    return kit::Join({result, kit::Errorf("rollback failed: {}", rollback)});
  }
  // The old programs are back, but the caller still gets the error that made the upgrade fail.
  return kit::Join({result, RemoveMarker(env, home)});
}

}  // namespace installer
