#include "daemon/daemon/daemon.h"

#include <signal.h>

#include "common/tessera/meta.h"
#include "common/tessera/tessera.h"
#include "kit/duration.h"
#include "kit/tasks.h"
#include "kit/unicode.h"
#include "platform/osenv/error.h"

namespace tesseradaemon {
namespace {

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

std::string CleanStderr(std::string_view tail, const std::vector<std::string>& secrets) {
  std::string text = kit::EncodeUtf8(kit::DecodeUtf8(tail));
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = 0; (at = text.find(secret, at)) != std::string::npos;) {
      text.replace(at, secret.size(), "<redacted>");
      at += std::string_view("<redacted>").size();
    }
  }
  return text;
}

kit::Result<std::unique_ptr<osenv::ReadableFile>> OpenRegular(const std::string& path, osenv::Env& env) {
  auto before = env.Lstat(path);
  if (!before.ok()) return before.error();
  if (!before->IsRegular()) return kit::Errorf("open {} fail: not a regular file", path);
  // The open does not block (osenv opens without waiting for a FIFO's
  // writer); a name swapped for another file between the look and the open
  // is refused by its identity.
  auto file = env.NewReadableFile(path);
  if (!file.ok()) return file.error();
  auto after = (*file)->Stat();
  if (!after.ok()) return after.error();
  if (!after->IsRegular() || after->dev != before->dev || after->ino != before->ino) {
    return kit::Errorf("open {} fail: not a regular file", path);
  }
  return file;
}

TesseraDaemon::TesseraDaemon(Paths paths, Command agent, common::Daemon settings, Deps deps)
    : paths_(std::move(paths)),
      agent_(std::move(agent)),
      settings_(settings),
      deps_(std::move(deps)),
      safe_cmd_(paths_.logs) {}

TesseraDaemon::~TesseraDaemon() {
  Shutdown();
  safe_cmd_.Kill();
  waiters_.Wait();
}

void TesseraDaemon::Shutdown() {
  std::call_once(done_once_, [this] { done_.Close(); });
  wg_.Wait();
}

void TesseraDaemon::RequestServiceStop() { (void)signal_ch_.TrySend(SIGTERM); }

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
    wg_.Add(1);
    kit::Go(t.name, [this, fn = t.fn] {
      (this->*fn)();
      wg_.Done();
    });
  }
}

void TesseraDaemon::Idle(const char* what) {
  const logp::Logger& log = deps_.logger;
  log.Infof("{} started", what);
  (void)done_.Recv();
  log.Infof("done channel is closed");
  log.Infof("{} finished", what);
}

void TesseraDaemon::WatchYamlFile() { Idle("watch yaml file"); }
void TesseraDaemon::WatchHealth() { Idle("watch health"); }
// Version changes come with the upgrades.
void TesseraDaemon::WatchChangeVersion() { Idle("watch change version agent ops file"); }
void TesseraDaemon::WatchModifyConfigAgentOpsFile() { Idle("watch modify config agent ops file"); }
void TesseraDaemon::WatchRestartAgentOpsFile() { Idle("watch restart agent ops file"); }
void TesseraDaemon::CleanAgentOpsFile() { Idle("clean agent ops file"); }

kit::Error TesseraDaemon::Run(const std::function<void()>& daemon_ready) {
  const logp::Logger& log = deps_.logger;
  StartTasks();
  log.Infof("send start {} signal", kAgentName);
  kit::Chan<kit::Unit> started = kit::MakeChan<kit::Unit>();
  ProcessAction first;
  first.start_success = [started] { started.Close(); };
  start_sig_ch_.Send(std::move(first));
  log.Infof("send start {} signal successfully", kAgentName);
  if (kit::Error err = PlatformDaemonReady(started)) return err;
  if (daemon_ready) daemon_ready();
  int sig = signal_ch_.Recv().value_or(SIGTERM);
  log.Infof("received signal {:?}, stopping {}...", SignalName(sig), kDaemonName);
  // The watcher stops the agent and waits for its end before it takes
  // the next event.
  stop_sig_ch_.Send(ProcessAction{});
  Shutdown();
  log.Infof("received signal {:?}, {} stopped", SignalName(sig), kDaemonName);
  return {};
}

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
  deps_.logger.Infof("Windows resource Job verified: cpu_rate={}/10000, total_commit_limit={} bytes",
                     deps_.job_cpu_rate, deps_.job_memory_limit);
  return {};
}

void TesseraDaemon::HandleUUID() {
  auto file = OpenRegular(paths_.data + "/meta.json", *deps_.env);
  if (!file.ok()) return;
  auto text = osenv::ReadAll(**file);
  if (!text.ok()) return;
  tessera::Meta meta;
  if (tessera::DecodeMeta(*text, &meta) || meta.uuid.empty()) return;
  (void)tessera::InitUUID(meta.uuid);
}

void TesseraDaemon::DaemonHeartbeat(const quillapi::MetricsObject& metrics) {
  std::lock_guard lock(heartbeat_mu_);
  HandleUUID();
  if (deps_.send_heartbeat) deps_.send_heartbeat(metrics);
}

void TesseraDaemon::WatchProcess() {
  const logp::Logger& log = deps_.logger;
  log.Infof("watch {} process started", kAgentName);
  kit::Ticker tick = kit::NewTicker(kWatchProcessPeriod, *deps_.clock);
  enum class Event { kDone, kStop, kRestart, kStart, kTick };
  for (;;) {
    Event ev = Event::kDone;
    ProcessAction a;
    auto take = [&](Event e) {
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
        StopProcess(a);
        if (fatal_) break;
        if (kit::Error err = WaitProcessStopped()) {
          log.Errorf("{}", err);
          Fatal(err);
        }
        break;
      case Event::kRestart:
        log.Infof("received restart {} signal", kAgentName);
        RestartProcess(a);
        break;
      case Event::kStart:
        log.Infof("received start {} signal", kAgentName);
        if (Running()) {
          log.Infof("[start signal]{} is running, ignore start it", kAgentName);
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
        HandleAgentRestart();
        if (!fatal_) StartProcess(ProcessAction{});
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
}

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
    StopProcess(a);
    if (fatal_) return;
    if (kit::Error err = WaitProcessStopped()) {
      log.Errorf("{}", err);
      Fatal(err);
      return;
    }
    log.Infof("[restart signal]{} is stopped, start it", kAgentName);
  } else {
    log.Infof("[restart signal]{} is not running, ignore stop it", kAgentName);
    log.Infof("[restart signal]{} is not running, start it", kAgentName);
  }
  StartProcess(a);
}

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

void TesseraDaemon::HandleAgentError(const std::string& tail) {
  deps_.logger.Errorf("{} exit due to {}", kAgentName, tail);
  DaemonHeartbeat({{"error", brisa::Value(1)}, {"errMsg", brisa::Value(tail)}});
}

void TesseraDaemon::HandleAgentRestart() {
  const kit::WallTime now = deps_.clock->WallNow();
  restart_history_.push_back(now);
  const kit::WallTime from = now - settings_.RestartThreshold;
  std::erase_if(restart_history_, [&](kit::WallTime t) { return t <= from; });
  const auto kept = static_cast<int64_t>(restart_history_.size());
  if (kept < settings_.RestartLimit) return;
  kit::Error err =
      kit::Errorf("tessera process has been restarted {} times in {}, exit tessera_daemon process and tessera process",
                  kept, kit::FormatDuration(settings_.RestartThreshold));
  deps_.logger.Errorf("{}", err);
  DaemonHeartbeat({{kRestartLimitMetric, brisa::Value(1)}});
  Fatal(err);
}

}  // namespace tesseradaemon
