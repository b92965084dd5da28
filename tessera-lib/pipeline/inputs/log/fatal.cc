/*
 * Sends a fatal message to exactly one place: the given handler or agentexit.
 */
#include "pipeline/inputs/log/fatal.h"

#include "exit/exit.h"

namespace loginput {

void FatalStop(const FatalFunc& fatal, std::string_view message) {
  if (fatal) {
    fatal(message);
    return;
  }
  agentexit::Fatal(message);
}

}  // namespace loginput
