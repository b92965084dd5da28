#include "kit/tasks.h"

#include "kit/fatal.h"

#include "kit/quote.h"

#include <fmt/format.h>
#include <pthread.h>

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

  std::mutex mu;
  std::condition_variable ended_cv;
  bool ended = false;
};

}  // namespace detail

namespace {

using detail::TaskState;

// The process-wide task table. Leaked on purpose: tasks may still be ending
// while static destructors run.
struct Registry {
  std::mutex mu;
  std::map<uint64_t, TaskInfo> running;
  uint64_t next_id = 1;
};

Registry& Reg() {
  static Registry* reg = new Registry();
  return *reg;
}

void Deregister(uint64_t id) {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mu);
  reg.running.erase(id);
}

[[noreturn]] void TaskFault(const TaskState& st, const char* what) {
  std::fprintf(stderr, "fatal error: task %llu \"%s\" ended by an exception: %s\n",
               static_cast<unsigned long long>(st.id), st.name.c_str(), what);
  std::fflush(stderr);
  std::abort();
}

thread_local const std::string* current_task_name = nullptr;

void RunTask(const std::shared_ptr<TaskState>& st, std::function<void(std::stop_token)>& fn) {
  current_task_name = &st->name;
  // Linux keeps at most 15 bytes of a thread name; enough to tell tasks
  // apart in a debugger or top.
  std::string short_name = st->name.substr(0, 15);
  pthread_setname_np(pthread_self(), short_name.c_str());
  try {
    // The function and its captures are gone before joiners are released.
    std::function<void(std::stop_token)> f = std::move(fn);
    f(st->stop.get_token());
  } catch (const std::exception& e) {
    TaskFault(*st, e.what());
  } catch (...) {
    TaskFault(*st, "unknown exception");
  }
  Deregister(st->id);
  std::lock_guard<std::mutex> lock(st->mu);
  st->ended = true;
  st->ended_cv.notify_all();
}

}  // namespace

std::string_view CurrentTaskName() {
  return current_task_name != nullptr ? std::string_view(*current_task_name) : std::string_view("main");
}

Task StartTask(std::string name, std::function<void(std::stop_token)> fn) {
  auto st = std::make_shared<TaskState>();
  st->name = std::move(name);
  st->start = std::chrono::steady_clock::now();
  {
    Registry& reg = Reg();
    std::lock_guard<std::mutex> lock(reg.mu);
    st->id = reg.next_id++;
    reg.running.emplace(st->id, TaskInfo{st->id, st->name, st->start});
  }
  try {
    std::thread([st, fn = std::move(fn)]() mutable { RunTask(st, fn); }).detach();
  } catch (const std::system_error& e) {
    Deregister(st->id);
    std::fprintf(stderr, "fatal error: cannot start task \"%s\": %s\n", st->name.c_str(), e.what());
    std::fflush(stderr);
    std::abort();
  }
  return Task(std::move(st));
}

uint64_t Task::id() const { return state_ ? state_->id : 0; }

const std::string& Task::name() const {
  static const std::string kNone;
  return state_ ? state_->name : kNone;
}

void Task::Join() const {
  if (!state_) return;
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->ended_cv.wait(lock, [this] { return state_->ended; });
}

bool Task::JoinFor(Duration timeout) const {
  if (!state_) return true;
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
  for (const auto& [id, info] : reg.running) out.push_back(info);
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

}  // namespace kit
