#include "cmd/cmd.h"
#include "platform/interrupt.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread leaves the interrupt to
  // the agent's watch.
  platform::BlockInterruptSignals();
  return cmd::Execute(argc, argv);
}
