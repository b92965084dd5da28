// Fatal stops: a broken invariant or an unrecoverable fault that the process
// must not run past.
//
//   if (seq != want) kit::Fatal(fmt::format("ack for unknown sequence %d", seq));
//
// Both forms write one line "fatal error: [task NAME] MESSAGE" (the running
// task's name, or "main" outside any task) to standard error and end the
// process at once without running static destructors or exit handlers, so
// that no other thread sees torn-down globals. Safe from any thread.
#pragma once

#include <string_view>

namespace kit {

// Ends the process with SIGABRT (a core dump where the host keeps them): for
// program faults.
[[noreturn]] void Fatal(std::string_view message);

// Ends the process with exit status `status`, after flushing every stdio
// output stream: for stops the supervisor is expected to see and act on (it
// restarts the agent).
[[noreturn]] void FatalExit(int status, std::string_view message);

// The running task's name, or "main" on a thread that is not a task.
std::string_view CurrentTaskName();

}  // namespace kit
