// The supervisor daemon: the record its tasks share, the process watcher
// that alone starts and stops the agent, its heartbeats and its run.
//
//   TesseraDaemon d(paths, {agent_path, agent_args}, settings, deps);
//   kit::Error err = d.Run(daemon_ready);   // until a signal arrives
//
// Every other task asks the watcher for a start, restart or stop with a
// ProcessAction on one of three queues of capacity 0; the callbacks tell
// the sender how it went. The watcher also looks at the agent every 10 s
// and starts it again when it is not running, within the restart limit
// (`daemon.restart_limit` automatic restarts inside
// `daemon.restart_threshold` end the daemon).
//
// An agent that has not ended `daemon.shutdown_timeout` after its stop
// request (one that hangs, or ignores the request) is killed with its
// process group; when it was to be started again, that restart counts
// toward the restart limit like an automatic one.
//
// Fatal errors (the agent cannot be started, its stop cannot be requested,
// it outlives its kill, the restart limit) go to Deps::fatal, which ends
// the process; the task that raised one leaves at once.
//
// The version-change watch launches installers that outlive the daemon
// (change_version.h); the daemon's end leaves a running one alone.
//
// Time comes from Deps::clock; the tasks end when done closes. Thread
// safety: the queues, RequestServiceStop and Shutdown may be used from any
// task; the rest is for the daemon's own tasks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "basis/logp/logger.h"
#include "common/config.h"
#include "common/quillapi/heartbeat.h"
#include "common/tessera/tessera.h"
#include "common/util/http_get.h"
#include "daemon/daemon/change_version.h"
#include "daemon/daemon/ops.h"
#include "daemon/daemon/safe_cmd.h"
#include "kit/chan.h"
#include "kit/timer.h"
#include "kit/waitgroup.h"
#include "platform/event.h"
#include "platform/osenv/env.h"
#include "platform/resource_job.h"
#include "platform/spawn.h"

namespace tesseradaemon {

inline constexpr const char* kDaemonName = "tessera_daemon";
inline constexpr const char* kAgentName = "tessera";
inline constexpr auto kWatchProcessPeriod = std::chrono::seconds(10);
inline constexpr auto kOpsPeriod = std::chrono::seconds(10);
inline constexpr auto kWatchYamlPeriod = std::chrono::seconds(10);
inline constexpr auto kHealthRequestTimeout = std::chrono::seconds(60);
inline constexpr auto kMinHealthRequestTimeout = std::chrono::seconds(5);
inline constexpr auto kOpsMaxAge = std::chrono::hours(24 * 15);
inline constexpr auto kReadyLimit = std::chrono::seconds(60);
inline constexpr const char* kRestartLimitMetric = "int64_restart_more_than_3_times_within_5_minutes";

// A request to the process watcher; every callback may be absent.
struct ProcessAction {
  std::function<void()> start_success;
  std::function<void(const kit::Error&)> start_fail;
  std::function<void()> wait_success;
  std::function<void(const kit::Error&)> wait_fail;
  std::function<void()> stop_success;
  std::function<void(const kit::Error&)> stop_fail;
  // Set: once it has started the agent, the watcher waits (at most
  // kReadyLimit) for its readiness before it takes the next event, and
  // calls this with none when it reported ready, else with why not (how
  // the run ended and its standard-error tail; a run still not ready at
  // the limit is stopped first). After a failure the watcher starts the
  // agent once more: the callback has marked what made it fail (a pushed
  // configuration) as failed, so the new run goes without it.
  std::function<void(const kit::Error&)> ready;
};

struct Paths {
  std::string exe_dir;
  std::string home;
  std::string config;
  std::string logs;
  std::string data;
  std::string ops;
};

// What the daemon reaches outside itself; tests give stand-ins.
struct Deps {
  kit::Clock* clock = &kit::SystemClock();
  logp::Logger logger;
  // Sends one daemon heartbeat (quillapi::DaemonHeartbeat, through the
  // daemon's log-service client to the tenants of its own table, which the
  // call is bound to).
  std::function<void(const quillapi::MetricsObject&)> send_heartbeat;
  // The daemon's installation identity: HandleUUID refreshes it from
  // meta.json, the heartbeat's requests carry it (quillapi::Settings::agent);
  // required.
  tessera::Identity* agent = nullptr;
  // Ends the process with the error (kit::FatalExit).
  std::function<void(const kit::Error&)> fatal;
  // Texts never sent in the clear: the configured secrets.
  std::vector<std::string> secrets;
  // The daemon's files (paths, agent_ops, meta.json) and the agent's runs;
  // required.
  osenv::Env* env = nullptr;
  // The agent's local HTTP interface: --httpprof and the http section as
  // loaded at start (a change of the configuration file replaces the
  // section).
  std::string httpprof;
  common::Http http;
  // The health probe's GET (util::HttpGet).
  std::function<kit::Result<util::HttpGetResponse>(const util::HttpGetRequest&)> http_get;
  // The whole-request limit of one probe.
  kit::Duration health_request_timeout = kHealthRequestTimeout;
  // The maintenance step before every probe: the service removes the
  // upgrade worker directories of successful runs
  // (installer::CleanUpgradeWorkers of home); none: nothing to do.
  std::function<kit::Error()> maintenance;
  // The resource job's limits and which of them hold, for the readiness
  // lines.
  uint32_t job_cpu_rate = 0;
  uint64_t job_memory_limit = 0;
  platform::JobEnforcement job_enforcement;
  // Called by the process watcher after each event it has handled, and by
  // the periodic tasks after each tick they have handled (with the task's
  // name).
  std::function<void()> on_watcher_event;
  std::function<void(std::string_view)> on_tick_handled;
  // Version changes: the options handed on to the installer, the daemon's
  // version, the configuration as loaded; and a call after the waiter of
  // each launched installer has released the one-upgrade lock.
  ChangeVersionOptions change_version;
  std::function<void()> on_upgrade_ended;
};

// Where the health probe reaches the agent: --httpprof when given, else
// http.host:http.port when http.enable, else none (""). An unspecified host
// (empty, 0.0.0.0, ::) is probed on loopback; an IPv6 host is bracketed.
std::string HttpServerEndpoint(const std::string& httpprof, const common::Http& http);

// The agent's standard-error tail as it may leave the host: invalid UTF-8
// replaced, every secret replaced by "<redacted>".
std::string CleanStderr(std::string_view tail, const std::vector<std::string>& secrets);

class TesseraDaemon {
 public:
  TesseraDaemon(Paths paths, Command agent, common::Daemon settings, Deps deps);
  // Closes done when Run has not, and waits for the tasks.
  ~TesseraDaemon();
  TesseraDaemon(const TesseraDaemon&) = delete;
  TesseraDaemon& operator=(const TesseraDaemon&) = delete;

  // Starts the tasks, starts the agent, waits for its readiness (then calls
  // `daemon_ready`), then for a signal, stops the agent and the tasks.
  kit::Error Run(const std::function<void()>& daemon_ready);

  // Starts the seven tasks in their order.
  void StartTasks();
  // Closes done and waits for the tasks.
  void Shutdown();
  // Asks Run to stop as if terminated; never waits.
  void RequestServiceStop();
  // Waits (at most `limit` on the clock) for the start notification and
  // then for the agent's ready event.
  kit::Error PlatformDaemonReady(const kit::RecvChan<kit::Unit>& started, kit::Duration limit = kReadyLimit);

  // One daemon heartbeat with the id meta.json holds now; serialised.
  void DaemonHeartbeat(const quillapi::MetricsObject& metrics);
  // Installs the id of meta.json, when it holds one.
  void HandleUUID();

  const kit::Chan<ProcessAction>& start_sig_ch() const { return start_sig_ch_; }
  const kit::Chan<ProcessAction>& restart_sig_ch() const { return restart_sig_ch_; }
  const kit::Chan<ProcessAction>& stop_sig_ch() const { return stop_sig_ch_; }
  // Signal numbers (SIGINT, SIGTERM, SIGHUP), capacity 1.
  const kit::Chan<int>& signal_ch() const { return signal_ch_; }
  const kit::Chan<kit::Unit>& done() const { return done_; }
  SafeCmd& safe_cmd() { return safe_cmd_; }
  const Paths& paths() const { return paths_; }
  const logp::Logger& logger() const { return deps_.logger; }
  kit::Clock& clock() const { return *deps_.clock; }

  // The tasks, public for tests that run one alone.
  void WatchProcess();
  void WatchHealth();
  void WatchYamlFile();
  // One probe: true when healthy or not probed.
  bool HealthCheck();
  std::string Endpoint() const;
  void CleanAgentOpsFile();
  // One age test of the operation directory and, when its newest file is
  // older than 15 days, one clearing.
  void CheckAndCleanAgentOpsFile();
  void WatchRestartAgentOpsFile();
  void WatchModifyConfigAgentOpsFile();
  void WatchChangeVersion();
  // The start of the version-change watch (its debug settings and paths)
  // and one tick of it.
  void PrepareChangeVersion();
  void ChangeVersionTick();

 private:
  struct Task {
    const char* name;
    void (TesseraDaemon::*fn)();
  };
  void StartProcess(const ProcessAction& a);
  void StopProcess(const ProcessAction& a);
  void RestartProcess(const ProcessAction& a);
  kit::Error WaitProcessStopped();
  // How StopAndWait ended.
  enum class StopEnd { kStopped, kKilled, kFatal };
  // Asks the running agent to stop and waits for its end; one still
  // running `daemon.shutdown_timeout` after the request is killed with its
  // group. kFatal after a fatal error (the stop could not be requested, or
  // the agent outlived its kill by another `daemon.shutdown_timeout`).
  StopEnd StopAndWait(const ProcessAction& a);
  // After a start with ProcessAction::ready: the wait for readiness.
  void AwaitReady(const ProcessAction& a);
  void HandleAgentError(const std::string& tail);
  // Books one automatic restart; when that reaches the restart limit, the
  // limit's error, logged and reported (the caller raises it).
  kit::Error HandleAgentRestart();
  void Fatal(const kit::Error& err);
  bool Running() { return safe_cmd_.GetProcessStatus() == kRunning; }
  void WatchOps(const char* what, std::string_view suffix, const std::function<kit::Error(const OpsFile&)>& handler);
  // Offers a restart for an operation. With `await_ready` the success file
  // is written only once the agent started for it has reported ready, and
  // an agent that ends (or is stopped) before that gives the fail file,
  // with how it ended.
  kit::Error OfferRestart(const OpsFile& op, const char* what, bool await_ready);
  void ReloadPartConfig();
  // The version change (change_version.cc), all on the watch task but the
  // waiter.
  const config::C& RawConfig() const;
  void LoadDebugConfig();
  void InitChangeVersionPaths();
  bool CheckRunInContainer() const;
  bool CheckChangeVersion() const;
  kit::Result<std::string> DetermineRegion() const;
  bool AllowChangeVersionNow() const;
  kit::Error HandleChangeVersionFile(const OpsFile& op);
  kit::Error StartChangeVersion();
  kit::Error CreateChangeVersionData();
  void CreateChangeVersionAgentOpsFailFile(const std::string& text);
  kit::Error PlatformChangeVersion();
  kit::Error LaunchWindowsUpgrade();
  void WaitWindowsUpgrade(const platform::Spawned& child, const std::string& op, const platform::Event& wake);
  void PlatformHealthRestart();
  // Waits for the next tick; false once done has closed (done wins over a
  // tick that is ready with it).
  bool NextTick(const kit::Ticker& tick);
  // Offers `a` to the watcher on `ch` until done closes; false when done
  // closed first.
  bool Offer(const kit::Chan<ProcessAction>& ch, ProcessAction a);

  const Paths paths_;
  const Command agent_;
  const common::Daemon settings_;
  Deps deps_;
  SafeCmd safe_cmd_;
  kit::Chan<int> signal_ch_ = kit::MakeChan<int>(1);
  kit::Chan<kit::Unit> done_ = kit::MakeChan<kit::Unit>();
  std::once_flag done_once_;
  kit::Chan<ProcessAction> start_sig_ch_ = kit::MakeChan<ProcessAction>(0);
  kit::Chan<ProcessAction> restart_sig_ch_ = kit::MakeChan<ProcessAction>(0);
  kit::Chan<ProcessAction> stop_sig_ch_ = kit::MakeChan<ProcessAction>(0);
  kit::WaitGroup wg_;       // the seven tasks
  kit::WaitGroup waiters_;  // one per agent run
  std::atomic<bool> fatal_{false};
  std::mutex heartbeat_mu_;
  std::vector<kit::WallTime> restart_history_;  // watcher task only
  mutable std::mutex http_mu_;
  std::string endpoint_;  // guarded by http_mu_
  std::mutex offered_mu_;
  std::set<std::string> offered_;  // operations handed to the watcher
  ChangeVersionConfig change_version_;
  // Wakes the upgrade waiters at the daemon's end; made by the watch task
  // at the first launch.
  std::shared_ptr<platform::Event> upgrade_wake_;
  kit::WaitGroup upgrade_waiters_;
};

// Opens `path` for reading only when it is a regular file: without
// following a symbolic link and without blocking (a FIFO is refused, not
// waited on).
kit::Result<std::unique_ptr<osenv::ReadableFile>> OpenRegular(const std::string& path, osenv::Env& env);

}  // namespace tesseradaemon
