// The POSIX Env: plain system calls, each retried on EINTR, each failure
// turned into a PathError by osenv/error.h.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/osenv/env.h"
#include "platform/osenv/error.h"

namespace osenv {

namespace {

// The system calls take the path up to its first NUL, so "a\0b" would act on "a"; callers refuse
// such paths with EINVAL instead.
bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

FileType TypeOfMode(mode_t m) {
  if (S_ISREG(m)) return FileType::kRegular;
  if (S_ISDIR(m)) return FileType::kDirectory;
  if (S_ISLNK(m)) return FileType::kSymlink;
  if (S_ISFIFO(m)) return FileType::kFifo;
  if (S_ISSOCK(m)) return FileType::kSocket;
  if (S_ISBLK(m)) return FileType::kBlockDevice;
  if (S_ISCHR(m)) return FileType::kCharDevice;
  return FileType::kOther;
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo fi;
  fi.type = TypeOfMode(st.st_mode);
  // Drops the file type bits and keeps the permission, set-id and sticky bits: 0100644 becomes
  // 0644.
  fi.mode = static_cast<uint32_t>(st.st_mode & 07777);
  fi.size = static_cast<uint64_t>(st.st_size);
  fi.dev = static_cast<uint64_t>(st.st_dev);
  fi.ino = static_cast<uint64_t>(st.st_ino);
  fi.nlink = static_cast<uint64_t>(st.st_nlink);
  fi.uid = static_cast<uint32_t>(st.st_uid);
  fi.gid = static_cast<uint32_t>(st.st_gid);
  // Seconds and nanoseconds are summed before the cast, so precision is lost only where WallTime's
  // own tick is coarser.
  fi.mtime = kit::WallTime(std::chrono::duration_cast<kit::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return fi;
}

// open(2), retried on EINTR (opening a FIFO or a slow device can be
// interrupted).
int OpenRetry(const std::string& path, int flags, mode_t perm = 0) {
  for (;;) {
    // Close-on-exec is set in the open itself, leaving no moment in which another thread's fork
    // and exec could pass the descriptor on. For LockFile this also matters because an inherited
    // copy would keep the lock held.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, perm);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Owns the descriptor from construction to destruction; the path is kept only to name the file in
// errors and is not looked up again.
class PosixReadableFile final : public ReadableFile {
 public:
  PosixReadableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixReadableFile() override { ::close(fd_); }

  kit::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      // A count below n is a normal result, not an error; callers that want everything loop until
      // 0, as ReadAll does.
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return PathErrno("read", path_, errno);
    }
  }

  kit::Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) override {
    for (;;) {
      // pread leaves the file position alone, so calls of ReadAt can be mixed with Read without
      // disturbing it.
      ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(offset));
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return PathErrno("read", path_, errno);
    }
  }

  kit::Result<int64_t> Seek(int64_t offset, Whence whence) override {
    int w = whence == Whence::kSet ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
    // A position past the end is accepted, and reads there return 0; one before the start fails
    // with EINVAL.
    off_t r = ::lseek(fd_, static_cast<off_t>(offset), w);
    if (r < 0) return PathErrno("seek", path_, errno);
    return static_cast<int64_t>(r);
  }

  kit::Result<FileInfo> Stat() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return PathErrno("stat", path_, errno);
    return InfoOf(st);
  }

 private:
  const int fd_;
  const std::string path_;
};

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  kit::Error Append(std::string_view data, size_t* written) override {
    size_t done = 0;
    kit::Error err;
    // After Close the error is set before the loop, so nothing is written and the count reported
    // is 0, even for empty data.
    if (fd_ < 0) err = PathErrno("write", path_, EBADF);
    while (!err && done < data.size()) {
      // write may take only part of the data: if 4 of 10 bytes go through, the next call offers
      // the remaining 6. Should that call fail, `*written` is 4.
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        // An interrupted call leaves err empty, so the loop tries again from the same place;
        // another error ends it.
        if (errno != EINTR) err = PathErrno("write", path_, errno);
        continue;
      }
      done += static_cast<size_t>(n);
    }
    if (written) *written = done;
    return err;
  }

  kit::Error Sync() override {
    if (fd_ < 0) return PathErrno("sync", path_, EBADF);
    // fdatasync flushes the data and the metadata needed to read it back, such as a new size, but
    // may leave out the timestamps.
    if (::fdatasync(fd_) != 0) return PathErrno("sync", path_, errno);
    return {};
  }

  kit::Error Close() override {
    if (fd_ < 0) return {};
    // The descriptor is gone even when close reports an error: never retry.
    int fd = std::exchange(fd_, -1);
    // Linux has released the descriptor even on EINTR, so an interruption counts as closed. A
    // retry could close a descriptor another thread has just been given.
    if (::close(fd) != 0 && errno != EINTR) return PathErrno("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  const std::string path_;
};

// The type a directory entry reports; nullopt when the file system does not
// say.
std::optional<FileType> TypeOfEntry(unsigned char d_type) {
  if (d_type == DT_UNKNOWN) return std::nullopt;
  // DTTOIF turns the entry's type into the file type bits of a mode, so the same mapping serves
  // entries and stat results.
  return TypeOfMode(DTTOIF(d_type));
}

// A directory read with readdir; its entries examined with fstatat on its
// descriptor.
class PosixDirectory final : public Directory {
 public:
  // Takes over `d`; closedir also closes the descriptor beneath it.
  PosixDirectory(DIR* d, std::string path) : d_(d), path_(std::move(path)) {}
  ~PosixDirectory() override { ::closedir(d_); }

  kit::Result<bool> Next(DirectoryEntry* entry) override {
    for (;;) {
      // readdir returns null both at the end and on failure, and leaves errno alone at the end.
      // Clearing it before each call is what tells the two apart.
      errno = 0;
      struct dirent* e = ::readdir(d_);
      if (e == nullptr) {
        if (errno != 0) return PathErrno("readdir", path_, errno);
        return false;
      }
      const char* n = e->d_name;
      // Leaves out exactly "." and ".."; hidden names such as ".a" and "..a" are reported.
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      *entry = DirectoryEntry{n, TypeOfEntry(e->d_type)};
      return true;
    }
  }

  kit::Result<FileInfo> Lstat(std::string_view name) override {
    // The name with its NUL, without an allocation.
    char buf[PATH_MAX];
    // Using >= keeps one byte for the NUL, so the longest name accepted is PATH_MAX - 1 bytes.
    if (name.size() >= sizeof buf) return PathErrno("lstat", EntryPath(path_, name), ENAMETOOLONG);
    if (name.find('\0') != std::string_view::npos) return PathErrno("lstat", EntryPath(path_, name), EINVAL);
    std::memcpy(buf, name.data(), name.size());
    buf[name.size()] = '\0';
    struct stat st;
    // The name is resolved from the open directory, so this keeps working after the directory is
    // renamed, though errors still give the path it was opened by.
    if (::fstatat(::dirfd(d_), buf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return PathErrno("lstat", EntryPath(path_, name), errno);
    }
    return InfoOf(st);
  }

 private:
  DIR* const d_;
  const std::string path_;
};

class PosixFileLock final : public FileLock {
 public:
  explicit PosixFileLock(int fd) : fd_(fd) {}
  // Closing the descriptor releases the lock.
  ~PosixFileLock() override { ::close(fd_); }

 private:
  const int fd_;
};

class PosixEnv final : public Env {
 public:
  kit::Result<std::unique_ptr<ReadableFile>> NewReadableFile(const std::string& path) override {
    if (path.empty()) return PathErrno("open", path, ENOENT);
    if (HasNul(path)) return PathErrno("open", path, EINVAL);
    // Non-blocking only for the open itself: a FIFO would otherwise hold the
    // caller until some writer opens it.
    int fd = OpenRetry(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return PathErrno("open", path, errno);
    // From here `file` owns the descriptor, so each early return below closes it; errno is read
    // into the error before that close can change it.
    auto file = std::make_unique<PosixReadableFile>(fd, path);
    struct stat st;
    if (::fstat(fd, &st) != 0) return PathErrno("open", path, errno);
    // open(2) accepts a directory for reading, and only a later read would fail, so it is refused
    // here.
    if (S_ISDIR(st.st_mode)) return PathErrno("open", path, EISDIR);
    // F_SETFL replaces the changeable flags as a set, so the present ones are fetched first and
    // only O_NONBLOCK is taken out.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return PathErrno("open", path, errno);
    flags &= ~O_NONBLOCK;
    // Reads leave the access time be where the process may ask so (it owns
    // the file, or may act as its owner): a file read after every write
    // would otherwise have its inode written back for each read. Elsewhere
    // the reads go as they would.
    if (::fcntl(fd, F_SETFL, flags | O_NOATIME) != 0 && ::fcntl(fd, F_SETFL, flags) != 0) {
      // Reached only when setting the flags failed both with O_NOATIME and without it; errno is
      // that of the second attempt.
      return PathErrno("open", path, errno);
    }
    return std::unique_ptr<ReadableFile>(std::move(file));
  }

  kit::Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path, WriteMode mode,
                                                             uint32_t perm) override {
    if (HasNul(path)) return PathErrno("open", path, EINVAL);
    int flags = O_WRONLY | O_CREAT;
    switch (mode) {
      case WriteMode::kTruncate:
        flags |= O_TRUNC;
        break;
      case WriteMode::kAppend:
        // The kernel moves to the current end at each write, so data added through another
        // descriptor is not overwritten.
        flags |= O_APPEND;
        break;
      case WriteMode::kCreateNew:
        flags |= O_EXCL;
        break;
    }
    int fd = OpenRetry(path, flags, static_cast<mode_t>(perm));
    if (fd < 0) return PathErrno("open", path, errno);
    return std::unique_ptr<WritableFile>(std::make_unique<PosixWritableFile>(fd, path));
  }

  kit::Result<FileInfo> Stat(const std::string& path) override {
    if (HasNul(path)) return PathErrno("stat", path, EINVAL);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return PathErrno("stat", path, errno);
    return InfoOf(st);
  }

  kit::Result<FileInfo> Lstat(const std::string& path) override {
    if (HasNul(path)) return PathErrno("lstat", path, EINVAL);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return PathErrno("lstat", path, errno);
    return InfoOf(st);
  }

  kit::Result<std::string> ReadLink(const std::string& path) override {
    if (HasNul(path)) return PathErrno("readlink", path, EINVAL);
    std::vector<char> buf(256);
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      // readlink adds no NUL, so the count alone marks the end of the target. A 256-byte target
      // fills the first buffer and is read again with 512; growth stops at 1 MiB with
      // ENAMETOOLONG.
      if (n < 0) return PathErrno("readlink", path, errno);
      // A full buffer may mean a cut target: ask again with more room.
      if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
      if (buf.size() >= (1u << 20)) return PathErrno("readlink", path, ENAMETOOLONG);
      buf.resize(buf.size() * 2);
    }
  }

  // Built on OpenDir and Next, so failures read "open" or "readdir"; an error midway discards the
  // names gathered so far.
  kit::Result<std::vector<DirEntry>> ListDir(const std::string& dir) override {
    kit::Result<std::unique_ptr<Directory>> d = OpenDir(dir);
    if (!d) return d.error();
    std::vector<DirEntry> out;
    DirectoryEntry e;
    for (;;) {
      kit::Result<bool> more = (*d)->Next(&e);
      if (!more) return more.error();
      if (!*more) return out;
      // The name is copied because the view points into readdir's storage, which the next call may
      // overwrite.
      DirEntry entry{std::string(e.name), e.type.value_or(FileType::kOther)};
      // If the entry cannot be examined, perhaps because it was removed meanwhile, it stays in the
      // list as kOther and the listing goes on.
      if (!e.type) {
        // Some file systems do not say; ask.
        if (kit::Result<FileInfo> info = (*d)->Lstat(e.name)) entry.type = info->type;
      }
      out.push_back(std::move(entry));
    }
  }

  kit::Result<std::unique_ptr<Directory>> OpenDir(const std::string& dir) override {
    if (HasNul(dir)) return PathErrno("open", dir, EINVAL);
    // O_DIRECTORY makes anything but a directory fail with ENOTDIR at the open.
    int fd = OpenRetry(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return PathErrno("open", dir, errno);
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      // On failure fdopendir has not taken the descriptor, so it is closed here, with errno saved
      // first because close may change it.
      int err = errno;
      ::close(fd);
      return PathErrno("open", dir, err);
    }
    return std::unique_ptr<Directory>(std::make_unique<PosixDirectory>(d, dir));
  }

  kit::Error CreateDir(const std::string& dir, uint32_t perm) override {
    if (HasNul(dir)) return PathErrno("mkdir", dir, EINVAL);
    if (::mkdir(dir.c_str(), static_cast<mode_t>(perm)) != 0) return PathErrno("mkdir", dir, errno);
    return {};
  }

  kit::Error RemoveFile(const std::string& path) override {
    if (HasNul(path)) return PathErrno("remove", path, EINVAL);
    // unlink refuses directories; those go through RemoveDir.
    if (::unlink(path.c_str()) != 0) return PathErrno("remove", path, errno);
    return {};
  }

  kit::Error RemoveDir(const std::string& dir) override {
    if (HasNul(dir)) return PathErrno("remove", dir, EINVAL);
    if (::rmdir(dir.c_str()) != 0) return PathErrno("remove", dir, errno);
    return {};
  }

  kit::Error Rename(const std::string& from, const std::string& to) override {
    if (HasNul(from) || HasNul(to)) return PathErrno("rename", from, EINVAL);
    // A move between file systems fails with EXDEV; nothing is copied instead. Errors name `from`
    // even when `to` is the cause.
    if (::rename(from.c_str(), to.c_str()) != 0) return PathErrno("rename", from, errno);
    return {};
  }

  kit::Error SyncDir(const std::string& dir) override {
    if (HasNul(dir)) return PathErrno("sync", dir, EINVAL);
    // A read-only descriptor is enough for fsync, and a directory cannot be opened for writing.
    int fd = OpenRetry(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return PathErrno("sync", dir, errno);
    int rc = ::fsync(fd);
    // Saved before close can change errno; it means something only when rc is not 0.
    int err = errno;
    ::close(fd);
    // Some file systems cannot flush a directory and say EINVAL; their
    // entries are as durable as they will get.
    if (rc != 0 && err != EINVAL) return PathErrno("sync", dir, err);
    return {};
  }

  kit::Result<std::unique_ptr<FileLock>> LockFile(const std::string& path) override {
    if (HasNul(path)) return PathErrno("lock", path, EINVAL);
    // Opened without O_TRUNC, so an existing file's content survives. The file stays in place
    // after the lock is released.
    int fd = OpenRetry(path, O_RDWR | O_CREAT, 0644);
    if (fd < 0) return PathErrno("lock", path, errno);
    // flock locks belong to the open file, so a second LockFile of the same
    // path fails inside one process as well as across processes.
    for (;;) {
      // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK rather than wait.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return PathErrno("lock", path, err);
    }
    return std::unique_ptr<FileLock>(std::make_unique<PosixFileLock>(fd));
  }
  std::optional<std::string> Getenv(const std::string& name) override {
    const char* v = ::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // Copied at once, since getenv's pointer leads into the environment, which a later setenv may
    // change.
    return std::string(v);
  }
};

}  // namespace

// The static is initialised once even when several threads make the first call together, so they
// all get the same Env.
Env& Default() {
  // Never destroyed: it may be used by tasks still running at exit.
  static Env* const env = new PosixEnv;
  return *env;
}

}  // namespace osenv
