/*
 * Binds an optional upload function to a periodic::Loop, which supplies the task, the timing and
 * the wait in Stop.
 */
#include "monitor/service_log/service_log.h"

#include <utility>

#include "basis/logp/logp.h"

namespace service_log {

kit::Result<std::unique_ptr<ServiceLogging>> NewServiceLogging(Options options) {
  return std::unique_ptr<ServiceLogging>(new ServiceLogging(std::move(options)));
}

ServiceLogging::ServiceLogging(Options options)
    : logger_(logp::NewLogger("service_logging")),
      upload_(std::move(options.upload)),
      loop_("service_logging", options.period, *options.clock, logger_) {}

ServiceLogging::~ServiceLogging() { Stop(); }

void ServiceLogging::Start() {
  loop_.Start([this] { Upload(); }, periodic::kFirstAfterPeriod);
}

void ServiceLogging::Stop() { loop_.Stop(); }

void ServiceLogging::Upload() {
  // Tested in each cycle, so a trigger without an upload keeps its timing and only leaves a debug
  // line.
  if (upload_) {
    upload_();
    return;
  }
  logger_.Debug("no service logging upload installed");
}

}  // namespace service_log
