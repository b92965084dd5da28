// The id of the calling task, for log lines that must tell tasks apart.
#pragma once

#include <string>

namespace util {

// The calling thread's kernel thread id as decimal text, or the empty text
// when it cannot be read. Safe from any thread.
std::string GetTaskID();

}  // namespace util
