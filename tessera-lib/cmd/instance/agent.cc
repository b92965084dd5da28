/*
 * Runs one agent from start to stop. RunUntil calls Start, which sets up the members step by step
 * and gives up at the first error; after a good start it waits for the stop signal, then runs
 * StopAll under the configured timeout. Components reach each other through the pointer set that
 * SharedParts takes from the members, so a part has to exist before the set naming it is taken.
 * Both outcomes, failed start and finished run, end in the same tail, which cancels the root
 * context, drops the home lock and flushes the log.
 */
#include "cmd/instance/agent.h"

#include "basis/logp/global.h"
#include "checkpointer/checkpointer.h"
#include "cmd/instance/configuration.h"
#include "cmd/instance/run.h"
#include "cmd/windowsagent/windowsagent.h"
#include "common/data/qcm_metadata_cache.h"
#include "common/host/host.h"
#include "common/quillapi/request.h"
#include "common/tessera/tessera.h"
#include "exit/exit.h"
#include "httpserver/httpserver.h"
#include "monitor/metric/logger.h"
#include "pipeline/conditions/condition.h"
#include "pipeline/inputs/input.h"
#include "platform/console.h"
#include "platform/osenv/env.h"
#include "resource/cpu_memory.h"
#include "resource/monitor.h"
#include "resource/quota.h"

namespace instance {

namespace {

// Puts the program's name before a cause: a cause "x" reads "run tessera fail: x". Start's error
// returns go through it, so RunUntil must not wrap them a second time.
kit::Error StartFail(const kit::Error& cause) { return kit::Errorf("run {} fail: {}", kAgentName, cause); }

}  // namespace

Agent::Agent(osenv::Env& env)
    : env_(env),
      status_metrics_(kit::SystemClock(), &agent_alarms_->StatusMetrics->Alarm()),
      global_provider_map_(status_metrics_, {.env = env}) {}
// The fatal hook stops the checkpoint store, which ends with the agent.
Agent::~Agent() { agentexit::SetGracefulExitHook({}); }

// The result is a snapshot of addresses, not of contents. Registries filled later are seen through
// it, but the store, the metadata and the client are read with get() here, so a set taken before
// Start has made them would carry null for good.
Shared Agent::SharedParts() {
  Shared s;
  s.inputs = &inputs_;
  s.outputs = &outputs_;
  s.ackers = &ackers_;
  s.processors = &processors_;
  s.pipelines = &pipelines_;
  s.rules = &global_rules_;
  s.pipeline_configs = &pipeline_configs_;
  s.quota = &quota_;
  s.checkpoint_store = checkpoint_store_.get();
  s.tenants = &global_provider_map_;
  s.status_metrics = &status_metrics_;
  s.heartbeat_results = &global_heartbeat_result_;
  s.containers = &global_containers_;
  s.machine_group_labels = &global_machine_group_labels_;
  s.host = &host_;
  s.agent = &agent_;
  s.global_processors = &global_processors_;
  s.qcm_metadata = qcm_metadata_.get();
  s.log_service = log_service_.get();
  s.agent_alarms = agent_alarms_;
  return s;
}

// Each step returns on its own error and undoes nothing; RunUntil cleans up through AbandonStart
// and its common tail. Steps that fail before logp::Init can report only through the returned
// error, since log_ is not set up yet.
kit::Error Agent::Start(std::string_view argv0) {
  osenv::Env& env = env_;
  auto paths = InitPaths(argv0, HomeFlag, env);
  if (!paths) return StartFail(paths.error());
  paths_ = *paths;
  // The flag is written back so that a later reader of HomeFlag sees the home directory that was
  // settled on, not the value given at the command line.
  HomeFlag = paths_.home;

  auto lock = HomeLock::Lock(paths_.data, env);
  if (!lock) return StartFail(lock.error());
  lock_ = std::move(*lock);

  if (kit::Error err = HandleMetaJson(paths_.data, agent_, env)) return StartFail(err);

  LoadOptions lo;
  lo.config_path = ConfigPathFlag;
  lo.base_dir = paths_.exe_dir;
  lo.ops_dir = paths_.ops;
  lo.platform_rules = true;
  lo.facts.flavor = filepath::kHostFlavor;
  lo.facts.log_to_stdout_flag = logp::LogToStdoutFlag();
  lo.facts.has_stdout = platform::HasStdout();
  auto loaded = LoadConfiguration(lo, env);
  if (!loaded) return StartFail(loaded.error());
  config_ = loaded->config;
  // Refers to the member and not to the local `loaded`, because the registered factories and the
  // control tasks keep this address after Start has returned.
  const common::Config& cfg = config_;

  std::string log_path = paths_.logs;
  std::string log_name = kAgentName;
  if (kit::Error err = logp::Init(cfg.Logging.get(), log_path, log_name, false, env)) return StartFail(err);

  log_ = logp::NewLogger(kAgentName);
  log_.Infof("home path is: {}", paths_.home);
  log_.Infof("config path is: {}", ConfigPathFlag);
  log_.Infof("data path is: {}", paths_.data);
  log_.Infof("log filepath is: {}", log_path);
  log_.Infof("log filename is: {}", log_name);
  log_.Infof("tessera uuid is: {}", agent_.UUID);
  if (loaded->pushed) log_.Infof("merged pushed configuration: {}", *loaded->pushed);
  // A rejected pushed configuration does not fail the start: the agent goes on with the local file
  // and only logs the reason.
  if (loaded->rejected_pushed) {
    log_.Errorf("pushed configuration {} not used, running on {} alone: {}", *loaded->rejected_pushed, ConfigPathFlag,
                loaded->rejected_reason);
  }

  qcm_metadata_ = std::make_shared<data::QcmMetadataCache>(data::OptionsOf(cfg.QcmMeta));
  // The interface gets addresses of members that are mostly still empty and shows them as they
  // fill. From here on a failing step leaves a running server behind, which AbandonStart has to
  // stop.
  httpserver::Options ho;
  ho.address = httpserver::ListenAddress(cfg.Http, httpserver::HttpprofFlag);
  ho.inputs = &inputs_;
  ho.rules = &global_rules_;
  ho.pipeline_configs = &pipeline_configs_;
  ho.heartbeat_results = &global_heartbeat_result_;
  ho.containers = &global_containers_;
  ho.machine_group_labels = &global_machine_group_labels_;
  ho.quota = &quota_;
  ho.qcm_metadata = qcm_metadata_.get();
  ho.metric_targets = &metric_targets_;
  ho.metric_contexts = &metric_contexts_;
  ho.env = &env_;
  http_ = httpserver::HttpServer::NewHttpServer(ho);
  http_->Start();

  // Runs until the exit step (kit::Shutdown), holding the cache.
  if (cfg.QcmMeta.Enable) (void)data::StartRefresh(qcm_metadata_);
  if (kit::Error err = resource::InitCpuMemory(config_, env_)) return StartFail(err);
  if (kit::Error err = resource::InitQuota(config_, quota_)) return StartFail(err);

  // The section is used twice, for the host identity here and for the tenant table further down.
  // If it cannot be fetched, the start fails.
  auto quill = loaded->tree->Child("output.quill", -1);
  if (!quill) return StartFail(quill.error());
  if (kit::Error err = host::Init(quill->get(), host::PosixSystem(env), cfg, host_)) return StartFail(err);
  if (kit::Error err = CreateAgentInfoFile(paths_.home, host_, env)) return StartFail(err);
  if (kit::Error err = CreatePidFile(paths_.home, env)) return StartFail(err);
  log_.Infof("tessera pid is: {}", AgentPID);
  metric::Init();
  metric_identity_ = metric::CommonMetrics{agent_.UUID, host_.Label, host_.IP};

  if (kit::Error err = InitTenants(**quill, global_provider_map_, global_machine_group_labels_)) return StartFail(err);
  log_service_ = InitLogServiceClient(cfg, global_provider_map_, &global_heartbeat_result_, host_, agent_,
                                      &metric_identity_, &agent_alarms_->StatusMetrics->Alarm());

  // The store must be open before RegisterComponents, which captures its raw pointer for the
  // acknowledger and for the log input's state functions.
  auto opened = checkpointer::OpenStore(paths_.data, env, config_.Checkpointer);
  if (!opened) return StartFail(opened.error());
  checkpoint_store_ = std::move(*opened);
  checkpoint_store_->Start();
  // Before the global chain, the first chain built from the processor
  // registry.
  RegisterComponents(cfg, env, SharedParts());
  conditions::Init();
  if (kit::Error err = global_processors_.Init(cfg.YamlProcessors, ProcessorContext(cfg, env, SharedParts()))) {
    return StartFail(err);
  }
  inputs_.StartAll();

  resource::MonitorOptions monitor_options = resource::DefaultMonitorOptions(paths_.data, config_, env);
  monitor_options.alarm_context = agent_alarms_;
  auto monitor = resource::NewMonitor(std::move(monitor_options));
  if (!monitor) return StartFail(monitor.error());
  monitor_ = std::move(*monitor);
  monitor_->Start();

  control_.Start(paths_, cfg, env, SharedParts());

  // The hook captures the timeout and the store pointer by value and not `this`. It bounds the
  // store's stop by the same timeout as an ordinary stop, and it is set last, so a failed start
  // never installs it.
  kit::Duration timeout = cfg.ShutdownTimeout;
  checkpointer::Checkpointer* store = checkpoint_store_.get();
  agentexit::SetGracefulExitHook([timeout, store] {
    (void)agentexit::ExecuteWithTimeout(
        "checkpointer.Stop", [store] { store->Stop(); }, timeout);
  });
  return {};
}

// Returns at once, without waiting for `stop`, when readiness cannot be signalled. RunUntil still
// runs the stop steps then, since the components are already running.
kit::Error Agent::WaitForStop(const kit::RecvChan<kit::Unit>& stop) {
  if (kit::Error err = windowsagent::NotifyReady(env_)) return kit::Errorf("notify daemon readiness failed: {}", err);
  log_.Info("tessera is ready");
  stop.Recv();
  log_.Info("tessera is stopping");
  return {};
}

// Work is cut off from its source downwards: first the control tasks that start pipelines, then
// the monitor and the global chain, then the inputs, then the store. EndRequests goes first
// because the heartbeat and the rule fetcher hold its context, and cancelling it lets requests
// under way end before their Stop is called. The local interface goes last and its error is only
// logged, so it does not change the run's result.
void Agent::StopAll() {
  control_.EndRequests();
  control_.StopMetricReloader();
  control_.StopReloader();
  control_.StopRuleFetcher();
  control_.StopHeartbeat();
  control_.StopServiceLog();
  if (monitor_) monitor_->Stop();
  global_processors_.Close();
  inputs_.StopAll();
  if (checkpoint_store_) checkpoint_store_->Stop();
  if (http_) {
    if (kit::Error err = http_->Stop()) log_.Errorf("stop http server fail: {}", err);
  }
}

// http_ is still null when the start failed before the interface was made. The stop error is
// dropped, as the start error is the one to report.
void Agent::AbandonStart() {
  if (http_) (void)http_->Stop();
}

kit::Error Agent::RunUntil(std::string_view argv0, const kit::RecvChan<kit::Unit>& stop) {
  kit::Error result;
  if (kit::Error err = Start(argv0)) {
    AbandonStart();
    result = err;
  } else {
    kit::Error ready = WaitForStop(stop);
    // On a timeout this returns an error while the steps go on using `this`, so the caller has to
    // ask StopStillRunning before it destroys the agent.
    kit::Error stopped = agentexit::ExecuteWithTimeout(
        "stop", [this] { StopAll(); }, config_.ShutdownTimeout);
    stop_still_running_ = static_cast<bool>(stopped);
    if (ready) {
      // A readiness failure counts as a failed run and takes the prefix, joined with the stop
      // error if there is one: "run tessera fail: notify daemon readiness failed: ...". A stop
      // error alone is returned below without the prefix.
      result = StartFail(stopped ? kit::Join({ready, stopped}) : ready);
    } else {
      result = stopped;
      if (!stopped) log_.Info("tessera stopped");
    }
  }
  // Whatever still waits on the root context (the quota allocator) ends now.
  tessera::CancelRootContext();
  if (lock_) lock_.reset();
  (void)logp::Sync();
  return result;
}

}  // namespace instance
