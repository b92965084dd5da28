// The processor count the library sizes itself by: the machine's logical
// processors, lowered to the control group's CPU quota when one is set.
//
// Init (start-up, one thread) computes the count once; AvailableCPUs reads
// it from any thread afterwards. The file locations are injectable so that
// tests read a fake control-group tree through a fake environment.
#pragma once

#include <string>
#include <string_view>

#include "kit/result.h"
#include "platform/osenv/env.h"

namespace cgroup {

struct Paths {
  std::string root = "/sys/fs/cgroup";
  std::string self_cgroup = "/proc/self/cgroup";
  std::string cpu_online = "/sys/devices/system/cpu/online";
};

// The CPU quota in processors: version 1 quota / period, else version 2
// cpu.max; 0 on any error; a quota of 0 or less (no limit) becomes the
// number of online processors (-1 when that is unknown).
double GetCPUQuota(osenv::Env& env, const Paths& paths);

// The number of processors in a list such as "0-3,5"; -1 for a bad list.
int CountCPUs(std::string_view list);

// The count for a quota on a machine with `logical` processors.
int AvailableCPUsFor(double quota, int logical);

// Computes the count and registers the gauge "process_cpu_cores_available".
// The first call wins.
void Init(osenv::Env& env, const Paths& paths);

// The count (the logical processor count before Init).
int AvailableCPUs();

}  // namespace cgroup
