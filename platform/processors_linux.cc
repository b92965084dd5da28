/*
 * Reads and narrows the processor sets that Linux keeps for each thread. LimitProcessors picks n
 * processors from the caller's own set and applies them to every thread id that Threads finds,
 * listing again until a pass brings no new one. Later threads need no call, since a thread
 * inherits the set of its creator.
 */
#include "platform/processors.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>

#include "platform/osenv/error.h"
#include "kit/errors.h"

namespace platform {

namespace {

kit::Error Errno(const char* what, int err) { return kit::Errorf("{} fail: {}", what, osenv::Errno(err)); }

// The threads of this process, by their ids.
kit::Result<std::vector<pid_t>> Threads() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return Errno("list threads", errno);
  std::vector<pid_t> out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long id = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", where strtol converts nothing.
    if (end != e->d_name && *end == '\0' && id > 0) out.push_back(static_cast<pid_t>(id));
  }
  closedir(d);
  return out;
}

}  // namespace

kit::Result<std::vector<int>> UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return Errno("get processors", errno);
  std::vector<int> out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
  }
  return out;
}

kit::Result<std::vector<int>> LimitProcessors(int64_t n) {
  kit::Result<std::vector<int>> usable = UsableProcessors();
  if (!usable) return usable.error();
  const std::vector<int>& all = *usable;
  if (n < 1 || static_cast<size_t>(n) >= all.size()) return all;

  // Begin with the processor the caller runs on.
  const int here = sched_getcpu();
  const auto it = std::find(all.begin(), all.end(), here);
  // If the current processor is unknown or not in the set, counting starts at the first usable
  // one.
  const size_t first = it == all.end() ? 0 : static_cast<size_t>(it - all.begin());
  std::vector<int> chosen;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int64_t i = 0; i < n; ++i) {
    // Wraps around at the end: with processors 0 to 3, the caller on 3 and n = 2, this takes 3 and
    // then 0. As n is below the size, none is taken twice.
    const int cpu = all[(first + static_cast<size_t>(i)) % all.size()];
    chosen.push_back(cpu);
    CPU_SET(cpu, &set);
  }
  std::sort(chosen.begin(), chosen.end());

  // Every thread has a set of its own; a thread started meanwhile by one
  // not yet set shows up in the next pass.
  std::set<pid_t> done;
  // The bound ends the loop even if the process keeps starting threads.
  for (int pass = 0; pass < 16; ++pass) {
    kit::Result<std::vector<pid_t>> threads = Threads();
    if (!threads) return threads.error();
    bool found = false;
    for (pid_t tid : *threads) {
      if (!done.insert(tid).second) continue;
      found = true;
      // ESRCH means that the thread ended after it was listed, so there is nothing left to limit.
      if (sched_setaffinity(tid, sizeof set, &set) != 0 && errno != ESRCH) {
        return Errno("set processors", errno);
      }
    }
    if (!found) break;
  }
  return chosen;
}

}  // namespace platform
