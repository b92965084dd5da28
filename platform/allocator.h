// How many arenas the memory allocator keeps.
//
// The allocator gives threads that allocate at the same time arenas of
// their own, by default up to eight per processor of the machine, not per
// processor the process may use. Memory freed into one arena serves only
// the threads that use that arena, so every arena keeps free memory of its
// own; the agent's records are made on the threads of its task pool and
// freed on its output workers', so that with many arenas the free memory
// of all of them adds up (about 13 MiB at 10,000 files on one processor).
// No more threads can allocate at once than there are processors the
// process runs on, which is what LimitAllocatorArenas is for.
//
// Call early: arenas made before the limit stay.
#pragma once

#include <cstdint>

namespace platform {

// Lets the allocator keep at most n arenas; n below 1 changes nothing, and
// so does an allocator without arenas. Whether the limit was set.
bool LimitAllocatorArenas(int64_t n);

}  // namespace platform
