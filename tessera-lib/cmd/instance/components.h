// The agent-control components that live in packages of their own: the
// registries' entries (the processor packages among them), the tenant table, the log-service client, the
// service-log trigger, the heartbeat, the rule fetcher, the metric-rule
// consumer and the reloader.
//
// This file is the one place where the run and the check reach them, so
// that wiring a component in touches nothing else.
//
// Main task only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "basis/config/config.h"
#include "common/data/containers.h"
#include "common/data/heartbeat.h"
#include "common/data/machine_group_labels.h"
#include "common/data/pipeline_configs.h"
#include "common/data/rules.h"
#include "common/config.h"
#include "common/host/host.h"
#include "common/model/pipeline_config.h"
#include "common/tessera/tessera.h"
#include "cmd/instance/home.h"
#include "kit/context.h"
#include "kit/errors.h"
#include "monitor/metric/common_metrics.h"
#include "pipeline/processors/processor.h"
#include "platform/osenv/env.h"

namespace acker {
class Registry;
}
namespace checkpointer {
class Checkpointer;
}
namespace credentials {
class ProviderMap;
}
namespace data {
class QcmMetadataCache;
}
namespace get_rule {
class GetRule;
}
namespace heartbeat {
class Heartbeat;
}
namespace inputs {
class Registry;
}
namespace metric {
class StatusMetricsV2;
}
namespace outputs {
class Registry;
}
namespace pipeline {
class TopicPipelines;
}
namespace quillapi {
class Client;
}
namespace processors {
class GlobalChain;
class Registry;
}  // namespace processors
namespace resource {
struct QuotaState;
}
namespace reloader {
class MetricReloader;
class Reloader;
}  // namespace reloader
namespace service_log {
class ServiceLogging;
}

namespace instance {

// What the components of one run are entered into and handed: members of
// the Agent, each outliving the components.
struct Shared {
  // The inputs, started once registered and stopped by the agent's stop.
  inputs::Registry* inputs = nullptr;
  // The outputs and acknowledgers every topic pipeline is built with.
  outputs::Registry* outputs = nullptr;
  acker::Registry* ackers = nullptr;
  // The processors by name: every chain (the global chain, each rule's) is
  // built from it.
  processors::Registry* processors = nullptr;
  // The running topic pipelines by topic key.
  pipeline::TopicPipelines* pipelines = nullptr;
  // The rule registry (GlobalRules): the rule fetcher publishes into it,
  // the reloader reads it.
  data::RulesRef* rules = nullptr;
  // The pipeline configurations the reloader publishes and the log input
  // matches files against.
  data::PipelineConfigs* pipeline_configs = nullptr;
  // The memory quota and the rate limiters, set up before registration:
  // borrowed from by the harvesters, returned to by the quill output.
  const resource::QuotaState* quota = nullptr;
  // The checkpoint store, opened before registration: the log input loads
  // its states from it, the acknowledgers commit to it.
  checkpointer::Checkpointer* checkpoint_store = nullptr;
  // The tenant table (GlobalProviderMap), built before registration: the
  // quill output's sender, the processors, the rule fetcher and the
  // heartbeat look their tenants up in it, the reloader refreshes it.
  credentials::ProviderMap* tenants = nullptr;
  // The status records of the accounts and their files, which the tenant
  // table fills: the log input's state table asks whether a file is still
  // read, the heartbeat reports the files' lags.
  const metric::StatusMetricsV2* status_metrics = nullptr;
  // The heartbeat registry (GlobalHeartbeatResult): the heartbeat replaces
  // its answers, the service-log upload reads them.
  data::HeartbeatRegistry* heartbeat_results = nullptr;
  // The running containers (GlobalContainers) and the services'
  // machine-group labels (GlobalMachineGroupLabels): the reloader's
  // container events update them.
  data::Containers* containers = nullptr;
  data::ServiceNameAccountIDMachineGroupLabels* machine_group_labels = nullptr;
  // The host identity (host.IP, host.Hostname, ...), settled before
  // registration: the log input's groups and records and the processors'
  // "metadata:" values carry it.
  const host::Identity* host = nullptr;
  // The installation identity, installed before registration: the
  // harvesters' state ids carry its digest.
  const tessera::Identity* agent = nullptr;
  // The global processor chain, built once the registry is filled: the
  // harvesters run it after their rules' chains, and each rule's chain is
  // built knowing whether it protects record values.
  processors::GlobalChain* global_processors = nullptr;
  // The instance metadata: the metric processors' values read it.
  const data::QcmMetadataCache* qcm_metadata = nullptr;
  // The log-service client, made before registration: the quill output
  // sends through it, the topic pipelines resolve their endpoints with it,
  // the control tasks make their requests with it.
  quillapi::Client* log_service = nullptr;
  // The agent-level alarms (those of no rule, with the agent-level status
  // record): the log input's scanner and candidates, the rule fetcher and
  // the global chain raise them; every account's alarm upload carries them.
  std::shared_ptr<const model::RuleContext> agent_alarms = nullptr;
};

// Enters the components into the registries of `shared`, each handed the
// state it uses: every processor package (registerall), the "log" input (configuration, published
// pipeline configurations, topic pipelines, checkpoint store, memory quota,
// disk limiter, global processors, agent and host identity), the "quill"
// output (configuration, tenant table, memory quota, rate limiters) and the
// "quill" acknowledger, whose commits go to the checkpoint store. Called
// once, after the start steps that set that state up and before the first
// chain is built and the inputs start; an input, output or acknowledger name
// registered twice is left as it was. The log input finds and
// reads its files through `env`.
void RegisterComponents(const common::Config& cfg, osenv::Env& env, const Shared& shared);

// Start-up step "tenant table": builds `tenants` and their credential
// providers from the output.quill section, and sets the expiry of the
// services' machine-group `labels` by the tenant section.
kit::Error InitTenants(const config::C& quill_section, credentials::ProviderMap& tenants,
                       data::ServiceNameAccountIDMachineGroupLabels& labels);

// What every processor chain is built with: the agent's settings `cfg` and
// environment `env` (which must outlive the chains), the system clock, the
// tenant table, the host identity, the instance metadata, the processor
// registry and the global chain of `shared`.
processors::Context ProcessorContext(const common::Config& cfg, osenv::Env& env, const Shared& shared);

// Start-up step "log-service client": the client of the run, with its
// settings out of `cfg`, the tenant table `tenants` (after InitTenants) and
// the heartbeat registry `heartbeat_results` (null: none, for the check),
// the host identity `host`, the installation identity `agent` and the
// identity of the service logs' records `metric_identity` and the
// agent-level alarms `agent_alarms`, which each service-log upload empties
// (both null: none, for the check), which outlive the client.
std::unique_ptr<quillapi::Client> InitLogServiceClient(const common::Config& cfg,
                                                       const credentials::ProviderMap& tenants,
                                                       const data::HeartbeatRegistry* heartbeat_results,
                                                       const host::Identity& host, const tessera::Identity& agent,
                                                       const metric::CommonMetrics* metric_identity,
                                                       metric::AlarmManager* agent_alarms);

// The periodic tasks of the agent's control, started after the resource
// monitor and stopped first, in the fixed order of the methods below.
class ControlTasks {
 public:
  ControlTasks();
  ~ControlTasks();
  ControlTasks(const ControlTasks&) = delete;
  ControlTasks& operator=(const ControlTasks&) = delete;

  // Starts, in order: the service-log trigger (the upload of the
  // log-service client of `shared`), the heartbeat (with the home and ops
  // directories), the rule fetcher, the metric-rule consumer, the
  // reloader (whose topic pipelines take their settings from `cfg`, which
  // must outlive the tasks, and the registries of `shared`). The heartbeat
  // and the reloader reach files and variables through `env`.
  void Start(const Paths& paths, const common::Config& cfg, osenv::Env& env, const Shared& shared);

  // The first step of the agent's stop: ends every open rule and heartbeat
  // request, so that no stop step waits for a silent tenant.
  void EndRequests();
  void StopMetricReloader();
  void StopReloader();  // stops every topic pipeline
  void StopRuleFetcher();
  void StopHeartbeat();
  void StopServiceLog();

 private:
  // The stop of the tenants' rule and heartbeat requests (a child of the
  // agent's root context).
  kit::CancelableContext requests_;
  std::unique_ptr<service_log::ServiceLogging> service_log_;
  std::unique_ptr<heartbeat::Heartbeat> heartbeat_;
  std::unique_ptr<get_rule::GetRule> rule_fetcher_;
  std::unique_ptr<reloader::MetricReloader> metric_reloader_;
  std::unique_ptr<reloader::Reloader> reloader_;
};

// One heartbeat per tenant of `tenants`, for the check command.
struct TenantCheck {
  std::vector<std::string> succeeded;  // tenant keys
  struct Failure {
    std::string account_id;  // tenant key
    std::string error;
  };
  std::vector<Failure> failed;
};
// Sent through `client`.
TenantCheck CheckTenants(quillapi::Client& client, const credentials::ProviderMap& tenants);

}  // namespace instance
