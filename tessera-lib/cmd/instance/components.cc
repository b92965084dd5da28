/*
 * Wires the agent's parts together: it turns the configuration and the shared pointer set into the
 * options of each component. RegisterComponents enters factories and callbacks into the
 * registries, and ControlTasks::Start makes and starts the background tasks that fetch rules and
 * turn them into pipelines. Rules flow from the rule fetcher over its channels to the two
 * reloaders, while acknowledged file states flow from the acknowledger into the checkpoint store.
 * Most callbacks hold raw pointers or references into the agent, so they must not run after it is
 * gone.
 */
#include "cmd/instance/components.h"

#include "basis/logp/global.h"
#include "checkpointer/checkpointer.h"
#include "common/credentials/provider_map.h"
#include "common/data/pipeline_configs.h"
#include "common/host/host.h"
#include "common/quillapi/endpoint.h"
#include "common/quillapi/heartbeat.h"
#include "common/quillapi/request.h"
#include "common/quillapi/service_logging.h"
#include "common/tessera/tessera.h"
#include "get_rule/get_rule.h"
#include "monitor/heartbeat/heartbeat.h"
#include "monitor/service_log/service_log.h"
#include "pipeline/acker/acker.h"
#include "pipeline/acker/default_acker/default_acker.h"
#include "pipeline/inputs/input.h"
#include "pipeline/inputs/log/input.h"
#include "pipeline/outputs/output_group.h"
#include "pipeline/outputs/quill/output.h"
#include "pipeline/processors/registerall/registerall.h"
#include "pipeline/processors/yaml_processors.h"
#include "pipeline/topic_pipeline.h"
#include "resource/quota.h"
#include "resource/ratelimiter/ratelimiter.h"
#include "reloader/reloader.h"

namespace instance {

namespace {

// Gives null when no limiter has that name, and the caller passes that on unchanged. The returned
// pointer shares ownership with the map's entry.
std::shared_ptr<ratelimiter::RateLimiter> FindLimiter(const ratelimiter::RateLimiterMap& limiters,
                                                      std::string_view name) {
  auto it = limiters.find(name);
  return it == limiters.end() ? nullptr : it->second;
}

// Needs the store, the quota allocator, the host and the agent identity to be set, since they are
// dereferenced unchecked. Only the global chain may be missing.
loginput::InputOptions LogInputOptions(const common::Config& cfg, osenv::Env& env, const Shared& shared) {
  loginput::InputOptions o;
  o.Config = cfg;
  o.Env = &env;
  o.PipelineConfigs = shared.pipeline_configs;
  o.Pipelines = shared.pipelines;
  // The pointer is taken out first so that the lambdas below capture it by value; capturing
  // `shared`, a reference parameter, would leave them dangling once this function returns.
  checkpointer::Checkpointer* store = shared.checkpoint_store;
  o.LoadStates = [store](const std::function<void(file::State)>& fn) { return store->Load(fn); };
  o.CommittedStates = [store](const std::vector<std::string>& ids) { return store->Committed(ids); };
  o.StateIdentifier = store->Identifier();
  o.StatusMetrics = shared.status_metrics;
  o.AgentAlarms = shared.agent_alarms;
  o.SourceIP = shared.host->SourceIP;
  loginput::HarvesterEnv& h = o.Harvester;
  h.Quota = shared.quota->allocator->Borrowers();
  h.LimitReads(FindLimiter(shared.quota->rate_limiters, "disk_bandwidth_rate_limiter"));
  // The chain is tested when the options are built, not for each event. Options built before the
  // global chain has been set up therefore leave both harvester fields at their defaults, even if
  // a chain appears later.
  if (processors::GlobalChain* global = shared.global_processors; global != nullptr && global->Chain()) {
    h.GlobalProcessors = [global](message::Event* event) { return global->Run(event); };
    h.GlobalProcessorsNum = global->Num();
  }
  h.Processors = ProcessorContext(cfg, env, shared);
  h.UUIDDigest = shared.agent->UUIDDigest;
  h.Hostname = shared.host->Hostname;
  h.JoinedLabel = shared.host->JoinedLabel;
  return o;
}

// The settings and registries of each topic pipeline the reloader starts.
pipeline::Options TopicPipelineOptions(const common::Config& cfg, const Shared& shared) {
  pipeline::Options o;
  o.Pipeline = cfg.Pipeline;
  o.EventLoop = cfg.EventLoop;
  o.Output = cfg.Output;
  // ResolveEndpoint outlives this call, so it captures the client pointer itself and not the
  // `shared` reference.
  quillapi::Client* client = shared.log_service;
  o.ResolveEndpoint = [client](const std::string& account_id, const std::string& region, const std::string& topic_id) {
    return quillapi::ResolvePutLogsEndpoint(*client, account_id, region, topic_id);
  };
  o.Outputs = shared.outputs;
  o.Ackers = shared.ackers;
  o.Inputs = shared.inputs;
  o.Registry = shared.pipelines;
  o.Root = logp::RootLogger();
  return o;
}

}  // namespace

// Call it once the store, the log-service client and the quota allocator exist, because all three
// are dereferenced here. The log input's factory keeps `cfg` and `env` by reference, so both must
// outlive the registry; `shared` is copied into it, as the caller may pass a temporary.
void RegisterComponents(const common::Config& cfg, osenv::Env& env, const Shared& shared) {
  registerall::RegisterAll(*shared.processors);
  // The skips reported once for the run, whichever of its log inputs meets
  // them (a reload makes new inputs).
  loginput::Register(*shared.inputs, [&cfg, &env, shared, reported = std::make_shared<loginput::SkipReports>()] {
    // Runs at each call of the factory, so every input gets freshly built options, while
    // `reported` is one object shared by all of them.
    loginput::InputOptions o = LogInputOptions(cfg, env, shared);
    o.FileInfo.Reported = reported;
    return o;
  });
  quill::Options out;
  out.quota = shared.quota->allocator->Borrowers();
  // The output gets the whole limiter map by address, whereas the log input above is handed the
  // single limiter it reads under.
  out.rate_limiters = &shared.quota->rate_limiters;
  out.config = &cfg;
  quill::Register(*shared.outputs, out, *shared.log_service, *shared.tenants);
  checkpointer::Checkpointer* store = shared.checkpoint_store;
  // Closes the loop of the file states: what the acknowledger commits here is what the log input
  // asks for through CommittedStates and loads through LoadStates.
  default_acker::Register(*shared.ackers, [store](const acker::FileStates& states) { return store->Commit(states); });
}

// The table is built first because the label settings are read back from it, not from the section.
// If building it fails, the labels stay unconfigured and the error goes to the caller.
kit::Error InitTenants(const config::C& quill_section, credentials::ProviderMap& tenants,
                       data::ServiceNameAccountIDMachineGroupLabels& labels) {
  if (kit::Error err = credentials::Init(&quill_section, tenants)) return err;
  const credentials::Config section = tenants.Settings();
  labels.Configure(section.EnableDynamicMachineGroupLabel, section.MachineGroupLabelTTL);
  return {};
}

// Serves both the global chain and the processors of each log input, so the two work on the same
// tenants, host and registry. The context mostly holds addresses and owns none of these parts,
// which must outlive the processors using it.
processors::Context ProcessorContext(const common::Config& cfg, osenv::Env& env, const Shared& shared) {
  processors::Context ctx;
  ctx.settings = &cfg;
  ctx.env = &env;
  ctx.clock = &kit::SystemClock();
  ctx.tenants = shared.tenants;
  ctx.host = shared.host;
  ctx.metadata = shared.qcm_metadata;
  ctx.registry = shared.processors;
  ctx.global = shared.global_processors;
  ctx.agent_alarms = shared.agent_alarms;
  return ctx;
}

// The client is given addresses for the identities, the heartbeat registry and the alarms. Results
// that arrive after this call, such as the first heartbeat's, are thus visible to it without
// making a new client.
std::unique_ptr<quillapi::Client> InitLogServiceClient(const common::Config& cfg,
                                                       const credentials::ProviderMap& tenants,
                                                       const data::HeartbeatRegistry* heartbeat_results,
                                                       const host::Identity& host, const tessera::Identity& agent,
                                                       const metric::CommonMetrics* metric_identity,
                                                       metric::AlarmManager* agent_alarms) {
  quillapi::Settings settings = quillapi::SettingsOf(cfg, tenants);
  settings.heartbeat_results = heartbeat_results;
  settings.host = &host;
  settings.agent = &agent;
  settings.metric_identity = metric_identity;
  settings.agent_alarms = agent_alarms;
  return std::make_unique<quillapi::Client>(std::move(settings));
}

// The request context is a child of the root context, so requests end on EndRequests or on
// cancelling the root, whichever comes first.
ControlTasks::ControlTasks() : requests_(kit::WithCancel(tessera::RootContext())) {}
ControlTasks::~ControlTasks() = default;

// The fetcher is made before the two reloaders because they take their channels from it. StopAll
// stops the tasks in the reverse order, so the consumers of rules end before their producer.
// `shared` may be a temporary, so whatever outlives this call copies it or the pointers in it.
void ControlTasks::Start(const Paths& paths, const common::Config& cfg, osenv::Env& env, const Shared& shared) {
  // Constructors that never fail: their result is always a value.
  quillapi::Client* client = shared.log_service;
  service_log::Options so;
  so.period = cfg.ServiceLogging.Period;
  so.upload = [client] { quillapi::SendServiceLogging(*client); };
  service_log_ = std::move(*service_log::NewServiceLogging(std::move(so)));
  service_log_->Start();
  credentials::ProviderMap* table = shared.tenants;
  // Reads the table at each call instead of once here, so the heartbeat and the rule fetcher,
  // which both get a copy of this function, see tenants as they are at that moment.
  const auto tenants = [table] { return table->GetAll(); };
  heartbeat::Options ho;
  ho.env = &env;
  ho.period = cfg.Heartbeat.Period;
  ho.monitor = cfg.Monitor;
  ho.status = shared.status_metrics;
  ho.tenants = tenants;
  ho.results = shared.heartbeat_results;
  ho.client = client;
  // The same context goes to the rule fetcher below, so one EndRequests call reaches the requests
  // of both tasks.
  ho.stop = requests_.ctx;
  heartbeat_ = std::move(*heartbeat::NewHeartbeat(paths.home, paths.ops, std::move(ho)));
  heartbeat_->Start();
  get_rule::Options go;
  go.Settings = &cfg;
  go.Client = client;
  go.Rules = shared.rules;
  go.Tenants = tenants;
  go.Stop = requests_.ctx;
  go.Alarms = shared.agent_alarms;
  rule_fetcher_ = std::move(*get_rule::NewGetRule(std::move(go)));
  rule_fetcher_->Start();
  metric_reloader_ = std::make_unique<reloader::MetricReloader>(rule_fetcher_->MetricRuleCh);
  metric_reloader_->Start();
  reloader::Options ro;
  ro.Env = &env;
  ro.Settings = &cfg;
  ro.Tenants = table->Settings();
  ro.Rules = shared.rules;
  ro.Published = shared.pipeline_configs;
  ro.Containers = shared.containers;
  ro.MachineGroupLabels = shared.machine_group_labels;
  // Takes `shared` by value, since the agent passes a temporary that is gone when Start returns,
  // but `cfg` by reference, which relies on the agent's own record.
  ro.PipelineOptions = [&cfg, shared] { return TopicPipelineOptions(cfg, shared); };
  ro.ReloadSts = [table](const data::ServiceAccountLabels& labels) { return table->ReloadSts(labels); };
  reloader_ = std::move(*reloader::NewReloader(std::move(ro)));
  // Set between construction and Start, so that the reloader already has its source of rules when
  // it begins to run.
  reloader_->GetRuleCh = rule_fetcher_->GetRuleCh;
  reloader_->Start();
}

// Only cancels the context; it waits for nothing. The tasks still have to be ended by their own
// Stop calls.
void ControlTasks::EndRequests() { requests_.cancel(); }

// Does nothing if Start has not made the task. The four stop methods below keep the same rule, so
// each can be called whether or not the tasks were started.
void ControlTasks::StopMetricReloader() {
  if (metric_reloader_) metric_reloader_->Stop();
}

void ControlTasks::StopReloader() {
  if (reloader_) reloader_->Stop();
}

void ControlTasks::StopRuleFetcher() {
  if (rule_fetcher_) rule_fetcher_->Stop();
}

void ControlTasks::StopHeartbeat() {
  if (heartbeat_) heartbeat_->Stop();
}

void ControlTasks::StopServiceLog() {
  if (service_log_) service_log_->Stop();
}

// Asks about all tenants in the table at once and pairs the two parallel lists of the answer,
// `failed` and `errors`, by index.
TenantCheck CheckTenants(quillapi::Client& client, const credentials::ProviderMap& tenants) {
  quillapi::CheckResult r = quillapi::Check(client, tenants.GetAll());
  TenantCheck out;
  out.succeeded = std::move(r.succeeded);
  for (size_t i = 0; i < r.failed.size(); ++i) {
    // `errors` may be shorter than `failed`; a tenant without a message is kept with an empty one.
    // With failed {a, b} and errors {"timeout"}, the result is {a, "timeout"} and {b, ""}.
    out.failed.push_back({r.failed[i], i < r.errors.size() ? r.errors[i] : std::string()});
  }
  return out;
}

}  // namespace instance
