#include "kit/tasks.h"

#include "kit/fatal.h"

#include "kit/fiber_internal.h"
#include "kit/quote.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace kit {
namespace detail {

struct TaskState {
  uint64_t id = 0;
  std::string name;
  TimePoint start;
  std::stop_source stop;
  std::thread thread;  // set under the registry's lock; handed back to it at the end; none for a pooled task

  std::mutex mu;
  std::condition_variable ended_cv;
  bool ended = false;
  // Closed when the task ends: what a pooled task joining it parks on.
  Chan<Unit> ended_ch = MakeChan<Unit>(0);
};

}  // namespace detail

namespace {

using detail::TaskState;

// The process-wide task table. Leaked on purpose: Shutdown may run while
// static destructors run.
struct Registry {
  std::mutex mu;
  std::map<uint64_t, std::shared_ptr<TaskState>> running;
  // Threads of tasks whose function has returned, not yet joined.
  std::vector<std::thread> ended;
  std::condition_variable changed;  // a task ended
  bool stopping = false;            // Shutdown has run: new tasks start stopped
  uint64_t next_id = 1;
};

Registry& Reg() {
  static Registry* reg = new Registry();
  return *reg;
}

// Joins the threads of tasks that have ended. Their functions have returned,
// so each join waits at most for a thread's last few instructions.
void JoinEnded() {
  Registry& reg = Reg();
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(reg.mu);
    ended.swap(reg.ended);
  }
  for (std::thread& t : ended) t.join();
}

// The task of a thread of its own; a pooled task is found through its fiber.
thread_local const TaskState* current_task = nullptr;

const TaskState* CurrentTask() {
  if (void* tag = detail::CurrentFiberTag()) return static_cast<const TaskState*>(tag);
  return current_task;
}

void RunTask(const std::shared_ptr<TaskState>& st, std::function<void(std::stop_token)>& fn) {
  if (!detail::CurrentFiber()) {
    current_task = st.get();
    // Linux keeps at most 15 bytes of a thread name; enough to tell tasks
    // apart in a debugger or top.
    std::string short_name = st->name.substr(0, 15);
    pthread_setname_np(pthread_self(), short_name.c_str());
  }
  try {
    // The function and its captures are gone before joiners are released.
    std::function<void(std::stop_token)> f = std::move(fn);
    f(st->stop.get_token());
  } catch (const std::exception& e) {
    Fatal(fmt::format("task {} \"{}\" ended by an exception: {}", st->id, st->name, e.what()));
  } catch (...) {
    Fatal(fmt::format("task {} \"{}\" ended by an exception: {}", st->id, st->name, "unknown exception"));
  }
  {
    Registry& reg = Reg();
    std::lock_guard<std::mutex> lock(reg.mu);
    if (st->thread.joinable()) reg.ended.push_back(std::move(st->thread));
    reg.running.erase(st->id);
    reg.changed.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(st->mu);
    st->ended = true;
    st->ended_cv.notify_all();
  }
  st->ended_ch.Close();
}

void ShutdownAtExit() { (void)Shutdown(); }

// A new task, registered; reg.mu must be held.
std::shared_ptr<TaskState> NewTask(std::string name, Registry& reg) {
  auto st = std::make_shared<TaskState>();
  st->name = std::move(name);
  st->start = std::chrono::steady_clock::now();
  st->id = reg.next_id++;
  if (reg.stopping) st->stop.request_stop();
  reg.running.emplace(st->id, st);
  return st;
}

}  // namespace

std::string_view CurrentTaskName() {
  const TaskState* t = CurrentTask();
  return t != nullptr ? std::string_view(t->name) : std::string_view("main");
}

Task StartTask(std::string name, std::function<void(std::stop_token)> fn) {
  detail::EnsureShutdownAtExit();
  JoinEnded();
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mu);
  std::shared_ptr<TaskState> st = NewTask(std::move(name), reg);
  try {
    // The task's end takes the registry's lock to hand its thread back, so
    // it cannot get there before the thread is stored.
    st->thread = std::thread([st, fn = std::move(fn)]() mutable { RunTask(st, fn); });
  } catch (const std::system_error& e) {
    Fatal(fmt::format("cannot start task \"{}\": {}", st->name, e.what()));
  }
  return Task(std::move(st));
}

Task StartPooledTask(std::string name, std::function<void(std::stop_token)> fn) {
  detail::EnsureShutdownAtExit();
  std::shared_ptr<TaskState> st;
  {
    Registry& reg = Reg();
    std::lock_guard<std::mutex> lock(reg.mu);
    st = NewTask(std::move(name), reg);
  }
  detail::StartFiber(st.get(), [st, fn = std::move(fn)]() mutable { RunTask(st, fn); });
  return Task(std::move(st));
}

bool detail::OnPool() { return CurrentFiber() != nullptr; }

void detail::RunOffPool(std::function<void()> fn) {
  const TaskState* caller = CurrentTask();
  std::string name = fmt::format("{}/blocking", caller != nullptr ? std::string_view(caller->name) : "main");
  StartTask(std::move(name), [fn = std::move(fn)](std::stop_token) { fn(); }).Join();
}

StackBounds CurrentStackBounds() {
  StackBounds b;
  if (detail::CurrentFiberStack(&b.lo, &b.hi)) return b;
  thread_local const StackBounds thread_stack = [] {
    StackBounds t;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return t;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
      t.lo = reinterpret_cast<uintptr_t>(addr);
      t.hi = t.lo + size;
    }
    pthread_attr_destroy(&attr);
    return t;
  }();
  return thread_stack;
}

size_t StackLeft() {
  const StackBounds b = CurrentStackBounds();
  const auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // Bounds that are unknown, or a frame outside them (an alternate signal
  // stack), say nothing: report plenty rather than fail.
  if (b.hi == 0 || sp <= b.lo || sp > b.hi) return SIZE_MAX;
  return sp - b.lo;
}

bool NoWakePreemption() {
  sched_param param{};
  return pthread_setschedparam(pthread_self(), SCHED_BATCH, &param) == 0;
}

void ReleaseUnusedStack() { detail::ReleaseFiberStackBelow(reinterpret_cast<uintptr_t>(__builtin_frame_address(0))); }

bool Shutdown(Duration timeout) {
  Registry& reg = Reg();
  bool all_ended;
  {
    std::unique_lock<std::mutex> lock(reg.mu);
    reg.stopping = true;
    for (const auto& [id, st] : reg.running) st->stop.request_stop();
    const TaskState* caller = CurrentTask();
    const size_t self = caller != nullptr && reg.running.count(caller->id) ? 1 : 0;
    all_ended = reg.changed.wait_for(lock, timeout, [&] { return reg.running.size() <= self; });
  }
  JoinEnded();
  if (!all_ended) {
    std::string dump = TaskDump();
    std::fprintf(stderr, "tasks still running at exit:\n%s", dump.c_str());
    std::fflush(stderr);
    return false;
  }
  detail::StopPool();
  detail::StopSystemClock();
  return true;
}

void detail::EnsureShutdownAtExit() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(ShutdownAtExit); });
}

uint64_t Task::id() const { return state_ ? state_->id : 0; }

const std::string& Task::name() const {
  static const std::string kNone;
  return state_ ? state_->name : kNone;
}

void Task::Join() const {
  if (!state_) return;
  if (detail::OnPool()) {
    // Parks the pooled task until the channel closes at the task's end.
    (void)state_->ended_ch.Recv();
    return;
  }
  detail::HandOnHeldReady();
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->ended_cv.wait(lock, [this] { return state_->ended; });
}

bool Task::JoinFor(Duration timeout) const {
  if (!state_) return true;
  if (detail::OnPool()) {
    bool ended = false;
    Select(RecvCase(state_->ended_ch, [&] { ended = true; }), RecvCase(After(timeout)));
    return ended;
  }
  detail::HandOnHeldReady();
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->ended_cv.wait_for(lock, timeout, [this] { return state_->ended; });
}

bool Task::Ended() const {
  if (!state_) return true;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->ended;
}

void Task::RequestStop() const {
  if (state_) state_->stop.request_stop();
}

std::vector<TaskInfo> Tasks() {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mu);
  std::vector<TaskInfo> out;
  out.reserve(reg.running.size());
  for (const auto& [id, st] : reg.running) out.push_back(TaskInfo{st->id, st->name, st->start});
  return out;
}

size_t TaskCount() {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mu);
  return reg.running.size();
}

std::string TaskDump() {
  std::vector<TaskInfo> tasks = Tasks();
  TimePoint now = std::chrono::steady_clock::now();
  std::string out = fmt::format("{} task{}\n", tasks.size(), tasks.size() == 1 ? "" : "s");
  for (const TaskInfo& t : tasks) {
    Duration age = std::chrono::duration_cast<std::chrono::milliseconds>(now - t.start);
    out += fmt::format("task {} {} running {}\n", t.id, Quote(t.name), FormatDuration(age));
  }
  return out;
}

WakeBatch::WakeBatch() : holds_(detail::HoldReady()) {}

WakeBatch::~WakeBatch() {
  if (holds_) detail::HandOnReady(true);
}

}  // namespace kit
