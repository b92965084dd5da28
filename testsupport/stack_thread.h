#pragma once

#include <cstddef>
#include <functional>

namespace testsupport {

// Runs fn on a new thread with a stack of `bytes` and waits for it: a test
// of deep nesting sizes its room itself rather than trusting the main
// thread's, which sanitizer builds fill faster (their frames are larger).
// A thread that cannot be made is a test failure.
void OnThreadWithStack(size_t bytes, const std::function<void()>& fn);

}  // namespace testsupport
