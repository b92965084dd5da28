// A small service manager: registered commands that it starts, asks to
// stop and reports on, and the frame a started service runs its work in.
//
// Records live under <state>/services/<name>/:
//   command   the registered command line, one argument per line
//   config    start type, names, recovery actions (see ServiceConfig)
//   control   a FIFO through which the manager sends control requests
//   status    the service's last status report (replaced whole)
//   pid       the process the manager last started
//   deleted   present once a deletion was requested while it ran
//   handle    locked (shared) by every open ServiceHandle
//   stderr.log  the service's standard error
// A started service finds its directory in TESSERA_SERVICE_DIR, which is
// how it tells that the manager started it (StartedAsService). Its
// standard input and output are the null device: a service has no console.
//
// The service side: RunServiceDispatcher reads control requests from the
// FIFO into a queue and writes each status report the handler makes; when
// the handler returns it writes the stopped status with the exit codes.
//
// The manager's side keeps the rules of the service control manager that
// the installer relies on: a service that is gone is refused with 1060, one
// whose deletion was requested while it ran with 1072 until its process
// has ended (then it is removed and is gone), a disabled service does not
// start (1058), a running one is not started twice (1056), a service
// whose process ended without reporting it reads as stopped (1067), and a
// service marked for deletion stays (1072) while a ServiceHandle of it is
// open, so that its holder can still read its final status. Every
// such refusal carries its number as the error's kind (platform/winerror.h).
// Recovery actions are recorded for the service, not carried out.
//
// ServiceRegistry is safe from several threads as far as its files are;
// RunServiceDispatcher runs once per process.
//
// On a host where systemd runs (its runtime directory /run/systemd/system
// exists), the service manager is systemd (SystemdRegistry): each service
// is a unit file that the registry writes, and systemd starts it at boot,
// restarts it on failure and stops it with SIGTERM. The service still
// reports its status through its directory (the unit hands it
// TESSERA_SERVICE_DIR), so the same dispatcher serves both forms and the
// manager's side reads a started service's readiness the same way.
// HostServiceManager picks the form of the host.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/chan.h"
#include "kit/duration.h"
#include "kit/result.h"
#include "platform/osenv/env.h"
#include "platform/spawn.h"

namespace platform {

inline constexpr const char* kServiceDirEnv = "TESSERA_SERVICE_DIR";

enum class ServiceState : uint32_t { kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4 };
enum class ServiceControl : uint32_t { kStop = 1, kInterrogate = 4, kShutdown = 5 };

inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  uint32_t accepts = 0;
  uint32_t checkpoint = 0;
  uint32_t wait_hint_ms = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_exit_code = 0;
  uint32_t pid = 0;  // the service's process while it is not stopped, as the manager reads it
  bool operator==(const ServiceStatus&) const = default;
};

// Start types in the manager's numbers.
enum class StartType : uint32_t { kAuto = 2, kDemand = 3, kDisabled = 4 };

// What the manager does when the service fails: the action (1 restart)
// after a delay.
struct RecoveryAction {
  uint32_t type = 0;
  uint32_t delay_ms = 0;
  bool operator==(const RecoveryAction&) const = default;
};

// A service's registration.
struct ServiceConfig {
  std::vector<std::string> command;  // the program, then its arguments
  StartType start_type = StartType::kDemand;
  std::string display_name;
  std::string description;
  std::vector<RecoveryAction> actions;
  uint32_t reset_period_s = 0;  // seconds after which the failure count resets
  bool non_crash = false;       // the actions apply to failures that are not crashes too
  // How long the manager waits for a stop before it kills the service; 0:
  // the manager's own default. The registry's own form only records it.
  uint32_t stop_timeout_s = 0;
  bool operator==(const ServiceConfig&) const = default;
};

// How a service's work ended: with its own exit code (reported as the
// service-specific error) or with a plain one.
struct ServiceExit {
  bool service_specific = false;
  uint32_t code = 0;
};

// The service's work: receives the control requests (the queue closes when
// the manager's side is gone) and reports its status through `report`.
using ServiceHandler = std::function<ServiceExit(kit::RecvChan<ServiceControl> requests,
                                                 std::function<void(const ServiceStatus&)> report)>;

// Whether the service manager started this process.
bool StartedAsService();

// Runs `handler` as the service `name` of the directory in
// TESSERA_SERVICE_DIR and reports it stopped when it returns.
kit::Error RunServiceDispatcher(const std::string& name, const ServiceHandler& handler, osenv::Env& env);

// An open handle of a service: while it lives, a service marked for
// deletion is not removed (its status stays readable). Movable; closed by
// destruction.
class ServiceHandle {
 public:
  ServiceHandle() = default;
  ~ServiceHandle();
  ServiceHandle(ServiceHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ServiceHandle& operator=(ServiceHandle&& o) noexcept;
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;

  bool is_open() const { return fd_ >= 0; }
  void Close();

 private:
  friend class ServiceRegistry;
  friend class SystemdRegistry;
  explicit ServiceHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The operations of a service manager, in either form. The rules of the
// manager's side (above) hold for both.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Registers a new service; 1073 when one of that name exists.
  virtual kit::Error CreateService(const std::string& name, const ServiceConfig& config) = 0;
  // Whether the service can be opened: no error, 1060 or 1072.
  virtual kit::Error Open(const std::string& name) = 0;
  // Opens the service and holds it open until the handle is closed.
  virtual kit::Result<ServiceHandle> OpenHandle(const std::string& name) = 0;
  virtual kit::Result<std::vector<std::string>> Command(const std::string& name) = 0;
  virtual kit::Result<ServiceConfig> Config(const std::string& name) = 0;
  // Replaces the registration (command and every setting).
  virtual kit::Error SetConfig(const std::string& name, const ServiceConfig& config) = 0;
  // Removes the service, or, while its process runs (or a handle of it is
  // open), marks it for deletion (1072 from then on) and removes it once
  // the process has ended, at a later look. A service already marked: 1072.
  virtual kit::Error Delete(const std::string& name) = 0;
  // Starts the service. A manager that starts the command itself hands
  // back the child (the caller may wait for it and must close its pidfd);
  // systemd's start gives none (pid and pidfd -1).
  virtual kit::Result<Spawned> Start(const std::string& name) = 0;
  // Sends a control request; 1062 when the service does not listen.
  virtual kit::Error Control(const std::string& name, ServiceControl control) = 0;
  virtual kit::Result<ServiceStatus> Status(const std::string& name) = 0;
  // Waits (at most `timeout`, in real time) until the status shows `state`.
  virtual kit::Result<ServiceStatus> WaitStatus(const std::string& name, ServiceState state, kit::Duration timeout) = 0;
  // Whether the manager carries out the recovery actions and starts
  // automatic services at boot (systemd does; the registry's own form
  // only records them).
  virtual bool Supervises() const = 0;
  // Takes the calling process out of the processes of service `name`, so
  // that stopping that service does not end it (systemd ends every process
  // of a unit it stops). A process that is not one of them stays as it is.
  virtual kit::Error LeaveService(const std::string& name) = 0;
};

class ServiceRegistry final : public ServiceManager {
 public:
  explicit ServiceRegistry(std::string state_dir, osenv::Env& env);

  // Registers (or registers again) a service that starts on demand.
  kit::Error Create(const std::string& name, const std::vector<std::string>& command);
  kit::Error CreateService(const std::string& name, const ServiceConfig& config) override;
  kit::Error Open(const std::string& name) override;
  kit::Result<ServiceHandle> OpenHandle(const std::string& name) override;
  kit::Result<std::vector<std::string>> Command(const std::string& name) override;
  kit::Result<ServiceConfig> Config(const std::string& name) override;
  kit::Error SetConfig(const std::string& name, const ServiceConfig& config) override;
  kit::Error Delete(const std::string& name) override;

  // Starts the registered command in a session of its own.
  kit::Result<Spawned> Start(const std::string& name) override;
  kit::Error Control(const std::string& name, ServiceControl control) override;
  kit::Result<ServiceStatus> Status(const std::string& name) override;
  // Watches the status file for changes (no polling).
  kit::Result<ServiceStatus> WaitStatus(const std::string& name, ServiceState state, kit::Duration timeout) override;
  // Recovery actions are recorded, not carried out; nothing starts the
  // services at boot.
  bool Supervises() const override { return false; }
  // Its services lead sessions of their own, and a stop ends only the
  // service's own process: nothing to leave.
  kit::Error LeaveService(const std::string&) override { return {}; }

  std::string Dir(const std::string& name) const { return state_dir_ + "/services/" + name; }

 private:
  // The status with the manager's view of the process: its pid while it
  // runs, stopped (1067) when it ended without saying so.
  kit::Result<ServiceStatus> LiveStatus(const std::string& name);
  kit::Error WriteConfig(const std::string& name, const ServiceConfig& config);
  kit::Error Remove(const std::string& name);

  std::string state_dir_;
  osenv::Env& env_;
};

// Where systemd is found: its runtime directory (present while it runs),
// the directory of the unit files the registry writes, and its programs
// (found on PATH of the registry's environment unless given with a path).
struct SystemdPlaces {
  std::string root = "/run/systemd/system";
  std::string unit_dir = "/etc/systemd/system";
  std::string systemctl = "systemctl";
  std::string busctl = "busctl";
  // The control groups of the calling process.
  std::string self_cgroup = "/proc/self/cgroup";
};

// The places, with TESSERA_SYSTEMD_ROOT and TESSERA_SYSTEMD_UNIT_DIR of the
// environment in place of the first two when set (tests point them
// elsewhere).
SystemdPlaces DefaultSystemdPlaces(osenv::Env& env);

// Whether systemd runs on this host: its runtime directory exists.
bool SystemdRuns(const SystemdPlaces& places, osenv::Env& env);

// The service manager of systemd. A service "name" is the unit
// <unit_dir>/<name>.service, which holds every setting of its
// ServiceConfig:
//   ExecStart       the command (each argument quoted)
//   Restart         on-failure with recovery actions that apply to every
//                   failure (non_crash), on-abnormal with ones for crashes
//                   only, no without actions; RestartSec the first action's
//                   delay
//   StartLimitIntervalSec=0  systemd never stops restarting; the delay
//                   paces the restarts
//   KillMode=mixed  a stop sends SIGTERM to the service's main process
//                   alone, and SIGKILL to what remains once it has ended
//   TimeoutStopSec  stop_timeout_s, after which the stop kills
//   Delegate=yes    the service manages the control groups below its own
//   WantedBy        multi-user.target: an automatic service is enabled
// and the settings systemd has no word for (the start type on demand or
// disabled, the actions as listed, the reset period, the display name) in
// its section [X-Tessera], which systemd ignores. Creating, changing and
// deleting a unit reloads systemd; start, stop, enable, disable and the
// status go through systemctl. The service's status reports and the
// markers of the registry (a deletion requested, open handles) stay in its
// directory <state_dir>/services/<name>.
class SystemdRegistry final : public ServiceManager {
 public:
  SystemdRegistry(std::string state_dir, SystemdPlaces places, osenv::Env& env);

  kit::Error CreateService(const std::string& name, const ServiceConfig& config) override;
  kit::Error Open(const std::string& name) override;
  kit::Result<ServiceHandle> OpenHandle(const std::string& name) override;
  kit::Result<std::vector<std::string>> Command(const std::string& name) override;
  kit::Result<ServiceConfig> Config(const std::string& name) override;
  kit::Error SetConfig(const std::string& name, const ServiceConfig& config) override;
  kit::Error Delete(const std::string& name) override;
  kit::Result<Spawned> Start(const std::string& name) override;
  // A stop (or shutdown) is systemctl's stop, which sends SIGTERM; other
  // requests reach the service's control channel.
  kit::Error Control(const std::string& name, ServiceControl control) override;
  // systemd's view of the unit, with the state the service reported while
  // it runs (the report of an earlier process does not count).
  kit::Result<ServiceStatus> Status(const std::string& name) override;
  // Looks every 100 ms.
  kit::Result<ServiceStatus> WaitStatus(const std::string& name, ServiceState state, kit::Duration timeout) override;
  bool Supervises() const override { return true; }
  // Moves the calling process into a scope unit of its own when it runs in
  // the unit of `name`.
  kit::Error LeaveService(const std::string& name) override;

  std::string UnitPath(const std::string& name) const { return places_.unit_dir + "/" + name + ".service"; }
  std::string Dir(const std::string& name) const { return state_dir_ + "/services/" + name; }

 private:
  struct Unit;
  kit::Result<Unit> ReadUnit(const std::string& name);
  kit::Error WriteUnit(const std::string& name, const ServiceConfig& config, bool created);
  kit::Error Remove(const std::string& name);
  // systemctl with these arguments; its standard output.
  kit::Result<std::string> Systemctl(const std::vector<std::string>& args);
  // ActiveState and the process ids of the unit.
  struct Show {
    std::string active;
    uint32_t main_pid = 0;
    uint32_t exec_main_pid = 0;
    int exec_main_code = 0;
    int exec_main_status = 0;
  };
  kit::Result<Show> ShowUnit(const std::string& name);

  std::string state_dir_;
  SystemdPlaces places_;
  osenv::Env& env_;
};

// The unit file text for `name` with `config`, its runtime directory
// handed over in TESSERA_SERVICE_DIR.
kit::Result<std::string> SystemdUnitText(const std::string& name, const ServiceConfig& config,
                                         const std::string& service_dir);

// The host's service manager: systemd where it runs, else the registry's
// own form in `state_dir`.
std::unique_ptr<ServiceManager> HostServiceManager(const std::string& state_dir, const SystemdPlaces& places,
                                                   osenv::Env& env);

// Said once by the installer (at install) and the daemon (at start) where
// the host's service manager does not supervise the service.
inline constexpr std::string_view kUnsupervisedNotice =
    "systemd does not run on this host: nothing will restart the tessera service if it ends, and nothing starts it "
    "at boot";

}  // namespace platform
