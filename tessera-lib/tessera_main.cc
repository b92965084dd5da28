#include "cmd/cmd.h"
#include "lib/startup/startup.h"
#include "platform/allocator.h"
#include "platform/interrupt.h"
#include "platform/osenv/env.h"

int main(int argc, char** argv) {
  // One allocator arena until the processors the agent may use are known
  // (resource::InitCpuMemory allows one per processor then): arenas made by
  // the threads that start before that would stay.
  platform::LimitAllocatorArenas(1);
  // The metrics library starts first, as its packages expect.
  osenv::Env& env = osenv::Default();
  startup::Options metrics;
  metrics.env = &env;
  startup::Init(metrics);
  // From here on an interrupt asks for an orderly stop.
  platform::InstallInterruptHandler();
  return cmd::Execute(argc, argv, env);
}
