// Registers every record processor of the agent under its name(s), and
// the metric processors in their own registry.
//
// The agent's main calls RegisterAll once at process start, before any
// chain is built; a processor package that is linked but not listed here
// is unknown to configurations ("processor '<name>' unregistered").
#pragma once

namespace registerall {

// Registers each processor package once; later calls do nothing.
void RegisterAll();

}  // namespace registerall
