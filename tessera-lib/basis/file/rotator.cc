/*
 * Writes log records to a file and moves on to a new one when a trigger fires or a caller asks,
 * deleting the oldest files above the backup limit. NewFileRotator applies the options, checks
 * them and builds the Rotator. The file is opened by the first Write; later writes ask the
 * triggers and, if one fires, close the file, let the DateRotator pick the next name, purge and
 * open again. The public methods take mu_, and the private helpers that touch the file or the
 * names rely on it being held.
 */
#include "basis/file/rotator.h"

#include "platform/osenv/error.h"

namespace basisfile {

namespace {

// 0700, plus group and other read/search when the file mode grants those
// classes anything, so that whoever may read the files may list them.
uint32_t DirMode(uint32_t file_mode) {
  // For example, 0640 gives 0750 and 0600 stays at 0700. The owner has full access whatever the
  // file mode says.
  uint32_t mode = 0700;
  if (file_mode & 0070) mode |= 0050;
  if (file_mode & 0007) mode |= 0005;
  return mode;
}

}  // namespace

// The option functions only store a value. Checks wait until all options are applied, so if one is
// given twice the last counts.
RotatorOption MaxSizeBytes(uint64_t n) {
  return [n](RotatorSettings& s) { s.max_size_bytes = n; };
}
RotatorOption MaxBackups(uint64_t n) {
  return [n](RotatorSettings& s) { s.max_backups = n; };
}
RotatorOption Permissions(uint32_t mode) {
  return [mode](RotatorSettings& s) { s.permissions = mode; };
}
RotatorOption Interval(kit::Duration d) {
  return [d](RotatorSettings& s) { s.interval = d; };
}
RotatorOption RotateOnStartup(bool on) {
  return [on](RotatorSettings& s) { s.rotate_on_startup = on; };
}
// Keeps a pointer to the clock, which must therefore outlive the Rotator.
RotatorOption WithClock(kit::Clock& clock) {
  return [&clock](RotatorSettings& s) { s.clock = &clock; };
}

kit::Result<std::unique_ptr<Rotator>> NewFileRotator(std::string path, osenv::Env& env,
                                                     std::vector<RotatorOption> options) {
  RotatorSettings s;
  s.env = &env;
  for (const auto& opt : options) {
    if (opt) opt(s);
  }
  if (!s.clock) s.clock = &kit::SystemClock();
  if (s.max_size_bytes == 0) {
    return kit::Error::New("file rotator max file size must be greater than 0");
  }
  if (s.max_backups > kMaxBackupsLimit) {
    return kit::Errorf("file rotator max backups {} is greater than the limit of {}", s.max_backups, kMaxBackupsLimit);
  }
  // Allows the nine permission bits only; a mode such as 01777 is refused.
  if (s.permissions > 0777) {
    return kit::Errorf("file rotator permissions mask of {:o} is invalid", s.permissions);
  }
  // Zero means no rotation by time. A negative interval is below one second and is refused as
  // well.
  if (s.interval != kit::Duration(0) && s.interval < std::chrono::seconds(1)) {
    return kit::Error::New("the minimum time interval for log rotation is 1 second");
  }
  return std::unique_ptr<Rotator>(new Rotator(std::move(path), std::move(s)));
}

Rotator::Rotator(std::string path, RotatorSettings settings)
    : filename_(std::move(path)),
      settings_(std::move(settings)),
      clock_(*settings_.clock),
      env_(*settings_.env),
      rot_(filename_, settings_.extension, clock_, env_) {
  // Start-up rotation only makes sense when there is a file to move away
  // from; a lookup that fails for another reason than absence keeps it on.
  bool startup = settings_.rotate_on_startup;
  if (startup) {
    auto info = env_.Stat(rot_.ActiveFile());
    if (!info && osenv::IsNotExist(info.error())) startup = false;
  }
  // The order of the list is the order of precedence, because AskTriggers stops at the first that
  // fires: start-up, then interval, then size.
  if (startup) triggers_.push_back(std::make_unique<InitTrigger>());
  if (settings_.interval > kit::Duration(0)) {
    triggers_.push_back(std::make_unique<IntervalTrigger>(settings_.interval, clock_));
  }
  triggers_.push_back(std::make_unique<SizeTrigger>(settings_.max_size_bytes));
}

Rotator::~Rotator() = default;

RotateReason Rotator::AskTriggers(uint64_t len) {
  // The first trigger that fires wins; later ones are not asked, so e.g. a
  // start-up rotation does not reset the size count.
  for (auto& t : triggers_) {
    RotateReason r = t->TriggerRotation(len);
    if (r != RotateReason::kNone) return r;
  }
  return RotateReason::kNone;
}

kit::Error Rotator::Write(std::string_view data, size_t* written) {
  // Set before anything can fail, so the caller reads 0 on the early errors.
  if (written) *written = 0;
  std::lock_guard lock(mu_);
  // A record larger than a whole file would not fit even after a rotation, so it is refused before
  // any file is touched. One of exactly the maximum size passes.
  if (data.size() > settings_.max_size_bytes) {
    return kit::Errorf("data size ({} bytes) is greater than the max file size ({} bytes)", data.size(),
                       settings_.max_size_bytes);
  }
  // No file is open on the first write, after Close, after a manual Rotate and after a failed
  // rotation; all of these go through OpenFirst, so the rotator recovers by itself on the next
  // write.
  if (!file_) {
    if (kit::Error err = OpenFirst()) {
      return kit::Errorf("failed to open new log file for writing: {}", err);
    }
  } else if (RotateReason reason = AskTriggers(data.size()); reason != RotateReason::kNone) {
    if (kit::Error err = RotateLocked(reason, clock_.WallNow())) {
      return kit::Errorf("error file rotating files reason: {}: {}", ToString(reason), err);
    }
    if (kit::Error err = OpenNew()) {
      return kit::Errorf("failed to open existing log file for writing: {}", err);
    }
  }
  if (kit::Error err = file_->Append(data, written)) return kit::Errorf("failed to write to file: {}", err);
  return {};
}

kit::Error Rotator::Sync() {
  std::lock_guard lock(mu_);
  if (!file_) return {};
  return file_->Sync();
}

kit::Error Rotator::Rotate() {
  std::lock_guard lock(mu_);
  // Leaves no file open: the next Write opens the new name. It also works before the first write.
  return RotateLocked(RotateReason::kManualTrigger, clock_.WallNow());
}

kit::Error Rotator::Close() {
  // Not final, since a later Write opens the active file again.
  std::lock_guard lock(mu_);
  return CloseFile();
}

std::string Rotator::ActiveFile() const {
  std::lock_guard lock(mu_);
  return rot_.ActiveFile();
}

std::vector<std::string> Rotator::RotatedFiles() const {
  std::lock_guard lock(mu_);
  return rot_.RotatedFiles();
}

kit::Error Rotator::CloseFile() {
  if (!file_) return {};
  // Closed even when close reports an error: the descriptor is gone either way.
  std::unique_ptr<osenv::WritableFile> file = std::move(file_);
  return file->Close();
}

kit::Error Rotator::MakeDirs() const {
  size_t slash = filename_.rfind('/');
  // A bare file name or one directly under the root has no directory to create.
  if (slash == std::string::npos || slash == 0) return {};
  return osenv::CreateDirs(env_, filename_.substr(0, slash), DirMode(settings_.permissions));
}

kit::Error Rotator::OpenFirst() {
  if (kit::Error err = MakeDirs()) return kit::Errorf("failed to make directories for new file: {}", err);
  const std::string& active = rot_.ActiveFile();
  if (env_.Stat(active).ok()) {
    // An existing file is continued unless a trigger fires. This is where start-up rotation takes
    // effect, before the old file has been opened.
    RotateReason reason = AskTriggers(0);
    if (reason == RotateReason::kNone) {
      auto file = env_.NewWritableFile(active, osenv::WriteMode::kAppend, settings_.permissions);
      if (!file) return kit::Errorf("failed to append to existing file: {}", file.error());
      file_ = std::move(*file);
      return {};
    }
    if (kit::Error err = rot_.Rotate(reason, clock_.WallNow())) {
      return kit::Errorf("failed to rotate backups: {}", err);
    }
    if (kit::Error err = Purge()) return kit::Errorf("failed to purge unnecessary rotated files: {}", err);
  }
  // Reached when there was no active file or when a rotation has just picked another name; OpenNew
  // asks for the name again and so sees the new one.
  return OpenNew();
}

kit::Error Rotator::OpenNew() {
  if (kit::Error err = MakeDirs()) return kit::Errorf("failed to make directories for new file: {}", err);
  const std::string& active = rot_.ActiveFile();
  // Appends rather than truncates: the name is fresh in every normal case,
  // and when another writer got there first its records are kept.
  auto file = env_.NewWritableFile(active, osenv::WriteMode::kAppend, settings_.permissions);
  if (!file) return kit::Errorf("failed to open new file '{}': {}", active, file.error());
  file_ = std::move(*file);
  return {};
}

kit::Error Rotator::RotateLocked(RotateReason reason, kit::WallTime t) {
  // The old file is closed before the name changes. If closing fails, the name stays and the next
  // Write reopens the same file.
  if (kit::Error err = CloseFile()) {
    return kit::Errorf("error file closing current file: {}", kit::Errorf("failed to close active file: {}", err));
  }
  if (kit::Error err = rot_.Rotate(reason, t)) return kit::Errorf("failed to rotate backups: {}", err);
  // Runs after the new name is chosen, so the file just closed already counts as a backup. With a
  // limit of 0 it is deleted at once.
  return Purge();
}

kit::Error Rotator::Purge() {
  std::vector<std::string> files = rot_.RotatedFiles();
  // Returning here also keeps the unsigned subtraction below from wrapping. With 7 files and a
  // limit of 5 the excess is 2, and since the list is oldest first, those are the two oldest.
  if (files.size() <= settings_.max_backups) return {};
  size_t excess = files.size() - static_cast<size_t>(settings_.max_backups);
  for (size_t i = 0; i < excess; ++i) {
    const std::string& f = files[i];
    // Lstat looks at the entry itself, so a link whose target is missing still counts as present
    // and is removed.
    if (auto info = env_.Lstat(f); !info) {
      // Gone already (another purger, a user): the rest waits for the next
      // rotation.
      if (osenv::IsNotExist(info.error())) return {};
      return kit::Errorf("failed on {} during rotation: {}", f, info.error());
    }
    if (kit::Error err = env_.RemoveFile(f)) {
      // The file can vanish between the check and the removal, which is treated like finding it
      // gone in the first place.
      if (osenv::IsNotExist(err)) return {};
      return kit::Errorf("failed to delete {} during rotation: {}", f, err);
    }
  }
  return {};
}

}  // namespace basisfile
