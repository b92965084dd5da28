/*
 * Runs a callback repeatedly on its own task, waiting between calls on a fresh timer or on the
 * closing of done_, whichever comes first.
 */
#include "monitor/periodic/periodic.h"

#include <utility>

#include "kit/fatal.h"

namespace periodic {

Loop::Loop(std::string name, kit::Duration period, kit::Clock& clock, logp::Logger logger)
    : name_(std::move(name)),
      period_(period),
      clock_(clock),
      logger_(std::move(logger)),
      done_(kit::MakeChan<kit::Unit>()) {}

Loop::~Loop() { Stop(); }

void Loop::Start(std::function<void()> cycle, First first) {
  if (task_) kit::Fatal(name_ + " already started");
  cycle_ = std::move(cycle);
  logger_.Infof("starting {}...", name_);
  // Run reads cycle_ without a lock, so cycle_ has to be set before the task exists.
  task_ = kit::Go(name_, [this, first] { Run(first); });
  logger_.Infof("{} started", name_);
}

void Loop::Stop() {
  if (stopped_ || !task_) return;
  // Set before the close and join, so that the destructor's Stop after an explicit one doesn't
  // close done_ again.
  stopped_ = true;
  logger_.Infof("stopping {}...", name_);
  done_.Close();
  task_.Join();
  logger_.Infof("{} stopped", name_);
}

void Loop::Run(First first) {
  if (first == First::kAtOnce) cycle_();
  for (;;) {
    kit::Timer timer = kit::NewTimer(period_, clock_);
    bool done = false;
    kit::Select(kit::RecvCase(timer.C()), kit::RecvCase(done_, [&] { done = true; }));
    if (done) {
      timer.Stop();
      return;
    }
    cycle_();
  }
}

}  // namespace periodic
