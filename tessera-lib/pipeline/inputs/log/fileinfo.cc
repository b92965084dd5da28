/*
 * Turns a found path into a candidate by a chain of checks: lstat, link resolution, stat of the
 * target, then type and size. The first check that fails logs its reason, gives the candidate back
 * to the pool and yields null. A path that passes leaves with both its found and its read side
 * filled in, and the caller then owns the candidate. SkipReports is the state shared between
 * passes, which keeps info lines from repeating.
 */
#include "pipeline/inputs/log/fileinfo.h"

#include <mutex>
#include <unordered_set>
#include <utility>

#include "basis/symlink/symlink.h"
#include "common/file/file.h"
#include "common/poolv2/pool.h"
#include "common/util/paths.h"

namespace loginput {

bool SkipReports::First(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  // Checked before the insert, so the set stops growing at the limit: the 10000th distinct path
  // still returns true, the 10001st returns false and is not stored.
  if (reported_.size() >= kMaxPaths) return false;
  return reported_.insert(path).second;
}

namespace {

// Whether the skip of `path` is to be reported at info level now.
bool ReportSkipNow(const FileInfoOptions& opts, const std::string& path) {
  return opts.Reported == nullptr || opts.Reported->First(path);
}

}  // namespace

FileInfoPool NewFileInfoPool() {
  return FileInfoPool([] { return std::make_unique<FileInfo>(); }, {},
                      [](FileInfoPtr fi) {
                        // Cleared field by field: the texts keep their storage for the next candidate.
                        fi->OriginalFilename.clear();
                        fi->OriginalFileInfo.reset();
                        fi->ActualFilename.clear();
                        fi->ActualFileInfo.reset();
                        fi->IsSymlink = false;
                        // Dropping the shared pointers here matters beyond tidiness: an idle
                        // candidate would otherwise keep its configuration and file information
                        // alive.
                        fi->Config.reset();
                        fi->Pathinfo.reset();
                        fi->FirstScan = false;
                        return fi;
                      },
                      1024);
}

FileInfoPtr GetFileInfo(FileInfoPool* pool) { return pool != nullptr ? pool->Get() : std::make_unique<FileInfo>(); }

void PutFileInfo(FileInfoPool* pool, FileInfoPtr fi) {
  // With no pool, the candidate is freed when the by-value parameter goes out of scope.
  if (fi && pool != nullptr) pool->Put(std::move(fi));
}

bool IsNonEmptyRegularFile(const file::FileInfo& info) { return !info.IsDir() && info.Size() != 0; }

bool IsSameFile(const std::string& path, const file::FileInfo& info, osenv::Env& env) {
  if (!info.HasIdentity()) return false;
  // Stat follows links, so a link to the recorded file counts as the same file.
  auto now = file::Stat(path, env);
  if (!now.ok() || !(*now)->HasIdentity()) return false;
  return (*now)->Identity().IsSame(info.Identity());
}

void LogFileInfoError(const logp::Logger& logger, const kit::Error& err, std::string_view text,
                      const std::function<bool()>& is_valid_to_send_alarm) {
  if (kit::Is(err, file::ErrUnsupportedWindowsFileSystem)) {
    // The limiter is asked only for this kind of error, since asking may use up its allowance.
    // When it refuses, nothing is logged, not even at debug level.
    if (!is_valid_to_send_alarm || is_valid_to_send_alarm()) logger.Warnf("{}", text);
    return;
  }
  logger.Debugf("{}", text);
}

FileInfoPtr NewFileInfo(const logp::Logger& logger, const std::string& path, const FileInfoOptions& opts) {
  return NewFileInfoFrom(logger, path, file::Lstat(path, *opts.Env), opts);
}

FileInfoPtr NewFileInfoFrom(const logp::Logger& logger, const std::string& path,
                            kit::Result<std::shared_ptr<const file::FileInfo>> original, const FileInfoOptions& opts) {
  osenv::Env& env = *opts.Env;
  if (!original.ok()) {
    LogFileInfoError(logger, original.error(),
                     fmt::format("skip file: {} as lstat it fail: {}", path, original.error()),
                     opts.IsValidToSendAlarm);
    return nullptr;
  }
  // Taken only after the lstat succeeded. From here on each skip has to go through PutFileInfo, or
  // the candidate is freed instead of being reused.
  FileInfoPtr fi = GetFileInfo(opts.Pool);
  fi->OriginalFilename = path;
  fi->OriginalFileInfo = *original;

  if ((*original)->IsSymlink()) {
    fi->IsSymlink = true;
    if (!opts.EnableSymlinks) {
      logger.Debugf("skip file: {} as it is a symlink", path);
      PutFileInfo(opts.Pool, std::move(fi));
      return nullptr;
    }
    auto resolved = opts.Resolve ? opts.Resolve(path)
                                 : util::ResolveSymlink(path, opts.ContainerMode, basissymlink::EnvFS(*opts.Env));
    if (!resolved.ok()) {
      logger.Debugf("skip file: {} as resolve_symlink it fail: {}", path, resolved.error());
      // The error kind is tested first because ReportSkipNow remembers the path. In the other
      // order a dangling link would use up its one report, and a later loop at that path would get
      // no info line.
      if (kit::Is(resolved.error(), basissymlink::ErrTooManyLinks) && ReportSkipNow(opts, path)) {
        logger.Infof("skip file: {} as it is a symlink loop, it is not collected: {}", path, resolved.error());
      }
      PutFileInfo(opts.Pool, std::move(fi));
      return nullptr;
    }
    auto actual = file::Stat(*resolved, env);
    if (!actual.ok()) {
      LogFileInfoError(logger, actual.error(),
                       fmt::format("skip file: {} -> {} as stat it fail: {}", path, *resolved, actual.error()),
                       opts.IsValidToSendAlarm);
      PutFileInfo(opts.Pool, std::move(fi));
      return nullptr;
    }
    // Moved only now, as the failure message above still needs the resolved path.
    fi->ActualFilename = std::move(*resolved);
    fi->ActualFileInfo = *actual;
  } else {
    fi->ActualFilename = path;
    fi->ActualFileInfo = fi->OriginalFileInfo;
  }

  // Judged on the file that is read, not on the link: a link to an empty file is skipped although
  // the link itself has a size.
  if (!IsNonEmptyRegularFile(*fi->ActualFileInfo)) {
    if (fi->IsSymlink) {
      logger.Debugf("skip file: {} -> {} as it is directory or empty file", path, fi->ActualFilename);
      // A link to /dev/null gets here through its size of 0, not as a directory.
      if (fi->ActualFileInfo->IsDevice() && ReportSkipNow(opts, path)) {
        logger.Infof("skip file: {} -> {} as it links to a device, it is not collected", path, fi->ActualFilename);
      }
    } else {
      logger.Debugf("skip file: {} as it is directory or empty file", path);
    }
    PutFileInfo(opts.Pool, std::move(fi));
    return nullptr;
  }
  return fi;
}

}  // namespace loginput
