// A named group of processes that shares one CPU cap and one memory limit:
// the resource job that the supervisor, the agent and everything they start
// run in.
//
// On this platform a job is a record under a state directory
// (<state>/jobs/<name>: its limits and its members, each a process id with
// the process's start time, so that a reused id is not taken for a member)
// and, where a cgroup v2 hierarchy can be written, a cgroup of the same
// name whose cpu.max and memory.max carry the limits. Without a usable
// hierarchy the memory limit becomes each member's address-space limit
// (RLIMIT_AS, inherited by its children) and the CPU cap is recorded only.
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
  // The root of a cgroup v2 hierarchy; empty, missing or not writable:
  // rlimits instead.
  std::string cgroup_root;
};

// The places of this machine: the state directory of the supervisor's
// platform records (TESSERA_STATE_DIR, else /var/lib/tessera) and the
// cgroup root (TESSERA_CGROUP_ROOT, else /sys/fs/cgroup).
JobPlaces DefaultJobPlaces();
std::string DefaultStateDir();

class ResourceJob {
 public:
  // Makes the job `name` or opens it. `name` may hold any characters but
  // "/"; others than letters, digits, "." and "-" become "_" on disk.
  static kit::Result<ResourceJob> Open(const JobPlaces& places, const std::string& name,
                                       osenv::Env& env = osenv::Default());

  // The limits in force: none while the job has no living member and no
  // limits were set since.
  std::optional<JobLimits> Limits() const { return limits_; }
  // Puts the limits in force (on the cgroup when there is one).
  kit::Error SetLimits(JobLimits limits);
  // Whether the limits are enforced by a cgroup.
  bool UsesCgroup() const { return !cgroup_dir_.empty(); }

  // Whether `pid` is a living member.
  kit::Result<bool> Contains(pid_t pid);
  // Adds the process, applying the limits to it.
  kit::Error Add(pid_t pid);

 private:
  ResourceJob(osenv::Env* env, std::string record, std::string lock) : env_(env), record_(record), lock_(lock) {}
  kit::Error Load();
  kit::Error Save();

  osenv::Env* env_;
  std::string record_;
  std::string lock_;
  std::string cgroup_dir_;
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
std::optional<uint64_t> ProcessStartTime(pid_t pid, osenv::Env& env = osenv::Default());

}  // namespace platform
