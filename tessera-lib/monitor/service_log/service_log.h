// The service-log trigger: the clock of the agent's uploads of its own
// status, file metrics and alarms (quillapi::SendServiceLogging).
//
// The trigger calls the upload one period after Start and then one period
// after each upload has returned, so uploads never overlap and the interval
// is the period plus the upload's duration. The upload is the function it
// is handed (the agent binds quillapi::SendServiceLogging with its
// log-service client); without one a period passes without an upload.
//
//   auto sl = service_log::NewServiceLogging();
//   (*sl)->Start();
//   ...
//   (*sl)->Stop();   // waits for an upload in progress
//
// Thread safety: Start and Stop are called once each, from one thread.
#pragma once

#include <functional>
#include <memory>

#include "basis/logp/logger.h"
#include "common/config.h"
#include "kit/duration.h"
#include "kit/result.h"
#include "kit/timer.h"
#include "monitor/periodic/periodic.h"

namespace service_log {

struct Options {
  // The agent's `service_logging.period`.
  kit::Duration period = common::BuiltInDefaults().ServiceLogging.Period;
  // Must outlive the trigger.
  kit::Clock* clock = &kit::SystemClock();
  // The upload; null: none.
  std::function<void()> upload;
};

class ServiceLogging {
 public:
  ServiceLogging(const ServiceLogging&) = delete;
  ServiceLogging& operator=(const ServiceLogging&) = delete;
  ~ServiceLogging();

  void Start();
  // Ends the trigger after the upload in progress; later calls do nothing.
  void Stop();

 private:
  friend kit::Result<std::unique_ptr<ServiceLogging>> NewServiceLogging(Options options);
  explicit ServiceLogging(Options options);

  void Upload();

  logp::Logger logger_;
  std::function<void()> upload_;
  periodic::Loop loop_;
};

// A trigger, not started; never fails.
kit::Result<std::unique_ptr<ServiceLogging>> NewServiceLogging(Options options = {});

}  // namespace service_log
