// The fatal stop of the resource limits and the monitor.
//
// A broken quota invariant, and a monitor that is told to restart the agent,
// end the process through FatalStop: the agent's fatal hook runs first (the
// checkpoint store is flushed), then the process ends with exit status 2 and
// the message, so that the supervisor restarts the agent.
//
// Components take the stop as a FatalFunc so that tests can observe it; in
// the agent they get FatalStop. A FatalFunc is expected not to return; if a
// test's function does return, the component stops its work instead of
// running past the broken invariant.
#pragma once

#include <functional>
#include <string_view>

namespace resource {

using FatalFunc = std::function<void(std::string_view message)>;

// The agent's fatal stop (agentexit::Fatal): runs the fatal hook, then ends
// the process with exit status 2. Safe from any thread.
[[noreturn]] void FatalStop(std::string_view message);

}  // namespace resource
