#include "monitor/metric/logger.h"

#include <mutex>

#include "basis/logp/global.h"

namespace metric {

namespace {

std::mutex& LoggerMu() {
  static std::mutex mu;
  return mu;
}

logp::Logger& CurrentLogger() {
  static logp::Logger logger = logp::NewLogger("metric");
  return logger;
}

}  // namespace

void Init() {
  logp::Logger l = logp::NewLogger("metrics");
  std::lock_guard lock(LoggerMu());
  CurrentLogger() = std::move(l);
}

logp::Logger Log() {
  std::lock_guard lock(LoggerMu());
  return CurrentLogger();
}

}  // namespace metric
