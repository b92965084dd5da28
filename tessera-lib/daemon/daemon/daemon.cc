/*
 * Keeps one agent process running and restarts it when needed. Tasks started by StartTasks poll
 * the configuration file, the health endpoint and the ops directory, and send what they want done
 * as ProcessAction values over channels to WatchProcess, which handles one event at a time and
 * reports through the callbacks in the action. Run sends the first start, waits for readiness,
 * blocks until a signal, then requests a stop and calls Shutdown. Closing done_ ends the loops and
 * frees senders blocked in Offer, while fatal_ makes WatchProcess give up. The HTTP settings, the
 * set of offered operations and the heartbeats are shared between tasks, each under its own mutex.
 */
#include "daemon/daemon/daemon.h"

#include <signal.h>

#include <algorithm>
#include <optional>

#include "basis/metric/metric_list.h"
#include "basis/config/config.h"
#include "cmd/instance/configuration.h"
#include "common/quillapi/daemon_heartbeat.h"
#include "common/tessera/meta.h"
#include "common/tessera/tessera.h"
#include "kit/duration.h"
#include "kit/tasks.h"
#include "kit/unicode.h"
#include "platform/osenv/error.h"

namespace tesseradaemon {
namespace {

// Used for log text only; a signal without a name here is given by number, so 10 becomes "signal
// 10".
std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
  }
  return "signal " + std::to_string(sig);
}

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace

// The UTF-8 round trip comes before the search, so the secrets are looked for in the very text
// that is returned. Callers pass stderr through here before they log it or put it in a heartbeat.
std::string CleanStderr(std::string_view tail, const std::vector<std::string>& secrets) {
  std::string text = kit::EncodeUtf8(kit::DecodeUtf8(tail));
  for (const auto& secret : secrets) {
    // An empty string is found at every position, so the loop below would insert markers without
    // end.
    if (secret.empty()) continue;
    for (size_t at = 0; (at = text.find(secret, at)) != std::string::npos;) {
      text.replace(at, secret.size(), "<redacted>");
      // Continues behind the marker: a secret such as "act" also occurs inside "<redacted>" and
      // would be replaced again and again.
      at += std::string_view("<redacted>").size();
    }
  }
  return text;
}

// Opens a path only if it names a regular file. Lstat does not follow a symbolic link, so a link
// is refused even when its target is a regular file.
kit::Result<std::unique_ptr<osenv::ReadableFile>> OpenRegular(const std::string& path, osenv::Env& env) {
  auto before = env.Lstat(path);
  if (!before.ok()) return before.error();
  if (!before->IsRegular()) return kit::Errorf("open {} fail: not a regular file", path);
  // The open does not block (osenv opens without waiting for a FIFO's
  // writer); a name swapped for another file between the look and the open
  // is refused by its identity.
  auto file = env.NewReadableFile(path);
  if (!file.ok()) return file.error();
  // Asks the open handle, not the path, so the answer describes the file that will be read. Device
  // and inode together identify it against the first look.
  auto after = (*file)->Stat();
  if (!after.ok()) return after.error();
  if (!after->IsRegular() || after->dev != before->dev || after->ino != before->ino) {
    return kit::Errorf("open {} fail: not a regular file", path);
  }
  return file;
}

std::string HttpServerEndpoint(const std::string& httpprof, const common::Http& http) {
  std::string addr = httpprof;
  if (addr.empty()) {
    // The empty result means there is no endpoint, and HealthCheck then counts the agent as
    // healthy.
    if (!http.Enable) return "";
    addr = http.Host + ":" + std::to_string(http.Port);
  }
  std::string host, port;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos) return addr;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 1);
    if (!port.empty() && port.front() == ':') port.erase(0, 1);
  } else {
    // Splits at the last colon because http.Host may be a bare IPv6 address: host "::" with port
    // 5066 arrives as ":::5066" and still gives "::" and "5066".
    size_t colon = addr.rfind(':');
    // Without a colon there is no port to split off, and the text is returned unchanged.
    if (colon == std::string::npos) return addr;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  // A listener on every address is reached on loopback.
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  // An IPv6 host needs brackets in a URL, or its colons could not be told from the one before the
  // port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

// safe_cmd_ is built from paths_ and deps_, so both must be declared before it in the class:
// members are initialised in declaration order, not in the order of this list.
TesseraDaemon::TesseraDaemon(Paths paths, Command agent, common::Daemon settings, Deps deps)
    : paths_(std::move(paths)),
      agent_(std::move(agent)),
      settings_(settings),
      deps_(std::move(deps)),
      safe_cmd_(paths_.logs, *deps_.env) {
  // Set without http_mu_ because no task runs before StartTasks.
  endpoint_ = HttpServerEndpoint(deps_.httpprof, deps_.http);
}

// The order matters. Shutdown ends WatchProcess first, so no new run can start after the Kill; the
// Kill ends the current run, which lets its waiter finish.
TesseraDaemon::~TesseraDaemon() {
  Shutdown();
  safe_cmd_.Kill();
  // The run waiters use deps_ and the heartbeat lock through this, so they must end before the
  // members are destroyed.
  waiters_.Wait();
  // A running installer is left alone (it may be stopping this daemon's
  // service); its waiter ends without a word.
  if (upgrade_wake_) (void)upgrade_wake_->Set();
  upgrade_waiters_.Wait();
}

// May be called repeatedly: Run calls it and the destructor calls it again, and the once flag
// keeps done_ from being closed twice. It must not be called from one of the tasks in wg_, which
// would wait for itself.
void TesseraDaemon::Shutdown() {
  std::call_once(done_once_, [this] { done_.Close(); });
  wg_.Wait();
}

// Takes the same path as a real SIGTERM: Run receives it from signal_ch_ and begins the orderly
// stop. TrySend keeps the caller from waiting for Run.
void TesseraDaemon::RequestServiceStop() { (void)signal_ch_.TrySend(SIGTERM); }

// Only records the state and reports it. The flag is set before the callback runs; StopAndWait
// reads it after a stop attempt and WatchProcess after each handled event, and the latter then
// leaves its loop.
void TesseraDaemon::Fatal(const kit::Error& err) {
  fatal_ = true;
  if (deps_.fatal) deps_.fatal(err);
}

void TesseraDaemon::StartTasks() {
  static const Task kTasks[] = {
      {"daemon/watch_yaml_file", &TesseraDaemon::WatchYamlFile},
      {"daemon/watch_process", &TesseraDaemon::WatchProcess},
      {"daemon/watch_health", &TesseraDaemon::WatchHealth},
      {"daemon/watch_change_version", &TesseraDaemon::WatchChangeVersion},
      {"daemon/watch_modify_config_ops", &TesseraDaemon::WatchModifyConfigAgentOpsFile},
      {"daemon/watch_restart_ops", &TesseraDaemon::WatchRestartAgentOpsFile},
      {"daemon/clean_agent_ops", &TesseraDaemon::CleanAgentOpsFile},
  };
  for (const Task& t : kTasks) {
    // Counted before the task is launched, so a Shutdown that follows at once cannot miss a task
    // that has not begun to run.
    wg_.Add(1);
    kit::Go(t.name, [this, fn = t.fn] {
      (this->*fn)();
      wg_.Done();
    });
  }
}

// Blocks until the next tick or the close of done_, and returns true only if the caller should do
// another round.
bool TesseraDaemon::NextTick(const kit::Ticker& tick) {
  bool ticked = false;
  kit::Select(kit::RecvCase(done_, [] {}), kit::RecvCase(tick.C(), [&] { ticked = true; }));
  // Both cases may be ready together and Select may pick the tick, so done_ is looked at once more
  // to avoid a round of work after the close.
  bool closed = false;
  (void)done_.TryRecv(&closed);
  return ticked && !closed;
}

// Hands an action to WatchProcess, waiting while it is busy with another event. True means the
// action was handed over, not that it was carried out; the outcome comes through its callbacks.
bool TesseraDaemon::Offer(const kit::Chan<ProcessAction>& ch, ProcessAction a) {
  bool taken = false;
  kit::Select(kit::SendCase(ch, std::move(a), [&] { taken = true; }), kit::RecvCase(done_, [] {}));
  if (!taken) deps_.logger.Infof("done channel is closed");
  return taken;
}

// Returns a copy made under the lock, since ReloadPartConfig can replace the string from the
// configuration task.
std::string TesseraDaemon::Endpoint() const {
  std::lock_guard lock(http_mu_);
  return endpoint_;
}

void TesseraDaemon::WatchHealth() {
  const logp::Logger& log = deps_.logger;
  log.Infof("watch {} process started", kAgentName);
  kit::Ticker tick = kit::NewTicker(settings_.HealthCheckInterval, *deps_.clock);
  int failures = 0;
  for (;;) {
    if (!NextTick(tick)) break;
    // Runs on each tick before the check; its failure is logged and has no effect on the health
    // count.
    if (deps_.maintenance) {
      if (kit::Error err = deps_.maintenance()) log.Warnf("clean completed upgrade workers: {}", err);
    }
    // Counts failures in a row: fail, fail, success, fail leaves 1, and only three without a
    // success between them cause a restart.
    failures = HealthCheck() ? 0 : failures + 1;
    if (failures >= 3) {
      // Reported when found: the restart of a hung agent can take
      // daemon.shutdown_timeout and more.
      DaemonHeartbeat({{std::string(quillapi::kHangMetricKey), brisa::Value(1)}});
      PlatformHealthRestart();
      failures = 0;
    }
    if (deps_.on_tick_handled) deps_.on_tick_handled("health");
  }
  tick.Stop();
  log.Infof("watch {} process finished", kAgentName);
}

// Requests a restart and waits until the new run has started or failed to, so WatchHealth does not
// go on to check an agent that is being replaced.
void TesseraDaemon::PlatformHealthRestart() {
  kit::Chan<kit::Unit> started = kit::MakeChan<kit::Unit>();
  // Both callbacks share this flag so that the channel is closed at most once. It is held by
  // shared_ptr because a once_flag cannot be copied while the callbacks can.
  auto once = std::make_shared<std::once_flag>();
  auto fire = [started, once] { std::call_once(*once, [&] { started.Close(); }); };
  ProcessAction a;
  a.start_success = fire;
  a.start_fail = [fire](const kit::Error&) { fire(); };
  if (!Offer(restart_sig_ch_, std::move(a))) return;
  // A restart that ends fatally while stopping the old run calls neither callback, so done_ is
  // needed here to end the wait.
  kit::Select(kit::RecvCase(started, [] {}), kit::RecvCase(done_, [] {}));
}

bool TesseraDaemon::HealthCheck() {
  const logp::Logger& log = deps_.logger;
  const std::string endpoint = Endpoint();
  // With nothing to ask, the check passes and resets the failure count. An agent that is not
  // running is handled by the tick in WatchProcess, not here.
  if (endpoint.empty() || !Running() || !deps_.http_get) return true;
  util::HttpGetRequest req;
  req.url = "http://" + endpoint + "/health_check";
  req.timeout = deps_.health_request_timeout;
  auto answer = deps_.http_get(req);
  if (!answer.ok()) {
    log.Errorf("send health check req failed: {}", answer.error());
    return false;
  }
  if (answer->body_error) {
    log.Errorf("read health check resp failed: {}", answer->body_error);
    return false;
  }
  // The comparison is exact and includes the newline; the body alone decides, as the status code
  // is not looked at.
  if (answer->body != "healthy\n") {
    log.Infof("health check failed, resp: {}", answer->body);
    return false;
  }
  log.Infof("health check success");
  return true;
}

// Restarts the agent when the modification time of the configuration file changes. Three failed
// stats in a row stop the agent and end this task with a fatal error; a single success sets the
// count back to 0.
void TesseraDaemon::WatchYamlFile() {
  const logp::Logger& log = deps_.logger;
  const std::string& path = paths_.config;
  log.Infof("watch yaml file started");
  kit::Ticker tick = kit::NewTicker(kWatchYamlPeriod, *deps_.clock);
  // Empty until the first successful stat, which only records the time, so the daemon's own start
  // does not cause a restart.
  std::optional<kit::WallTime> baseline;
  int failures = 0;
  for (;;) {
    if (!NextTick(tick)) break;
    auto st = deps_.env->Stat(path);
    if (!st.ok()) {
      log.Errorf("stat config file: {} fail: {}", path, st.error());
      if (++failures >= 3) {
        log.Errorf("stat config file: {} fail: {} for {} times, send stop {} signal", path, st.error(), failures,
                   kAgentName);
        if (!Offer(stop_sig_ch_, ProcessAction{})) break;
        log.Infof("send stop {} signal successfully", kAgentName);
        Fatal(kit::Errorf("stat config file: {} fail: {} for {} times", path, st.error(), failures));
        return;
      }
    } else {
      if (!baseline) {
        baseline = st->mtime;
      } else if (st->mtime == *baseline) {
        log.Debugf("config file: {} has been no changes", path);
      } else {
        log.Infof("config file: {} has been updated, send restart {} signal", path, kAgentName);
        if (!Offer(restart_sig_ch_, ProcessAction{})) break;
        log.Infof("send restart {} signal successfully", kAgentName);
        ReloadPartConfig();
      }
      failures = 0;
      baseline = st->mtime;
    }
    if (deps_.on_tick_handled) deps_.on_tick_handled("yaml");
  }
  log.Infof("done channel is closed");
  tick.Stop();
  log.Infof("watch yaml file finished");
}

// Takes over only the Http section, which the health check needs to find the restarted agent;
// settings_ keeps its values. If loading or unpacking fails, the old endpoint stays in use.
void TesseraDaemon::ReloadPartConfig() {
  const logp::Logger& log = deps_.logger;
  auto tree = config::LoadFile(paths_.config, *deps_.env);
  if (!tree.ok()) {
    log.Errorf("load config file: {} fail: {}", paths_.config, tree.error());
    return;
  }
  common::Config cfg = common::NewDefaultConfig();
  if (kit::Error err = common::UnpackConfig(**tree, &cfg)) {
    log.Errorf("unpack config file: {} fail: {}", paths_.config, err);
    return;
  }
  auto show = [](const common::Http& h) {
    return fmt::format("{{Enable:{} Host:{} Port:{}}}", h.Enable, h.Host, h.Port);
  };
  std::string old_text;
  {
    // deps_.http and endpoint_ change under one lock so that they always match. A non-empty
    // httpprof still decides the endpoint, whatever the new section says.
    std::lock_guard lock(http_mu_);
    old_text = show(deps_.http);
    deps_.http = cfg.Http;
    endpoint_ = HttpServerEndpoint(deps_.httpprof, deps_.http);
  }
  log.Infof("reload http config success\uff0cnew http config is: {}, old http config is: {}", show(cfg.Http), old_text);
}
// Common loop of the two ops watchers, which differ in suffix and handler. The handler's error is
// dropped here and the loop goes on, so a handler must record a failure itself, as both do through
// WriteOpsResult.
void TesseraDaemon::WatchOps(const char* what, std::string_view suffix,
                             const std::function<kit::Error(const OpsFile&)>& handler) {
  const logp::Logger& log = deps_.logger;
  log.Infof("watch {} agent_ops file started", what);
  kit::Ticker tick = kit::NewTicker(kOpsPeriod, *deps_.clock);
  for (;;) {
    if (!NextTick(tick)) break;
    (void)HandleNewestAgentOpsFile(log, *deps_.env, paths_.ops, suffix, handler);
    if (deps_.on_tick_handled) deps_.on_tick_handled(what);
  }
  log.Infof("done channel is closed");
  tick.Stop();
  log.Infof("watch {} agent_ops file finished", what);
}

// Passes a restart for an ops file to the watcher and returns without waiting for its outcome,
// which the callbacks write to the success or fail file. With await_ready false, success is
// written once the process has started; with true, only once it is ready.
kit::Error TesseraDaemon::OfferRestart(const OpsFile& op, const char* what, bool await_ready) {
  {
    // An operation taken by the watcher is not offered again while its
    // result is still to come.
    std::lock_guard lock(offered_mu_);
    // insert reports false for a path already in the set. The file is still found on later ticks
    // while the restart runs, and without this it would restart the agent again each time.
    if (!offered_.insert(op.path).second) return {};
  }
  const logp::Logger& log = deps_.logger;
  osenv::Env& env = *deps_.env;
  const std::string kind = std::string(what) + " agent_ops";
  ProcessAction a;
  // The callback outlives this call, so log, op and kind are copied; env refers to the object
  // behind deps_.env, not to a local.
  auto fail = [&env, log, op, kind](const kit::Error& err) {
    WriteOpsResult(log, env, op.fail, err.Message(), kind + " fail");
  };
  a.start_fail = fail;
  a.stop_fail = fail;
  if (!await_ready) {
    a.start_success = [this, op, kind] {
      WriteOpsResult(deps_.logger, *deps_.env, op.success, Rfc3339Local(deps_.clock->WallNow()), kind + " success");
    };
  } else {
    // All callbacks run on the watcher task, one after the other.
    auto started = std::make_shared<kit::WallTime>();
    a.start_success = [this, started] { *started = deps_.clock->WallNow(); };
    a.ready = [this, op, kind, started, fail](const kit::Error& err) {
      if (err) {
        fail(kit::Errorf("{} did not become ready with {}: {}", kAgentName, op.path, err));
        return;
      }
      // The agent marks a pushed file it could not load as failed and
      // starts without it: that run's readiness is not the file's success.
      if (deps_.env->Lstat(op.fail).ok()) return;
      WriteOpsResult(deps_.logger, *deps_.env, op.success, Rfc3339Local(*started), kind + " success");
    };
  }
  bool taken = false;
  kit::Select(kit::SendCase(restart_sig_ch_, std::move(a), [&] { taken = true; }), kit::RecvCase(done_, [] {}));
  if (!taken) {
    log.Infof("done channel is closed");
    std::lock_guard lock(offered_mu_);
    // The watcher never got this action, so the path is released and does not stay marked as in
    // progress.
    offered_.erase(op.path);
    return {};
  }
  log.Infof("send restart {} signal successfully", kAgentName);
  return {};
}

// A restart operation is fulfilled once the new process has started, so readiness is not awaited.
void TesseraDaemon::WatchRestartAgentOpsFile() {
  WatchOps("restart", kRestartSuffix, [this](const OpsFile& op) {
    deps_.logger.Infof("detect restart agent_ops file: {}", op.path);
    return OfferRestart(op, "restart", false);
  });
}

void TesseraDaemon::WatchModifyConfigAgentOpsFile() {
  WatchOps("modify_config", kConfigSuffix, [this](const OpsFile& op) -> kit::Error {
    deps_.logger.Infof("detect modify_config agent_ops file: {}", op.path);
    // The pushed file must pass the agent's own load and validation over
    // the configuration file: one that would not, applied at every start,
    // would stop collection.
    instance::LoadOptions opts;
    opts.config_path = paths_.config;
    opts.base_dir = paths_.exe_dir;
    opts.platform_rules = false;
    auto loaded = instance::LoadOnce(opts, op.path, *deps_.env);
    if (!loaded.ok()) {
      kit::Error err = kit::Errorf("load modify_config agent_ops file: {} fail: {}", op.path, loaded.error());
      // A rejected file never reaches the watcher, so none of the OfferRestart callbacks would
      // write its fail file; it is written here.
      WriteOpsResult(deps_.logger, *deps_.env, op.fail, err.Message(), "modify_config agent_ops fail");
      return err;
    }
    // Applied only once the agent started with it is ready: a file that
    // loads but fails the agent's start gets its fail file, and the agent
    // runs again without it.
    return OfferRestart(op, "modify_config", true);
  });
}
void TesseraDaemon::CleanAgentOpsFile() {
  const logp::Logger& log = deps_.logger;
  log.Infof("clean agent_ops file started");
  kit::Ticker tick = kit::NewTicker(settings_.CleanAgentOpsInterval, *deps_.clock);
  for (;;) {
    if (!NextTick(tick)) break;
    CheckAndCleanAgentOpsFile();
    if (deps_.on_tick_handled) deps_.on_tick_handled("clean");
  }
  log.Infof("done channel is closed");
  tick.Stop();
  log.Infof("clean agent_ops file finished");
}

// Empties the ops directory once its newest numbered file is older than kOpsMaxAge, keeping the
// last applied configuration as 0.yml. Say configurations 5 and 8 exist, only 5 has a success
// file, and 9 is a restart: the age of 9 decides, and 5 is the one kept.
void TesseraDaemon::CheckAndCleanAgentOpsFile() {
  const logp::Logger& log = deps_.logger;
  osenv::Env& env = *deps_.env;
  const std::string& dir = paths_.ops;
  auto entries = env.ListDir(dir);
  if (!entries.ok()) {
    log.Errorf("read_dir agent_ops path: {} fail: {}", dir, entries.error());
    return;
  }
  std::vector<osenv::DirEntry> sorted = *entries;
  // An operation and its result files share a number. Sorted by name, the operation comes before
  // its longer ".success" name, and the strict comparison below keeps the first of equals.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  int64_t newest = 0, newest_config = 0;
  std::string newest_name, config_name;
  for (const auto& e : sorted) {
    if (e.type == osenv::FileType::kDirectory) continue;
    size_t dot = e.name.find('.');
    if (dot == std::string::npos) continue;
    std::string number = e.name.substr(0, dot);
    kit::Error err;
    auto n = ParseOpsNumber(number, &err);
    if (!n) {
      log.Errorf("parse version: {} from file: {} fail: {}", number, e.name, err);
      continue;
    }
    if (*n > newest) {
      newest = *n;
      newest_name = e.name;
    }
    // The configuration kept is the newest one that was applied: one that
    // failed would stop the agent at every start.
    if (e.name.substr(dot) == kConfigSuffix && *n > newest_config && env.Lstat(dir + "/" + e.name + ".success").ok()) {
      newest_config = *n;
      config_name = e.name;
    }
  }
  // 0.yml parses to 0 and never exceeds the starting value, so a directory holding only the kept
  // file needs no work.
  if (newest == 0) return;
  auto info = env.Lstat(dir + "/" + newest_name);
  if (!info.ok()) {
    log.Errorf("stat agent_ops file: {} fail: {}", dir + "/" + newest_name, info.error());
    return;
  }
  // One cutoff serves both the test of the newest file and the removals below, so both judge age
  // by the same moment.
  const kit::WallTime cutoff = deps_.clock->WallNow() - kOpsMaxAge;
  if (info->mtime >= cutoff) return;
  // Must come before the removals, which would delete the configuration under its old name. If the
  // rename fails, nothing is removed in this round.
  if (!config_name.empty()) {
    if (kit::Error err = env.Rename(dir + "/" + config_name, dir + "/0.yml")) {
      log.Errorf("rename agent_ops file: {} to 0.yml fail: {}", config_name, err);
      metric::CleanAgentOpsFilesFail.Add(1);
      return;
    }
  }
  // Listed again because the rename changed the names and new files may have arrived.
  auto left = env.ListDir(dir);
  if (!left.ok()) {
    log.Errorf("read_dir agent_ops path: {} fail: {}", dir, left.error());
    return;
  }
  for (const auto& e : *left) {
    if (e.type == osenv::FileType::kDirectory || e.name == "0.yml") continue;
    // A file written since the test (a new operation) stays.
    auto st = env.Lstat(dir + "/" + e.name);
    if (!st.ok() || st->mtime >= cutoff) continue;
    if (kit::Error err = env.RemoveFile(dir + "/" + e.name))
      log.Errorf("remove agent_ops file: {} fail: {}", e.name, err);
  }
}

// Returns when the daemon has been told to stop, or early with an error if the agent was not ready
// in time. The early return leaves tasks and agent running; the destructor ends them. The tasks
// start first because WatchProcess receives the start request sent here.
kit::Error TesseraDaemon::Run(const std::function<void()>& daemon_ready) {
  const logp::Logger& log = deps_.logger;
  StartTasks();
  log.Infof("send start {} signal", kAgentName);
  kit::Chan<kit::Unit> started = kit::MakeChan<kit::Unit>();
  ProcessAction first;
  // Captures the channel by value, because the watcher may call this after Run has returned on a
  // timeout.
  first.start_success = [started] { started.Close(); };
  start_sig_ch_.Send(std::move(first));
  log.Infof("send start {} signal successfully", kAgentName);
  if (kit::Error err = PlatformDaemonReady(started)) return err;
  if (daemon_ready) daemon_ready();
  // If the receive yields no value, the daemon stops as it would for SIGTERM.
  int sig = signal_ch_.Recv().value_or(SIGTERM);
  log.Infof("received signal {:?}, stopping {}...", SignalName(sig), kDaemonName);
  // The watcher stops the agent and waits for its end before it takes
  // the next event.
  log.Infof("watch shared dir started");
  log.Infof("watch dir is empty");
  stop_sig_ch_.Send(ProcessAction{});
  log.Infof("send stop {} signal successfully", kAgentName);
  log.Infof("watch shared dir finished");
  // Must follow the stop request: with done_ closed first, WatchProcess could leave its loop
  // before it had stopped the agent.
  Shutdown();
  log.Infof("received signal {:?}, {} stopped", SignalName(sig), kDaemonName);
  return {};
}

// Waits first for the start notice and then for readiness, both within one limit: with 30 seconds
// and a start after 12, WaitReady gets the remaining 18. Afterwards it logs which resource limits
// hold; one that is not enforced gives a warning, not an error.
kit::Error TesseraDaemon::PlatformDaemonReady(const kit::RecvChan<kit::Unit>& started, kit::Duration limit) {
  kit::Clock& clock = *deps_.clock;
  const kit::TimePoint deadline = clock.Now() + limit;
  kit::Timer timer = kit::NewTimer(limit, clock);
  bool notified = false;
  kit::Select(kit::RecvCase(started, [&] { notified = true; }), kit::RecvCase(timer.C(), [] {}));
  timer.Stop();
  if (!notified) return kit::Errorf("collector start notification timed out");
  kit::Duration left = deadline - clock.Now();
  if (left <= kit::Duration::zero()) return kit::Errorf("collector startup timed out before ready check");
  if (kit::Error err = safe_cmd_.WaitReady(left, clock)) return err;
  const platform::JobEnforcement& held = deps_.job_enforcement;
  std::string groups;
  for (const auto& g : held.groups) groups += (groups.empty() ? "" : ", ") + g;
  if (held.cpu && held.memory) {
    deps_.logger.Infof("resource job holds: cpu_rate={}/10000, memory_limit={} bytes, in {}", deps_.job_cpu_rate,
                       deps_.job_memory_limit, groups);
    return {};
  }
  if (held.cpu) deps_.logger.Infof("resource job holds: cpu_rate={}/10000, in {}", deps_.job_cpu_rate, groups);
  if (held.memory) {
    deps_.logger.Infof("resource job holds: memory_limit={} bytes, in {}", deps_.job_memory_limit, groups);
  }
  // The agent's own limits (its resource monitor) still apply.
  if (!held.cpu) {
    deps_.logger.Warnf(
        "resource job: CPU limit cpu_rate={}/10000 is not enforced on this host ({}); "
        "the agent keeps to its own limits",
        deps_.job_cpu_rate, held.why_not);
  }
  if (!held.memory) {
    deps_.logger.Warnf(
        "resource job: memory limit {} bytes is not enforced on this host ({}); "
        "the agent keeps to its own limits",
        deps_.job_memory_limit, held.why_not);
  }
  return {};
}

// Takes over the agent's uuid from meta.json. It is read again before each heartbeat, so a uuid
// written after the daemon started is picked up. A missing, unreadable or empty one leaves the
// current identity as it is.
void TesseraDaemon::HandleUUID() {
  auto file = OpenRegular(paths_.data + "/meta.json", *deps_.env);
  if (!file.ok()) return;
  auto text = osenv::ReadAll(**file);
  if (!text.ok()) return;
  tessera::Meta meta;
  if (!tessera::DecodeMeta(*text, &meta).ok() || meta.uuid.empty()) return;
  (void)tessera::InitUUID(meta.uuid, *deps_.agent);
}

// Called from the health task, the watcher and the run waiters. The lock covers both steps, so the
// identity is not updated while another heartbeat is being sent, and a slow send holds up the
// others.
void TesseraDaemon::DaemonHeartbeat(const quillapi::MetricsObject& metrics) {
  std::lock_guard lock(heartbeat_mu_);
  HandleUUID();
  if (deps_.send_heartbeat) deps_.send_heartbeat(metrics);
}

// The one task that acts on start, stop and restart requests, so these never overlap. While it
// waits for a stop or for readiness, senders have to wait too.
void TesseraDaemon::WatchProcess() {
  const logp::Logger& log = deps_.logger;
  log.Infof("watch {} process started", kAgentName);
  kit::Ticker tick = kit::NewTicker(kWatchProcessPeriod, *deps_.clock);
  enum class Event { kDone, kStop, kRestart, kStart, kTick };
  for (;;) {
    Event ev = Event::kDone;
    ProcessAction a;
    auto take = [&](Event e) {
      // A receive with ok false means the channel was closed and is treated like done.
      return [&, e](ProcessAction got, bool ok) { ev = ok ? e : Event::kDone, a = std::move(got); };
    };
    kit::Select(kit::RecvCase(done_, [&] { ev = Event::kDone; }), kit::RecvCase(stop_sig_ch_, take(Event::kStop)),
                kit::RecvCase(restart_sig_ch_, take(Event::kRestart)),
                kit::RecvCase(start_sig_ch_, take(Event::kStart)), kit::RecvCase(tick.C(), [&] { ev = Event::kTick; }));
    // done wins over a tick that was ready with it; a request already
    // taken from its sender is carried out.
    bool closed = false;
    if (ev == Event::kTick) (void)done_.TryRecv(&closed);
    if (ev == Event::kDone || closed) break;
    switch (ev) {
      case Event::kStop:
        log.Infof("received stop {} signal", kAgentName);
        if (!Running()) {
          log.Infof("[stop signal]{} is not running, ignore stop it", kAgentName);
          break;
        }
        log.Infof("[stop signal]{} is running, stop it", kAgentName);
        (void)StopAndWait(a);
        break;
      case Event::kRestart:
        log.Infof("received restart {} signal", kAgentName);
        RestartProcess(a);
        break;
      case Event::kStart:
        log.Infof("received start {} signal", kAgentName);
        if (Running()) {
          log.Infof("[start signal]{} is running, ignore start it", kAgentName);
          // The sender may be waiting for this callback, as PlatformDaemonReady does through Run,
          // so it is called even though nothing had to be started.
          if (a.start_success) a.start_success();
          break;
        }
        log.Infof("[start signal]{} is not running, start it", kAgentName);
        StartProcess(a);
        break;
      case Event::kTick:
        if (Running()) {
          log.Debugf("[ticker]{} is running, ignore start it", kAgentName);
          break;
        }
        log.Infof("[ticker]{} is not running, start it", kAgentName);
        // A start made because the agent was found dead counts towards the restart limit; start
        // and plain restart requests do not.
        if (kit::Error err = HandleAgentRestart()) {
          Fatal(err);
          break;
        }
        StartProcess(ProcessAction{});
        break;
      case Event::kDone:
        break;
    }
    if (fatal_) return;
    if (deps_.on_watcher_event) deps_.on_watcher_event();
  }
  log.Infof("done channel is closed");
  tick.Stop();
  log.Infof("watch {} process finished", kAgentName);
}

// Starts the agent and leaves a waiter task behind that reports how the run ends. A failed start
// is fatal and is not retried. The wait callbacks run on the waiter task, while the start and
// ready callbacks run on the watcher.
void TesseraDaemon::StartProcess(const ProcessAction& a) {
  const logp::Logger& log = deps_.logger;
  log.Infof("create command: {} successfully", JoinArgs(agent_.args));
  safe_cmd_.SetCmd(agent_);
  if (kit::Error err = safe_cmd_.Start()) {
    if (a.start_fail) a.start_fail(err);
    kit::Error e = kit::Errorf("start process fail: {}", err);
    log.Errorf("{}", e);
    Fatal(e);
    return;
  }
  if (a.start_success) a.start_success();
  log.Infof("start process: {} successfully", safe_cmd_.GetProcessPID());
  // Taken here and not inside the waiter, which may first get to run after a later start has
  // changed safe_cmd_.
  auto result = safe_cmd_.WaitResult();
  waiters_.Add(1);
  kit::Go("daemon/run_waiter", [this, result, a] {
    RunResult r = result();
    if (!r.err) {
      if (a.wait_success) a.wait_success();
      deps_.logger.Infof("wait process: {} successfully", r.pid);
    } else {
      if (a.wait_fail) a.wait_fail(r.err);
      std::string tail = CleanStderr(r.stderr_tail, deps_.secrets);
      HandleAgentError(tail);
      deps_.logger.Errorf("wait process: {} fail: {}, stderr is: {}", r.pid, r.err, tail);
    }
    waiters_.Done();
  });
  // Blocks the watcher until the run is ready or has been replaced, so no other request interferes
  // with the trial of a pushed file.
  if (a.ready) AwaitReady(a);
}

// Reports through a.ready whether the new run came up. If it did not, the run is stopped if still
// alive, its error and stderr are gathered for the report, and the agent is started again with an
// empty action.
void TesseraDaemon::AwaitReady(const ProcessAction& a) {
  const logp::Logger& log = deps_.logger;
  kit::Error not_ready = safe_cmd_.WaitReady(kReadyLimit, *deps_.clock);
  if (!not_ready) {
    log.Infof("{} is ready", kAgentName);
    a.ready({});
    return;
  }
  bool killed = false;
  if (Running()) {
    log.Errorf("{} is not ready after {}, stop it", kAgentName, kit::FormatDuration(kReadyLimit));
    StopEnd end = StopAndWait(ProcessAction{});
    if (end == StopEnd::kFatal) return;
    killed = end == StopEnd::kKilled;
  }
  // The run has ended by now, on its own or through StopAndWait, so its result can be collected.
  RunResult r = safe_cmd_.WaitResult()();
  const std::string tail = CleanStderr(r.stderr_tail, deps_.secrets);
  kit::Error why = r.err ? kit::Errorf("{}; {}, stderr is: {}", not_ready, r.err, tail)
                         : kit::Errorf("{}, stderr is: {}", not_ready, tail);
  log.Errorf("wait process: {} ready fail: {}", r.pid, why);
  // Must come before the next start: it writes the fail file, and the agent is to run again
  // without the file that failed.
  a.ready(why);
  // Only a run that had to be killed counts towards the restart limit here; one that exited or
  // stopped in time does not.
  if (killed) {
    if (kit::Error err = HandleAgentRestart()) {
      Fatal(err);
      return;
    }
  }
  log.Infof("[ready]{} is not running, start it", kAgentName);
  // The empty action has no ready callback, so this start does not lead back into AwaitReady.
  StartProcess(ProcessAction{});
}

// Asks the process to stop without waiting for its end, so stop_success means the request went
// through, not that the process is gone. Use StopAndWait when the end matters.
void TesseraDaemon::StopProcess(const ProcessAction& a) {
  int64_t pid = safe_cmd_.GetProcessPID();
  if (kit::Error err = safe_cmd_.Stop()) {
    if (a.stop_fail) a.stop_fail(err);
    kit::Error e = kit::Errorf("stop process: {} fail: {}", pid, err);
    deps_.logger.Errorf("{}", e);
    Fatal(e);
    return;
  }
  if (a.stop_success) a.stop_success();
  deps_.logger.Infof("stop process: {} successfully", pid);
}

void TesseraDaemon::RestartProcess(const ProcessAction& a) {
  const logp::Logger& log = deps_.logger;
  if (Running()) {
    log.Infof("[restart signal]{} is running, stop it", kAgentName);
    // The same action serves both halves: its stop callbacks fire here and its start callbacks in
    // StartProcess.
    StopEnd end = StopAndWait(a);
    if (end == StopEnd::kFatal) return;
    if (end == StopEnd::kKilled) {
      // A run that had to be killed counts as an automatic restart.
      if (kit::Error err = HandleAgentRestart()) {
        // No start will follow, so a sender waiting for the outcome is told here.
        if (a.start_fail) a.start_fail(err);
        Fatal(err);
        return;
      }
    }
    log.Infof("[restart signal]{} is stopped, start it", kAgentName);
  } else {
    log.Infof("[restart signal]{} is not running, ignore stop it", kAgentName);
    log.Infof("[restart signal]{} is not running, start it", kAgentName);
  }
  StartProcess(a);
}

// Returns without error once Running() is false, or with one when ShutdownTimeout has passed. The
// channel and the timer only wake the loop; each wake-up tests the time and the state again. With
// a timeout of 30 seconds and a wake-up at 12, the next timer runs for 18.
kit::Error TesseraDaemon::WaitProcessStopped() {
  kit::Clock& clock = *deps_.clock;
  const kit::TimePoint start = clock.Now();
  const int64_t pid = safe_cmd_.GetProcessPID();
  kit::RecvChan<kit::Unit> ended = safe_cmd_.CurrentDone();
  for (;;) {
    kit::Duration d = clock.Now() - start;
    if (d >= settings_.ShutdownTimeout) {
      return kit::Errorf("wait process (pid: {}) stopped timeout: {}", pid, kit::FormatDuration(d));
    }
    if (!Running()) {
      deps_.logger.Infof("wait process stopped (pid: {}, duration: {}) successfully", pid, kit::FormatDuration(d));
      return {};
    }
    kit::Timer timer = kit::NewTimer(settings_.ShutdownTimeout - d, clock);
    kit::Select(kit::RecvCase(ended, [] {}), kit::RecvCase(timer.C(), [] {}));
    timer.Stop();
  }
}

// Asks for a stop, waits up to ShutdownTimeout, then kills and waits up to the same time again, so
// a 30 second timeout can block for about 60. The result tells callers whether to go on, to count
// an automatic restart, or to give up.
TesseraDaemon::StopEnd TesseraDaemon::StopAndWait(const ProcessAction& a) {
  const logp::Logger& log = deps_.logger;
  StopProcess(a);
  // StopProcess returns nothing, so its failure is seen through the flag.
  if (fatal_) return StopEnd::kFatal;
  kit::Error late = WaitProcessStopped();
  if (!late) return StopEnd::kStopped;
  const int64_t pid = safe_cmd_.GetProcessPID();
  log.Errorf("{}, kill it", late);
  // Fetched before the Kill, so the wait is for the end of this very run.
  kit::RecvChan<kit::Unit> ended = safe_cmd_.CurrentDone();
  safe_cmd_.Kill();
  kit::Timer timer = kit::NewTimer(settings_.ShutdownTimeout, *deps_.clock);
  bool gone = false;
  kit::Select(kit::RecvCase(ended, [&] { gone = true; }), kit::RecvCase(timer.C(), [] {}));
  timer.Stop();
  if (!gone) {
    kit::Error err =
        kit::Errorf("wait process (pid: {}) killed timeout: {}", pid, kit::FormatDuration(settings_.ShutdownTimeout));
    log.Errorf("{}", err);
    Fatal(err);
    return StopEnd::kFatal;
  }
  log.Infof("kill process: {} successfully", pid);
  return StopEnd::kKilled;
}

// The text goes to the log and into a heartbeat, so callers must pass it through CleanStderr
// first.
void TesseraDaemon::HandleAgentError(const std::string& tail) {
  deps_.logger.Errorf("{} exit due to {}", kAgentName, tail);
  DaemonHeartbeat({{"error", brisa::Value(1)}, {"errMsg", brisa::Value(tail)}});
}

// Counts restarts in a sliding window and returns an error when the limit is reached; callers pass
// that to Fatal. With a limit of 5 in 60 seconds, restarts at 0, 10, 20, 30 and 40 fail on the
// fifth, so four are allowed. The history has no lock because the callers all run on the watcher
// task.
kit::Error TesseraDaemon::HandleAgentRestart() {
  const kit::WallTime now = deps_.clock->WallNow();
  restart_history_.push_back(now);
  const kit::WallTime from = now - settings_.RestartThreshold;
  // Drops entries exactly at the edge too: at second 70 with a 60 second window, those from 0 and
  // 10 both go.
  std::erase_if(restart_history_, [&](kit::WallTime t) { return t <= from; });
  const auto kept = static_cast<int64_t>(restart_history_.size());
  if (kept < settings_.RestartLimit) return {};
  kit::Error err =
      kit::Errorf("tessera process has been restarted {} times in {}, exit tessera_daemon process and tessera process",
                  kept, kit::FormatDuration(settings_.RestartThreshold));
  deps_.logger.Errorf("{}", err);
  DaemonHeartbeat({{kRestartLimitMetric, brisa::Value(1)}});
  return err;
}

}  // namespace tesseradaemon
