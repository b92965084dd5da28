/*
 * Keeps each job as a small text record and carries its limits into control-group files. Opening a
 * job, setting limits, asking for a member and adding one each take the lock file and reload the
 * record first, so that changes made by other processes are seen; all but the membership query
 * then write it back. Adding a process moves it into the job's groups before the limits are
 * written there. Trouble with the groups ends up as text in the enforcement report, while trouble
 * with the lock or the record is returned as an error. The paths of the groups are held by the
 * object and are not part of the record.
 */
#include "platform/resource_job.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "platform/osenv/error.h"

namespace platform {
namespace {

// The quota is computed for this period and both are written to the group, so they must stay in
// step.
constexpr uint64_t kCpuPeriodMicros = 100000;

// Works byte by byte and cannot be undone: "my job" and "my_job" both give "my_job" and so share
// one record and one group name.
std::string DiskName(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

// A variable that is set but empty counts as unset here, unlike the cgroup root below.
std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// The kernel refuses a control-group value by failing the write, so the errors of opening,
// appending and closing are all passed on.
kit::Error WriteText(osenv::Env& env, const std::string& path, const std::string& text) {
  auto f = env.NewWritableFile(path, osenv::WriteMode::kTruncate, 0644);
  if (!f.ok()) return f.error();
  if (kit::Error err = (*f)->Append(text)) return err;
  return (*f)->Close();
}

// One line of /proc/<pid>/cgroup: "<id>:<controllers>:<path>".
struct GroupLine {
  std::vector<std::string> controllers;  // empty for the v2 line "0::"
  std::string field;                     // the controllers as written
  std::string path;
};

// "4:cpu,cpuacct:/svc" gives the field "cpu,cpuacct", the controllers cpu and cpuacct, and the
// path "/svc". Only the first two colons split, so a path may hold more of them. A file that
// cannot be read gives an empty list, which Place reports as a missing group.
std::vector<GroupLine> ReadGroupLines(osenv::Env& env, const std::string& file) {
  std::vector<GroupLine> out;
  auto text = osenv::ReadFileToString(env, file);
  if (!text.ok()) return out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    size_t a = line.find(':');
    size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    GroupLine g;
    g.field = line.substr(a + 1, b - a - 1);
    g.path = line.substr(b + 1);
    std::istringstream names(g.field);
    for (std::string c; std::getline(names, c, ',');) {
      if (!c.empty()) g.controllers.push_back(c);
    }
    out.push_back(std::move(g));
  }
  return out;
}

// The quota of a CPU rate per period of kCpuPeriodMicros.
uint64_t CpuQuota(uint32_t rate) {
  // Multiplies in 64 bits before dividing, so small rates are not rounded away. A rate of 2500 (a
  // quarter) on 8 processors gives 2500 * 8 * 100000 / 10000 = 200000 microseconds per period, the
  // time of two processors.
  uint64_t quota = static_cast<uint64_t>(rate) * ActiveProcessorCount() * kCpuPeriodMicros / 10000;
  // The kernel takes no quota below one millisecond. A rate of 10 on one processor would give 100
  // and is raised to 1000, as is a rate of 0.
  return quota < 1000 ? 1000 : quota;
}

}  // namespace

std::string DefaultStateDir() { return EnvOr("TESSERA_STATE_DIR", "/var/lib/tessera"); }

JobPlaces DefaultJobPlaces() {
  // Set but empty: no hierarchy (a test's, or a host's that wants none).
  const char* root = std::getenv("TESSERA_CGROUP_ROOT");
  return {DefaultStateDir(), root != nullptr ? root : "/sys/fs/cgroup"};
}

uint32_t ActiveProcessorCount() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

// Reads the real /proc, whatever proc_root a job was given.
std::optional<uint64_t> ProcessStartTime(pid_t pid, osenv::Env& env) {
  auto stat = osenv::ReadFileToString(env, "/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return std::nullopt;
  // The command name is in parentheses and may hold blanks: fields count
  // from the last ")"; the start time is field 22.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(stat->substr(close + 1));
  std::string field;
  // The first word after the ")" is field 3, hence the start of the count. A line that ends before
  // field 22 gives no start time.
  for (int i = 3; i <= 22 && in >> field; ++i) {
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return std::nullopt;
}

kit::Result<ResourceJob> ResourceJob::Open(const JobPlaces& places, const std::string& name, osenv::Env& env) {
  // The name becomes a file name and a group name, so a "/" would point into another directory.
  if (name.empty() || name.find('/') != std::string::npos) return kit::Errorf("invalid job name {:?}", name);
  const std::string dir = places.state_dir + "/jobs";
  if (kit::Error err = osenv::CreateDirs(env, dir, 0700)) return err;
  const std::string disk = DiskName(name);
  ResourceJob job(&env, dir + "/" + disk, dir + "/" + disk + ".lock");
  job.disk_name_ = disk;
  job.places_ = places;
  job.v2_ = !places.cgroup_root.empty() && env.Stat(places.cgroup_root + "/cgroup.controllers").ok();
  // Apply reports this as the reason until Place has run and put its own result here.
  job.place_error_ = "no member has joined the job yet";
  auto lock = env.LockFile(job.lock_);
  if (!lock.ok()) return lock.error();
  if (kit::Error err = job.Load()) return err;
  // Writes back what Load kept: a new job gets its record, ended members are dropped, and the
  // limits of a job whose members have all ended go with them.
  if (kit::Error err = job.Save()) return err;
  return job;
}

// Returns no error: a group that cannot be used stays "" and its reason goes into place_error_, so
// Apply skips that limit and reports why. Earlier placements are forgotten first.
void ResourceJob::Place(pid_t pid) {
  osenv::Env& env = *env_;
  const std::string& root = places_.cgroup_root;
  cpu_group_.clear();
  memory_group_.clear();
  std::vector<std::string> why;
  if (root.empty()) {
    place_error_ = "no control-group hierarchy";
    return;
  }
  // Read once, before any move, so the paths are those of the groups the process is leaving.
  const std::vector<GroupLine> lines = ReadGroupLines(env, places_.proc_root + "/" + std::to_string(pid) + "/cgroup");
  // The job's group below `own` in the hierarchy at `mount`, with `pid` in
  // it; "" and a reason when that cannot be.
  auto enter = [&](const std::string& mount, std::string own) -> std::string {
    while (!own.empty() && own.back() == '/') own.pop_back();
    // A member started inside the job (the installer the daemon started)
    // is placed beside its starter, not below it.
    const std::string suffix = "/" + disk_name_;
    // With disk name "job1", the path "/svc/job1" is cut to "/svc" and the group is again
    // "/svc/job1", not "/svc/job1/job1". The path "/" has become "" by now and gives "/job1" under
    // the mount.
    if (own.size() >= suffix.size() && own.compare(own.size() - suffix.size(), suffix.size(), suffix) == 0) {
      own.resize(own.size() - suffix.size());
    }
    const std::string base = mount + own;
    const std::string group = base + suffix;
    // An existing group is the normal case for every member after the first.
    if (kit::Error err = env.CreateDir(group, 0755); err && osenv::ErrnoOf(err) != EEXIST) {
      why.push_back(fmt::format("make {} fail: {}", group, err));
      return "";
    }
    // Writing the id moves the whole process with its threads; children it starts later begin in
    // the same group.
    if (kit::Error err = WriteText(env, group + "/cgroup.procs", std::to_string(pid))) {
      why.push_back(fmt::format("enter {} fail: {}", group, err));
      return "";
    }
    return group;
  };
  if (v2_) {
    const GroupLine* own = nullptr;
    for (const auto& g : lines) {
      // The v2 line is the one without controllers.
      if (g.field.empty()) own = &g;
    }
    if (own == nullptr) {
      place_error_ = fmt::format("no cgroup v2 group of process {}", pid);
      return;
    }
    const std::string group = enter(root, own->path);
    if (!group.empty()) {
      // Its former group holds no process now (the job's group is a leaf)
      // and may hand the controllers down, both or each.
      const std::string base = group.substr(0, group.rfind('/'));
      const std::string control = base + "/cgroup.subtree_control";
      // This must follow the move, since the kernel refuses to hand controllers down from a group,
      // other than the root, that still holds processes. One write enables both or neither, so
      // after a failure each is tried alone and one limit can still hold.
      if (WriteText(env, control, "+cpu +memory").ok()) {
        cpu_group_ = memory_group_ = group;
      } else {
        if (kit::Error err = WriteText(env, control, "+cpu")) {
          why.push_back(fmt::format("enable cpu in {} fail: {}", control, err));
        } else {
          cpu_group_ = group;
        }
        if (kit::Error err = WriteText(env, control, "+memory")) {
          why.push_back(fmt::format("enable memory in {} fail: {}", control, err));
        } else {
          memory_group_ = group;
        }
      }
    }
  } else {
    // The v1 hierarchy of a controller: its line of the process's groups
    // and where it is mounted (by the controllers' joint name, or its own).
    auto hierarchy = [&](const std::string& controller) -> std::string {
      for (const auto& g : lines) {
        for (const auto& c : g.controllers) {
          if (c != controller) continue;
          // For the field "cpu,cpuacct" this tries <root>/cpu,cpuacct and then <root>/cpu. The
          // mount counts as found when the process's own group exists below it.
          for (const std::string& mount : {root + "/" + g.field, root + "/" + controller}) {
            if (env.Stat(mount + g.path).ok()) return enter(mount, g.path);
          }
          why.push_back(fmt::format("no {} hierarchy mounted under {}", controller, root));
          return "";
        }
      }
      why.push_back(fmt::format("no cgroup v1 {} group of process {}", controller, pid));
      return "";
    };
    // The two are independent: a failure for cpu leaves memory free to be placed.
    cpu_group_ = hierarchy("cpu");
    memory_group_ = hierarchy("memory");
  }
  place_error_.clear();
  for (const auto& w : why) place_error_ += (place_error_.empty() ? "" : "; ") + w;
}

// Builds a fresh report and swaps it in at the end, so nothing of an earlier result lingers.
// Without limits no file is written and neither limit counts as holding.
void ResourceJob::Apply() {
  JobEnforcement e;
  std::vector<std::string> why;
  if (!place_error_.empty()) why.push_back(place_error_);
  if (limits_ && !cpu_group_.empty()) {
    kit::Error err;
    const std::string quota = std::to_string(CpuQuota(limits_->cpu_rate));
    if (v2_) {
      // Quota and period go in one line, such as "200000 100000" for two processors.
      err = WriteText(*env_, cpu_group_ + "/cpu.max", quota + " " + std::to_string(kCpuPeriodMicros));
    } else {
      // The quota only has its meaning for this period, so it is not written when the period
      // cannot be set.
      err = WriteText(*env_, cpu_group_ + "/cpu.cfs_period_us", std::to_string(kCpuPeriodMicros));
      if (!err) err = WriteText(*env_, cpu_group_ + "/cpu.cfs_quota_us", quota);
    }
    if (err) {
      why.push_back(fmt::format("set the CPU limit of {} fail: {}", cpu_group_, err));
    } else {
      e.cpu = true;
      e.groups.push_back(cpu_group_);
    }
  }
  if (limits_ && !memory_group_.empty()) {
    const std::string file = memory_group_ + (v2_ ? "/memory.max" : "/memory.limit_in_bytes");
    if (kit::Error err = WriteText(*env_, file, std::to_string(limits_->memory))) {
      why.push_back(fmt::format("set the memory limit of {} fail: {}", memory_group_, err));
    } else {
      e.memory = true;
      // On v2 both limits usually sit in one group, which is listed once; when the CPU limit
      // failed, it has not been listed yet.
      if (memory_group_ != cpu_group_ || !e.cpu) e.groups.push_back(memory_group_);
    }
  }
  for (const auto& w : why) e.why_not += (e.why_not.empty() ? "" : "; ") + w;
  enforcement_ = std::move(e);
}

// Replaces the limits and members with those on disk but leaves the placed groups alone. A record
// that does not exist is an empty job, not an error.
kit::Error ResourceJob::Load() {
  limits_.reset();
  members_.clear();
  auto text = osenv::ReadFileToString(*env_, record_);
  if (!text.ok()) return osenv::IsNotExist(text.error()) ? kit::Error() : text.error();
  std::istringstream in(*text);
  JobLimits limits;
  // Both limits must have been read for either to count. A record with limits and one ended member
  // sets had_members but leaves members_ empty, so the limits are dropped; with no member line at
  // all they are kept.
  bool have_rate = false, have_memory = false, had_members = false;
  for (std::string key; in >> key;) {
    if (key == "cpu_rate") {
      // A value that is not a number puts the stream in a failed state, which also ends the loop.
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
  // The new text is written beside the record, synced and then renamed over it, so a reader or a
  // crash meets the old record or the new one, not half of one. The fixed temporary name relies on
  // the callers holding the lock.
  const std::string temp = record_ + ".tmp";
  auto f = env_->NewWritableFile(temp, osenv::WriteMode::kTruncate, 0600);
  if (!f.ok()) return f.error();
  kit::Error err = (*f)->Append(text);
  if (!err) err = (*f)->Sync();
  // Closes even after a failed write; the first error is the one returned.
  kit::Error close_err = (*f)->Close();
  if (!err) err = close_err;
  if (!err) err = env_->Rename(temp, record_);
  return err;
}

kit::Error ResourceJob::SetLimits(JobLimits limits) {
  auto lock = env_->LockFile(lock_);
  if (!lock.ok()) return lock.error();
  if (kit::Error err = Load()) return err;
  // Must come after Load, which overwrites limits_ with the recorded ones.
  limits_ = limits;
  Apply();
  // The limits are recorded even when no group could carry them.
  return Save();
}

kit::Result<bool> ResourceJob::Contains(pid_t pid) {
  auto lock = env_->LockFile(lock_);
  if (!lock.ok()) return lock.error();
  if (kit::Error err = Load()) return err;
  for (const Member& m : members_) {
    // The id alone is enough, because Load has just dropped members whose start time no longer
    // matches.
    if (m.pid == pid) return true;
  }
  return false;
}

kit::Error ResourceJob::Add(pid_t pid) {
  auto lock = env_->LockFile(lock_);
  if (!lock.ok()) return lock.error();
  if (kit::Error err = Load()) return err;
  // Taken before anything is moved, so a process that does not exist fails with ESRCH and no group
  // is touched.
  auto start = ProcessStartTime(pid, *env_);
  if (!start) return kit::Errorf("add process {} fail: {}", pid, osenv::Errno(ESRCH));
  // Apply needs the groups that Place finds. The limits come from the record just loaded, so those
  // set before the first member joined take effect here, while a job whose members have all ended
  // passes none on.
  Place(pid);
  Apply();
  members_.push_back({pid, *start});
  return Save();
}

}  // namespace platform
