// How many processors the threads of this process may run on.
//
// LimitProcessors(n) lets every thread of the process, and every thread
// started later, run on n processors only, so that at most n of them run
// at the same time however many there are. The n processors are taken
// from those the process may use, beginning with the one the caller runs
// on, so that agents started one after the other do not all crowd onto the
// first processor. The threads of a process held to one processor share its
// caches, and handing work from one to another never has to wake another
// processor.
//
// Call early, while few threads run: a thread that another starts while the
// limit is being set may keep the former set (threads are set one by one,
// and until no new thread is found).
#pragma once

#include <cstdint>
#include <vector>

#include "kit/result.h"

namespace platform {

// The processors the calling thread may run on, in ascending order.
kit::Result<std::vector<int>> UsableProcessors();

// Limits the process to n processors and returns those it may use
// afterwards. n at or above the number it may use already (or below 1)
// changes nothing.
kit::Result<std::vector<int>> LimitProcessors(int64_t n);

}  // namespace platform
