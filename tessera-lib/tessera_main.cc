#include "cmd/cmd.h"
#include "platform/interrupt.h"

int main(int argc, char** argv) {
  // From here on an interrupt asks for an orderly stop.
  platform::InstallInterruptHandler();
  return cmd::Execute(argc, argv);
}
