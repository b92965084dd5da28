#include "cmd/instance/run.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "basis/logp/global.h"
#include "checkpointer/checkpointer.h"
#include "cmd/instance/components.h"
#include "cmd/instance/configuration.h"
#include "cmd/instance/home.h"
#include "cmd/windowsagent/windowsagent.h"
#include "common/config.h"
#include "common/data/qcm_metadata_cache.h"
#include "common/host/host.h"
#include "common/tessera/tessera.h"
#include "exit/exit.h"
#include "httpserver/httpserver.h"
#include "monitor/metric/logger.h"
#include "pipeline/conditions/condition.h"
#include "pipeline/inputs/input.h"
#include "pipeline/processors/yaml_processors.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/osenv/env.h"
#include "resource/cpu_memory.h"
#include "resource/monitor.h"
#include "resource/quota.h"

namespace instance {

std::string ConfigPathFlag;
std::string HomeFlag;

namespace {

constexpr const char* kName = "tessera";

kit::Error StartFail(const kit::Error& cause) { return kit::Errorf("run {} fail: {}", kName, cause); }

// The agent instance of one run.
class Tessera {
 public:
  kit::Error RunUntil(std::string_view argv0, const kit::RecvChan<kit::Unit>& stop);
  // Whether the stop steps outlasted shutdown_timeout and still run (on a
  // task of their own, using this instance and the components).
  bool StopStillRunning() const { return stop_still_running_; }

 private:
  kit::Error Start(std::string_view argv0);
  kit::Error WaitForStop(const kit::RecvChan<kit::Unit>& stop);
  void StopAll();
  // After a failed start: closes the local interface, the one component
  // whose task would keep the process from ending.
  void AbandonStart();

  logp::Logger log_;
  Paths paths_;
  std::unique_ptr<HomeLock> lock_;
  std::unique_ptr<httpserver::HttpServer> http_;
  std::unique_ptr<resource::Monitor> monitor_;
  ControlTasks control_;
  bool stop_still_running_ = false;
};

kit::Error Tessera::Start(std::string_view argv0) {
  // The agent's files and environment variables, named once here.
  osenv::Env& env = osenv::Default();
  auto paths = InitPaths(argv0, HomeFlag, env);
  if (!paths) return StartFail(paths.error());
  paths_ = *paths;
  HomeFlag = paths_.home;
  GlobalPaths = paths_;

  auto lock = HomeLock::Lock(paths_.data, env);
  if (!lock) return StartFail(lock.error());
  lock_ = std::move(*lock);

  if (kit::Error err = HandleMetaJson(paths_.data, env)) return StartFail(err);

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
  common::GlobalConfig = loaded->config;
  const common::Config& cfg = common::GlobalConfig;

  std::string log_path = paths_.logs;
  std::string log_name = kName;
  if (kit::Error err = logp::Init(cfg.Logging.get(), log_path, log_name, false)) return StartFail(err);

  log_ = logp::NewLogger(kName);
  log_.Infof("home path is: {}", paths_.home);
  log_.Infof("config path is: {}", ConfigPathFlag);
  log_.Infof("data path is: {}", paths_.data);
  log_.Infof("log filepath is: {}", log_path);
  log_.Infof("log filename is: {}", log_name);
  log_.Infof("tessera uuid is: {}", tessera::UUID);
  if (loaded->pushed) log_.Infof("merged pushed configuration: {}", *loaded->pushed);
  if (loaded->rejected_pushed) {
    log_.Errorf("pushed configuration {} not used, running on {} alone: {}", *loaded->rejected_pushed, ConfigPathFlag,
                loaded->rejected_reason);
  }

  httpserver::Options ho;
  ho.address = httpserver::ListenAddress(cfg.Http, httpserver::HttpprofFlag);
  http_ = httpserver::HttpServer::NewHttpServer(ho);
  http_->Start();

  data::InitQcmMetadataCache();
  if (kit::Error err = resource::InitCpuMemory()) return StartFail(err);
  if (kit::Error err = resource::InitQuota()) return StartFail(err);

  auto quill = loaded->tree->Child("output.quill", -1);
  if (!quill) return StartFail(quill.error());
  if (kit::Error err = host::Init(quill->get())) return StartFail(err);
  if (kit::Error err = CreateAgentInfoFile(paths_.home, env)) return StartFail(err);
  if (kit::Error err = CreatePidFile(paths_.home, env)) return StartFail(err);
  log_.Infof("tessera pid is: {}", AgentPID);
  metric::Init();

  if (kit::Error err = InitTenants(**quill)) return StartFail(err);
  InitLogServiceClient();

  if (kit::Error err = checkpointer::Init(paths_.data)) return StartFail(err);
  checkpointer::Start();
  conditions::Init();
  if (kit::Error err = processors::InitYamlProcessors(cfg.YamlProcessors, ProcessorContext(cfg))) return StartFail(err);
  RegisterComponents(cfg);
  inputs::StartAll();

  auto monitor = resource::NewMonitor(paths_.data);
  if (!monitor) return StartFail(monitor.error());
  monitor_ = std::move(*monitor);
  monitor_->Start();

  control_.Start(paths_, cfg);

  kit::Duration timeout = cfg.ShutdownTimeout;
  agentexit::SetGracefulExitHook([timeout] {
    (void)agentexit::ExecuteWithTimeout(
        "checkpointer.Stop", [] { checkpointer::Stop(); }, timeout);
  });
  return {};
}

kit::Error Tessera::WaitForStop(const kit::RecvChan<kit::Unit>& stop) {
  if (kit::Error err = windowsagent::NotifyReady()) return kit::Errorf("notify daemon readiness failed: {}", err);
  log_.Info("tessera is ready");
  stop.Recv();
  log_.Info("tessera is stopping");
  return {};
}

void Tessera::StopAll() {
  control_.EndRequests();
  control_.StopMetricReloader();
  control_.StopReloader();
  control_.StopRuleFetcher();
  control_.StopHeartbeat();
  control_.StopServiceLog();
  if (monitor_) monitor_->Stop();
  processors::CloseYamlProcessors();
  inputs::StopAll();
  checkpointer::Stop();
  if (http_) {
    if (kit::Error err = http_->Stop()) log_.Errorf("stop http server fail: {}", err);
  }
}

void Tessera::AbandonStart() {
  if (http_) (void)http_->Stop();
}

kit::Error Tessera::RunUntil(std::string_view argv0, const kit::RecvChan<kit::Unit>& stop) {
  kit::Error result;
  if (kit::Error err = Start(argv0)) {
    AbandonStart();
    result = err;
  } else {
    kit::Error ready = WaitForStop(stop);
    kit::Error stopped = agentexit::ExecuteWithTimeout(
        "stop", [this] { StopAll(); }, common::GlobalConfig.ShutdownTimeout);
    stop_still_running_ = static_cast<bool>(stopped);
    if (ready) {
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

}  // namespace

kit::Error Run(std::string_view argv0) {
  kit::Error err;
  {
    platform::InterruptWatch watch;
    auto stop = windowsagent::ParentStop(watch.signal());
    if (!stop) {
      err = stop.error();
    } else {
      Tessera t;
      err = t.RunUntil(argv0, stop->signal());
      if (t.StopStillRunning()) {
        // The stop steps run on and use the instance, the components and
        // the program's statics: the process ends here, without running
        // any destructor under them. The lock is released and the logs
        // are written by now.
        std::fprintf(stderr, "%s exit due to error: %s\n", kName, err.Message().c_str());
        std::fflush(stderr);
        std::_Exit(1);
      }
    }
    // Ends the watch, which also ends the stop-event poller.
    watch.Stop();
  }
  if (err) std::fprintf(stderr, "%s exit due to error: %s\n", kName, err.Message().c_str());
  return err;
}

kit::Error Check() {
  const bool color = platform::StdoutIsColorTerminal();
  auto line = [color](bool ok, const std::string& text) {
    if (color) {
      std::fprintf(stdout, "\x1b[%dm%s\x1b[0m", ok ? 32 : 31, text.c_str());
    } else {
      std::fputs(text.c_str(), stdout);
    }
    std::fflush(stdout);
  };
  auto fail = [&](const char* what, const kit::Error& err) {
    line(false, fmt::format("[ERROR] {} failed: {}\n", what, err.Message()));
    return err;
  };
  // The check resolves no home: a relative -c is taken from the current
  // directory and no pushed configuration is merged.
  auto tree = LoadYamlConfig(ResolveConfigPath(ConfigPathFlag, "."), std::nullopt);
  if (!tree) return fail("load yaml config", tree.error());
  common::Config cfg = common::NewDefaultConfig();
  if (kit::Error err = common::UnpackConfig(**tree, &cfg)) return fail("unpack config", err);
  if (kit::Error err = MigrateOldagentConfig(**tree, &cfg)) return fail("migrate config", err);
  if (kit::Error err = ValidateConfig(&cfg)) return fail("validate config", err);
  common::GlobalConfig = cfg;
  auto quill = (*tree)->Child("output.quill", -1);
  if (!quill) return fail("get output.quill config", quill.error());
  if (kit::Error err = host::Init(quill->get())) return fail("init host info", err);
  if (kit::Error err = InitTenants(**quill)) return fail("init credentials info", err);
  InitLogServiceClient();
  TenantCheck result = CheckTenants();
  for (const auto& f : result.failed) {
    line(false, fmt::format("[ERROR] check account_id: {} heartbeat failed: {}\n", f.account_id, f.error));
  }
  for (const auto& id : result.succeeded) line(true, fmt::format("[OK] check account_id: {} heartbeat success\n", id));
  line(true, fmt::format("Tessera IP: {}\n", host::IP));
  if (!host::Label.empty()) line(true, fmt::format("Tessera Label: {}\n", host::Label));
  return {};
}

}  // namespace instance
