/*
 * Passes the message on to the agent's fatal exit, which does not return.
 */
#include "resource/fatal.h"

#include "exit/exit.h"

namespace resource {

void FatalStop(std::string_view message) { agentexit::Fatal(message); }

}  // namespace resource
