// Candidate files: files the scanner or the directory watcher found that
// may be harvested.
//
// A candidate holds the path as found and the path that is read (the
// target of a symbolic link, else the same path), with the file information
// of both; the read one carries the file's identity. NewFileInfo builds a
// candidate or skips the path (links when they are turned off, directories,
// empty files, paths that cannot be examined); the candidate goes back to
// its pool (the log input's, FileInfoOptions::Pool) with PutFileInfo once
// its last user is done.
//
//   FileInfoOptions opts{.EnableSymlinks = cfg.Input.Log.EnableSymlinks, .Pool = &pool};
//   if (FileInfoPtr fi = NewFileInfo(logger, path, opts)) {
//     ...                       // match, decide, harvest
//     PutFileInfo(opts.Pool, std::move(fi));
//   }
//
// Thread safety: a candidate belongs to the task that built it until it
// goes back to the pool; the pool and the functions here are safe from any
// task.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "basis/logp/logger.h"
#include "platform/osenv/env.h"
#include "common/config.h"
#include "common/file/file_info.h"
#include "common/model/container.h"
#include "common/model/pipeline_config.h"
#include "common/poolv2/pool.h"
#include "common/util/paths.h"
#include "kit/errors.h"
#include "kit/result.h"

namespace loginput {

// A candidate file.
struct FileInfo {
  // The path as found (glob result or notification name) and its
  // information, taken without following a symbolic link.
  std::string OriginalFilename;
  std::shared_ptr<const file::FileInfo> OriginalFileInfo;
  // The path that is read and its information with identity.
  std::string ActualFilename;
  std::shared_ptr<const file::FileInfo> ActualFileInfo;
  bool IsSymlink = false;
  // The configuration the candidate is handed to, and its path information
  // for the matched target, if any.
  std::shared_ptr<model::PipelineConfig> Config;
  std::optional<model::PathInfo> Pathinfo;
  // Found by the first scan of newly added configurations.
  bool FirstScan = false;
};

using FileInfoPtr = std::unique_ptr<FileInfo>;

// Candidates waiting to be used again: a member of the log input, handed
// to its scanner and watcher (FileInfoOptions::Pool), so that a scan pass
// reuses the candidates and their texts' storage instead of making new ones.
using FileInfoPool = poolv2::Pool<FileInfoPtr>;
// A pool that clears every candidate given back and keeps at most 1024.
FileInfoPool NewFileInfoPool();

// The paths whose skip was reported at info level (a link loop, a link to a
// device): every scan meets such a path again, and an operator needs to read
// why it is not collected once, not at every pass. At most kMaxPaths are
// remembered; past them, further skipped paths keep their debug line only.
// Thread-safe.
class SkipReports {
 public:
  static constexpr size_t kMaxPaths = 10000;
  // Whether this is the first report of `path` (it is remembered then).
  bool First(const std::string& path);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> reported_;  // guarded by mu_
};

// What building a candidate depends on.
struct FileInfoOptions {
  // `input.log.enable_symlinks`.
  bool EnableSymlinks = common::BuiltInDefaults().Input.Log.EnableSymlinks;
  // Examines the paths; required.
  osenv::Env* Env = nullptr;
  // `daemonset_mode` or `docker_mode`: links resolve within the host root.
  bool ContainerMode = util::ResolveOptionsOf(common::BuiltInDefaults()).container_mode;
  // Resolves the links on a found path; unset: util::ResolveSymlink with
  // ContainerMode on Env's file system.
  std::function<kit::Result<std::string>(std::string_view)> Resolve;
  // Whether a warning about a volume without file identity may go out now
  // (the log input's: the agent-level alarms' send limit); unset: always.
  std::function<bool()> IsValidToSendAlarm;
  // The pool candidates are taken from and given back to; null: each is
  // made new and freed when given back.
  FileInfoPool* Pool = nullptr;
  // The skips already reported at info level, shared by every input of the
  // run that is handed it; null: each such skip is reported every time.
  std::shared_ptr<SkipReports> Reported = nullptr;
};

// A candidate for `path`, or null when the path is skipped (the reason is
// logged at debug level, or as a warning for a volume that cannot give
// file identities). A link loop or a link to a device, which an operator
// may wonder about, is also logged at info level, once per path of
// opts.Reported.
FileInfoPtr NewFileInfo(const logp::Logger& logger, const std::string& path, const FileInfoOptions& opts);
// The same, with the lstat of `path` already taken: `original` is its
// information or the failure (the scanner's walk examines each entry through
// its directory).
FileInfoPtr NewFileInfoFrom(const logp::Logger& logger, const std::string& path,
                            kit::Result<std::shared_ptr<const file::FileInfo>> original, const FileInfoOptions& opts);

// Clears the candidate and returns it to `pool` (null: frees it); a null
// candidate is ignored.
void PutFileInfo(FileInfoPool* pool, FileInfoPtr fi);

// A candidate from `pool` (null: a new one) with every field cleared (the
// per-configuration copies of a candidate).
FileInfoPtr GetFileInfo(FileInfoPool* pool);

// Not a directory, and a size other than 0.
bool IsNonEmptyRegularFile(const file::FileInfo& info);

// Whether the file now at `path` has the identity recorded in `info`; false
// when the path cannot be examined or `info` carries no identity.
bool IsSameFile(const std::string& path, const file::FileInfo& info, osenv::Env& env);

// Logs a failure to read file information: as a warning, within the send
// limit (none when `is_valid_to_send_alarm` is unset), when the volume
// cannot give file identities; otherwise at debug level. `text` is the
// finished message.
void LogFileInfoError(const logp::Logger& logger, const kit::Error& err, std::string_view text,
                      const std::function<bool()>& is_valid_to_send_alarm = {});

}  // namespace loginput
