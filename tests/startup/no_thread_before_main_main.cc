// Counts the threads of this process at the top of main. It is linked with
// every object of the agent's and the daemon's libraries, so every static
// initializer they hold has run by now: none of them may start a thread
// (a thread started before main outlives the task registry's shutdown and
// blocks the signals the programs stop on). Exit status 0 with one thread.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/osenv/env.h"

int main() {
  osenv::Env& env = osenv::Default();
  kit::Result<std::vector<osenv::DirEntry>> tasks = env.ListDir("/proc/self/task");
  if (!tasks) {
    std::printf("read /proc/self/task fail: %s\n", tasks.error().Message().c_str());
    return 2;
  }
  if (tasks->size() == 1) {
    std::printf("one thread at the top of main\n");
    return 0;
  }
  std::printf("%zu threads at the top of main, started by static initializers:\n", tasks->size());
  for (const osenv::DirEntry& t : *tasks) {
    kit::Result<std::string> name = osenv::ReadFileToString(env, "/proc/self/task/" + t.name + "/comm");
    std::printf("  %s %s", t.name.c_str(), name ? name->c_str() : "?\n");
  }
  return 1;
}
