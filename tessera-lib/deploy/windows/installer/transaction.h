// The installer's transactions: install, uninstall and upgrade, each of
// which completes or puts back what it changed. Every file a transaction
// overwrites is first saved into a backup directory and recorded; on a
// failure the records are restored in reverse order and the service change
// is finished as failed, which restores the service.
//
// The configuration, its .bak and the backups hold keys in clear: they are
// files of mode 0600 in directories of mode 0700.
//
// The transactions run on the caller's task; the caller holds the
// installation's locks for the whole operation.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "deploy/windows/installer/control.h"
#include "deploy/windows/installer/options.h"
#include "kit/result.h"
#include "platform/osenv/env.h"
#include "platform/service.h"

namespace installer {

// Copies a file: the target's parents are made (0700), the target is
// created with `mode` or truncated (a data file, one without execute bits
// in `mode`, whose bits are wider than `mode` is made anew), written
// through a fixed buffer and flushed to stable storage before it is closed.
kit::Error CopyFile(osenv::Env& env, const std::string& source, const std::string& target, uint32_t mode = 0600);

// Copies every file of the package tree (EachFile's rules: no links, safe
// names) to the same relative path under `target`, as programs (0700).
kit::Error CopyPayload(osenv::Env& env, const std::string& source, const std::string& target);

// Removes a directory with everything in it; a missing one is fine. Links
// are removed, not followed.
kit::Error RemoveAll(osenv::Env& env, const std::string& path);

// Creates a new directory (0700) under `parent` named `prefix` and a random
// decimal number.
kit::Result<std::string> CreateUniqueDir(osenv::Env& env, const std::string& parent, const std::string& prefix);

// One file a transaction touched.
struct ChangedFile {
  std::string target;
  std::string saved;
  bool existed = false;
};

// The files of one transaction, in the order first changed.
class FileChanges {
 public:
  explicit FileChanges(osenv::Env& env, std::vector<ChangedFile> files = {}) : env_(env), files_(std::move(files)) {}
  // Saves the target (when it exists) and records it. The saved copy
  // appears whole or not at all (written beside it, then renamed).
  kit::Error Save(const std::string& target, const std::string& saved);
  // Saves the target, then copies `source` over it; the record stays even
  // when the copy fails, so a rollback repairs a half-written target.
  kit::Error Replace(const std::string& source, const std::string& target, const std::string& saved,
                     uint32_t mode = 0600);
  const std::vector<ChangedFile>& files() const { return files_; }
  osenv::Env& env() const { return env_; }

 private:
  osenv::Env& env_;
  std::vector<ChangedFile> files_;
};

// Restores the files (last first) and then the service (Finish false). A
// file that cannot be restored leaves the service stopped and disabled. A
// target that existed but has no saved copy was never replaced (its save
// had not completed) and stays as it is.
kit::Error RollbackChange(ServiceChange& change, const FileChanges& changes);

// The marker of an open change in the home directory: written before a
// transaction touches the program directory or the configuration, removed
// once it has committed or rolled back. It names the backup, the service
// as the change found it and every file the change is to write, so that a
// later run can undo a change whose run was interrupted.
inline constexpr const char* kChangeMarker = "change.open";

struct OpenChange {
  std::string backup;  // the directory of the saved copies
  ServiceFound service;
  std::vector<ChangedFile> files;
};

kit::Error WriteOpenChange(osenv::Env& env, const std::string& home, const OpenChange& change);
// The open change of `home`; nullopt when there is none.
kit::Result<std::optional<OpenChange>> ReadOpenChange(osenv::Env& env, const std::string& home);

// Undoes the change an interrupted run left open in `home`: stops the
// service, restores the files from the backup (removing those the change
// added), puts the service back as the change found it (its configured
// start type and recovery actions, not the disabled ones of the change;
// started again when it ran), then removes the backup and the marker. No
// marker: nothing to do. The caller holds the installation's locks. A
// failure keeps the marker and the backup for the next run.
kit::Error RecoverInterruptedChange(osenv::Env& env, const std::string& home, WindowsService& service,
                                    std::ostream& out);

// The daemon's side, at its start: when `home` has an open change and no
// installer run holds upgrade.lock, the run that began it was interrupted
// after it started this daemon, whose programs are the change's: the
// change is finished instead of undone. The service gets its configured
// start type and recovery actions back (those the change found, or an
// install's committed ones), and the backup and the marker are removed.
// The service manager is the host's (state in `state_dir`).
kit::Error FinishInterruptedChange(osenv::Env& env, const std::string& home, const std::string& state_dir,
                                   const platform::SystemdPlaces& systemd);

// What Install needs beside the service.
struct InstallContext {
  osenv::Env& env;
  std::ostream& out;
  kit::Duration start_limit = std::chrono::seconds(60);
};

// Generates the configuration with the package's cfgsmith.exe, puts the
// programs in place and registers and starts the service.
kit::Error Install(Service& service, const InstallOptions& options, const InstallContext& ctx);

// Stops and deletes the service; no file is touched.
kit::Error Uninstall(Service& service);

// Uninstall on `service`; a service already marked for deletion when it was
// looked at is waited for (60 s) instead.
kit::Error UninstallService(WindowsService& service);

// Replaces the programs of `program_dir` with the package's, saving the
// earlier ones under `backup_dir`, and restarts the service (within
// `start_limit`); the configuration is not touched. The change is marked
// open in `home` while it runs.
kit::Error Upgrade(osenv::Env& env, const std::string& package, const std::string& program_dir,
                   const std::string& backup_dir, const std::string& home, Service& service, std::ostream& out,
                   kit::Duration start_limit = std::chrono::seconds(120));

}  // namespace installer
