// What the process's standard output is connected to.
#pragma once

namespace platform {

// Whether standard output is usable: a file, a pipe or a socket, or a
// terminal. False when it is closed or of another kind (a service started
// without any output).
bool HasStdout();

// Whether standard output is a terminal that shows colours.
bool StdoutIsColorTerminal();

}  // namespace platform
