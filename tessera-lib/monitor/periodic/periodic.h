// The loop of a periodic task of the agent: a cycle, then a fresh timer of
// the period, then the next cycle, so the period counts from the end of the
// previous cycle and cycles never overlap. Stop closes the loop's done
// queue and waits for the task, which finishes the cycle in progress first.
//
//   periodic::Loop loop("heartbeat", period, clock, logger);
//   loop.Start([this] { DoHeartbeat(); }, periodic::kFirstAtOnce);
//   ...
//   loop.Stop();
//
// Start and Stop log "starting <name>...", "<name> started", "stopping
// <name>..." and "<name> stopped" at info level.
//
// Thread safety: Start and Stop are called from one thread (the owner's);
// the cycle runs on the loop's task.
#pragma once

#include <functional>
#include <string>

#include "basis/logp/logger.h"
#include "kit/chan.h"
#include "kit/duration.h"
#include "kit/tasks.h"
#include "kit/timer.h"

namespace periodic {

// When the first cycle runs.
enum class First { kAtOnce, kAfterPeriod };
inline constexpr First kFirstAtOnce = First::kAtOnce;
inline constexpr First kFirstAfterPeriod = First::kAfterPeriod;

class Loop {
 public:
  // `clock` must outlive the loop; `name` names the task and the log lines.
  Loop(std::string name, kit::Duration period, kit::Clock& clock, logp::Logger logger);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // Stops the loop.
  ~Loop();

  // Starts the task; a second Start is a program fault.
  void Start(std::function<void()> cycle, First first);
  // Ends the task after the cycle in progress; does nothing when the loop
  // never started or has stopped already.
  void Stop();

 private:
  void Run(First first);

  const std::string name_;
  const kit::Duration period_;
  kit::Clock& clock_;
  logp::Logger logger_;
  std::function<void()> cycle_;
  kit::Chan<kit::Unit> done_;
  kit::Task task_;
  bool stopped_ = false;
};

}  // namespace periodic
