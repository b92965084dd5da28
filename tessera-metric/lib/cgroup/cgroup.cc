/*
 * Turns the control group's CPU limit into a whole number of processors. GetCPUQuota tries the
 * version 1 files and, if that fails, version 2; for both, FileContents looks directly under the
 * prefix before it follows the process's own group path. AvailableCPUsFor then rounds the quota
 * and caps it at the logical count. Init keeps the result in one atomic, where 0 means that
 * nothing has been stored yet, so AvailableCPUs can also be called before it.
 */
#include "lib/cgroup/cgroup.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/errors.h"
#include "kit/quote.h"
#include "lib/counters/counters.h"
#include "lib/strconv/strconv.h"
#include "platform/processors.h"

namespace cgroup {
namespace {

std::atomic<int> available{0};

int LogicalCPUs() {
  kit::Result<std::vector<int>> usable = platform::UsableProcessors();
  if (usable && !usable->empty()) return static_cast<int>(usable->size());
  // hardware_concurrency may return 0 when the number is unknown. The floor of 1 keeps the count
  // positive, so a stored count cannot be mistaken for the unset 0.
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The file `name` under `prefix`, or under the sub-path that the process's
// control-group file names on the first line containing `grep`.
kit::Result<std::string> FileContents(osenv::Env& env, const Paths& paths, const std::string& name,
                                      const std::string& prefix, std::string_view grep) {
  kit::Result<std::string> direct = osenv::ReadFileToString(env, prefix + "/" + name);
  if (direct) return direct;
  kit::Result<std::string> self = osenv::ReadFileToString(env, paths.self_cgroup);
  if (!self)
    return kit::Errorf("cannot find cgroup path for {} in {}: {}", kit::Quote(grep), kit::Quote(paths.self_cgroup),
                       self.error());
  std::string_view rest = *self;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // An empty `grep`, as QuotaV2 passes, is found in any line, so the first line with three
    // fields is used.
    if (line.find(grep) == std::string_view::npos) continue;
    const std::vector<std::string_view> fields = strconv::Split(line, ':');
    if (fields.size() < 3) continue;
    // With the prefix "/sys/fs/cgroup/cpu", the line "4:cpu,cpuacct:/kube/pod1" leads to
    // "/sys/fs/cgroup/cpu/kube/pod1/cpu.cfs_quota_us".
    const std::string path = prefix + std::string(Trim(fields[2])) + "/" + name;
    kit::Result<std::string> data = osenv::ReadFileToString(env, path);
    // A failed read ends the search here; later matching lines are not tried.
    if (!data) return kit::Errorf("cannot parse {}: {}", kit::Quote(paths.self_cgroup), data.error());
    return data;
  }
  return kit::Errorf("cannot find {} in {}", kit::Quote(grep), kit::Quote(*self));
}

kit::Result<int64_t> StatInt64(osenv::Env& env, const Paths& paths, const std::string& name, const std::string& prefix,
                               std::string_view grep) {
  kit::Result<std::string> data = FileContents(env, paths, name, prefix, grep);
  if (!data) return data.error();
  return strconv::ParseInt<int64_t>(Trim(*data));
}

kit::Result<double> QuotaV1(osenv::Env& env, const Paths& paths) {
  const std::string prefix = paths.root + "/cpu";
  kit::Result<int64_t> quota = StatInt64(env, paths, "cpu.cfs_quota_us", prefix, "cpu,");
  if (!quota) return quota.error();
  kit::Result<int64_t> period = StatInt64(env, paths, "cpu.cfs_period_us", prefix, "cpu,");
  if (!period) return period.error();
  // An unlimited group has a quota of -1, so the ratio is negative (-1 / 100000) and GetCPUQuota
  // takes it for no limit.
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

kit::Result<double> QuotaV2(osenv::Env& env, const Paths& paths) {
  kit::Result<std::string> data = FileContents(env, paths, "cpu.max", paths.root, "");
  if (!data) return kit::Errorf("cannot parse cpu.max file contents: {}", data.error());
  const std::string_view text = Trim(*data);
  const size_t sp = text.find(' ');
  // Exactly one space is accepted: "100000" and "1 2 3" both fail here. The trim above has dropped
  // the final newline, which would otherwise end up in the period.
  if (sp == std::string_view::npos || text.find(' ', sp + 1) != std::string_view::npos) {
    return kit::Errorf("unexpected line format: want 'quota period'; got: {}", text);
  }
  // A negative result puts "max" on the same path as an unlimited version 1 group.
  if (text.substr(0, sp) == "max") return -1.0;
  kit::Result<uint64_t> quota = strconv::ParseInt<uint64_t>(text.substr(0, sp));
  if (!quota) return kit::Errorf("cannot parse quota: {}", quota.error());
  kit::Result<uint64_t> period = strconv::ParseInt<uint64_t>(text.substr(sp + 1));
  if (!period) return kit::Errorf("cannot parse period: {}", period.error());
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

}  // namespace

int CountCPUs(std::string_view list) {
  int n = 0;
  for (std::string_view part : strconv::Split(Trim(list), ',')) {
    const size_t dash = part.find('-');
    if (dash == std::string_view::npos) {
      // Parsed just to reject a bad entry; a single processor adds 1 whatever its number.
      if (!strconv::ParseInt<int>(part)) return -1;
      n++;
      continue;
    }
    kit::Result<int> a = strconv::ParseInt<int>(part.substr(0, dash));
    kit::Result<int> b = strconv::ParseInt<int>(part.substr(dash + 1));
    if (!a || !b) return -1;
    // Both ends count: "0-3" adds 3 - 0 + 1 = 4, and the "5" of "0-3,5" brings the sum to 5.
    n += *b - *a + 1;
  }
  return n;
}

double GetCPUQuota(osenv::Env& env, const Paths& paths) {
  kit::Result<double> q = QuotaV1(env, paths);
  if (!q) q = QuotaV2(env, paths);
  if (!q) return 0;
  if (*q > 0) return *q;
  kit::Result<std::string> online = osenv::ReadFileToString(env, paths.cpu_online);
  return online ? CountCPUs(*online) : -1;
}

int AvailableCPUsFor(double quota, int logical) {
  if (quota <= 0) return logical;
  // lround takes halves away from zero: 1.5 gives 2, while 0.2 gives 0 and is raised to 1 below.
  const int n = static_cast<int>(std::lround(quota));
  return std::max(1, std::min(logical, n));
}

void Init(osenv::Env& env, const Paths& paths) {
  static std::once_flag once;
  std::call_once(once, [&env, &paths] {
    const int logical = LogicalCPUs();
    const double q = GetCPUQuota(env, paths);
    available.store(AvailableCPUsFor(q, logical));
    // The gauge shows the quota unrounded, 1.5 where the count is 2. It is captured by copy
    // because the callback outlives this call.
    const double shown = q > 0 ? q : logical;
    counters::Default().NewGauge("process_cpu_cores_available", [shown] { return shown; });
  });
}

int AvailableCPUs() {
  const int n = available.load();
  return n > 0 ? n : LogicalCPUs();
}

}  // namespace cgroup
