#include "daemon/daemon/command.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>

#include "basis/config/config.h"
#include "basis/filepath/filepath.h"
#include "basis/logp/global.h"
#include "cmd/cmd.h"
#include "cmd/instance/configuration.h"
#include "cmd/windowsagent/job.h"
#include "common/config.h"
#include "common/credentials/provider_map.h"
#include "common/host/host.h"
#include "common/quillapi/daemon_heartbeat.h"
#include "common/quillapi/request.h"
#include "common/util/http_get.h"
#include "daemon/daemon/daemon.h"
#include "daemon/daemon/service_frame.h"
#include "deploy/windows/installer/transaction.h"
#include "deploy/windows/installer/upgrade_worker.h"
#include "kit/fatal.h"
#include "kit/tasks.h"
#include "kit/version.h"
#include "monitor/metric/account_status.h"
#include "platform/interrupt.h"
#include "platform/osenv/env.h"
#include "platform/osenv/error.h"
#include "platform/service.h"

namespace tesseradaemon {
namespace {

constexpr filepath::Flavor kF = filepath::kHostFlavor;
constexpr const char* kServiceName = "tessera";

void PrintExit(const kit::Error& err) {
  std::fprintf(stderr, "%s exit due to error: %s\n", kDaemonName, err.Message().c_str());
}

// The daemon of this process, for the service's stop.
std::atomic<TesseraDaemon*> daemon_instance{nullptr};

// The values of keys that name secrets anywhere in the tree.
void CollectSecrets(const config::C& tree, std::vector<std::string>* out) {
  auto visit = [&](const std::string& key, const config::Value& v) {
    if (v.is_tree()) {
      CollectSecrets(*v.tree(), out);
      return;
    }
    if (v.kind() != config::Value::Kind::kString || v.string_value().empty()) return;
    if (key.find("secret") != std::string::npos || key.find("password") != std::string::npos ||
        key.find("token") != std::string::npos) {
      out->push_back(v.string_value());
    }
  };
  for (const auto& [key, v] : tree.dict()) visit(key, v);
  for (const auto& v : tree.list()) visit(tree.key(), v);
}

struct Home {
  std::string exe_dir;
  std::string home;
  std::string agent;  // the agent program's file name in exe_dir
};

kit::Result<Home> InitHomePath(osenv::Env& env, const Options& o) {
  auto self = ExecutablePath(env);
  if (!self.ok()) return self.error();
  const std::string dir = filepath::Clean(kF, filepath::Split(kF, *self).first);
  Home h{dir, dir, AgentProgram(*self)};
  if (!o.home.empty()) {
    auto abs = filepath::HostAbs(o.home);
    if (!abs.ok()) return abs.error();
    h.home = *abs;
  }
  return h;
}

kit::Error MakeDir(osenv::Env& env, const std::string& what, const std::string& path) {
  if (kit::Error err = osenv::CreateDirs(env, path, 0755)) {
    return kit::Errorf("create {} path: {} fail: {}", what, path, err);
  }
  return {};
}

// The start-up of the daemon and its run; the daemon is made here and lives
// until the run returns.
kit::Error RunDaemon(osenv::Env& env, const Options& o, const std::vector<std::string>& args, const Home& home,
                     const windowsagent::Limits& limits, const platform::JobEnforcement& enforced,
                     const std::function<void()>& daemon_ready) {
  auto wrap = [](const kit::Error& err) { return kit::Errorf("init {} fail: {}", kDaemonName, err); };
  if (o.c.empty()) return wrap(kit::Errorf("configuration path is empty"));
  const std::string config_path = instance::ResolveConfigPath(o.c, home.exe_dir);
  auto tree = config::LoadFile(config_path, env);
  if (!tree.ok()) return wrap(tree.error());
  // The daemon's configuration record, handed to what it starts.
  common::Config cfg = common::NewDefaultConfig();
  if (kit::Error err = common::UnpackConfig(**tree, &cfg)) return wrap(err);
  std::shared_ptr<config::C> quill;
  if (auto output = (*tree)->Child("output", -1); output.ok() && *output) {
    if (auto q = (*output)->Child("quill", -1); q.ok()) quill = *q;
  }
  // The daemon's host identity, handed to the log-service client (its
  // heartbeat's ClientIp and labels); it outlives the daemon's run.
  host::Identity host;
  if (kit::Error err = host::Init(quill.get(), host::PosixSystem(env), cfg, host)) return err;
  // The daemon's tenant table, handed to the log-service client and the
  // daemon's heartbeat, with the status records it makes; it outlives the
  // daemon's run.
  metric::StatusMetricsV2 status;
  credentials::ProviderMap tenants(status, {.env = env});
  if (kit::Error err = credentials::Init(quill.get(), tenants)) return err;
  // The daemon's installation identity, refreshed before each heartbeat;
  // it outlives the daemon's run.
  tessera::Identity agent_id;
  quillapi::Settings settings = quillapi::SettingsOf(cfg, tenants);
  settings.host = &host;
  settings.agent = &agent_id;
  // The daemon's log-service client, bound into its heartbeat; it outlives
  // the daemon's run.
  quillapi::Client log_service(settings);

  Paths paths{home.exe_dir,
              home.home,
              config_path,
              filepath::Join(kF, {home.home, "logs"}),
              filepath::Join(kF, {home.home, "data"}),
              filepath::Join(kF, {home.home, "data", "ops"})};
  if (kit::Error err = MakeDir(env, "logs", paths.logs)) return err;
  if (kit::Error err = MakeDir(env, "data", paths.data)) return err;
  if (kit::Error err = MakeDir(env, "agent_ops", paths.ops)) return err;

  Command agent;
  agent.path = filepath::Join(kF, {home.exe_dir, home.agent});
  agent.args.push_back(agent.path);
  for (auto& a : CollectorArgs(DropWatchArgs(args))) agent.args.push_back(std::move(a));

  std::string logs_path = paths.logs, log_name = kDaemonName;
  if (kit::Error err = logp::Init(nullptr, logs_path, log_name, true, env)) return wrap(err);
  logp::Logger logger = logp::NewLogger(kDaemonName);

  Deps deps;
  deps.env = &env;
  deps.logger = logger;
  deps.agent = &agent_id;
  deps.send_heartbeat = [logger, &log_service, &tenants](const quillapi::MetricsObject& m) {
    quillapi::DaemonHeartbeat(log_service, logger, m, tenants.GetAll());
  };
  deps.fatal = [](const kit::Error& err) { kit::FatalExit(2, err.Message()); };
  CollectSecrets(**tree, &deps.secrets);
  deps.httpprof = o.httpprof;
  deps.http = cfg.Http;
  deps.http_get = util::HttpGet;
  // A probe does not outlast its period (but has at least 5 s): a hung
  // agent is found within three periods.
  deps.health_request_timeout = std::min<kit::Duration>(
      kHealthRequestTimeout, std::max<kit::Duration>(cfg.Daemon.HealthCheckInterval, kMinHealthRequestTimeout));
  deps.job_cpu_rate = limits.rate;
  deps.job_memory_limit = limits.memory;
  deps.job_enforcement = enforced;
  deps.change_version.cpu = o.cpu;
  deps.change_version.memory = o.memory;
  deps.change_version.package_url_template = o.package_url_template;
  deps.change_version.package_public_key = o.package_public_key;
  deps.change_version.raw_config = *tree;
  deps.maintenance = [&env, home = paths.home] { return installer::CleanUpgradeWorkers(env, home); };
  auto daemon = std::make_unique<TesseraDaemon>(paths, agent, cfg.Daemon, deps);
  daemon->HandleUUID();

  std::string shown;
  for (const auto& a : std::vector<std::string>(agent.args.begin() + 1, agent.args.end())) {
    shown += (shown.empty() ? "" : " ") + a;
  }
  logger.Infof("Tessera path is: {}", agent.path);
  logger.Infof("Tessera args are: [{}]", shown);
  logger.Infof("home path is: {}", paths.home);
  logger.Infof("config path is: {}", paths.config);
  logger.Infof("data path is: {}", paths.data);
  logger.Infof("log filepath is: {}", logs_path);
  logger.Infof("log filename is: {}", log_name);
  if (!platform::SystemdRuns(platform::DefaultSystemdPlaces(env), env))
    logger.Warnf("{}", platform::kUnsupervisedNotice);

  // Interrupt, terminate and hang-up reach the run through its signal
  // queue, the way the agent takes its interrupt.
  platform::InterruptWatch interrupt;
  kit::Task route = kit::Go("daemon/signals", [&interrupt, into = daemon->signal_ch()] {
    (void)interrupt.signal().Recv();
    if (int sig = interrupt.number()) (void)into.TrySend(sig);
  });
  daemon_instance = daemon.get();
  kit::Error err = daemon->Run(daemon_ready);
  daemon_instance = nullptr;
  interrupt.Stop();
  route.Join();
  // After a failed start the daemon's end (its destructor) ends the tasks
  // and the agent; the process ends right after with the error.
  return err;
}

kit::Error RunPlatform(const Options& o, const std::vector<std::string>& args) {
  if (!o.w.empty()) return kit::Errorf("Windows daemon does not support -w");
  // The daemon's files and environment variables, named once here.
  osenv::Env& env = osenv::Default();
  auto home = InitHomePath(env, o);
  if (!home.ok()) return home.error();
  const std::string data = filepath::Join(kF, {home->home, "data"});
  if (kit::Error err = osenv::CreateDirs(env, data, 0700)) return err;
  auto lock = env.LockFile(filepath::Join(kF, {data, "tesserad.lock"}));
  if (!lock.ok()) {
    int code = osenv::ErrnoOf(lock.error());
    if (code == EWOULDBLOCK || code == EAGAIN) return kit::Errorf("another daemon owns this home directory");
    return lock.error();
  }
  // A version change killed after it started this daemon left its marker:
  // the change is finished here (the service gets its start type and
  // recovery actions back). Supervision goes on whatever that says.
  if (kit::Error err = installer::FinishInterruptedChange(env, home->home, "", platform::DefaultSystemdPlaces(env))) {
    std::fprintf(stderr, "%s: finish interrupted change fail: %s\n", kDaemonName, err.Message().c_str());
  }
  auto joined = windowsagent::JoinResources(env, home->home, o.cpu, o.memory);
  if (!joined.ok()) return joined.error();
  auto run = [&](const std::function<void()>& ready) {
    return RunDaemon(env, o, args, *home, joined->limits, joined->enforced, ready);
  };
  if (!platform::StartedAsService()) return run(nullptr);
  kit::Error service_err;
  ServiceRun svc;
  svc.run = [&](std::function<void()> ready) { return run(ready); };
  svc.stop = [] {
    if (TesseraDaemon* d = daemon_instance.load()) d->RequestServiceStop();
  };
  kit::Error dispatch = platform::RunServiceDispatcher(
      kServiceName,
      [&](kit::RecvChan<platform::ServiceControl> requests, auto report) {
        return ExecuteService(svc, requests, report, kit::SystemClock(), &service_err);
      },
      env);
  if (dispatch) return dispatch;
  return service_err;
}

}  // namespace

kit::Result<std::string> ExecutablePath(osenv::Env& env) {
  auto exe = env.ReadLink("/proc/self/exe");
  if (!exe.ok()) return kit::Errorf("get absolute path for: {} fail: {}", "/proc/self/exe", exe.error());
  return *exe;
}

std::string AgentProgram(std::string_view self) {
  constexpr std::string_view kExe = ".exe";
  const bool exe = self.size() >= kExe.size() && self.substr(self.size() - kExe.size()) == kExe;
  return std::string(kAgentName) + (exe ? std::string(kExe) : std::string());
}

std::unique_ptr<CLI::App> GenTesseraDaemonCmd(Options* o) {
  auto app = std::make_unique<CLI::App>("QUILL Tessera Daemon", kDaemonName);
  app->set_version_flag("-v,--version", std::string(kit::VersionText()));
  app->add_option("-c,--c", o->c, "Configuration path");
  app->add_option("-w,--w", o->w, "Watch directory");
  app->add_flag("-e,--e", o->e, "Log to stdout and disable file output");
  app->add_option("--httpprof", o->httpprof, "Start http server");
  app->add_option("--home", o->home, "Home path");
  app->add_option("--cpu", o->cpu, "Service CPU quota; 100% is one core.");
  app->add_option("--memory", o->memory, "Service total committed memory limit.");
  app->add_option("--package-url-template", o->package_url_template,
                  "Optional Windows ZIP HTTPS URL containing {version}; defaults to the Region OBRIX bucket.");
  app->add_option("--package-public-key", o->package_public_key,
                  "Optional PEM public key that must have signed upgrade packages (SHA256SUMS.sig).");
  return app;
}

int Execute(int argc, char** argv) {
  // From here on interrupt, terminate and hang-up ask for an orderly stop.
  platform::InstallInterruptHandler();
  Options o;
  auto app = GenTesseraDaemonCmd(&o);
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (std::optional<int> status = cmd::ParseCommandLine(*app, args)) return *status;
  // Every error of the start-up is written the same way, the resource
  // job's and the run's as the others.
  kit::Error err = RunPlatform(o, args);
  if (err) PrintExit(err);
  kit::Shutdown();
  return err ? 1 : 0;
}

}  // namespace tesseradaemon
