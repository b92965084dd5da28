/*
 * Writes one line naming the current task to standard error, then ends the process by abort or
 * with a given status.
 */
#include "kit/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace kit {
namespace {

void WriteFatal(std::string_view message) {
  std::string_view task = CurrentTaskName();
  // A string_view need not end in a null byte, so both texts are printed by explicit length.
  std::fprintf(stderr, "fatal error: [task %.*s] %.*s\n", static_cast<int>(task.size()), task.data(),
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

}  // namespace

void Fatal(std::string_view message) {
  WriteFatal(message);
  std::abort();
}

void FatalExit(int status, std::string_view message) {
  WriteFatal(message);
  std::fflush(nullptr);  // every output stream, log files included
  std::_Exit(status);
}

}  // namespace kit
