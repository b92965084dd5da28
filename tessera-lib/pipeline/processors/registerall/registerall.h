// Registers every record processor and every metric processor of the agent
// under its name(s).
//
// The agent fills its registry with RegisterAll at start-up, before any
// chain is built; a processor package that is linked but not listed here
// is unknown to configurations ("processor '<name>' unregistered").
#pragma once

#include "pipeline/processors/registry.h"

namespace registerall {

// Registers each processor package in `registry`, which holds none of them
// yet.
void RegisterAll(processors::Registry& registry);

}  // namespace registerall
