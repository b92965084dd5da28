#include "basis/file/rotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace basisfile {

namespace {

kit::Error SysError(int err) { return kit::Error::New(std::system_category().message(err)); }

// 0700, plus group and other read/search when the file mode grants those
// classes anything, so that whoever may read the files may list them.
mode_t DirMode(uint32_t file_mode) {
  mode_t mode = 0700;
  if (file_mode & 0070) mode |= 0050;
  if (file_mode & 0007) mode |= 0005;
  return mode;
}

}  // namespace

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
RotatorOption WithClock(std::shared_ptr<const Clock> clock) {
  return [clock = std::move(clock)](RotatorSettings& s) { s.clock = clock; };
}

kit::Result<std::unique_ptr<Rotator>> NewFileRotator(std::string path,
                                                     std::vector<RotatorOption> options) {
  RotatorSettings s;
  for (const auto& opt : options) {
    if (opt) opt(s);
  }
  if (!s.clock) s.clock = SystemClock();
  if (s.max_size_bytes == 0) {
    return kit::Error::New("file rotator max file size must be greater than 0");
  }
  if (s.max_backups > kMaxBackupsLimit) {
    return kit::Errorf("file rotator max backups {} is greater than the limit of {}", s.max_backups,
                       kMaxBackupsLimit);
  }
  if (s.permissions > 0777) {
    return kit::Errorf("file rotator permissions mask of {:o} is invalid", s.permissions);
  }
  if (s.interval != kit::Duration(0) && s.interval < std::chrono::seconds(1)) {
    return kit::Error::New("the minimum time interval for log rotation is 1 second");
  }
  return std::unique_ptr<Rotator>(new Rotator(std::move(path), std::move(s)));
}

Rotator::Rotator(std::string path, RotatorSettings settings)
    : filename_(std::move(path)),
      settings_(std::move(settings)),
      rot_(filename_, settings_.extension, settings_.clock) {
  // Start-up rotation only makes sense when there is a file to move away
  // from; a lookup that fails for another reason than absence keeps it on.
  bool startup = settings_.rotate_on_startup;
  struct stat st;
  if (startup && ::stat(rot_.ActiveFile().c_str(), &st) != 0 && errno == ENOENT) startup = false;
  if (startup) triggers_.push_back(std::make_unique<InitTrigger>());
  if (settings_.interval > kit::Duration(0)) {
    triggers_.push_back(std::make_unique<IntervalTrigger>(settings_.interval, settings_.clock));
  }
  triggers_.push_back(std::make_unique<SizeTrigger>(settings_.max_size_bytes));
}

Rotator::~Rotator() {
  if (fd_ >= 0) ::close(fd_);
}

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
  if (written) *written = 0;
  std::lock_guard lock(mu_);
  if (data.size() > settings_.max_size_bytes) {
    return kit::Errorf("data size ({} bytes) is greater than the max file size ({} bytes)", data.size(),
                       settings_.max_size_bytes);
  }
  if (fd_ < 0) {
    if (kit::Error err = OpenFirst()) {
      return kit::Errorf("failed to open new log file for writing: {}", err);
    }
  } else if (RotateReason reason = AskTriggers(data.size()); reason != RotateReason::kNone) {
    if (kit::Error err = RotateLocked(reason, settings_.clock->Now())) {
      return kit::Errorf("error file rotating files reason: {}: {}", ToString(reason), err);
    }
    if (kit::Error err = OpenNew()) {
      return kit::Errorf("failed to open existing log file for writing: {}", err);
    }
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      if (written) *written = done;
      return kit::Errorf("failed to write to file: {}", SysError(e));
    }
    done += static_cast<size_t>(n);
  }
  if (written) *written = done;
  return {};
}

kit::Error Rotator::Sync() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  if (::fsync(fd_) != 0) return SysError(errno);
  return {};
}

kit::Error Rotator::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked(RotateReason::kManualTrigger, settings_.clock->Now());
}

kit::Error Rotator::Close() {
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
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;  // closed even when close reports an error: the descriptor is gone either way
  if (::close(fd) != 0) return SysError(errno);
  return {};
}

kit::Error Rotator::MakeDirs() const {
  size_t slash = filename_.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  std::string dir = filename_.substr(0, slash);
  mode_t mode = DirMode(settings_.permissions);
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), mode) == 0 || errno == EEXIST) continue;
    return SysError(errno);
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return SysError(errno);
  if (!S_ISDIR(st.st_mode)) return kit::Errorf("{} is not a directory", dir);
  return {};
}

kit::Error Rotator::OpenFirst() {
  if (kit::Error err = MakeDirs()) return kit::Errorf("failed to make directories for new file: {}", err);
  const std::string& active = rot_.ActiveFile();
  struct stat st;
  if (::stat(active.c_str(), &st) == 0) {
    RotateReason reason = AskTriggers(0);
    if (reason == RotateReason::kNone) {
      int fd = ::open(active.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, settings_.permissions);
      if (fd < 0) return kit::Errorf("failed to append to existing file: {}", SysError(errno));
      fd_ = fd;
      return {};
    }
    if (kit::Error err = rot_.Rotate(reason, settings_.clock->Now())) {
      return kit::Errorf("failed to rotate backups: {}", err);
    }
    if (kit::Error err = Purge()) return kit::Errorf("failed to purge unnecessary rotated files: {}", err);
  }
  return OpenNew();
}

kit::Error Rotator::OpenNew() {
  if (kit::Error err = MakeDirs()) return kit::Errorf("failed to make directories for new file: {}", err);
  const std::string& active = rot_.ActiveFile();
  // Appends rather than truncates: the name is fresh in every normal case,
  // and when another writer got there first its records are kept.
  int fd = ::open(active.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, settings_.permissions);
  if (fd < 0) return kit::Errorf("failed to open new file '{}': {}", active, SysError(errno));
  fd_ = fd;
  return {};
}

kit::Error Rotator::RotateLocked(RotateReason reason, TimePoint t) {
  if (kit::Error err = CloseFile()) {
    return kit::Errorf("error file closing current file: {}",
                       kit::Errorf("failed to close active file: {}", err));
  }
  if (kit::Error err = rot_.Rotate(reason, t)) return kit::Errorf("failed to rotate backups: {}", err);
  return Purge();
}

kit::Error Rotator::Purge() {
  std::vector<std::string> files = rot_.RotatedFiles();
  if (files.size() <= settings_.max_backups) return {};
  size_t excess = files.size() - static_cast<size_t>(settings_.max_backups);
  for (size_t i = 0; i < excess; ++i) {
    const std::string& f = files[i];
    struct stat st;
    if (::lstat(f.c_str(), &st) != 0) {
      // Gone already (another purger, a user): the rest waits for the next
      // rotation.
      if (errno == ENOENT) return {};
      return kit::Errorf("failed on {} during rotation: {}", f, SysError(errno));
    }
    if (::unlink(f.c_str()) != 0) {
      if (errno == ENOENT) return {};
      return kit::Errorf("failed to delete {} during rotation: {}", f, SysError(errno));
    }
  }
  return {};
}

namespace {

class HostClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

std::shared_ptr<const Clock> SystemClock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<HostClock>();
  return clock;
}

}  // namespace basisfile
