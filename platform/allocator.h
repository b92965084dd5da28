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
//
// Memory freed into an arena stays with the process: the allocator gives
// back to the system only what lies free at the top of its heap, so that
// after a burst (the records of thousands of files in flight at once) the
// pages the burst used stay resident, spread between the smaller objects
// that outlive it. GiveBackFreeMemory hands every whole free page back, for
// the caller that knows a burst has just been freed.
#pragma once

#include <cstdint>

namespace platform {

// Lets the allocator keep at most n arenas; n below 1 changes nothing, and
// so does an allocator without arenas. Whether the limit was set.
bool LimitAllocatorArenas(int64_t n);

// The memory the allocator holds in its arenas, in bytes: in use by the
// process, and free for its next allocations (resident or not). Zeros for an
// allocator that does not tell.
struct AllocatorMemory {
  int64_t in_use = 0;
  int64_t free = 0;
};
AllocatorMemory ReadAllocatorMemory();

// Gives the whole free pages of every arena back to the system when the
// arenas hold at least `min_free` bytes free (the allocator keeps the
// addresses; a later allocation takes pages again as it touches them).
// Walks the arenas' free lists: meant for after a burst was freed, not for
// every free. Whether memory was given back.
bool GiveBackFreeMemory(int64_t min_free);

}  // namespace platform
