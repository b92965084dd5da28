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

#include <ostream>
#include <string>
#include <vector>

#include "deploy/windows/installer/control.h"
#include "deploy/windows/installer/options.h"
#include "kit/result.h"
#include "platform/osenv/env.h"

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
  explicit FileChanges(osenv::Env& env) : env_(env) {}
  // Saves the target (when it exists) and records it.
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
// file that cannot be restored leaves the service stopped and disabled.
kit::Error RollbackChange(ServiceChange& change, const FileChanges& changes);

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
// `start_limit`); the configuration is not touched.
kit::Error Upgrade(osenv::Env& env, const std::string& package, const std::string& program_dir,
                   const std::string& backup_dir, Service& service, std::ostream& out,
                   kit::Duration start_limit = std::chrono::seconds(120));

}  // namespace installer
