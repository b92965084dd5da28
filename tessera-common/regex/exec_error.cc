#include "regex/exec_error.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace regex {

namespace {

using Hook = std::function<void(const kit::Error&)>;

std::atomic<int64_t> g_exec_errors{0};

// The hook is swapped rarely (at start-up) and read only on errors, so a
// mutex around a shared pointer copy is plenty; the call itself runs
// unlocked so a slow hook never blocks other matching threads.
std::mutex g_hook_mu;
std::shared_ptr<const Hook> g_hook;

std::shared_ptr<const Hook> CurrentHook() {
  std::lock_guard<std::mutex> lock(g_hook_mu);
  return g_hook;
}

}  // namespace

int64_t ExecErrorCount() { return g_exec_errors.load(std::memory_order_relaxed); }

void SetExecErrorHook(std::function<void(const kit::Error&)> hook) {
  std::shared_ptr<const Hook> next;
  if (hook) next = std::make_shared<const Hook>(std::move(hook));
  std::lock_guard<std::mutex> lock(g_hook_mu);
  g_hook = std::move(next);
}

namespace internal {

kit::Error NoteExecError(std::string_view pattern, int code) {
  g_exec_errors.fetch_add(1, std::memory_order_relaxed);
  kit::Error err = kit::Errorf("PCRE exec error: {}", code);
  if (auto hook = CurrentHook()) {
    // The subject is left out on purpose: it is user data and may be large
    // or sensitive; the pattern identifies the rule.
    kit::Error detailed = kit::Errorf("match pattern \"{}\" fail: {}", pattern, err);
    try {
      (*hook)(detailed);
    } catch (...) {
      // A failing observer must not turn into a failed match.
    }
  }
  return err;
}

}  // namespace internal
}  // namespace regex
