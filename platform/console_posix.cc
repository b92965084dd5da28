/*
 * Judges standard output by the kind of file behind its descriptor and, for colours, by the
 * environment too.
 */
#include "platform/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace platform {

bool HasStdout() {
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return true;
  // /dev/null is a character device but no terminal, so output sent there counts as none.
  if (S_ISCHR(st.st_mode)) return ::isatty(STDOUT_FILENO) == 1;
  return false;
}

bool StdoutIsColorTerminal() {
  if (::isatty(STDOUT_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  if (std::getenv("NO_COLOR") != nullptr) return false;
  return term != nullptr && std::strcmp(term, "dumb") != 0;
}

}  // namespace platform
