// The installer's only road to the service manager for the service
// "tessera": the plain operations (Service) and the change of the service as
// a transaction (ServiceChange).
//
// A change begins by taking the service out of the manager's hands (start
// type disabled, no recovery actions), lets the caller stop, reconfigure and
// start it, and ends with exactly one Finish, which either commits the new
// settings (automatic start and three restarts after Configure) or puts back
// everything BeginChange found: start type, command line, recovery actions,
// and a service that ran is started again; a service that did not exist is
// deleted again.
//
// The manager's refusals keep their numbers (platform/winerror.h) as error
// kinds: an operation that opens the service returns 1060 (gone) and 1072
// (marked for deletion) unchanged, so callers test them with kit::IsKind.
// Every operation prints its progress lines on the output it was made with.
//
// Operations run on the caller's thread one after another; a WindowsService
// and its changes borrow the registry, the output and the clock, which must
// outlive them. Nothing here is safe from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "deploy/windows/installer/service.h"
#include "kit/errors.h"
#include "kit/result.h"
#include "kit/timer.h"
#include "platform/osenv/env.h"
#include "platform/service.h"

namespace installer {

inline constexpr const char* kServiceName = "tessera";
inline constexpr const char* kServiceDisplayName = "Tessera";
inline constexpr const char* kServiceDescription = "QUILL Windows host tessera daemon";

// How long the service manager waits for the daemon to stop before it
// kills it: above the daemon's own daemon.shutdown_timeout (70 s), which
// is above the agent's shutdown_timeout (65 s), so that a stop of the
// service is the agent's clean shut-down.
inline constexpr uint32_t kServiceStopTimeoutS = 90;

// Error numbers of the file system that the release wait tells apart.
inline constexpr int kErrorSharingViolation = 32;
inline constexpr int kErrorLockViolation = 33;
inline constexpr int kErrorInvalidParameter = 87;

// A deletion was requested but did not complete; the service is left alone.
inline const kit::Error& ErrServiceDeletionRequested = kit::Sentinel("service deletion has already been requested");

// The time limits of the waits (tests shorten them).
struct ServiceLimits {
  kit::Duration stop = std::chrono::seconds(180);
  kit::Duration deletion = std::chrono::seconds(60);
  kit::Duration rollback_stop = std::chrono::seconds(180);
  kit::Duration rollback_start = std::chrono::seconds(120);
};

struct ServicePresence {
  bool exists = false;
  bool running = false;  // any state but stopped
};

class ServiceChange;

class Service {
 public:
  virtual ~Service() = default;
  virtual kit::Result<std::unique_ptr<ServiceChange>> BeginChange() = 0;
  // Deletes the service and waits (60 s) until it is gone.
  virtual kit::Error Delete() = 0;
  // Starts the service and waits until it runs.
  virtual kit::Error Start(kit::Duration limit) = 0;
  // 1060 reads as absent; 1072 is returned.
  virtual kit::Result<ServicePresence> State() = 0;
  // Stops the service and waits until its process is gone or its program
  // file can be written.
  virtual kit::Error Stop() = 0;
};

// The service as a change found it when it began.
struct ServiceFound {
  bool exists = false;
  bool running = false;
  platform::ServiceConfig config;  // its settings (none when it did not exist)
};

class ServiceChange : public Service {
 public:
  // Creates or updates the service with this command line; it stays
  // disabled until Finish.
  virtual kit::Error Configure(const std::string& executable, const std::vector<std::string>& args) = 0;
  virtual kit::Error Finish(bool success) = 0;
  virtual const ServiceFound& Found() const = 0;
};

// The service "tessera" of a service registry.
class WindowsService : public Service {
 public:
  // `output` may be null (nothing is printed).
  WindowsService(platform::ServiceManager& manager, std::ostream* output, kit::Clock& clock, ServiceLimits limits,
                 osenv::Env& env);

  kit::Result<std::unique_ptr<ServiceChange>> BeginChange() override;
  kit::Error Delete() override;
  kit::Error Start(kit::Duration limit) override;
  kit::Result<ServicePresence> State() override;
  kit::Error Stop() override;

  // Creates the service (with this start type) or rewrites the command line
  // and start type of the existing one, which keeps its other settings.
  kit::Error ConfigureService(const std::string& executable, const std::vector<std::string>& args,
                              platform::StartType start_type);
  // Deletes the service and waits up to `limit` until it is gone. A deletion
  // requested but not complete fails with ErrServiceDeletionRequested first.
  kit::Error DeleteAndWait(kit::Duration limit);
  // Waits until the service shows `wanted`; a service that stops while
  // waiting for running fails at once.
  kit::Error WaitService(uint32_t wanted, kit::Duration limit);
  // The handle-close step: logs the close under its label.
  kit::Error CloseService(const std::string& label);

  platform::ServiceManager& manager() const { return manager_; }
  std::ostream* output() const { return output_; }
  kit::Clock& clock() const { return clock_; }
  const ServiceLimits& limits() const { return limits_; }
  osenv::Env& env() const { return env_; }

  // Prints one progress line.
  void Logf(const std::string& line) const;

 private:
  struct Deletion {
    bool absent = false;
    std::string observation;
  };
  kit::Result<Deletion> DeletionState();
  kit::Result<ServiceStatus> Query();

  platform::ServiceManager& manager_;
  std::ostream* output_;
  kit::Clock& clock_;
  ServiceLimits limits_;
  osenv::Env& env_;
};

// The change that an interrupted run began on `service` and found the
// service as `found`: its Finish(false) puts the service back as it was
// then (start type, command line, recovery actions; started again when it
// ran; deleted when it did not exist).
std::unique_ptr<ServiceChange> ResumeChange(WindowsService& service, const ServiceFound& found);

// The start type and recovery actions the service keeps once a change is
// committed after Configure: automatic, three restarts after 5 s each,
// the count reset after a day, on every failure.
void CommitRecovery(platform::ServiceConfig& config);

// Waits until the program file at `path` can be opened for writing (a
// running program's file cannot: 32) or is gone; fails at `deadline`.
kit::Error WaitExecutableReleased(osenv::Env& env, kit::Clock& clock, const std::string& path, kit::TimePoint deadline);

}  // namespace installer
