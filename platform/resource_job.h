// A named group of processes that shares one CPU cap and one memory limit:
// the resource job that the supervisor, the agent and everything they start
// run in.
//
// On this platform a job is a record under a state directory
// (<state>/jobs/<name>: its limits and its members, each a process id with
// the process's start time, so that a reused id is not taken for a member)
// and, where the control-group hierarchy lets it, a control group of the
// same name that carries the limits. The group is made below the group the
// first member is in (its own group, as /proc/<pid>/cgroup names it), never
// elsewhere in the service manager's tree:
//   - cgroup v2 (the root holds cgroup.controllers): the member moves into
//     the job's group, a leaf, so that its former group holds no process
//     and may hand the cpu and memory controllers down (under systemd the
//     former group is the service's delegated group); the job's group gets
//     cpu.max and memory.max;
//   - cgroup v1 or hybrid: in the v1 cpu and memory hierarchies where they
//     are mounted (<root>/cpu,cpuacct or <root>/cpu, <root>/memory), the
//     job's group gets cpu.cfs_quota_us and cpu.cfs_period_us, and
//     memory.limit_in_bytes.
// Each limit holds or not on its own; Enforcement says which, and why not.
// Where none holds the limits are only recorded: no other means (such as an
// address-space limit, which breaks programs that reserve more than they
// use) stands in for them.
//
// A job lives while a member lives: Open of a job whose members have all
// ended finds it without limits, like a new one. Changes to a record are
// made under the lock file <state>/jobs/<name>.lock, which is tried once,
// never waited for.
//
// One thread at a time per ResourceJob.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/result.h"
#include "platform/osenv/env.h"

namespace platform {

struct JobLimits {
  uint32_t cpu_rate = 0;  // 1/10000 of all processors
  uint64_t memory = 0;    // bytes
  bool operator==(const JobLimits&) const = default;
};

// Where jobs keep their records and groups.
struct JobPlaces {
  std::string state_dir;
  // The mount point of the control groups (a cgroup v2 root, or the
  // directory of the v1 hierarchies); empty: none.
  std::string cgroup_root;
  // Where <pid>/cgroup names a process's groups.
  std::string proc_root = "/proc";
};

// How far a job's limits hold.
struct JobEnforcement {
  bool cpu = false;
  bool memory = false;
  // The job's groups that carry limits.
  std::vector<std::string> groups;
  // Why a limit does not hold ("" when both do).
  std::string why_not;
};

// The places of this machine: the state directory of the supervisor's
// platform records (TESSERA_STATE_DIR, else /var/lib/tessera) and the
// cgroup root (TESSERA_CGROUP_ROOT when set, empty for none; else
// /sys/fs/cgroup).
JobPlaces DefaultJobPlaces();
std::string DefaultStateDir();

class ResourceJob {
 public:
  // Makes the job `name` or opens it. `name` may hold any characters but
  // "/"; others than letters, digits, "." and "-" become "_" on disk.
  static kit::Result<ResourceJob> Open(const JobPlaces& places, const std::string& name, osenv::Env& env);

  // The limits in force: none while the job has no living member and no
  // limits were set since.
  std::optional<JobLimits> Limits() const { return limits_; }
  // Records the limits and puts them in force on the job's groups, once a
  // member has placed them.
  kit::Error SetLimits(JobLimits limits);
  // Which limits hold, as far as the last SetLimits or Add found.
  const JobEnforcement& Enforcement() const { return enforcement_; }

  // Whether `pid` is a living member.
  kit::Result<bool> Contains(pid_t pid);
  // Adds the process: it moves into the job's groups (made below its own
  // group where they do not exist), which then carry the limits. A group
  // that cannot be made or entered leaves its limit unenforced, not an
  // error.
  kit::Error Add(pid_t pid);

 private:
  ResourceJob(osenv::Env* env, std::string record, std::string lock) : env_(env), record_(record), lock_(lock) {}
  kit::Error Load();
  kit::Error Save();
  // Moves `pid` into the job's groups; notes the groups placed.
  void Place(pid_t pid);
  // Writes the limits into the groups placed; notes what holds.
  void Apply();

  osenv::Env* env_;
  std::string record_;
  std::string lock_;
  std::string disk_name_;
  JobPlaces places_;
  bool v2_ = false;  // the root is a cgroup v2 hierarchy
  // The job's groups, once placed ("" when none): the same group on v2.
  std::string cpu_group_, memory_group_;
  std::string place_error_;
  JobEnforcement enforcement_;
  std::optional<JobLimits> limits_;
  struct Member {
    pid_t pid;
    uint64_t start;
  };
  std::vector<Member> members_;
};

// The processors of the machine that are online (not only those this
// process may use): what a job's CPU rate is a share of.
uint32_t ActiveProcessorCount();

// The start time of a process in clock ticks since boot, none when it does
// not exist.
std::optional<uint64_t> ProcessStartTime(pid_t pid, osenv::Env& env);

}  // namespace platform
