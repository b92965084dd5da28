/*
 * Keeps a file system in memory twice over: the live state that calls see, and the durable state
 * that a crash falls back to. Writes and directory changes touch the live state; Sync copies one
 * file's bytes and SyncDir one directory's names into the durable one. Operations hold mu_, ask
 * FaultLocked whether a planned fault applies, and log what they changed. Nodes are shared between
 * directories and open files, so an open file survives its removal or renaming. Helpers with names
 * ending in Locked need mu_ held by the caller.
 */
#include "testsupport/fault_env.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/osenv/error.h"

namespace testsupport {

using osenv::PathErrno;

// A file or directory with its live and its durable state. Names and bytes become durable
// separately: a new file whose directory was synced, but which was not synced itself, is there
// after a crash and is empty.
struct FaultEnv::Node {
  bool dir = false;
  uint64_t ino = 0;
  // Reported by Stat; no operation here refuses access because of it.
  uint32_t perm = 0;
  kit::WallTime mtime;
  // Belongs to the node and not to its path, so it follows a rename. Revert leaves it alone; the
  // Lock object clears it.
  bool locked = false;
  std::string data, durable_data;                                         // files
  std::map<std::string, std::shared_ptr<Node>> entries, durable_entries;  // directories
};

namespace {

// The elements of an absolute path; nullopt for a relative one or one that
// climbs with "..".
std::optional<std::vector<std::string>> Elements(const std::string& path) {
  // An empty path counts as relative too.
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") return std::nullopt;
    // Empty parts and "." are dropped: "/a//./b/" gives a and b, and "/" gives an empty list,
    // which stands for the root.
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    i = j + 1;
  }
  return out;
}

// Back to the durable state, below `n`.
void Revert(FaultEnv::Node& n) {
  // A file goes back to the bytes of its last Sync, or to none if it never had one.
  if (!n.dir) {
    n.data = n.durable_data;
    return;
  }
  // The names go back first, so the walk below covers the children that survive, including those
  // removed since the last SyncDir.
  n.entries = n.durable_entries;
  for (auto& [name, child] : n.entries) Revert(*child);
}

}  // namespace

// An open file, used for reading and for writing. It reads the node's live bytes, so a reader sees
// what a writer appends later. gen_ is the generation at opening; Crash raises the environment's,
// and from then on the operations of this handle fail with EBADF, except Close, which succeeds.
// The environment must outlive it.
class FaultEnv::File final : public osenv::ReadableFile, public osenv::WritableFile {
 public:
  File(FaultEnv* env, std::shared_ptr<Node> node, std::string path, uint64_t gen)
      : env_(env), node_(std::move(node)), path_(std::move(path)), gen_(gen) {}

  kit::Result<size_t> Read(char* buf, size_t n) override {
    // ReadAt takes the mutex, so Read must not hold it here.
    auto r = ReadAt(pos_, buf, n);
    if (r) pos_ += *r;
    return r;
  }

  kit::Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) override {
    std::lock_guard lock(env_->mu_);
    if (gen_ != env_->generation_) return PathErrno("read", path_, EBADF);
    if (int err = env_->FaultLocked(Op::kRead, path_)) return PathErrno("read", path_, err);
    // At or past the end a read yields zero bytes and no error; this also keeps the subtraction
    // below from wrapping around.
    if (offset >= node_->data.size()) return size_t{0};
    size_t k = std::min<size_t>(n, node_->data.size() - offset);
    // With 10 bytes left, a request for 8 and a limit of 3, the read returns 3 and the caller has
    // to ask again.
    if (const auto& cut = env_->short_reads_; cut && path_.find(cut->path_part) != std::string::npos) {
      k = std::min(k, cut->max_bytes);
    }
    std::memcpy(buf, node_->data.data() + offset, k);
    return k;
  }

  kit::Result<int64_t> Seek(int64_t offset, osenv::Whence whence) override {
    std::lock_guard lock(env_->mu_);
    if (gen_ != env_->generation_) return PathErrno("seek", path_, EBADF);
    int64_t base = whence == osenv::Whence::kSet       ? 0
                   : whence == osenv::Whence::kCurrent ? static_cast<int64_t>(pos_)
                                                       : static_cast<int64_t>(node_->data.size());
    // A position before the start is refused. One past the end is allowed, and the next read there
    // gives zero bytes.
    if (base + offset < 0) return PathErrno("seek", path_, EINVAL);
    pos_ = static_cast<uint64_t>(base + offset);
    return base + offset;
  }

  kit::Result<osenv::FileInfo> Stat() override {
    std::lock_guard lock(env_->mu_);
    if (gen_ != env_->generation_) return PathErrno("stat", path_, EBADF);
    return env_->InfoLocked(*node_);
  }

  kit::Error Append(std::string_view data, size_t* written) override {
    if (written) *written = 0;
    std::lock_guard lock(env_->mu_);
    if (closed_ || gen_ != env_->generation_) return PathErrno("write", path_, EBADF);
    // An injected fault stores nothing and uses no free space, unlike a full disk below.
    if (int err = env_->FaultLocked(Op::kAppend, path_)) {
      env_->LogLocked(fmt::format("append {} {}", path_, data.size()), err);
      return PathErrno("write", path_, err);
    }
    size_t n = data.size();
    int err = 0;
    // A full disk takes what fits: with 10 bytes free, appending 16 stores 10, sets written to 10,
    // leaves 0 free and returns ENOSPC. The log line still shows the 16 asked for.
    if (env_->free_space_ && *env_->free_space_ < n) {
      n = static_cast<size_t>(*env_->free_space_);
      err = ENOSPC;
    }
    if (env_->free_space_) *env_->free_space_ -= n;
    node_->data.append(data.data(), n);
    if (written) *written = n;
    env_->LogLocked(fmt::format("append {} {}", path_, data.size()), err);
    if (err) return PathErrno("write", path_, err);
    return {};
  }

  kit::Error Sync() override {
    std::lock_guard lock(env_->mu_);
    if (closed_ || gen_ != env_->generation_) return PathErrno("sync", path_, EBADF);
    int err = env_->FaultLocked(Op::kSync, path_);
    env_->LogLocked("sync " + path_, err);
    // After a failed sync the durable bytes stay as they were, so a crash loses what was appended
    // since the last good one.
    if (err) return PathErrno("sync", path_, err);
    node_->durable_data = node_->data;
    return {};
  }

  kit::Error Close() override {
    std::lock_guard lock(env_->mu_);
    if (closed_) return {};
    // Set before the fault is asked for: a close that fails has still closed the file, and a
    // second one returns success.
    closed_ = true;
    if (gen_ != env_->generation_) return {};
    int err = env_->FaultLocked(Op::kClose, path_);
    env_->LogLocked("close " + path_, err);
    if (err) return PathErrno("close", path_, err);
    return {};
  }

 private:
  FaultEnv* const env_;
  const std::shared_ptr<Node> node_;
  const std::string path_;
  const uint64_t gen_;
  uint64_t pos_ = 0;
  bool closed_ = false;  // guarded by env_->mu_
};

// Holding this object is holding the lock, and destroying it is the release. It shares the node,
// so releasing works even after the file was removed, but the environment must still exist.
class FaultEnv::Lock final : public osenv::FileLock {
 public:
  Lock(FaultEnv* env, std::shared_ptr<Node> node) : env_(env), node_(std::move(node)) {}
  ~Lock() override {
    std::lock_guard lock(env_->mu_);
    node_->locked = false;
  }

 private:
  FaultEnv* const env_;
  const std::shared_ptr<Node> node_;
};

// The root is in no directory's entries, and ParentLocked refuses "/", so it cannot be removed,
// renamed or replaced.
FaultEnv::FaultEnv() : root_(std::make_shared<Node>()) {
  root_->dir = true;
  root_->perm = 0755;
  root_->ino = next_ino_++;
}

FaultEnv::~FaultEnv() = default;

void FaultEnv::Inject(Op op, int err, std::string path_part, int skip, int times) {
  std::lock_guard lock(mu_);
  faults_.push_back(Fault{op, err, std::move(path_part), skip, times});
}

void FaultEnv::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

void FaultEnv::SetFreeSpace(uint64_t bytes) {
  std::lock_guard lock(mu_);
  free_space_ = bytes;
}

void FaultEnv::ShortReads(size_t max_bytes, std::string path_part) {
  std::lock_guard lock(mu_);
  // At least one byte, because a read of zero bytes would look like the end of the file.
  short_reads_ = ShortRead{std::max<size_t>(max_bytes, 1), std::move(path_part)};
}

// Hides the real process environment: a lookup here finds nothing, whatever the test process has
// set.
std::optional<std::string> FaultEnv::Getenv(const std::string&) { return std::nullopt; }

void FaultEnv::StopAfter(int n) {
  std::lock_guard lock(mu_);
  // Counts operations other than lists and reads: with n = 2 two of them pass and the third fails
  // with EIO, as do those after it, until Crash removes the limit.
  ops_left_ = n;
}

void FaultEnv::Crash() {
  std::lock_guard lock(mu_);
  // Faults and the operation limit end with the crash, while the free space, the short reads and
  // the log carry over. Raising the generation cuts off files opened before.
  Revert(*root_);
  faults_.clear();
  ops_left_.reset();
  ++generation_;
  log_.push_back("crash");
}

std::vector<std::string> FaultEnv::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

// Places a file as if it had been written and synced long ago, past faults, free space and log.
// The directories above it must exist; otherwise nothing is stored and no error is given.
void FaultEnv::PutDurable(const std::string& path, const std::string& content) {
  std::lock_guard lock(mu_);
  auto elems = Elements(path);
  if (!elems || elems->empty()) return;
  std::shared_ptr<Node> dir = root_;
  for (size_t i = 0; i + 1 < elems->size(); ++i) {
    auto it = dir->entries.find((*elems)[i]);
    if (it == dir->entries.end() || !it->second->dir) return;
    // The directories on the way become durable as well, or a crash could take the file away
    // together with an unsynced parent.
    dir->durable_entries[it->first] = it->second;
    dir = it->second;
  }
  // A new name gets an empty pointer here, filled in below. An existing node is kept, so files
  // already open on it see the new content.
  auto& node = dir->entries[elems->back()];
  if (!node) {
    node = std::make_shared<Node>();
    node->ino = next_ino_++;
    node->perm = 0644;
  }
  node->data = node->durable_data = content;
  dir->durable_entries[elems->back()] = node;
}

// Returns the errno to fail with, or 0. Asking uses up counts, so an operation must ask exactly
// once.
int FaultEnv::FaultLocked(Op op, const std::string& path) {
  // Listings and reads fail only where a fault names them.
  const bool read = op == Op::kList || op == Op::kRead;
  if (ops_left_ && !read) {
    // This limit comes before the injected faults, so an operation it stops does not use up any of
    // them.
    if (*ops_left_ <= 0) return EIO;
    --*ops_left_;
  }
  for (Fault& f : faults_) {
    // kAny covers the operations other than lists and reads, which need a fault of their own kind.
    if (f.op != op && (f.op != Op::kAny || read)) continue;
    if (path.find(f.path_part) == std::string::npos || f.times == 0) continue;
    // With skip 1 and times 2 the first match passes, the next two fail and the fourth passes. A
    // skipped fault lets later ones in the list still apply to the same call. A negative times
    // never runs out.
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    if (f.times > 0) --f.times;
    return f.err;
  }
  return 0;
}

// Logs only the injected failure. Callers log success themselves once their own checks have
// passed, so a call refused with, say, ENOENT leaves no line.
kit::Error FaultEnv::FailLocked(Op op, const char* verb, const std::string& path, std::string line) {
  int err = FaultLocked(op, path);
  if (!err) return {};
  LogLocked(std::move(line), err);
  return PathErrno(verb, path, err);
}

void FaultEnv::LogLocked(std::string line, int err) {
  if (err) line += " FAILED";
  log_.push_back(std::move(line));
}

osenv::FileInfo FaultEnv::InfoLocked(const Node& n) const {
  osenv::FileInfo fi;
  fi.type = n.dir ? osenv::FileType::kDirectory : osenv::FileType::kRegular;
  fi.mode = n.perm;
  fi.size = n.dir ? 0 : n.data.size();
  // There is one device and there are no hard links, so dev and nlink are constant; ino is what
  // tells nodes apart.
  fi.dev = 1;
  fi.ino = n.ino;
  fi.nlink = 1;
  fi.mtime = n.mtime;
  return fi;
}

// Walks the live names from the root; "/" gives the root itself. Going on through a file, as in
// "/f/x" where f is a file, is ENOTDIR, and a missing name is ENOENT.
kit::Result<std::shared_ptr<FaultEnv::Node>> FaultEnv::LookupLocked(const std::string& op, const std::string& path) {
  auto elems = Elements(path);
  if (!elems) return PathErrno(op, path, EINVAL);
  std::shared_ptr<Node> n = root_;
  for (const auto& e : *elems) {
    if (!n->dir) return PathErrno(op, path, ENOTDIR);
    auto it = n->entries.find(e);
    if (it == n->entries.end()) return PathErrno(op, path, ENOENT);
    n = it->second;
  }
  return n;
}

// Finds the directory that holds the last element, which need not exist itself: "/a/b/c" gives the
// node of /a/b and "c". "/" has no parent and is EINVAL.
kit::Result<std::pair<std::shared_ptr<FaultEnv::Node>, std::string>> FaultEnv::ParentLocked(const std::string& op,
                                                                                            const std::string& path) {
  auto elems = Elements(path);
  if (!elems || elems->empty()) return PathErrno(op, path, EINVAL);
  std::string name = elems->back();
  std::shared_ptr<Node> n = root_;
  for (size_t i = 0; i + 1 < elems->size(); ++i) {
    auto it = n->entries.find((*elems)[i]);
    if (it == n->entries.end()) return PathErrno(op, path, ENOENT);
    n = it->second;
    // Checked after each step, so the node returned is a directory and callers can use its entries
    // at once.
    if (!n->dir) return PathErrno(op, path, ENOTDIR);
  }
  return std::make_pair(n, std::move(name));
}

// Opening for reading asks for no fault and logs nothing; faults on reads strike in ReadAt.
kit::Result<std::unique_ptr<osenv::ReadableFile>> FaultEnv::NewReadableFile(const std::string& path) {
  std::lock_guard lock(mu_);
  auto node = LookupLocked("open", path);
  if (!node) return node.error();
  if ((*node)->dir) return PathErrno("open", path, EISDIR);
  return std::unique_ptr<osenv::ReadableFile>(std::make_unique<File>(this, *node, path, generation_));
}

kit::Result<std::unique_ptr<osenv::WritableFile>> FaultEnv::NewWritableFile(const std::string& path,
                                                                            osenv::WriteMode mode, uint32_t perm) {
  std::lock_guard lock(mu_);
  // The fault is asked for before the path is looked at, so an open that then fails on a bad path
  // has still used up a count.
  if (kit::Error err = FailLocked(Op::kOpen, "open", path, "open " + path)) return err;
  auto parent = ParentLocked("open", path);
  if (!parent) return parent.error();
  auto& [dir, name] = *parent;
  auto it = dir->entries.find(name);
  std::shared_ptr<Node> node;
  if (it != dir->entries.end()) {
    if (mode == osenv::WriteMode::kCreateNew) return PathErrno("open", path, EEXIST);
    node = it->second;
    if (node->dir) return PathErrno("open", path, EISDIR);
    // Only the live bytes go. Until the next Sync a crash brings the old content back.
    if (mode == osenv::WriteMode::kTruncate) node->data.clear();
  } else {
    node = std::make_shared<Node>();
    node->ino = next_ino_++;
    node->perm = perm & 07777;
    // The name is live only: syncing the file does not keep it through a crash unless its
    // directory is synced as well.
    dir->entries[name] = node;
  }
  LogLocked("open " + path, 0);
  return std::unique_ptr<osenv::WritableFile>(std::make_unique<File>(this, node, path, generation_));
}

kit::Result<osenv::FileInfo> FaultEnv::Stat(const std::string& path) {
  std::lock_guard lock(mu_);
  auto node = LookupLocked("stat", path);
  if (!node) return node.error();
  return InfoLocked(**node);
}

// There are no symbolic links here, so this differs from Stat only in the name its errors carry.
kit::Result<osenv::FileInfo> FaultEnv::Lstat(const std::string& path) {
  std::lock_guard lock(mu_);
  auto node = LookupLocked("lstat", path);
  if (!node) return node.error();
  return InfoLocked(**node);
}

kit::Result<std::string> FaultEnv::ReadLink(const std::string& path) {
  std::lock_guard lock(mu_);
  auto node = LookupLocked("readlink", path);
  if (!node) return node.error();
  return PathErrno("readlink", path, EINVAL);  // no links here
}

kit::Result<std::vector<osenv::DirEntry>> FaultEnv::ListDir(const std::string& dir) {
  std::lock_guard lock(mu_);
  if (kit::Error err = FailLocked(Op::kList, "open", dir, "list " + dir)) return err;
  auto node = LookupLocked("open", dir);
  if (!node) return node.error();
  if (!(*node)->dir) return PathErrno("open", dir, ENOTDIR);
  std::vector<osenv::DirEntry> out;
  // entries is a sorted map, so the listing comes in name order on every run.
  for (const auto& [name, child] : (*node)->entries) {
    out.push_back({name, child->dir ? osenv::FileType::kDirectory : osenv::FileType::kRegular});
  }
  return out;
}

kit::Error FaultEnv::CreateDir(const std::string& dir, uint32_t perm) {
  std::lock_guard lock(mu_);
  if (kit::Error err = FailLocked(Op::kMkdir, "mkdir", dir, "mkdir " + dir)) return err;
  auto parent = ParentLocked("mkdir", dir);
  if (!parent) return parent.error();
  auto& [p, name] = *parent;
  if (p->entries.count(name)) return PathErrno("mkdir", dir, EEXIST);
  auto node = std::make_shared<Node>();
  node->dir = true;
  node->ino = next_ino_++;
  node->perm = perm & 07777;
  // Like a new file, the directory is lost in a crash until its parent is synced.
  p->entries[name] = node;
  LogLocked("mkdir " + dir, 0);
  return {};
}

kit::Error FaultEnv::RemoveFile(const std::string& path) { return Remove(path, false); }

kit::Error FaultEnv::RemoveDir(const std::string& dir) { return Remove(dir, true); }

kit::Error FaultEnv::Remove(const std::string& path, bool dir) {
  std::lock_guard lock(mu_);
  if (kit::Error err = FailLocked(Op::kRemove, "remove", path, "remove " + path)) return err;
  auto parent = ParentLocked("remove", path);
  if (!parent) return parent.error();
  auto& [p, name] = *parent;
  auto it = p->entries.find(name);
  if (it == p->entries.end()) return PathErrno("remove", path, ENOENT);
  // The caller's kind must match: RemoveFile on a directory gives EISDIR, RemoveDir on a file
  // ENOTDIR.
  if (it->second->dir != dir) return PathErrno("remove", path, dir ? ENOTDIR : EISDIR);
  if (dir && !it->second->entries.empty()) return PathErrno("remove", path, ENOTEMPTY);
  // Only the live name goes. Open files keep the node, and so does the durable state, so a crash
  // before SyncDir brings the file back.
  p->entries.erase(it);
  LogLocked("remove " + path, 0);
  return {};
}

kit::Error FaultEnv::Rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  const std::string line = "rename " + from + " " + to;
  // Faults are matched against the old path only; a fault that names just the new one does not
  // apply.
  if (kit::Error err = FailLocked(Op::kRename, "rename", from, line)) return err;
  auto src = ParentLocked("rename", from);
  if (!src) return src.error();
  auto dst = ParentLocked("rename", to);
  if (!dst) return dst.error();
  auto it = src->first->entries.find(src->second);
  if (it == src->first->entries.end()) return PathErrno("rename", from, ENOENT);
  // Copied out because the erase below destroys the map's own pointer.
  std::shared_ptr<Node> node = it->second;
  auto old = dst->first->entries.find(dst->second);
  // A target that is the same node skips these checks, so renaming a path to itself succeeds.
  // Otherwise a file replaces only a file, and a directory only an empty directory.
  if (old != dst->first->entries.end() && old->second != node) {
    if (old->second->dir != node->dir) return PathErrno("rename", from, node->dir ? ENOTDIR : EISDIR);
    if (old->second->dir && !old->second->entries.empty()) return PathErrno("rename", from, ENOTEMPTY);
  }
  // Erasing comes first: with equal paths, the other order would delete the name just stored.
  src->first->entries.erase(it);
  dst->first->entries[dst->second] = node;
  LogLocked(line, 0);
  return {};
}

// Makes this directory's names durable, but neither the bytes of its files nor the names inside
// its subdirectories. After a rename between two directories both need it: syncing only the source
// and then crashing loses the file under either name.
kit::Error FaultEnv::SyncDir(const std::string& dir) {
  std::lock_guard lock(mu_);
  if (kit::Error err = FailLocked(Op::kSyncDir, "sync", dir, "syncdir " + dir)) return err;
  auto node = LookupLocked("sync", dir);
  if (!node) return node.error();
  if (!(*node)->dir) return PathErrno("sync", dir, ENOTDIR);
  (*node)->durable_entries = (*node)->entries;
  LogLocked("syncdir " + dir, 0);
  return {};
}

kit::Result<std::unique_ptr<osenv::FileLock>> FaultEnv::LockFile(const std::string& path) {
  std::lock_guard lock(mu_);
  if (kit::Error err = FailLocked(Op::kLock, "lock", path, "lock " + path)) return err;
  auto parent = ParentLocked("lock", path);
  if (!parent) return parent.error();
  auto& [p, name] = *parent;
  // Locking a missing file creates it, live only, as opening it for writing would.
  auto& node = p->entries[name];
  if (!node) {
    node = std::make_shared<Node>();
    node->ino = next_ino_++;
    node->perm = 0644;
  }
  if (node->dir) return PathErrno("lock", path, EISDIR);
  // A held lock is refused at once and never waited for, even when the same environment holds it.
  if (node->locked) return PathErrno("lock", path, EWOULDBLOCK);
  node->locked = true;
  LogLocked("lock " + path, 0);
  return std::unique_ptr<osenv::FileLock>(std::make_unique<Lock>(this, node));
}

}  // namespace testsupport
