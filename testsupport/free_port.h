// A TCP port on 127.0.0.1 that nothing listens on at the time of the call,
// for a program under test to listen on. Another process may take it in
// between; tests that start a server of their own bind port 0 instead.
#pragma once

namespace testsupport {

int FreeLoopbackPort();

}  // namespace testsupport
