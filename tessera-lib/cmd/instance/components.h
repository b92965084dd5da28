// The agent-control components that live in packages of their own: the
// tenant table, the log-service client, the service-log trigger, the
// heartbeat, the rule fetcher, the metric-rule consumer and the reloader.
//
// This file is the one place where the run and the check reach them, so
// that wiring a component in touches nothing else. Until a component is
// wired in, its step does nothing: the agent starts, serves its local
// interface and keeps its read positions, but fetches no rules and sends
// nothing.
//
// Main task only.
#pragma once

#include <string>
#include <vector>

#include "basis/config/config.h"
#include "cmd/instance/home.h"
#include "kit/errors.h"

namespace instance {

// Start-up step "tenant table": builds the tenants and their credential
// providers from the output.quill section.
kit::Error InitTenants(const config::C& quill_section);

// Start-up step "log-service client" (installs the service-log upload).
void InitLogServiceClient();

// The periodic tasks of the agent's control, started after the resource
// monitor and stopped first, in the fixed order of the methods below.
class ControlTasks {
 public:
  // Starts, in order: the service-log trigger, the heartbeat (with the home
  // and ops directories), the rule fetcher, the metric-rule consumer, the
  // reloader.
  void Start(const Paths& paths);

  void StopMetricReloader();
  void StopReloader();  // stops every topic pipeline
  void StopRuleFetcher();
  void StopHeartbeat();
  void StopServiceLog();
};

// One heartbeat per tenant, for the check command.
struct TenantCheck {
  std::vector<std::string> succeeded;  // account ids
  struct Failure {
    std::string account_id;
    std::string error;
  };
  std::vector<Failure> failed;
};
TenantCheck CheckTenants();

}  // namespace instance
