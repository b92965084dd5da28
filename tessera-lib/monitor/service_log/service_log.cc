#include "monitor/service_log/service_log.h"

#include <utility>

#include "basis/logp/logp.h"
#include "common/config.h"
#include "common/quillapi/request.h"
#include "kit/fatal.h"

namespace service_log {

kit::Result<std::unique_ptr<ServiceLogging>> NewServiceLogging(Options options) {
  return std::unique_ptr<ServiceLogging>(new ServiceLogging(std::move(options)));
}

ServiceLogging::ServiceLogging(Options options)
    : logger_(logp::NewLogger("service_logging")),
      period_(options.period.value_or(common::GlobalConfig.ServiceLogging.Period)),
      clock_(*options.clock),
      upload_(std::move(options.upload)),
      done_(kit::MakeChan<kit::Unit>()) {}

ServiceLogging::~ServiceLogging() { Stop(); }

void ServiceLogging::Start() {
  if (task_) kit::Fatal("service_logging already started");
  logger_.Info("starting service_logging...");
  task_ = kit::Go("service_logging", [this] { Run(); });
  logger_.Info("service_logging started");
}

void ServiceLogging::Stop() {
  if (stopped_ || !task_) return;
  stopped_ = true;
  logger_.Info("stopping service_logging...");
  done_.Close();
  task_.Join();
  logger_.Info("service_logging stopped");
}

void ServiceLogging::Run() {
  for (;;) {
    // A fresh timer after each upload: the period counts from its end.
    kit::Timer timer = kit::NewTimer(period_, clock_);
    bool done = false;
    kit::Select(kit::RecvCase(timer.C()), kit::RecvCase(done_, [&] { done = true; }));
    if (done) {
      timer.Stop();
      return;
    }
    Upload();
  }
}

void ServiceLogging::Upload() {
  if (upload_) {
    upload_();
    return;
  }
  if (quillapi::Hook hook = quillapi::SendServiceLoggingHook) {
    hook();
    return;
  }
  logger_.Debug("no service logging upload installed");
}

}  // namespace service_log
