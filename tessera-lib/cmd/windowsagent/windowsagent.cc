#include "cmd/windowsagent/windowsagent.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/osenv/env.h"
#include "platform/osenv/error.h"
#include "platform/event.h"

namespace windowsagent {
namespace {

constexpr auto kPollSlice = std::chrono::milliseconds(100);

std::string Getenv(osenv::Env& env, const char* name) { return env.Getenv(name).value_or(""); }

// The event named by `text`, or none when the text is not a valid number.
std::optional<platform::Event> EventOf(const std::string& text) {
  auto h = platform::Event::ParseHandle(text);
  if (!h) return std::nullopt;
  // A number beyond the descriptor range names no event; its flags cannot
  // be read, which the callers report.
  int fd = *h > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(*h);
  return platform::Event(fd);
}

}  // namespace

kit::Result<StopSignal> ParentStop(const kit::RecvChan<kit::Unit>& interrupt, osenv::Env& env) {
  std::string ready = Getenv(env, kReadyHandleEnv);
  if (!ready.empty()) {
    auto ev = EventOf(ready);
    if (!ev) return kit::Errorf("invalid inherited ready event");
    kit::Error err = ev->SetInheritable(false);
    // The ready event stays open for NotifyReady.
    (void)ev->Release();
    if (err) return err;
  }
  std::string stop = Getenv(env, kStopHandleEnv);
  if (stop.empty()) return StopSignal(interrupt, kit::Task());
  auto ev = EventOf(stop);
  if (!ev) return kit::Errorf("invalid inherited stop event");
  if (kit::Error err = ev->SetInheritable(false)) {
    (void)ev->Release();
    return err;
  }
  kit::Chan<kit::Unit> signal = kit::MakeChan<kit::Unit>();
  auto event = std::make_shared<platform::Event>(std::move(*ev));
  kit::Task poller = kit::Go("windowsagent/stop_event", [event, interrupt, signal] {
    for (;;) {
      bool closed = false;
      interrupt.TryRecv(&closed);
      if (closed) break;
      auto set = event->Wait(kPollSlice);
      if (!set.ok() || *set) break;
    }
    event->Close();
    signal.Close();
  });
  return StopSignal(signal, std::move(poller));
}

kit::Error NotifyReady(osenv::Env& env) {
  std::string ready = Getenv(env, kReadyHandleEnv);
  if (ready.empty()) return {};
  auto ev = EventOf(ready);
  if (!ev) return kit::Errorf("invalid inherited ready event");
  // The event is closed (ev's destructor) on every way out.
  if (::unsetenv(kReadyHandleEnv) != 0) return osenv::Errno(errno);
  return ev->Set();
}

}  // namespace windowsagent
