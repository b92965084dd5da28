// An in-memory file system that fails on request and can crash.
//
// FaultEnv implements osenv::Env entirely in memory, keeping for every file
// both its current content and the content last made durable (by Sync), and
// for every directory both its current entries and those last made durable
// (by SyncDir). Crash() throws away everything that was not durable, as a
// power cut would: unsynced appends vanish, and so do new names, renames and
// removals whose directory was not synced. A test runs code against the
// env, crashes it at any point, and checks what is left.
//
//   testsupport::FaultEnv env;
//   env.Inject(FaultEnv::Op::kAppend, ENOSPC);  // the next write: disk full
//   env.StopAfter(3);        // the machine dies after three more changes
//   ...
//   env.Crash();             // back to the durable state; env usable again
//
// Paths are absolute POSIX paths; "/" exists from the start. Links are not
// modelled: Lstat is Stat. Injected failures and StopAfter apply to the
// operations named in Op; reads always work, but for a listing or a read
// that a fault of kind kList or kRead names, and a read that ShortReads
// cuts short. OpenDir is the Env's own, on ListDir and Lstat.
//
// It has no environment variables: Getenv finds none (a VarsEnv stacked on
// it gives a test its own).
//
// Thread safety: every method, and the files it hands out, may be used from
// several threads; one mutex guards the whole file system.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/osenv/env.h"

namespace testsupport {

class FaultEnv final : public osenv::Env {
 public:
  // The operations a fault can hit.
  enum class Op {
    kOpen,     // NewWritableFile
    kAppend,   // WritableFile::Append
    kSync,     // WritableFile::Sync
    kClose,    // WritableFile::Close
    kRename,   // Rename
    kRemove,   // RemoveFile, RemoveDir
    kMkdir,    // CreateDir
    kSyncDir,  // SyncDir
    kLock,     // LockFile
    kAny,      // any of the above (for Inject)
    kList,     // ListDir, OpenDir: a read, so neither kAny nor StopAfter
    kRead,     // ReadableFile::Read, ReadAt: neither kAny nor StopAfter
  };

  FaultEnv();
  ~FaultEnv() override;

  // Fails operations of kind `op` (kAny: every kind) on paths containing
  // `path_part` with the system error `err`: after letting `skip` matching
  // calls pass, the next `times` ones fail (times < 0: all of them). A
  // failing Append writes nothing; see SetFreeSpace for a disk that fills up
  // mid-write.
  void Inject(Op op, int err, std::string path_part = "", int skip = 0, int times = 1);
  void ClearFaults();

  // Bytes that appends may still add in total before the disk is full; an
  // append beyond it writes what fits and fails with ENOSPC. Unlimited
  // when never set.
  void SetFreeSpace(uint64_t bytes);

  // Reads (Read, ReadAt) of files whose path contains `path_part` give at
  // most `max_bytes` (at least 1) each, as a pipe or a network file system
  // may; a reader that takes one short read for the end loses the rest.
  void ShortReads(size_t max_bytes, std::string path_part = "");

  // After `n` more operations of the kinds in Op, every such operation fails
  // with EIO, as if the machine had stopped: the changes made so far are
  // kept (durable or not) until Crash().
  void StopAfter(int n);

  // Drops every change that is not durable, lifts StopAfter and the
  // injected faults, and invalidates every open file (later use fails with
  // EBADF), as a restart would.
  void Crash();

  // The operations done so far, one line each ("append /d/f 3", "sync /d/f",
  // "rename /d/a /d/b", "syncdir /d", ...), failed ones with " FAILED".
  std::vector<std::string> Log() const;

  // Test set-up: writes `content` durably to `path`. The parent directories
  // must exist; their names are made durable too.
  void PutDurable(const std::string& path, const std::string& content);

  // osenv::Env
  kit::Result<std::unique_ptr<osenv::ReadableFile>> NewReadableFile(const std::string& path) override;
  kit::Result<std::unique_ptr<osenv::WritableFile>> NewWritableFile(const std::string& path, osenv::WriteMode mode,
                                                                    uint32_t perm) override;
  kit::Result<osenv::FileInfo> Stat(const std::string& path) override;
  kit::Result<osenv::FileInfo> Lstat(const std::string& path) override;
  kit::Result<std::string> ReadLink(const std::string& path) override;
  kit::Result<std::vector<osenv::DirEntry>> ListDir(const std::string& dir) override;
  kit::Error CreateDir(const std::string& dir, uint32_t perm) override;
  kit::Error RemoveFile(const std::string& path) override;
  kit::Error RemoveDir(const std::string& dir) override;
  kit::Error Rename(const std::string& from, const std::string& to) override;
  kit::Error SyncDir(const std::string& dir) override;
  kit::Result<std::unique_ptr<osenv::FileLock>> LockFile(const std::string& path) override;
  std::optional<std::string> Getenv(const std::string& name) override;

  struct Node;  // a file or directory; defined in the .cc

 private:
  class File;
  class Lock;
  struct Fault {
    Op op;
    int err;
    std::string path_part;
    int skip;
    int times;
  };
  friend class File;
  friend class Lock;

  // With mu_ held: the failure `op` on `path` must report, or 0.
  int FaultLocked(Op op, const std::string& path);
  // With mu_ held: that failure as the error of `verb` on `path`, logged as
  // `line`; empty when the operation may go ahead.
  kit::Error FailLocked(Op op, const char* verb, const std::string& path, std::string line);
  kit::Error Remove(const std::string& path, bool dir);
  // With mu_ held: the directory holding `path` and the last element.
  kit::Result<std::pair<std::shared_ptr<Node>, std::string>> ParentLocked(const std::string& op,
                                                                          const std::string& path);
  kit::Result<std::shared_ptr<Node>> LookupLocked(const std::string& op, const std::string& path);
  void LogLocked(std::string line, int err);
  osenv::FileInfo InfoLocked(const Node& n) const;

  mutable std::mutex mu_;
  std::shared_ptr<Node> root_;          // guarded by mu_
  std::vector<Fault> faults_;           // guarded by mu_
  std::optional<uint64_t> free_space_;  // guarded by mu_
  std::optional<int> ops_left_;         // guarded by mu_
  struct ShortRead {
    size_t max_bytes;
    std::string path_part;
  };
  std::optional<ShortRead> short_reads_;  // guarded by mu_
  uint64_t generation_ = 0;               // bumped by Crash; guarded by mu_
  uint64_t next_ino_ = 1;                 // guarded by mu_
  std::vector<std::string> log_;          // guarded by mu_
};

}  // namespace testsupport
