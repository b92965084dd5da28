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
// All functions and Task methods are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
  explicit Task(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// Starts fn on a new thread as a task named `name`. See Go.
Task StartTask(std::string name, std::function<void(std::stop_token)> fn);

// Starts fn() or fn(std::stop_token) on a new thread as a task named `name`.
template <class F>
Task Go(std::string name, F&& fn) {
  if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
    return StartTask(std::move(name), std::forward<F>(fn));
  } else {
    static_assert(std::is_invocable_v<std::decay_t<F>&>, "a task function takes no argument or a std::stop_token");
    return StartTask(std::move(name), [f = std::forward<F>(fn)](std::stop_token) mutable { f(); });
  }
}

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
// Called from a task, it waits for every task but the caller.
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
