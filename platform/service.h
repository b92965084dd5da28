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
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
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
kit::Error RunServiceDispatcher(const std::string& name, const ServiceHandler& handler,
                                osenv::Env& env = osenv::Default());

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
  explicit ServiceHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class ServiceRegistry {
 public:
  explicit ServiceRegistry(std::string state_dir, osenv::Env& env = osenv::Default());

  // Registers (or registers again) a service that starts on demand.
  kit::Error Create(const std::string& name, const std::vector<std::string>& command);
  // Registers a new service; 1073 when one of that name exists.
  kit::Error CreateService(const std::string& name, const ServiceConfig& config);
  // Whether the service can be opened: no error, 1060 or 1072.
  kit::Error Open(const std::string& name);
  // Opens the service and holds it open until the handle is closed.
  kit::Result<ServiceHandle> OpenHandle(const std::string& name);
  kit::Result<std::vector<std::string>> Command(const std::string& name);
  kit::Result<ServiceConfig> Config(const std::string& name);
  // Replaces the registration (command and every setting).
  kit::Error SetConfig(const std::string& name, const ServiceConfig& config);
  // Removes the service, or, while its process runs, marks it for deletion
  // (1072 from then on) and removes it once the process has ended. A
  // service already marked: 1072.
  kit::Error Delete(const std::string& name);

  // Starts the registered command in a session of its own. The caller may
  // wait for the returned child (and must close its pidfd).
  kit::Result<Spawned> Start(const std::string& name);
  // Sends a control request; 1062 when the service does not listen.
  kit::Error Control(const std::string& name, ServiceControl control);
  kit::Result<ServiceStatus> Status(const std::string& name);
  // Waits (at most `timeout`, in real time) until the status shows
  // `state`, watching the status file for changes (no polling).
  kit::Result<ServiceStatus> WaitStatus(const std::string& name, ServiceState state, kit::Duration timeout);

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

}  // namespace platform
