/*
 * Makes the gettid system call anew on each use and formats the result, caching nothing.
 */
#include "common/util/task_id.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace util {

std::string GetTaskID() {
  long tid = ::syscall(SYS_gettid);
  if (tid <= 0) return {};
  return std::to_string(tid);
}

}  // namespace util
