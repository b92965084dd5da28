// The agent's seam to the operating system's files.
//
// An Env is the one interface through which the agent opens, reads, writes,
// flushes, renames, lists, removes and locks files, and looks up the
// process's environment variables. Default() is the real POSIX
// implementation (env_posix.cc); tests substitute an Env that injects
// failures (short reads, read and write errors, a full disk, failing fsync)
// and simulates a crash that loses every write not yet made durable, so
// crash safety is shown by test rather than assumed, and that holds the
// variables a test sets instead of the process's. EnvWrapper forwards every
// call to another Env, so a layer that changes a few calls (a test's, a
// limiter's) stacks on the real one. Platform differences live only behind
// this interface; the rest of the code never asks which platform it runs on.
//
// Durability model, which every implementation keeps and callers rely on:
// data appended to a WritableFile is durable only after that file's Sync()
// returns; a new name, a rename or a removal in a directory is durable only
// after SyncDir() of that directory returns. A crash keeps durable state and
// may lose anything else.
//
// Errors are kit::Error values built by osenv/error.h: a PathError naming the
// operation and the path ("open /x/y: No such file or directory") whose
// cause is a SysError carrying the system error number and its
// kit::ErrorKind. Nothing here throws.
//
// Ownership: objects returned by an Env (files, directories, locks) are
// owned by the caller and must be destroyed before the Env. Default() lives
// for the whole process and is never destroyed.
//
// Thread safety: an Env is safe for concurrent use by several threads
// without any external synchronisation. A ReadableFile, WritableFile or
// Directory is not: one thread at a time (or external locking) per object.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/result.h"
#include "kit/timer.h"

namespace osenv {

enum class FileType { kRegular, kDirectory, kSymlink, kFifo, kSocket, kBlockDevice, kCharDevice, kOther };

// Where Seek counts from.
enum class Whence { kSet, kCurrent, kEnd };

// What stat tells about a file. On Linux the identity is (dev, ino).
struct FileInfo {
  FileType type = FileType::kOther;
  uint32_t mode = 0;  // permission bits, at most 07777
  uint64_t size = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t nlink = 0;  // 0 for an open file whose every name was removed
  uint32_t uid = 0;
  uint32_t gid = 0;
  kit::WallTime mtime;

  bool IsRegular() const { return type == FileType::kRegular; }
  bool IsDir() const { return type == FileType::kDirectory; }
};

// One name in a directory; `type` is that of the entry itself (a link is
// kSymlink, not followed).
struct DirEntry {
  std::string name;
  FileType type = FileType::kOther;
};

// One entry of an open directory as the directory reports it: its name and,
// when the directory tells, the entry's own type (a link is kSymlink, not
// followed); nullopt when it does not (some file systems never do). The
// type is a hint taken without examining the entry. The name is valid until
// the next call of Next.
struct DirectoryEntry {
  std::string_view name;
  std::optional<FileType> type;
};

// A directory open for reading its entries one at a time and examining them
// relative to it, which is cheaper than through their whole paths. Failures
// name the directory ("readdir <dir>: ...") or the entry's whole path
// ("lstat <dir>/<name>: ...", the text Env::Lstat of that path gives).
class Directory {
 public:
  virtual ~Directory() = default;

  // The next entry, "." and ".." left out, in no given order: true with
  // `*entry` filled, false at the end.
  virtual kit::Result<bool> Next(DirectoryEntry* entry) = 0;
  // Information about the entry `name` of this directory, a link not
  // followed (Env::Lstat of the entry's path).
  virtual kit::Result<FileInfo> Lstat(std::string_view name) = 0;
};

// The path of the entry `name` of `dir`: the two joined by one '/' ("."
// and "" give the bare name), the form Directory failures name.
std::string EntryPath(std::string_view dir, std::string_view name);

// A file open for reading.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;

  // Reads up to n bytes at the current position and moves past them; 0 at
  // the end of the file.
  virtual kit::Result<size_t> Read(char* buf, size_t n) = 0;
  // Reads up to n bytes at `offset`, leaving the position where it was.
  virtual kit::Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) = 0;
  // Moves the position and returns it.
  virtual kit::Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
  // Information about the open file (its identity even if renamed).
  virtual kit::Result<FileInfo> Stat() = 0;
};

// A file open for writing. The destructor closes it without reporting;
// call Close() to learn whether closing failed.
class WritableFile {
 public:
  virtual ~WritableFile() = default;

  // Writes all of `data` at the end of the file. On error some prefix of
  // `data` may have reached the file; `*written` (when given) holds its
  // length, on success the whole size.
  virtual kit::Error Append(std::string_view data, size_t* written = nullptr) = 0;
  // Makes everything appended so far durable.
  virtual kit::Error Sync() = 0;
  // Closes the file; later calls return no error and do nothing.
  virtual kit::Error Close() = 0;
};

// A held lock on a file; released by destruction.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// How NewWritableFile treats an existing file.
enum class WriteMode {
  kTruncate,   // create or empty it
  kAppend,     // create or keep its content and write after it
  kCreateNew,  // create; an existing name (a link too) fails with kExists
};

class Env {
 public:
  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  virtual ~Env() = default;

  // Opens a file for reading. Directories are refused (kIsDirectory); a FIFO
  // does not block the open until a writer comes. Where the process may
  // (it owns the file, or may act as its owner) the reads leave the file's
  // access time as it was.
  virtual kit::Result<std::unique_ptr<ReadableFile>> NewReadableFile(const std::string& path) = 0;

  // Opens a file for writing; `perm` (before the process's umask) applies
  // when the file is created.
  virtual kit::Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path, WriteMode mode,
                                                                     uint32_t perm) = 0;

  // Information about the file at `path`, a final link followed (Stat) or
  // not (Lstat).
  virtual kit::Result<FileInfo> Stat(const std::string& path) = 0;
  virtual kit::Result<FileInfo> Lstat(const std::string& path) = 0;

  // The target text of the symbolic link at `path`, as stored.
  virtual kit::Result<std::string> ReadLink(const std::string& path) = 0;

  // The names in a directory, without "." and "..", in no given order.
  virtual kit::Result<std::vector<DirEntry>> ListDir(const std::string& dir) = 0;

  // Opens a directory to read its entries one by one; fails as ListDir
  // does ("open <dir>: ..."). This default reads the ListDir listing and
  // examines each entry through Lstat of its path; an Env with a cheaper
  // way overrides it.
  virtual kit::Result<std::unique_ptr<Directory>> OpenDir(const std::string& dir);

  // Makes one directory; an existing name fails with kExists.
  virtual kit::Error CreateDir(const std::string& dir, uint32_t perm) = 0;
  // Removes a file (or link); a missing one fails with kNotFound.
  virtual kit::Error RemoveFile(const std::string& path) = 0;
  // Removes an empty directory.
  virtual kit::Error RemoveDir(const std::string& dir) = 0;
  // Moves `from` onto `to` in one step, replacing a file at `to`.
  virtual kit::Error Rename(const std::string& from, const std::string& to) = 0;
  // Makes the directory's entries (new names, renames, removals) durable.
  virtual kit::Error SyncDir(const std::string& dir) = 0;

  // Takes an exclusive lock on the file at `path` (created when missing,
  // mode 0644), without waiting: a lock held elsewhere, in this process or
  // another, fails with kBusy.
  virtual kit::Result<std::unique_ptr<FileLock>> LockFile(const std::string& path) = 0;

  // The value of the environment variable `name`; nullopt when it is not
  // set (a variable set to "" is the empty value).
  virtual std::optional<std::string> Getenv(const std::string& name) = 0;
};

// An Env that forwards every call to `target`, which must outlive it. A
// layer derives from it and overrides only the calls it changes.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}

  Env& target() const { return target_; }

  kit::Result<std::unique_ptr<ReadableFile>> NewReadableFile(const std::string& path) override;
  kit::Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path, WriteMode mode,
                                                             uint32_t perm) override;
  kit::Result<FileInfo> Stat(const std::string& path) override;
  kit::Result<FileInfo> Lstat(const std::string& path) override;
  kit::Result<std::string> ReadLink(const std::string& path) override;
  kit::Result<std::vector<DirEntry>> ListDir(const std::string& dir) override;
  kit::Result<std::unique_ptr<Directory>> OpenDir(const std::string& dir) override;
  kit::Error CreateDir(const std::string& dir, uint32_t perm) override;
  kit::Error RemoveFile(const std::string& path) override;
  kit::Error RemoveDir(const std::string& dir) override;
  kit::Error Rename(const std::string& from, const std::string& to) override;
  kit::Error SyncDir(const std::string& dir) override;
  kit::Result<std::unique_ptr<FileLock>> LockFile(const std::string& path) override;
  std::optional<std::string> Getenv(const std::string& name) override;

 private:
  Env& target_;
};

// The POSIX implementation; one for the whole process, never destroyed.
Env& Default();

// Helpers on top of any Env.

// Reads from the current position to the end of the file.
kit::Result<std::string> ReadAll(ReadableFile& file);

// Reads a whole regular file; any other kind of file is refused
// ("<path> is not a regular file").
kit::Result<std::string> ReadFileToString(Env& env, const std::string& path);

// Makes `dir` and every missing parent with mode `perm`; existing
// directories are fine, an existing non-directory fails with kNotDirectory.
kit::Error CreateDirs(Env& env, const std::string& dir, uint32_t perm);

}  // namespace osenv
