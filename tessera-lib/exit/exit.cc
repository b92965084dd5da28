#include "exit/exit.h"

#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "kit/chan.h"
#include "kit/fatal.h"
#include "kit/tasks.h"

namespace agentexit {
namespace {

std::string TimeoutText(std::string_view name, kit::Duration timeout) {
  return fmt::format("execute function {} timeout after: {}", name, kit::FormatDuration(timeout));
}

// The hook and whether it has run. Leaked on purpose: a fatal stop may come
// while static destructors run.
struct HookState {
  std::mutex mu;
  std::condition_variable finished;
  std::function<void()> hook;
  enum { kIdle, kRunning, kDone } phase = kIdle;
};

HookState& Hook() {
  static HookState* state = new HookState();
  return *state;
}

thread_local bool in_hook = false;

// GracefulExit on the caller's thread.
void GracefulExitHere();

}  // namespace

kit::Error ExecuteWithTimeout(std::string_view name, std::function<void()> step, kit::Duration timeout,
                              kit::Clock& clock) {
  kit::Timer deadline = kit::NewTimer(timeout, clock);
  // Closed by the step's task when the step has returned; nobody may be
  // waiting any more by then.
  kit::Chan<kit::Unit> done = kit::MakeChan<kit::Unit>(0);
  kit::Go(fmt::format("exit/{}", name), [step = std::move(step), done] {
    step();
    done.Close();
  });
  bool finished = false;
  kit::Select(kit::RecvCase(done, [&] { finished = true; }), kit::RecvCase(deadline.C()));
  deadline.Stop();
  if (finished) return {};
  return kit::Error::New(
      fmt::format("{}, stacks of all tasks are as follows\n: {}", TimeoutText(name, timeout), GetTaskStacks()));
}

kit::Error ExecuteWithTimeoutAndLog(std::string_view name, std::function<void()> step, kit::Duration timeout,
                                    const logp::Logger& log, kit::Clock& clock) {
  kit::Error err = ExecuteWithTimeout(name, std::move(step), timeout, clock);
  if (err) log.Errorf("{}", TimeoutText(name, timeout));
  return err;
}

std::string GetTaskStacks() { return kit::TaskDump(); }

void SetGracefulExitHook(std::function<void()> hook) {
  HookState& st = Hook();
  std::lock_guard<std::mutex> lock(st.mu);
  st.hook = std::move(hook);
}

void GracefulExit() {
  // On a pooled task the hook runs, or is waited for, on a thread of its
  // own: a pool thread is shared, so neither its thread_local flag nor a
  // wait on it would be the caller's alone.
  kit::Blocking(GracefulExitHere);
}

namespace {

void GracefulExitHere() {
  if (in_hook) return;
  HookState& st = Hook();
  std::function<void()> hook;
  {
    std::unique_lock<std::mutex> lock(st.mu);
    if (st.phase == HookState::kRunning) {
      st.finished.wait(lock, [&] { return st.phase == HookState::kDone; });
      return;
    }
    if (st.phase == HookState::kDone || !st.hook) return;
    st.phase = HookState::kRunning;
    hook = st.hook;
  }
  in_hook = true;
  hook();
  in_hook = false;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    st.phase = HookState::kDone;
  }
  st.finished.notify_all();
}

}  // namespace

void Fatal(std::string_view message) {
  GracefulExit();
  kit::FatalExit(kFatalExitStatus, message);
}

void Fatal(const kit::Error& err) { Fatal(err.Message()); }

}  // namespace agentexit
