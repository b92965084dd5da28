// The agent of one run: the composition root's object.
//
// Agent owns, as members in its start order, what one run of the agent
// sets up and hands to its components: the directories, the home lock, the
// configuration record, the self-monitoring identity and status records,
// the tenant table, the log-service client, the registries (rules, pipeline
// configurations, inputs, outputs, acknowledgers, processors, topic
// pipelines, metric contexts and scrape targets), the global processor
// chain, the instance metadata, the local HTTP interface, the memory quota
// with the rate limiters, the checkpoint store,
// the resource monitor and the control tasks. RunUntil starts everything in that order (the
// process-wide steps in between are named in agent.cc), signals readiness
// to the supervisor daemon, waits for `stop` and stops the components in the
// fixed stop order within `shutdown_timeout`. What stays process-wide is
// listed in ARCHITECTURE.md ("What stays process-wide").
//
// Main task only; one Agent per process, run once.
#pragma once

#include <memory>
#include <string_view>

#include "basis/logp/logger.h"
#include "cmd/instance/components.h"
#include "cmd/instance/home.h"
#include "common/config.h"
#include "common/credentials/provider_map.h"
#include "common/data/pipeline_configs.h"
#include "common/data/rules.h"
#include "common/host/host.h"
#include "kit/chan.h"
#include "kit/errors.h"
#include "lib/promscrape/targetstatus.h"
#include "common/model/pipeline_config.h"
#include "monitor/metric/account_status.h"
#include "monitor/metric/common_metrics.h"
#include "pipeline/acker/acker.h"
#include "pipeline/inputs/input.h"
#include "pipeline/outputs/output.h"
#include "pipeline/processors/registry.h"
#include "pipeline/processors/yaml_processors.h"
#include "pipeline/topic_pipeline.h"
#include "platform/osenv/env.h"
#include "resource/quota.h"

namespace checkpointer {
class Checkpointer;
}
namespace data {
class QcmMetadataCache;
}
namespace httpserver {
class HttpServer;
}
namespace quillapi {
class Client;
}
namespace resource {
class Monitor;
}

namespace instance {

// The program's name: its log file's, its logger's, its exit line's.
inline constexpr const char* kAgentName = "tessera";

class Agent {
 public:
  // `env`: the agent's files and environment variables, named by the caller.
  explicit Agent(osenv::Env& env);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs until `stop` delivers; `argv0` is the program path as invoked.
  kit::Error RunUntil(std::string_view argv0, const kit::RecvChan<kit::Unit>& stop);
  // Whether the stop steps outlasted shutdown_timeout and still run (on a
  // task of their own, using this instance and the components).
  bool StopStillRunning() const { return stop_still_running_; }

 private:
  kit::Error Start(std::string_view argv0);
  // The members the components are entered into and handed.
  Shared SharedParts();
  kit::Error WaitForStop(const kit::RecvChan<kit::Unit>& stop);
  void StopAll();
  // After a failed start: closes the local interface, the one component
  // whose task would keep the process from ending.
  void AbandonStart();

  // The agent's files and environment variables.
  osenv::Env& env_;
  // The members in start order; each is set up after the ones above it.
  // The home, data, ops and logs directories: every file below lives there.
  Paths paths_;
  // The data directory's lock: taken before anything there is read.
  std::unique_ptr<HomeLock> lock_;
  // The installation identity (the agent UUID and its digest): read from
  // meta.json (or written there first) under the lock, before the
  // configuration; everything that carries it is set up after it.
  tessera::Identity agent_;
  // The configuration record (defaults, the YAML file, the pushed file,
  // migration, validation): read under the lock, since the pushed file is
  // in the data directory. Handed to the components, each the sections it
  // reads.
  common::Config config_;
  // The agent's logger: once the record's logging section is applied.
  logp::Logger log_;
  // The host identity (host.IP, host.SourceIP, host.Hostname, host.Label,
  // host.JoinedLabel, host.Labels): empty until the start step that settles
  // it from the output.quill section, after the quota and before
  // agent_info.json, the self-monitoring identity, the log-service client and
  // the registries, which carry it.
  host::Identity host_;
  // The identity of the self-monitoring records (the installation id, the
  // host label and IP): made right after the host identity, handed to the
  // log-service client, whose service-log upload builds the records.
  metric::CommonMetrics metric_identity_;
  // The agent-level alarms (those of no rule, in an agent-level status
  // record of no account): made before the status records, whose accounts'
  // alarm uploads carry them, and handed to the log input's scanner and
  // candidates, the rule fetcher, the resource monitor and the global chain,
  // which raise them, and to the log-service client, whose service-log
  // upload empties them at the end of each round.
  std::shared_ptr<model::RuleContext> agent_alarms_ = model::NewAgentRuleContext();
  // The status records of the accounts and their files: empty until the
  // tenant table adds a record per tenant; made before it. The log input's
  // state table and the heartbeat read the files' records in it.
  metric::StatusMetricsV2 status_metrics_;
  // The tenant table (GlobalProviderMap): empty until the start step that
  // builds it from the output.quill section, after the host identity and
  // before the log-service client; made before the registries, whose
  // entries (the quill output's sender, the processors) look tenants up in it.
  credentials::ProviderMap global_provider_map_;
  // The log-service client (its transport, settings and request pools):
  // made at the start step after the tenant table, before the checkpoint
  // store and the registries, whose quill output and control tasks send
  // through it; destroyed after them.
  std::unique_ptr<quillapi::Client> log_service_;
  // The registries of inputs, outputs, acknowledgers and processors, filled
  // by RegisterComponents; of the running topic pipelines, the rules
  // (GlobalRules, an empty registry until the first fetch) and the
  // published pipeline configurations, filled by the control tasks: made
  // before the local interface, which shows them.
  data::RulesRef global_rules_{std::make_shared<data::Rules>()};
  data::PipelineConfigs pipeline_configs_;
  // The heartbeat registry (GlobalHeartbeatResult): empty until the first
  // heartbeat; made before the local interface, which shows it.
  data::HeartbeatRegistry global_heartbeat_result_;
  // The running containers and the services' machine-group labels: empty
  // until the reloader's container events (the labels' expiry is set with
  // the tenant table); made before the local interface, which shows them.
  data::Containers global_containers_;
  data::ServiceNameAccountIDMachineGroupLabels global_machine_group_labels_;
  inputs::Registry inputs_;
  outputs::Registry outputs_;
  acker::Registry ackers_;
  processors::Registry processors_;
  // The global processor chain: built from the filled processor registry
  // before the inputs start, whose harvesters run it after their rules'
  // chains; closed before the inputs stop.
  processors::GlobalChain global_processors_;
  pipeline::TopicPipelines pipelines_;
  // The instance metadata: made before the local interface, which shows
  // it; its refresh task starts after the interface, when enabled.
  std::shared_ptr<data::QcmMetadataCache> qcm_metadata_;
  // The metric-scrape contexts and the scrape targets: empty, since the
  // agent runs no scrape loop; made before the local interface, which
  // shows them.
  metric::MetricCtxMap metric_contexts_;
  promscrape::TargetRegistry metric_targets_;
  // The local HTTP interface: before the slow start steps, so that it
  // answers while they run.
  std::unique_ptr<httpserver::HttpServer> http_;
  // The memory quota and the rate limiters: after the CPU and memory limits,
  // which settle the record's memory limit; before anything borrows.
  resource::QuotaState quota_;
  // The checkpoint store (and with it the state identifier): after the
  // tenants and the log-service client, before the inputs, which load their
  // states from it; stopped after them, so that their last commits land.
  std::unique_ptr<checkpointer::Checkpointer> checkpoint_store_;
  // The resource monitor: after the inputs start, whose harvesters it
  // limits.
  std::unique_ptr<resource::Monitor> monitor_;
  // The control tasks: last, since the rules they fetch start topic
  // pipelines over everything above; stopped first.
  ControlTasks control_;
  bool stop_still_running_ = false;
};

}  // namespace instance
