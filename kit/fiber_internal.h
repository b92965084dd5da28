// The pool that runs pooled tasks. Not for direct use: pooled tasks start
// through kit::GoPooled (kit/tasks.h); channels park on it through Parker.
//
// A pooled task is a fiber: a function with a stack of its own, switched in
// and out on one of a few pool threads. The switch itself is Boost.Context's
// (a dozen instructions that save and restore the callee-saved registers and
// the stack pointer); everything around it, the run queues, parking and the
// sanitizer announcements, is here.
//
// A fiber stays on the pool thread it was first given for its whole life.
// Code running on it may therefore keep using the thread's thread_local
// state between two parking points and may cache a thread_local's address
// across a call that parks (the compiler does so freely), which would both
// break if fibers moved between threads.
//
// Parking: a fiber that must wait (a blocked channel operation or select)
// switches back to its pool thread, which only then publishes that the
// fiber sleeps, by a compare-and-swap on the waiting operation's word. A
// waker that finds the word saying "sleeping" puts the fiber back on its
// thread's run queue; one that comes first leaves the word changed, the
// compare-and-swap fails and the fiber runs on at once. A waker thus never
// resumes a fiber whose registers are not saved yet.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace kit::detail {

class Fiber;

// The fiber running on this thread; nullptr off the pool (a task with a
// thread of its own, or a thread the kit does not own).
Fiber* CurrentFiber();

// The value the current fiber was started with (see StartFiber); nullptr off
// the pool.
void* CurrentFiberTag();

// Starts `fn` as a fiber on the pool, starting the pool's threads first if
// they are not running. `tag` is what CurrentFiberTag returns on it.
void StartFiber(void* tag, std::function<void()> fn);

// Parks the current fiber (CurrentFiber() must not be nullptr): switches to
// its pool thread, which then moves *word from `from` to `to`. Returns when
// the fiber is made ready again by ReadyFiber, or at once if *word no longer
// held `from` by then.
void ParkFiber(std::atomic<uint32_t>* word, uint32_t from, uint32_t to);

// Puts a parked fiber back on its pool thread's run queue, or, while the
// calling thread holds wake-ups (HoldReady), among those it holds. Safe from
// any thread; once per ParkFiber that parked.
void ReadyFiber(Fiber* f);

// Holding of wake-ups (kit::WakeBatch). HoldReady: the calling thread holds
// the fibers it readies from now on; false (and nothing changes) on the
// pool or when it holds already. HandOnReady: the held fibers go to their
// pool threads, each thread woken once; `stop` ends the holding too.
bool HoldReady();
void HandOnReady(bool stop);
// Whether the calling thread holds wake-ups now, and how many fibers.
bool HoldsReady();
size_t HeldReady();
// Before a wait of the calling thread: hands on what it holds, so that no
// task the wait depends on stays held.
inline void HandOnHeldReady() {
  if (HoldsReady()) HandOnReady(false);
}

// The usable stack of the current fiber, [*lo, *hi); false off the pool.
bool CurrentFiberStack(uintptr_t* lo, uintptr_t* hi);

// Releases the current fiber's stack pages below `sp` (an address in the
// caller's frame), less one page kept for the calls that do the releasing,
// and once the fiber parks next, all pages below its frames then. Nothing
// happens off the pool.
void ReleaseFiberStackBelow(uintptr_t sp);

// Ends the pool's threads once no fiber is left (the kit's exit step, after
// every task has ended). The pool starts again with the next pooled task.
void StopPool();

// The number of threads the pool runs on while it runs.
size_t PoolThreads();

// Stacks of ended tasks kept for the next tasks to start on, and the most
// that are kept. A kept stack holds none of its pages.
size_t CachedFiberStacks();
size_t MaxCachedFiberStacks();

// Fibers started and not yet ended, their stacks given back included.
size_t LiveFibers();

}  // namespace kit::detail
