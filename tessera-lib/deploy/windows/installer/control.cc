/*
 * Drives the service through the platform's service manager and wraps those calls in a change that
 * can be committed or undone. A change saves the settings it finds, writes back a disabled copy,
 * and lets Finish choose between the saved settings and the newly configured ones. Operations open
 * the service first, do their work in an inner step, and join its error with that of the logged
 * close. WindowsServiceChange keeps only the remembered state and borrows the WindowsService for
 * the manager, limits and log. Waits poll the status or the program file on the injected clock,
 * except the wait on a process descriptor, which blocks in poll.
 */
#include "deploy/windows/installer/control.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "kit/duration.h"
#include "platform/osenv/error.h"
#include "platform/winerror.h"

namespace installer {
namespace {

using platform::StartType;

// The recovery that a committed change leaves after Configure: three
// restarts after 5 s each, the count reset after a day, also on failures
// that are not crashes.
constexpr uint32_t kRestart = 1;
const std::vector<platform::RecoveryAction> kCommittedActions = {{kRestart, 5000}, {kRestart, 5000}, {kRestart, 5000}};
constexpr uint32_t kCommittedResetPeriod = 86400;

// A kit::Error tests true when it holds a failure, so success prints as "<nil>" in the result
// lines.
std::string ErrorText(const kit::Error& err) { return err ? err.Message() : "<nil>"; }

std::string DurationText(kit::Duration d) { return kit::FormatDuration(d); }

// The state crosses over by its number, which the comparisons with kServiceRunning (4) and
// kServiceStopped (1) rely on.
ServiceStatus FromRegistry(const platform::ServiceStatus& s) {
  return ServiceStatus{.state = static_cast<uint32_t>(s.state),
                       .accepts = s.accepts,
                       .checkpoint = s.checkpoint,
                       .wait_hint = s.wait_hint_ms,
                       .pid = s.pid,
                       .win32_exit_code = s.win32_exit_code,
                       .service_exit_code = s.service_exit_code};
}

// The open service as the stop loop sees it.
class RegistryController final : public ServiceController {
 public:
  explicit RegistryController(WindowsService& service) : service_(service) {}
  // A successful control is followed by a fresh query, so the stop loop gets the status as it
  // stands after the control. A refused control returns the manager's error unchanged, with its
  // kind.
  kit::Result<ServiceStatus> Control(uint32_t control) override {
    if (kit::Error err = service_.manager().Control(kServiceName, static_cast<platform::ServiceControl>(control))) {
      return err;
    }
    return Query();
  }
  kit::Result<ServiceStatus> Query() override {
    kit::Result<platform::ServiceStatus> s = service_.manager().Status(kServiceName);
    if (!s) return s.error();
    return FromRegistry(*s);
  }

 private:
  WindowsService& service_;
};

// A process descriptor held while the stop waits for the daemon to end.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ~ProcessHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Two copies would close the same descriptor twice, so copying is ruled out.
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // Opens the process; a process that is gone fails with 87.
  kit::Error Open(uint32_t pid) {
    // A pidfd stays bound to this one process, even if the pid is later given to another. Open
    // does not close an earlier descriptor, so callers check held() first and open once.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) {
      int code = errno;
      // Stop tells this kind (87) apart from other failures: a process that is already gone is no
      // reason to give up the stop.
      if (code == ESRCH) return kit::Error::WithKind(kErrorInvalidParameter, "OpenProcess: the process is gone");
      return kit::Errorf("OpenProcess: {}", osenv::Errno(code));
    }
    fd_ = fd;
    return {};
  }
  bool held() const { return fd_ >= 0; }
  // Whether the process ended within `ms`.
  kit::Result<bool> Wait(int64_t ms) {
    // A pidfd turns readable when its process ends, so a positive count means ended and 0 means
    // the time ran out.
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
      // poll takes a negative timeout as "wait forever". A deadline passed by 250 ms gives ms =
      // -250, which becomes 0 here: one check without waiting.
      int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(ms, 0)));
      if (n >= 0) return n > 0;
      if (errno != EINTR) return kit::Errorf("WaitForSingleObject: {}", osenv::Errno(errno));
    }
  }

 private:
  int fd_ = -1;
};

// Sleeps one poll interval on the given clock rather than on real time, so a fake clock can drive
// the wait loops.
kit::Error Sleep(kit::Clock& clock) {
  (void)kit::After(kServicePollInterval, clock).Recv();
  return {};
}

// One change of the service, from the settings it found to Finish. It borrows the WindowsService,
// which must outlive it.
class WindowsServiceChange final : public ServiceChange {
 public:
  explicit WindowsServiceChange(WindowsService& service) : service_(service) {}

  // Reads the presence and, for an existing service, its settings, then
  // disables it and removes its recovery actions.
  kit::Error Begin(bool* modified);

  kit::Result<std::unique_ptr<ServiceChange>> BeginChange() override { return service_.BeginChange(); }
  kit::Error Delete() override { return service_.DeleteAndWait(service_.limits().deletion); }
  kit::Result<ServicePresence> State() override { return service_.State(); }
  kit::Error Start(kit::Duration limit) override {
    // Begin and Configure leave the service disabled, and a disabled service cannot be started. It
    // stays on demand until Stop disables it again or Finish writes the final start type.
    if (kit::Error err = SetStartType(StartType::kDemand)) return err;
    return service_.Start(limit);
  }
  kit::Error Stop() override;
  kit::Error Configure(const std::string& executable, const std::vector<std::string>& args) override;
  kit::Error Finish(bool success) override;
  const ServiceFound& Found() const override { return found_; }

  // Takes up a change that another run began and found the service as
  // `found`.
  void Resume(const ServiceFound& found) {
    // Fills in what Begin would have recorded, without touching the manager. configured_ stays
    // false, so a Finish without a new Configure writes back the settings in `found`.
    found_ = found;
    exists_ = found.exists;
    running_ = found.running;
    original_ = found.config;
    desired_ = found.config;
  }

 private:
  // Reads the configuration, changes it and writes it back; the handle is
  // closed under `label`.
  kit::Error Modify(const std::string& label, const std::function<void(platform::ServiceConfig&)>& change);
  kit::Error SetStartType(StartType type);
  kit::Error Restore(bool success);

  WindowsService& service_;
  // Decides what Finish(false) does: restore a service that was there, delete one that was not.
  bool exists_ = false;
  // Whether a rollback has to bring the service up again.
  bool running_ = false;
  // Set once Configure has read its result back; only then does a commit apply the committed
  // recovery.
  bool configured_ = false;
  // The settings before the change, which a rollback writes back.
  platform::ServiceConfig original_;
  // The settings a commit writes: a copy of original_ until Configure replaces it.
  platform::ServiceConfig desired_;
  ServiceFound found_;
};

kit::Error WindowsServiceChange::Begin(bool* modified) {
  kit::Result<ServicePresence> presence = service_.State();
  if (!presence) return presence.error();
  exists_ = presence->exists;
  running_ = presence->running;
  found_ = ServiceFound{.exists = exists_, .running = running_, .config = {}};
  // An absent service has nothing to disable. *modified stays false, so a caller has nothing to
  // undo.
  if (!exists_) return {};
  return Modify("prepare.CloseServiceHandle", [&](platform::ServiceConfig& c) {
    // The copies are taken before the edits below, so they hold the untouched settings. *modified
    // is set before SetConfig runs, so a failed write, which may have left the service changed, is
    // rolled back by BeginChange too.
    original_ = c;
    desired_ = c;
    found_.config = c;
    // From here on the service counts as changed.
    *modified = true;
    // Disabled and without recovery actions, the service is not brought back up by the manager
    // while the caller replaces it.
    c.start_type = StartType::kDisabled;
    c.actions.clear();
    c.reset_period_s = 0;
  });
}

// Reads the whole configuration, lets `change` edit it and writes the whole back, so fields that
// `change` leaves alone keep their values. If the read fails, `change` is not called and nothing
// is written.
kit::Error WindowsServiceChange::Modify(const std::string& label,
                                        const std::function<void(platform::ServiceConfig&)>& change) {
  platform::ServiceManager& manager = service_.manager();
  if (kit::Error err = manager.Open(kServiceName)) return err;
  kit::Error result;
  kit::Result<platform::ServiceConfig> config = manager.Config(kServiceName);
  if (!config) {
    result = config.error();
  } else {
    change(*config);
    result = manager.SetConfig(kServiceName, *config);
  }
  // The close runs after a failed read or write as well, and Join keeps both errors. Only a failed
  // Open returns earlier, with its kind intact for callers that test for 1060 or 1072.
  return kit::Join({result, service_.CloseService(label)});
}

kit::Error WindowsServiceChange::SetStartType(StartType type) {
  return Modify("start-type.CloseServiceHandle", [&](platform::ServiceConfig& c) { c.start_type = type; });
}

kit::Error WindowsServiceChange::Stop() {
  // Begin already did this, but a Start within the same change has since set the type to on
  // demand. Both writes come before the stop, so the manager does not restart the service as it
  // goes down.
  if (kit::Error err = SetStartType(StartType::kDisabled)) return err;
  kit::Error err = Modify("stop-recovery.CloseServiceHandle", [](platform::ServiceConfig& c) {
    c.actions.clear();
    c.reset_period_s = 0;
  });
  if (err) return err;
  return service_.Stop();
}

kit::Error WindowsServiceChange::Configure(const std::string& executable, const std::vector<std::string>& args) {
  // Written as disabled, so the new command line is in place but cannot run before the caller's
  // Start.
  if (kit::Error err = service_.ConfigureService(executable, args, StartType::kDisabled)) return err;
  platform::ServiceManager& manager = service_.manager();
  if (kit::Error err = manager.Open(kServiceName)) return err;
  kit::Error result;
  kit::Result<platform::ServiceConfig> config = manager.Config(kServiceName);
  if (!config) {
    result = config.error();
  } else {
    // The stored settings are read back, so desired_ also carries what the manager kept of an
    // existing service. Automatic start is set only in this copy; the service itself stays
    // disabled until Finish.
    desired_ = *config;
    desired_.start_type = StartType::kAuto;
    configured_ = true;
  }
  return kit::Join({result, service_.CloseService("configure-change.CloseServiceHandle")});
}

kit::Error WindowsServiceChange::Finish(bool success) {
  service_.Logf(fmt::format("Service phase: finish change success={}", success));
  kit::Error result;
  // Only a failed change of a service that did not exist leads to deletion. If Configure never
  // created it, DeleteAndWait finds it absent and succeeds.
  if (success || exists_) {
    result = Restore(success);
  } else {
    result = service_.DeleteAndWait(service_.limits().deletion);
  }
  service_.Logf(fmt::format("Service finish result: success={} error={}", success, ErrorText(result)));
  return result;
}

// Writes the chosen settings first. A commit then checks that the service runs, while a rollback
// starts it again if it ran before.
kit::Error WindowsServiceChange::Restore(bool success) {
  platform::ServiceManager& manager = service_.manager();
  if (kit::Error err = manager.Open(kServiceName)) return err;
  // The steps sit in a lambda so that each early return still passes through the close below.
  auto result = [&]() -> kit::Error {
    // The configuration and the recovery go back before any restart, so a
    // restarted service has its old settings.
    platform::ServiceConfig chosen = success ? desired_ : original_;
    // Without Configure, desired_ still equals original_, so a commit also writes the old settings
    // back. For example, a service found automatic with one restart after 60 s ends with exactly
    // that, not with the three restarts after 5 s.
    if (success && configured_) {
      CommitRecovery(chosen);
    } else {
      chosen.actions = original_.actions;
      chosen.reset_period_s = original_.reset_period_s;
      chosen.non_crash = original_.non_crash;
    }
    kit::Result<platform::ServiceConfig> current = manager.Config(kServiceName);
    if (!current) return current.error();
    // Only the start type, the command line and the recovery are written
    // back; names and description stay as they are.
    current->start_type = chosen.start_type;
    current->command = chosen.command;
    current->actions = chosen.actions;
    current->reset_period_s = chosen.reset_period_s;
    current->non_crash = chosen.non_crash;
    if (kit::Error err = manager.SetConfig(kServiceName, *current)) return err;
    // A commit starts nothing; the caller must have started the service before. The settings are
    // already written here, so they stay in place even when this check fails.
    if (success) {
      kit::Result<platform::ServiceStatus> s = manager.Status(kServiceName);
      if (!s) return kit::Errorf("confirm service state after restoring recovery actions: {}", s.error());
      if (s->state != platform::ServiceState::kRunning) {
        return kit::Errorf("service left Running before service change commit: state={} exit={} service_exit={}",
                           static_cast<uint32_t>(s->state), s->win32_exit_code, s->service_exit_code);
      }
      return {};
    }
    // A service that was stopped when the change began stays stopped.
    if (!running_) return {};
    kit::Result<platform::ServiceStatus> s = manager.Status(kServiceName);
    if (!s) return s.error();
    // A service on its way down cannot be started yet, so the rollback first waits for Stopped, up
    // to rollback_stop (180 s by default).
    if (s->state == platform::ServiceState::kStopPending) {
      if (kit::Error err = service_.WaitService(kServiceStopped, service_.limits().rollback_stop)) return err;
    } else if (s->state != platform::ServiceState::kStopped) {
      return {};  // still up: nothing is started
    }
    // A service can be running although its start type is disabled, if the type was changed after
    // it started. It is set to on demand just for this start.
    if (original_.start_type == StartType::kDisabled) {
      if (kit::Error err = SetStartType(StartType::kDemand)) return err;
      kit::Error start = service_.Start(service_.limits().rollback_start);
      // The type goes back to disabled even when the start failed, and both errors are reported.
      return kit::Join({start, SetStartType(StartType::kDisabled)});
    }
    return service_.Start(service_.limits().rollback_start);
  }();
  return kit::Join({result, service_.CloseService("finish.CloseServiceHandle")});
}

}  // namespace

// Begin is not run here: it would record the disabled settings left by the interrupted run as the
// ones to put back.
std::unique_ptr<ServiceChange> ResumeChange(WindowsService& service, const ServiceFound& found) {
  auto change = std::make_unique<WindowsServiceChange>(service);
  change->Resume(found);
  return change;
}

void CommitRecovery(platform::ServiceConfig& config) {
  config.start_type = StartType::kAuto;
  config.actions = kCommittedActions;
  config.reset_period_s = kCommittedResetPeriod;
  config.non_crash = true;
}

WindowsService::WindowsService(platform::ServiceManager& manager, std::ostream* output, kit::Clock& clock,
                               ServiceLimits limits, osenv::Env& env)
    : manager_(manager), output_(output), clock_(clock), limits_(limits), env_(env) {}

void WindowsService::Logf(const std::string& line) const {
  // Flushed with each line, so the progress shows before a long wait begins.
  if (output_ != nullptr) *output_ << line << '\n' << std::flush;
}

kit::Error WindowsService::CloseService(const std::string& label) {
  // A registry handle holds nothing to release; the close is still logged
  // so the progress reads the same on every platform.
  Logf(fmt::format("Service handle close: operation={} error=<nil>", label));
  return {};
}

kit::Result<ServiceStatus> WindowsService::Query() {
  kit::Result<platform::ServiceStatus> s = manager_.Status(kServiceName);
  if (!s) return s.error();
  return FromRegistry(*s);
}

kit::Result<ServicePresence> WindowsService::State() {
  // Opening decides the presence: 1060 means absent and is no error, while 1072 and other refusals
  // go back to the caller with their kind.
  if (kit::Error err = manager_.Open(kServiceName)) {
    if (kit::IsKind(err, platform::kErrorServiceDoesNotExist)) return ServicePresence{};
    return err;
  }
  kit::Result<ServiceStatus> s = Query();
  kit::Error close = CloseService("state.CloseServiceHandle");
  if (kit::Error err = kit::Join({s.ok() ? kit::Error() : s.error(), close})) return err;
  // Pending and paused states count as running too, so a rollback brings such a service up again.
  return ServicePresence{.exists = true, .running = s->state != kServiceStopped};
}

// Checks the state before the time, so even a zero limit gets one look. Failed queries end the
// wait at once.
kit::Error WindowsService::WaitService(uint32_t wanted, kit::Duration limit) {
  kit::TimePoint deadline = clock_.Now() + limit;
  for (;;) {
    kit::Result<ServiceStatus> s = Query();
    if (!s) return s.error();
    if (s->state == wanted) return {};
    // Once started, a service that shows Stopped has ended, and waiting longer would not help. Its
    // exit codes go into the error, for example exit=1066 service_exit=3.
    if (wanted == kServiceRunning && s->state == kServiceStopped) {
      return kit::Errorf("service stopped before Running: exit={} service_exit={}", s->win32_exit_code,
                         s->service_exit_code);
    }
    if (clock_.Now() >= deadline) break;
    (void)Sleep(clock_);
  }
  return kit::Errorf("timed out waiting for service state {}", wanted);
}

kit::Error WindowsService::Start(kit::Duration limit) {
  Logf("Service phase: start timeout=" + DurationText(limit));
  kit::Error result = [&]() -> kit::Error {
    if (kit::Error err = manager_.Open(kServiceName)) return err;
    kit::Result<platform::Spawned> child = manager_.Start(kServiceName);
    kit::Error err;
    if (child) {
      // The service runs on its own; the manager, not the installer,
      // watches it.
      if (child->pidfd >= 0) ::close(child->pidfd);
    } else if (!kit::IsKind(child.error(), platform::kErrorServiceAlreadyRunning)) {
      err = child.error();
    }
    // An already running service (1056) leaves err empty and goes through the same wait, so
    // success means the service was seen running in both cases.
    if (!err) err = WaitService(kServiceRunning, limit);
    return kit::Join({err, CloseService("start.CloseServiceHandle")});
  }();
  Logf("Service start result: error=" + ErrorText(result));
  return result;
}

// Stopped is reported by the manager, but the caller needs the program file free. So the stop also
// waits for the process itself or, when no process was caught, for the file to become writable.
kit::Error WindowsService::Stop() {
  Logf("Service phase: stop");
  kit::Error result = [&]() -> kit::Error {
    if (kit::Error err = manager_.Open(kServiceName)) return err;
    // One deadline covers all the waits. With 180 s, a stop loop that takes 50 s leaves 130 s for
    // the process or the file.
    kit::TimePoint deadline = clock_.Now() + limits_.stop;
    ProcessHandle process;
    RegistryController controller(*this);
    // Besides logging, the observer takes the process descriptor at the first status that is
    // running or paused and has a pid. Once it is held, later statuses are only logged.
    kit::Error err = StopService(controller, clock_, deadline, [&](const ServiceStatus& s) -> kit::Error {
      Logf(fmt::format("Service stop observation: state={} pid={} exit={} service_exit={}", s.state, s.pid,
                       s.win32_exit_code, s.service_exit_code));
      if (!process.held() && s.pid != 0 && (s.state == kServiceRunning || s.state == kServicePaused)) {
        kit::Error open = process.Open(s.pid);
        // A process that ended before it could be opened is not a failure; no descriptor is held
        // then, and the file check below takes over.
        if (open && !kit::IsKind(open, kErrorInvalidParameter)) return open;
      }
      return {};
    });
    if (!err && process.held()) {
      // May be negative if the deadline has passed; Wait then checks just once.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_.Now()).count();
      kit::Result<bool> ended = process.Wait(left);
      if (!ended) {
        err = ended.error();
      } else if (!*ended) {
        err = kit::Error::New("timed out waiting for daemon process exit");
      }
    } else if (!err) {
      // No process was caught, for instance because the service was already stopped. The
      // configured program file shows whether something still runs from it.
      kit::Result<platform::ServiceConfig> config = manager_.Config(kServiceName);
      if (!config) {
        err = config.error();
      } else if (config->command.empty() || config->command.front().empty()) {
        // Without this check, front() would be called on an empty command line.
        err = kit::Error::New("installed service has no executable");
      } else {
        err = WaitExecutableReleased(env_, clock_, config->command.front(), deadline);
      }
    }
    return kit::Join({err, CloseService("stop.CloseServiceHandle")});
  }();
  Logf("Service stop result: error=" + ErrorText(result));
  return result;
}

kit::Error WindowsService::ConfigureService(const std::string& executable, const std::vector<std::string>& args,
                                            platform::StartType start_type) {
  Logf(fmt::format("Service phase: configure start_type={}", static_cast<uint32_t>(start_type)));
  // The executable is element 0, followed by one element per argument, so an argument with a space
  // such as "a b" stays whole.
  std::vector<std::string> command = {executable};
  command.insert(command.end(), args.begin(), args.end());
  kit::Error err = manager_.Open(kServiceName);
  // An absent service is created with its names and stop timeout. There was no successful Open, so
  // no close is logged on this path.
  if (kit::IsKind(err, platform::kErrorServiceDoesNotExist)) {
    platform::ServiceConfig config;
    config.command = std::move(command);
    config.start_type = start_type;
    config.display_name = kServiceDisplayName;
    config.description = kServiceDescription;
    config.stop_timeout_s = kServiceStopTimeoutS;
    return manager_.CreateService(kServiceName, config);
  }
  if (err) return err;
  kit::Error result;
  kit::Result<platform::ServiceConfig> config = manager_.Config(kServiceName);
  if (!config) {
    result = config.error();
  } else {
    // For an existing service only these three fields change; names, description and recovery
    // actions are written back as read.
    config->command = std::move(command);
    config->start_type = start_type;
    config->stop_timeout_s = kServiceStopTimeoutS;
    result = manager_.SetConfig(kServiceName, *config);
  }
  return kit::Join({result, CloseService("configure.CloseServiceHandle")});
}

kit::Result<WindowsService::Deletion> WindowsService::DeletionState() {
  kit::Error err = manager_.Open(kServiceName);
  if (kit::IsKind(err, platform::kErrorServiceDoesNotExist)) return Deletion{true, "absent (1060)"};
  // Marked for deletion means the service cannot be opened but is not gone yet, so it counts as an
  // observation and not as an error.
  if (kit::IsKind(err, platform::kErrorServiceMarkedForDelete)) {
    return Deletion{false, "marked for deletion (1072)"};
  }
  if (err) return kit::Errorf("OpenService: {}", err);
  kit::Result<ServiceStatus> s = Query();
  kit::Error close = CloseService("verify.CloseServiceHandle");
  if (kit::Error e = kit::Join({s.ok() ? kit::Error() : s.error(), close})) return e;
  std::string observation = fmt::format("still registered: state={} pid={} exit={} service_exit={}", s->state, s->pid,
                                        s->win32_exit_code, s->service_exit_code);
  Logf("Service deletion observation: " + observation);
  return Deletion{false, observation};
}

kit::Error WindowsService::DeleteAndWait(kit::Duration limit) {
  Logf("Service phase: delete timeout=" + DurationText(limit));
  bool requested = false;
  kit::Error result = [&]() -> kit::Error {
    kit::Error err = manager_.Open(kServiceName);
    // Nothing to delete counts as success, which makes repeated deletions harmless.
    if (kit::IsKind(err, platform::kErrorServiceDoesNotExist)) return {};
    if (kit::IsKind(err, platform::kErrorServiceMarkedForDelete)) {
      // Someone has already requested the deletion, so Delete is skipped and only the wait
      // remains.
      requested = true;
    } else if (err) {
      return kit::Errorf("delete.OpenService: {}", err);
    } else {
      kit::Error del = manager_.Delete(kServiceName);
      Logf("DeleteService result: error=" + ErrorText(del));
      // "Already marked" is as good as accepted: in both cases the deletion is pending. Other
      // refusals leave requested false and end the operation below.
      requested = !del || kit::IsKind(del, platform::kErrorServiceMarkedForDelete);
      if (del && !kit::IsKind(del, platform::kErrorServiceMarkedForDelete)) {
        del = kit::Errorf("DeleteService: {}", del);
      } else {
        del = {};
      }
      if (kit::Error e = kit::Join({del, CloseService("delete.CloseServiceHandle")})) return e;
    }
    // Waits until the service is gone.
    kit::TimePoint start = clock_.Now();
    // The state is checked before the time, so a zero limit still gets one look. The limit counts
    // from after the delete request, not from the start of the operation.
    for (;;) {
      kit::Result<Deletion> d = DeletionState();
      if (!d) return kit::Errorf("verify service {} deletion: {}", kServiceName, d.error());
      if (d->absent) return {};
      if (clock_.Now() - start >= limit) {
        return kit::Errorf("service {} deletion is not complete after {}: {}; do not reinstall yet", kServiceName,
                           DurationText(limit), d->observation);
      }
      (void)Sleep(clock_);
    }
  }();
  // The sentinel comes first, so kit::Is finds it and it is the first line of the message. A
  // deletion that was refused outright comes back without it.
  if (result && requested) result = kit::Join({ErrServiceDeletionRequested, result});
  Logf("Service deletion result: error=" + ErrorText(result));
  return result;
}

kit::Error WindowsService::Delete() { return DeleteAndWait(limits_.deletion); }

kit::Result<std::unique_ptr<ServiceChange>> WindowsService::BeginChange() {
  Logf("Service phase: prepare change");
  auto change = std::make_unique<WindowsServiceChange>(*this);
  bool modified = false;
  kit::Error err = change->Begin(&modified);
  if (!err) return std::unique_ptr<ServiceChange>(std::move(change));
  // Begin failed after it took its copies, so the service may already be disabled. Finish(false)
  // writes the old settings back, and a failed rollback is reported next to the first error.
  if (modified) {
    if (kit::Error undo = change->Finish(false)) {
      err = kit::Join({err, kit::Errorf("prepare rollback failed: {}", undo)});
    }
  }
  return err;
}

// Tries to open the file until it succeeds, the file is gone or the time is up. The try comes
// before the deadline check, so a deadline already passed still allows one.
kit::Error WaitExecutableReleased(osenv::Env& env, kit::Clock& clock, const std::string& path,
                                  kit::TimePoint deadline) {
  for (;;) {
    kit::Result<osenv::FileInfo> info = env.Lstat(path);
    if (!info) {
      if (osenv::IsNotExist(info.error())) return {};
      return info.error();
    }
    // Writing to the file of a running program is refused (ETXTBSY): the
    // counterpart of a sharing violation.
    auto file = env.NewWritableFile(path, osenv::WriteMode::kAppend, 0700);
    // Opened for appending and closed without a write, so the contents stay as they are.
    if (file) return (*file)->Close();
    if (osenv::IsNotExist(file.error())) return {};
    // Only "text file busy" is worth another try; other errors, such as a missing permission,
    // would not pass by waiting.
    if (osenv::ErrnoOf(file.error()) != ETXTBSY) return file.error();
    if (clock.Now() >= deadline) {
      // The inner error carries kind 32, so callers can still recognise a sharing violation under
      // the timeout text.
      return kit::Errorf("timed out waiting for service executable release: {}",
                         kit::Error::WithKind(kErrorSharingViolation, file.error().Message()));
    }
    (void)Sleep(clock);
  }
}

}  // namespace installer
