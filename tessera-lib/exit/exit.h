// Bounded calls and the fatal stop of the agent.
//
// Bounded calls run a step on a task of its own and stop waiting for it
// after a time-out:
//
//   kit::Error err = agentexit::ExecuteWithTimeout("stopSharedComponents",
//                                                  [&] { StopAll(); }, std::chrono::minutes(2));
//   if (err) agentexit::Fatal(err);
//
// The step is never cancelled: after a time-out it runs on to its end on its
// own task, and whatever it does later still takes effect. The error names
// the step and the time-out and lists every running task (kit::TaskDump),
// which is the agent's account of "what every task was doing".
//
// The fatal stop: agentexit::Fatal runs the fatal hook (once per process,
// whoever calls first; later callers wait for it), then ends the process
// with exit status 2 through kit::FatalExit, which writes the message and
// the failing task's name to standard error. The agent installs the hook at
// the end of its start-up so that the committed read positions reach the
// checkpoint store before the process ends; before that, a fatal stop only
// ends the process.
//
// Thread safety: every function is safe from any thread. The hook is set
// once by the start-up task before any fatal stop can read it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "basis/logp/logger.h"
#include "kit/duration.h"
#include "kit/errors.h"
#include "kit/timer.h"

namespace agentexit {

// The exit status of a fatal stop.
inline constexpr int kFatalExitStatus = 2;

// Runs `step` on a new task named after `name` and waits at most `timeout`
// on `clock` for it. No error when the step ended in time; otherwise the
// error "execute function <name> timeout after: <timeout>, stacks of all
// tasks are as follows\n: <task listing>". The caller's `name` is the
// step's short name (the function's name).
kit::Error ExecuteWithTimeout(std::string_view name, std::function<void()> step, kit::Duration timeout,
                              kit::Clock& clock = kit::SystemClock());

// As ExecuteWithTimeout; on a time-out it first writes the error line
// "execute function <name> timeout after: <timeout>" to `log`.
kit::Error ExecuteWithTimeoutAndLog(std::string_view name, std::function<void()> step, kit::Duration timeout,
                                    const logp::Logger& log, kit::Clock& clock = kit::SystemClock());

// The listing of every running task (name, id and age), the stand-in for a
// dump of all task stacks.
std::string GetTaskStacks();

// Installs the fatal hook; an empty function removes it. Meant to be called
// once, by the agent's start-up.
void SetGracefulExitHook(std::function<void()> hook);

// Runs the fatal hook when one is installed. Only the first call of the
// process runs it; a call made while it runs on another task waits for it
// to finish, and a call from inside the hook itself returns at once.
void GracefulExit();

// The fatal stop: GracefulExit, then the process ends with status 2 after
// writing `message` to standard error.
[[noreturn]] void Fatal(std::string_view message);
[[noreturn]] void Fatal(const kit::Error& err);

}  // namespace agentexit
