// Tasks: the agent's threads, started by name and listed while they run.
//
//   kit::Task t = kit::Go("pipeline/event_loop", [this](std::stop_token st) { Run(st); });
//   ...
//   t.RequestStop();
//   t.Join();
//
// Every task is registered with its name, a process-unique id and its start
// time from Go until its function returns, so TaskCount and TaskDump can
// account for every running task (the "stacks of all tasks" diagnostics).
//
// A task runs on its own thread. The function may take no argument or a
// std::stop_token, which RequestStop signals. A Task handle need not be kept:
// dropping it leaves the task running, and any copy of the handle can Join
// it. A task must not Join itself.
//
// No thread is ever detached. The registry owns every task's thread: when a
// task's function returns, its thread is handed back to the registry, which
// joins it at the next task start or at Shutdown. Shutdown, the kit's exit
// step, asks every running task to stop (through its stop_token), waits for
// all of them to end, joins their threads and then ends the shared timer
// thread of the system clock. A task that runs until told otherwise must
// therefore watch its stop_token (for instance by cancelling its Context
// from a std::stop_callback); one that does not holds the exit up until
// Shutdown's bound passes. Shutdown runs by itself at normal process exit
// (return from main, std::exit), registered when the first task or
// system-clock timer starts; main should still call it before returning, so
// that tasks stop before any static object they use is destroyed.
//
// An exception escaping a task's function is a program fault: the process
// prints the task's name and the exception, then aborts (kit::Fatal).
//
// Pooled tasks. A task started with GoPooled has no thread of its own: it
// runs on a small pool of threads shared by all pooled tasks (one per
// processor, at most 16), on a stack of its own (256 KiB of address space
// below a guard page; only the pages it touches become resident). Wherever
// a task of its own thread would block in the kit, on a channel, a select, a
// timer, a context's Done or a Join, a pooled task parks instead, and its
// pool thread runs the other pooled tasks meanwhile. It is meant for tasks
// that exist by the thousand and wait most of the time, such as one per
// open file. A pooled task stays on one pool thread for its whole life. It
// must not block its pool thread for long in any other way: a call that can
// (a network exchange, a database flush, a file lock, a process wait) goes
// through Blocking, which runs it off the pool while the task stays parked.
// A std::mutex held only for short sections is fine, but none may be held
// across a channel operation that parks, and thread_local state is shared by
// every task of the pool thread: use it only between two parking points.
// Apart from that, pooled tasks are listed, stopped, joined and shut down as
// every other task.
//
// All functions and Task methods are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/duration.h"
#include "kit/timer.h"

namespace kit {

namespace detail {
struct TaskState;
}  // namespace detail

// A handle to a started task. Default-constructed: no task.
class Task {
 public:
  Task() = default;

  uint64_t id() const;
  const std::string& name() const;

  // Blocks until the task's function has returned.
  void Join() const;
  // As Join, giving up after `timeout`; true if the task has ended.
  bool JoinFor(Duration timeout) const;
  // Whether the task's function has returned.
  bool Ended() const;

  // Signals the task's stop_token.
  void RequestStop() const;

  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend Task StartTask(std::string name, std::function<void(std::stop_token)> fn);
  friend Task StartPooledTask(std::string name, std::function<void(std::stop_token)> fn);
  explicit Task(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// Starts fn on a new thread as a task named `name`. See Go.
Task StartTask(std::string name, std::function<void(std::stop_token)> fn);

// Starts fn as a pooled task named `name`. See GoPooled.
Task StartPooledTask(std::string name, std::function<void(std::stop_token)> fn);

namespace detail {
// A task function as the registry takes it.
template <class F>
std::function<void(std::stop_token)> TaskFunction(F&& fn) {
  if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
    return std::forward<F>(fn);
  } else {
    static_assert(std::is_invocable_v<std::decay_t<F>&>, "a task function takes no argument or a std::stop_token");
    return [f = std::forward<F>(fn)](std::stop_token) mutable { f(); };
  }
}
}  // namespace detail

// Starts fn() or fn(std::stop_token) on a new thread as a task named `name`.
template <class F>
Task Go(std::string name, F&& fn) {
  return StartTask(std::move(name), detail::TaskFunction(std::forward<F>(fn)));
}

// Starts fn() or fn(std::stop_token) as a pooled task named `name` (see the
// top of this file).
template <class F>
Task GoPooled(std::string name, F&& fn) {
  return StartPooledTask(std::move(name), detail::TaskFunction(std::forward<F>(fn)));
}

// Holds back, while it lives, the wake-ups of the pooled tasks that the
// calling thread makes ready (a channel operation that completes a parked
// task's wait), and hands them to their pool threads at its end, each pool
// thread woken once for all of its tasks: a thread that makes many tasks
// ready in one go, such as the change notices of one read for as many
// files, wakes each pool thread once rather than once per task. A wait of
// the calling thread in the kit (on a channel or a select, a join, a wait
// group) hands on what is held first, so no task it waits for stays held.
// On a pooled task, and within another batch of the same thread, it holds
// nothing.
class WakeBatch {
 public:
  WakeBatch();
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

 private:
  bool holds_;
};

namespace detail {
// Whether the caller runs on a pooled task.
bool OnPool();
// Runs fn on a task of its own thread and waits for it to end.
void RunOffPool(std::function<void()> fn);
}  // namespace detail

// Runs fn() and returns its result. On a pooled task fn runs on a thread of
// its own while the task stays parked, so that a call that may block for
// long (a network exchange, a database flush, a file lock, a process wait)
// does not hold up the pool's other tasks; elsewhere fn runs on the caller's
// thread. fn must not throw.
template <class F>
std::invoke_result_t<F&> Blocking(F&& fn) {
  using R = std::invoke_result_t<F&>;
  if (!detail::OnPool()) return fn();
  if constexpr (std::is_void_v<R>) {
    detail::RunOffPool([&fn] { fn(); });
  } else {
    std::optional<R> out;
    detail::RunOffPool([&fn, &out] { out.emplace(fn()); });
    return std::move(*out);
  }
}

// The stack the caller runs on: [lo, hi), the stack growing down from hi.
// A pooled task's own stack (above its guard page), or the thread's.
struct StackBounds {
  uintptr_t lo = 0;
  uintptr_t hi = 0;
};
StackBounds CurrentStackBounds();

// How many bytes of stack are left below the caller's frame. Code that
// recurses as deep as its input nests checks it and fails cleanly before the
// stack runs out.
size_t StackLeft();

// Gives the pages of a pooled task's stack below the caller's frame back to
// the system (they read as zero when touched again), and when the task
// parks next, every page below its frames then (its pool thread releases
// them once it has switched away). A task about to wait long calls it, so
// that while it waits it holds only the pages its current frames use, not
// those a deeper call touched once. Nothing happens off the pool: a
// thread's stack is left alone.
void ReleaseUnusedStack();

// Has the calling thread, once woken, wait for the thread that woke it to
// block or use up its time slice instead of preempting it (the system's
// batch policy; its share of processor time stays as it was). For the
// threads along which work is handed on, each woken by the one before: on a
// single processor (the agent's default) a woken thread that preempts its
// waker runs until it waits again, and the waker then needs a second switch
// to go on to its own wait, where the woken thread would have run anyway.
// The pool threads of pooled tasks run so. Threads the caller starts
// afterwards (a Blocking call's among them) inherit it. False where the
// system refuses.
bool NoWakePreemption();

// One running task, as listed by Tasks.
struct TaskInfo {
  uint64_t id = 0;
  std::string name;
  TimePoint start;
};

// The running tasks, by id (which is also their start order).
std::vector<TaskInfo> Tasks();

// The number of running tasks.
size_t TaskCount();

// The kit's exit step (see the top of this file): asks every task to stop,
// waits up to `timeout` for all of them to end and joins their threads, then
// ends the system clock's timer thread. Tasks that have not ended by then
// are listed on standard error (TaskDump) and left running, with the timer
// thread, rather than hang the exit for good; returns false in that case.
// Idempotent; tasks started afterwards are asked to stop as they start.
// Called from a task, it waits for every task but the caller. Once every
// task has ended it also ends the pool threads of pooled tasks.
bool Shutdown(Duration timeout = std::chrono::seconds(30));

namespace detail {
// Makes Shutdown run at normal process exit (once per process).
void EnsureShutdownAtExit();
}  // namespace detail

// A text listing of every running task: a count line, then one line per task
// in start order, `task <id> "<name>" running <age>`, e.g.
//   2 tasks
//   task 1 "http/server" running 1h2m3.5s
//   task 7 "pipeline/event_loop" running 250ms
std::string TaskDump();

}  // namespace kit
