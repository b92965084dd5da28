#include "platform/procfs/procfs.h"

#include <dirent.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/errors.h"
#include "kit/tasks.h"
#include "platform/osenv/env.h"
#include "platform/osenv/error.h"

namespace procfs {
namespace {

// The files of /proc say size 0 and are read to their end.
kit::Result<std::string> ReadWhole(osenv::Env& env, const std::string& path) {
  auto file = env.NewReadableFile(path);
  if (!file) return file.error();
  return osenv::ReadAll(**file);
}

std::optional<uint64_t> ToUint(std::string_view s) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The value of "key:" in a file of "key: value" lines (status, io).
std::optional<std::string_view> KeyValue(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      std::vector<std::string_view> f = Fields(line.substr(key.size() + 1));
      if (!f.empty()) return f[0];
    }
    pos = end + 1;
  }
  return std::nullopt;
}

class ProcDirStats final : public ProcessStats {
 public:
  ProcDirStats(std::string dir, osenv::Env& env, kit::Clock& clock) : dir_(std::move(dir)), env_(env), clock_(clock) {}

  kit::Result<double> CpuPercent() override {
    kit::Result<double> busy = CpuSeconds();
    if (!busy) return busy.error();
    const kit::TimePoint now = clock_.Now();
    double percent = 0;
    if (started_) {
      const double wall = std::chrono::duration<double>(now - last_wall_).count();
      if (wall > 0) percent = 100 * (*busy - last_busy_) / wall;
    }
    started_ = true;
    last_busy_ = *busy;
    last_wall_ = now;
    return percent;
  }

  kit::Result<int64_t> ResidentBytes() override {
    kit::Result<std::string> text = ReadWhole(env_, dir_ + "/status");
    if (!text) return text.error();
    std::optional<std::string_view> kb = KeyValue(*text, "VmRSS");
    std::optional<uint64_t> n = kb ? ToUint(*kb) : std::nullopt;
    if (!n) return kit::Errorf("no VmRSS in {}/status", dir_);
    return static_cast<int64_t>(*n * 1024);
  }

  kit::Result<IOCounters> IO() override {
    kit::Result<std::string> text = ReadWhole(env_, dir_ + "/io");
    if (!text) return text.error();
    IOCounters c;
    const std::pair<const char*, uint64_t*> keys[] = {
        {"syscr", &c.ReadCount},  {"syscw", &c.WriteCount},         {"rchar", &c.ReadBytes},
        {"wchar", &c.WriteBytes}, {"read_bytes", &c.DiskReadBytes}, {"write_bytes", &c.DiskWriteBytes},
    };
    for (auto [key, dst] : keys) {
      std::optional<std::string_view> v = KeyValue(*text, key);
      std::optional<uint64_t> n = v ? ToUint(*v) : std::nullopt;
      if (!n) return kit::Errorf("no {} in {}/io", key, dir_);
      *dst = *n;
    }
    return c;
  }

  kit::Result<int64_t> NumHandles() override {
    const std::string path = dir_ + "/fd";
    // The kernel gives the number of open descriptors as the size of a
    // process's fd directory: an agent with thousands of files open is not
    // listed name by name. Older kernels give 0, and a directory of another
    // file system a size of its own: those are listed.
    if (struct statfs fs; ::statfs(path.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
      struct stat st;
      if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) return static_cast<int64_t>(st.st_size);
    }
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) {
      const int code = errno;
      return osenv::PathErrno("open", path, code);
    }
    // The listing's own descriptor shows up in the listing of our process.
    const std::string own = std::to_string(::dirfd(d));
    const bool self = is_self_;
    int64_t n = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (self && name == own) continue;
      ++n;
    }
    ::closedir(d);
    return n;
  }

  int64_t TaskCount() override { return std::max<int64_t>(1, static_cast<int64_t>(kit::TaskCount())); }

  // User plus system CPU time of the process in seconds.
  kit::Result<double> CpuSeconds() {
    kit::Result<std::string> text = ReadWhole(env_, dir_ + "/stat");
    if (!text) return text.error();
    // The command name in parentheses may hold blanks and parentheses: the
    // fields proper start after the last ')'.
    size_t close = text->rfind(')');
    if (close == std::string::npos) return kit::Errorf("malformed {}/stat", dir_);
    std::vector<std::string_view> f = Fields(std::string_view(*text).substr(close + 1));
    // f[0] is the state (field 3); utime and stime are fields 14 and 15.
    std::optional<uint64_t> utime = f.size() > 12 ? ToUint(f[11]) : std::nullopt;
    std::optional<uint64_t> stime = f.size() > 12 ? ToUint(f[12]) : std::nullopt;
    if (!utime || !stime) return kit::Errorf("malformed {}/stat", dir_);
    static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return static_cast<double>(*utime + *stime) / ticks;
  }

  bool is_self_ = false;

 private:
  const std::string dir_;
  osenv::Env& env_;
  kit::Clock& clock_;
  bool started_ = false;
  double last_busy_ = 0;
  kit::TimePoint last_wall_{};
};

kit::Result<std::unique_ptr<ProcessStats>> Open(std::string dir, bool self, osenv::Env& env, kit::Clock& clock) {
  auto stats = std::make_unique<ProcDirStats>(std::move(dir), env, clock);
  stats->is_self_ = self;
  if (kit::Result<double> cpu = stats->CpuSeconds(); !cpu) return cpu.error();
  return std::unique_ptr<ProcessStats>(std::move(stats));
}

}  // namespace

kit::Result<std::unique_ptr<ProcessStats>> OpenProcDir(std::string dir, osenv::Env& env, kit::Clock& clock) {
  return Open(std::move(dir), false, env, clock);
}

kit::Result<std::string> CommandLine(osenv::Env& env) { return ReadWhole(env, "/proc/self/cmdline"); }

kit::Result<std::unique_ptr<ProcessStats>> OpenProcessStats(int64_t pid, osenv::Env& env, kit::Clock& clock) {
  const bool self = pid == static_cast<int64_t>(::getpid());
  return Open(self ? "/proc/self" : "/proc/" + std::to_string(pid), self, env, clock);
}

}  // namespace procfs
