#include "platform/resource_job.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "platform/osenv/error.h"

namespace platform {
namespace {

constexpr uint64_t kCpuPeriodMicros = 100000;

std::string DiskName(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

kit::Error WriteText(osenv::Env& env, const std::string& path, const std::string& text) {
  auto f = env.NewWritableFile(path, osenv::WriteMode::kTruncate, 0644);
  if (!f.ok()) return f.error();
  if (kit::Error err = (*f)->Append(text)) return err;
  return (*f)->Close();
}

}  // namespace

std::string DefaultStateDir() { return EnvOr("TESSERA_STATE_DIR", "/var/lib/tessera"); }

JobPlaces DefaultJobPlaces() { return {DefaultStateDir(), EnvOr("TESSERA_CGROUP_ROOT", "/sys/fs/cgroup")}; }

uint32_t ActiveProcessorCount() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

std::optional<uint64_t> ProcessStartTime(pid_t pid, osenv::Env& env) {
  auto stat = osenv::ReadFileToString(env, "/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return std::nullopt;
  // The command name is in parentheses and may hold blanks: fields count
  // from the last ")"; the start time is field 22.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(stat->substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && in >> field; ++i) {
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return std::nullopt;
}

kit::Result<ResourceJob> ResourceJob::Open(const JobPlaces& places, const std::string& name, osenv::Env& env) {
  if (name.empty() || name.find('/') != std::string::npos) return kit::Errorf("invalid job name {:?}", name);
  const std::string dir = places.state_dir + "/jobs";
  if (kit::Error err = osenv::CreateDirs(env, dir, 0700)) return err;
  const std::string disk = DiskName(name);
  ResourceJob job(&env, dir + "/" + disk, dir + "/" + disk + ".lock");
  auto lock = env.LockFile(job.lock_);
  if (!lock.ok()) return lock.error();
  if (kit::Error err = job.Load()) return err;
  if (!places.cgroup_root.empty() && env.Stat(places.cgroup_root + "/cgroup.controllers").ok()) {
    // Children of the root get the controllers only when the root hands
    // them down; a hierarchy that refuses leaves the limits to rlimits.
    (void)WriteText(env, places.cgroup_root + "/cgroup.subtree_control", "+cpu +memory");
    const std::string group = places.cgroup_root + "/" + disk;
    kit::Error err = env.CreateDir(group, 0755);
    if (!err || osenv::ErrnoOf(err) == EEXIST) job.cgroup_dir_ = group;
  }
  if (kit::Error err = job.Save()) return err;
  return job;
}

kit::Error ResourceJob::Load() {
  limits_.reset();
  members_.clear();
  auto text = osenv::ReadFileToString(*env_, record_);
  if (!text.ok()) return osenv::IsNotExist(text.error()) ? kit::Error() : text.error();
  std::istringstream in(*text);
  JobLimits limits;
  bool have_rate = false, have_memory = false, had_members = false;
  for (std::string key; in >> key;) {
    if (key == "cpu_rate") {
      have_rate = static_cast<bool>(in >> limits.cpu_rate);
    } else if (key == "memory") {
      have_memory = static_cast<bool>(in >> limits.memory);
    } else if (key == "member") {
      Member m{};
      if (!(in >> m.pid >> m.start)) break;
      had_members = true;
      // A member whose process ended, or whose id now names another
      // process, has left.
      if (ProcessStartTime(m.pid, *env_) == m.start) members_.push_back(m);
    }
  }
  // A job whose every member has ended is gone; one that has limits but no
  // member yet is being set up.
  if (have_rate && have_memory && (!had_members || !members_.empty())) limits_ = limits;
  return {};
}

kit::Error ResourceJob::Save() {
  std::string text;
  if (limits_)
    text += "cpu_rate " + std::to_string(limits_->cpu_rate) + "\nmemory " + std::to_string(limits_->memory) + "\n";
  for (const Member& m : members_) text += "member " + std::to_string(m.pid) + " " + std::to_string(m.start) + "\n";
  const std::string temp = record_ + ".tmp";
  auto f = env_->NewWritableFile(temp, osenv::WriteMode::kTruncate, 0600);
  if (!f.ok()) return f.error();
  kit::Error err = (*f)->Append(text);
  if (!err) err = (*f)->Sync();
  kit::Error close_err = (*f)->Close();
  if (!err) err = close_err;
  if (!err) err = env_->Rename(temp, record_);
  return err;
}

kit::Error ResourceJob::SetLimits(JobLimits limits) {
  auto lock = env_->LockFile(lock_);
  if (!lock.ok()) return lock.error();
  if (kit::Error err = Load()) return err;
  if (!cgroup_dir_.empty()) {
    uint64_t quota = static_cast<uint64_t>(limits.cpu_rate) * ActiveProcessorCount() * kCpuPeriodMicros / 10000;
    if (quota < 1000) quota = 1000;
    kit::Error err =
        WriteText(*env_, cgroup_dir_ + "/cpu.max", std::to_string(quota) + " " + std::to_string(kCpuPeriodMicros));
    if (!err) err = WriteText(*env_, cgroup_dir_ + "/memory.max", std::to_string(limits.memory));
    // A group without the controllers cannot carry the limits.
    if (err) cgroup_dir_.clear();
  }
  limits_ = limits;
  return Save();
}

kit::Result<bool> ResourceJob::Contains(pid_t pid) {
  auto lock = env_->LockFile(lock_);
  if (!lock.ok()) return lock.error();
  if (kit::Error err = Load()) return err;
  for (const Member& m : members_) {
    if (m.pid == pid) return true;
  }
  return false;
}

kit::Error ResourceJob::Add(pid_t pid) {
  auto lock = env_->LockFile(lock_);
  if (!lock.ok()) return lock.error();
  if (kit::Error err = Load()) return err;
  auto start = ProcessStartTime(pid, *env_);
  if (!start) return kit::Errorf("add process {} fail: {}", pid, osenv::Errno(ESRCH));
  if (!cgroup_dir_.empty()) {
    if (kit::Error err = WriteText(*env_, cgroup_dir_ + "/cgroup.procs", std::to_string(pid))) return err;
  } else if (limits_) {
    rlimit cur{};
    if (::prlimit(pid, RLIMIT_AS, nullptr, &cur) != 0)
      return kit::Errorf("add process {} fail: {}", pid, osenv::Errno(errno));
    rlimit want = cur;
    want.rlim_cur = cur.rlim_max == RLIM_INFINITY || limits_->memory < cur.rlim_max ? limits_->memory : cur.rlim_max;
    if (::prlimit(pid, RLIMIT_AS, &want, nullptr) != 0)
      return kit::Errorf("add process {} fail: {}", pid, osenv::Errno(errno));
  }
  members_.push_back({pid, *start});
  return Save();
}

}  // namespace platform
