#include "cmd/cmd.h"
#include "pipeline/processors/registerall/registerall.h"
#include "platform/interrupt.h"

int main(int argc, char** argv) {
  // From here on an interrupt asks for an orderly stop.
  platform::InstallInterruptHandler();
  // Record processors are known by name before any configuration is read.
  registerall::RegisterAll();
  return cmd::Execute(argc, argv);
}
