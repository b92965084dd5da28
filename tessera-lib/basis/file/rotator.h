// Rotating log file writer.
//
// A Rotator appends records to date-named files (see date_rotator.h):
// P-YYYYMMDD.log, then P-YYYYMMDD-1.log, -2 and so on within a day. It
// starts a new file at the first write after start-up (when the newest file
// already exists), when a file would exceed its size limit, when a period of
// the rotation interval begins, or on request, and then deletes the oldest of
// its earlier files beyond the kept number.
//
//   auto r = basisfile::NewFileRotator("/home/x/logs/tessera", env,
//                                      {basisfile::MaxSizeBytes(100 << 20),
//                                       basisfile::MaxBackups(10)});
//   if (!r) return r.error();
//   (*r)->Write(line);
//
// Creating a rotator opens no file; the first Write does. A write or
// rotation that fails loses that one record and leaves no file open; the
// next Write starts over and opens a file again.
//
// Thread safety: Write, Sync, Rotate and Close may be called from any number
// of threads; each holds the rotator's mutex for its whole run, so records
// never interleave. Two rotators over the same path (e.g. two processes) are
// not coordinated.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "basis/file/date_rotator.h"
#include "basis/file/trigger.h"
#include "platform/osenv/env.h"
#include "kit/duration.h"
#include "kit/result.h"
#include "kit/timer.h"

namespace basisfile {

// The most earlier files a rotator may keep.
inline constexpr uint64_t kMaxBackupsLimit = 1024;

// Settings of a rotator; set through the options below.
struct RotatorSettings {
  std::string extension = "log";
  uint64_t max_size_bytes = 10 * 1024 * 1024;
  uint64_t max_backups = 7;
  uint32_t permissions = 0600;
  kit::Duration interval{0};
  bool rotate_on_startup = true;
  kit::Clock* clock = nullptr;  // null: kit::SystemClock()
  osenv::Env* env = nullptr;    // the rotator's file system
};

// One construction option; options apply in the order given.
using RotatorOption = std::function<void(RotatorSettings&)>;

// Size limit of one file, in bytes; must not be 0.
RotatorOption MaxSizeBytes(uint64_t n);
// Earlier files kept besides the active one; at most kMaxBackupsLimit.
RotatorOption MaxBackups(uint64_t n);
// Mode of new files, at most 0777. Directories are made 0700, plus 0050 when
// the mode has a group bit and 0005 when it has a bit for others.
RotatorOption Permissions(uint32_t mode);
// Period of time-based rotation; 0 for none, else at least one second.
RotatorOption Interval(kit::Duration d);
// Start a new file at the first write when the newest file exists.
RotatorOption RotateOnStartup(bool on);
// Time source: its wall time dates the files and the periods; the host
// clock by default. It must outlive the rotator.
RotatorOption WithClock(kit::Clock& clock);

class Rotator {
 public:
  Rotator(const Rotator&) = delete;
  Rotator& operator=(const Rotator&) = delete;
  ~Rotator();

  // Appends `data` as one write, after rotating when a trigger says so.
  // Data longer than the size limit is refused whole. On error the record is
  // lost and `*written` (when given) holds the bytes that reached the file.
  kit::Error Write(std::string_view data, size_t* written = nullptr);

  // Flushes the active file to disk; nothing when no file is open.
  kit::Error Sync();

  // Starts a new file now (reason "manual trigger"): closes the active file,
  // picks the next name and purges old files. The next Write opens the file.
  kit::Error Rotate();

  // Closes the active file; a later Write opens one again.
  kit::Error Close();

  // The path of the file being written (or to be written next).
  std::string ActiveFile() const;

  // The rotator's earlier files, oldest first.
  std::vector<std::string> RotatedFiles() const;

 private:
  friend kit::Result<std::unique_ptr<Rotator>> NewFileRotator(std::string path, osenv::Env& env,
                                                              std::vector<RotatorOption> options);
  Rotator(std::string path, RotatorSettings settings);

  RotateReason AskTriggers(uint64_t len);
  kit::Error OpenFirst();
  kit::Error OpenNew();
  kit::Error RotateLocked(RotateReason reason, kit::WallTime t);
  kit::Error Purge();
  kit::Error MakeDirs() const;
  kit::Error CloseFile();

  const std::string filename_;
  const RotatorSettings settings_;
  kit::Clock& clock_;
  osenv::Env& env_;
  mutable std::mutex mu_;
  DateRotator rot_;                                 // guarded by mu_
  std::vector<std::unique_ptr<Trigger>> triggers_;  // guarded by mu_
  std::unique_ptr<osenv::WritableFile> file_;       // guarded by mu_; null: none open
};

// Makes a rotator for the path P (directory and base name, no extension).
// Defaults before the options: extension "log", 10 MiB per file, 7 earlier
// files, mode 0600, no interval, rotation on start-up. The files are those
// of `env`, which must outlive the rotator.
kit::Result<std::unique_ptr<Rotator>> NewFileRotator(std::string path, osenv::Env& env,
                                                     std::vector<RotatorOption> options = {});

}  // namespace basisfile
