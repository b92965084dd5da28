#include "monitor/metric/logger.h"

#include <mutex>

#include "basis/logp/global.h"

namespace metric {

namespace {

// The package's logger and the lock that guards it.
struct LoggerState {
  std::mutex mu;
  logp::Logger logger = logp::NewLogger("metric");  // guarded by mu
};

LoggerState& CurrentLogger() {
  static LoggerState state;
  return state;
}

}  // namespace

void Init() {
  logp::Logger l = logp::NewLogger("metrics");
  LoggerState& state = CurrentLogger();
  std::lock_guard lock(state.mu);
  state.logger = std::move(l);
}

logp::Logger Log() {
  LoggerState& state = CurrentLogger();
  std::lock_guard lock(state.mu);
  return state.logger;
}

}  // namespace metric
