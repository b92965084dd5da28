/*
 * Keeps a service as a directory of small files and serves both sides of it: the manager that
 * registers, starts, controls and deletes it, and the dispatcher inside the started process.
 * Control requests travel as lines through a FIFO, status comes back in a file replaced by rename,
 * and a pid file lets the manager notice a process that ended without a word. Operations such as
 * Config, Start and Delete go through Open first, which also finishes a deletion that had to wait.
 * Shared locks on the handle file hold such a deletion back.
 */
#include "platform/service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "kit/tasks.h"
#include "platform/event.h"
#include "platform/osenv/error.h"
#include "platform/service_records.h"
#include "platform/winerror.h"

namespace platform {
namespace {

const char* ControlWord(ServiceControl c) {
  switch (c) {
    case ServiceControl::kStop:
      return "stop";
    case ServiceControl::kInterrogate:
      return "interrogate";
    case ServiceControl::kShutdown:
      return "shutdown";
  }
  return "";
}

std::optional<ServiceControl> ParseControl(std::string_view word) {
  for (ServiceControl c : {ServiceControl::kStop, ServiceControl::kInterrogate, ServiceControl::kShutdown}) {
    if (word == ControlWord(c)) return c;
  }
  return std::nullopt;
}

}  // namespace

namespace records {

// Writes the whole report to status.tmp and renames it over status, so a reader sees either the
// old report or the new one, and the rename wakes WaitStatus. A reporter of 0 leaves its line out,
// as in the records the manager writes itself.
kit::Error WriteStatus(osenv::Env& env, const std::string& dir, const ServiceStatus& s, uint32_t reporter) {
  std::string text = "state " + std::to_string(static_cast<uint32_t>(s.state)) + "\naccepts " +
                     std::to_string(s.accepts) + "\ncheckpoint " + std::to_string(s.checkpoint) + "\nwait_hint " +
                     std::to_string(s.wait_hint_ms) + "\nwin32_exit_code " + std::to_string(s.win32_exit_code) +
                     "\nservice_exit_code " + std::to_string(s.service_exit_code) + "\n";
  if (reporter != 0) text += "reporter " + std::to_string(reporter) + "\n";
  const std::string temp = dir + "/status.tmp";
  auto f = env.NewWritableFile(temp, osenv::WriteMode::kTruncate, 0644);
  if (!f.ok()) return f.error();
  kit::Error err = (*f)->Append(text);
  kit::Error close_err = (*f)->Close();
  if (!err) err = close_err;
  if (!err) err = env.Rename(temp, dir + "/status");
  return err;
}

// Reads pairs of a key and a number in any order. Unknown keys are skipped and missing ones keep
// their defaults, so an empty file reads as stopped. Without a reporter line *reporter is left
// untouched, so the caller must set it beforehand.
kit::Result<ServiceStatus> ReadStatus(osenv::Env& env, const std::string& dir, uint32_t* reporter) {
  auto text = osenv::ReadFileToString(env, dir + "/status");
  if (!text.ok()) return text.error();
  ServiceStatus s;
  std::istringstream in(*text);
  std::string key;
  uint32_t v = 0;
  while (in >> key >> v) {
    if (key == "state") s.state = static_cast<ServiceState>(v);
    if (key == "accepts") s.accepts = v;
    if (key == "checkpoint") s.checkpoint = v;
    if (key == "wait_hint") s.wait_hint_ms = v;
    if (key == "win32_exit_code") s.win32_exit_code = v;
    if (key == "service_exit_code") s.service_exit_code = v;
    if (key == "reporter" && reporter != nullptr) *reporter = v;
  }
  return s;
}

// Tries for an exclusive lock, which fails at once while a ServiceHandle holds its shared one.
// flock locks belong to the open file, so handles of this same process count too. A lock gained by
// the probe goes with the close.
bool HandleHeld(const std::string& dir) {
  const std::string handle = dir + "/handle";
  int fd = ::open(handle.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

kit::Result<int> LockHandle(const std::string& dir) {
  const std::string path = dir + "/handle";
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return osenv::PathErrno("open", path, errno);
  if (::flock(fd, LOCK_SH) != 0) {
    int code = errno;
    ::close(fd);
    return osenv::PathErrno("flock", path, code);
  }
  return fd;
}

kit::Error ServiceError(int code, std::string message) { return kit::Error::WithKind(code, std::move(message)); }

}  // namespace records

namespace {

using records::HandleHeld;
using records::ReadStatus;
using records::ServiceError;
using records::WriteStatus;

// Whether the process `pid` still runs (a process that ended but was not
// yet reaped by its parent does not).
bool ProcessRuns(uint32_t pid) {
  // Answered here because pidfd_open rejects 0 with EINVAL, which the test below would take for a
  // running process.
  if (pid == 0) return false;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  // Only ESRCH proves that the process is gone. Any other failure counts as running, so a lack of
  // descriptors does not make a live service look dead.
  if (fd < 0) return errno != ESRCH;
  bool runs = !Exited(fd);
  ::close(fd);
  return runs;
}

}  // namespace

namespace records {

std::string ConfigText(const ServiceConfig& c) {
  // Names and descriptions are one line each; a line end in them would
  // start a key of its own.
  auto one_line = [](std::string s) {
    for (char& ch : s) {
      if (ch == '\n' || ch == '\r') ch = ' ';
    }
    return s;
  };
  std::string text = "start_type " + std::to_string(static_cast<uint32_t>(c.start_type)) + "\nreset_period " +
                     std::to_string(c.reset_period_s) + "\nnon_crash " + (c.non_crash ? "1" : "0") + "\n";
  if (c.stop_timeout_s != 0) text += "stop_timeout " + std::to_string(c.stop_timeout_s) + "\n";
  for (const RecoveryAction& a : c.actions) {
    text += "action " + std::to_string(a.type) + " " + std::to_string(a.delay_ms) + "\n";
  }
  text += "display_name " + one_line(c.display_name) + "\ndescription " + one_line(c.description) + "\n";
  return text;
}

// Fills in what the text names, leaves the rest of *c alone and ignores unknown keys. Actions are
// appended in their order, so *c must come with an empty list.
void ParseConfig(const std::string& text, ServiceConfig* c) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Split at the first space only: "display_name My Service" gives the value "My Service".
    // Without a space, find returns npos and the whole line is the key.
    size_t sp = line.find(' ');
    std::string key = line.substr(0, sp);
    std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
    std::istringstream v(value);
    if (key == "start_type") {
      uint32_t t = 0;
      v >> t;
      c->start_type = static_cast<StartType>(t);
    } else if (key == "reset_period") {
      v >> c->reset_period_s;
    } else if (key == "non_crash") {
      c->non_crash = value == "1";
    } else if (key == "stop_timeout") {
      v >> c->stop_timeout_s;
    } else if (key == "action") {
      RecoveryAction a;
      v >> a.type >> a.delay_ms;
      c->actions.push_back(a);
    } else if (key == "display_name") {
      c->display_name = value;
    } else if (key == "description") {
      c->description = value;
    }
  }
}

kit::Error WriteText(osenv::Env& env, const std::string& path, std::string_view text, uint32_t perm) {
  auto f = env.NewWritableFile(path + ".tmp", osenv::WriteMode::kTruncate, perm);
  if (!f.ok()) return f.error();
  kit::Error err = (*f)->Append(text);
  kit::Error close_err = (*f)->Close();
  if (!err) err = close_err;
  if (!err) err = env.Rename(path + ".tmp", path);
  return err;
}

kit::Error SendControl(const std::string& name, const std::string& dir, ServiceControl control) {
  const std::string fifo = dir + "/control";
  // Opening a FIFO for writing without blocking fails with ENXIO when nobody has it open for
  // reading. The dispatcher keeps it open while it runs, so that error tells that the service does
  // not listen.
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENXIO || errno == ENOENT) {
      return ServiceError(kErrorServiceNotActive, "control service " + name + " fail: the service is not running");
    }
    return osenv::PathErrno("open", fifo, errno);
  }
  std::string line = std::string(ControlWord(control)) + "\n";
  // The line is far shorter than PIPE_BUF, so it is written whole or not at all, and requests of
  // several senders do not mix.
  ssize_t n = ::write(fd, line.data(), line.size());
  int code = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) return osenv::PathErrno("write", fifo, code);
  return {};
}

}  // namespace records

namespace {

using records::ConfigText;
using records::ParseConfig;
using records::WriteText;

}  // namespace

bool StartedAsService() {
  const char* dir = std::getenv(kServiceDirEnv);
  return dir != nullptr && *dir != '\0';
}

// The handler runs on the calling thread while a reader task turns FIFO lines into requests. When
// the handler returns, the reader is stopped first and the stopped report is written last, so the
// result is that write's error.
kit::Error RunServiceDispatcher(const std::string& name, const ServiceHandler& handler, osenv::Env& env) {
  const char* dir_env = std::getenv(kServiceDirEnv);
  if (dir_env == nullptr || *dir_env == '\0') {
    return kit::Errorf("start service {} fail: not started by the service manager", name);
  }
  const std::string dir = dir_env;
  const std::string fifo = dir + "/control";
  if (::mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) {
    return kit::Errorf("start service {} fail: {}", name, osenv::PathErrno("mkfifo", fifo, errno));
  }
  // Read and write, so that the FIFO never reports an end while no manager
  // has it open.
  int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return kit::Errorf("start service {} fail: {}", name, osenv::PathErrno("open", fifo, errno));
  auto wake = Event::Create(false);
  if (!wake.ok()) {
    ::close(fd);
    return wake.error();
  }
  auto requests = kit::MakeChan<ServiceControl>(0);
  auto quit = kit::MakeChan<kit::Unit>();
  kit::Task reader = kit::Go("platform/service_control", [&] {
    std::string pending;
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake->handle(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
      if (p[1].revents != 0) break;
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) continue;
      pending.append(buf, static_cast<size_t>(n));
      // One read can hold several requests or half of one: "stop\ninterr" yields stop, with nl at
      // 4 and 5 characters erased, and "interr" waits in pending for the rest.
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        auto c = ParseControl(std::string_view(pending).substr(0, nl));
        pending.erase(0, nl + 1);
        if (!c) continue;
        bool stopped = false;
        // Offers the request while also watching quit: a handler that has returned takes no more
        // requests, and without the second case the reader could wait here forever and Join would
        // hang.
        kit::Select(kit::SendCase(requests, *c, [] {}), kit::RecvCase(quit, [&] { stopped = true; }));
        if (stopped) return;
      }
    }
  });
  const auto self = static_cast<uint32_t>(::getpid());
  ServiceExit exit = handler(requests, [&](const ServiceStatus& s) { (void)WriteStatus(env, dir, s, self); });
  // The reader can be waiting in two places: closing quit frees it from the Select, the event from
  // poll. Both must come before Join, and the FIFO is closed only after it because the reader
  // still uses the descriptor.
  quit.Close();
  (void)wake->Set();
  reader.Join();
  ::close(fd);
  ServiceStatus stopped;
  stopped.state = ServiceState::kStopped;
  // A service-specific exit with code 7 is reported as kErrorServiceSpecificError with service
  // code 7; a plain 7 as exit code 7 with service code 0.
  stopped.win32_exit_code = exit.service_specific ? kErrorServiceSpecificError : exit.code;
  stopped.service_exit_code = exit.service_specific ? exit.code : 0;
  return WriteStatus(env, dir, stopped, self);
}

ServiceHandle::~ServiceHandle() { Close(); }

ServiceHandle& ServiceHandle::operator=(ServiceHandle&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void ServiceHandle::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ServiceRegistry::ServiceRegistry(std::string state_dir, osenv::Env& env)
    : state_dir_(std::move(state_dir)), env_(env) {}

// Registering again replaces the settings too: the fresh config carries only the command, so start
// type, names and actions fall back to their defaults. A service still marked for deletion is
// refused with Open's error.
kit::Error ServiceRegistry::Create(const std::string& name, const std::vector<std::string>& command) {
  if (kit::Error err = Open(name); !err || kit::IsKind(err, kErrorServiceDoesNotExist)) {
    ServiceConfig config;
    config.command = command;
    return WriteConfig(name, config);
  } else {
    return err;
  }
}

kit::Error ServiceRegistry::CreateService(const std::string& name, const ServiceConfig& config) {
  kit::Error err = Open(name);
  if (!err) return ServiceError(kErrorServiceExists, "create service " + name + " fail: the service exists");
  if (!kit::IsKind(err, kErrorServiceDoesNotExist)) return err;
  return WriteConfig(name, config);
}

kit::Error ServiceRegistry::WriteConfig(const std::string& name, const ServiceConfig& config) {
  if (name.empty() || name.find('/') != std::string::npos || config.command.empty()) {
    return kit::Errorf("create service {:?} fail: invalid name or command", name);
  }
  const std::string dir = Dir(name);
  // Looked up before anything is written: a new service gets a stopped status at the end, while a
  // registration that changes a running one must not overwrite its report.
  bool existed = env_.Stat(dir + "/status").ok();
  if (kit::Error err = osenv::CreateDirs(env_, dir, 0700)) return err;
  std::string text;
  for (const auto& a : config.command) {
    if (a.find('\n') != std::string::npos)
      return kit::Errorf("create service {:?} fail: argument holds a line end", name);
    text += a + "\n";
  }
  if (kit::Error err = WriteText(env_, dir + "/command", text)) return err;
  if (kit::Error err = WriteText(env_, dir + "/config", ConfigText(config))) return err;
  const std::string fifo = dir + "/control";
  if (::mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) return osenv::PathErrno("mkfifo", fifo, errno);
  if (existed) return {};
  return WriteStatus(env_, dir, ServiceStatus{});
}

kit::Error ServiceRegistry::Open(const std::string& name) {
  const std::string dir = Dir(name);
  if (name.empty() || name.find('/') != std::string::npos || !env_.Stat(dir + "/command").ok()) {
    return ServiceError(kErrorServiceDoesNotExist, "open service " + name + ": the service does not exist");
  }
  if (!env_.Stat(dir + "/deleted").ok()) return {};
  // LiveStatus and not Status, which would call Open again without end.
  kit::Result<ServiceStatus> s = LiveStatus(name);
  if (s.ok() && s->state == ServiceState::kStopped) {
    // Its process has ended: the requested deletion completes now.
    if (kit::Error err = Remove(name)) return err;
    return ServiceError(kErrorServiceDoesNotExist, "open service " + name + ": the service does not exist");
  }
  return ServiceError(kErrorServiceMarkedForDelete, "open service " + name + ": the service is marked for deletion");
}

kit::Result<ServiceHandle> ServiceRegistry::OpenHandle(const std::string& name) {
  if (kit::Error err = Open(name)) return err;
  kit::Result<int> fd = records::LockHandle(Dir(name));
  if (!fd) return fd.error();
  return ServiceHandle(*fd);
}

kit::Result<std::vector<std::string>> ServiceRegistry::Command(const std::string& name) {
  if (kit::Error err = Open(name)) return err;
  auto text = osenv::ReadFileToString(env_, Dir(name) + "/command");
  if (!text.ok()) return text.error();
  std::vector<std::string> out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

kit::Result<ServiceConfig> ServiceRegistry::Config(const std::string& name) {
  kit::Result<std::vector<std::string>> command = Command(name);
  if (!command) return command.error();
  ServiceConfig config;
  config.command = std::move(*command);
  auto text = osenv::ReadFileToString(env_, Dir(name) + "/config");
  if (text.ok()) {
    ParseConfig(*text, &config);
  } else if (!osenv::IsNotExist(text.error())) {
    return text.error();
  }
  return config;
}

kit::Error ServiceRegistry::SetConfig(const std::string& name, const ServiceConfig& config) {
  if (kit::Error err = Open(name)) return err;
  return WriteConfig(name, config);
}

kit::Error ServiceRegistry::Delete(const std::string& name) {
  if (kit::Error err = Open(name)) return err;
  kit::Result<ServiceStatus> s = LiveStatus(name);
  if ((s.ok() && s->state != ServiceState::kStopped) || HandleHeld(Dir(name))) {
    return WriteText(env_, Dir(name) + "/deleted", "");
  }
  return Remove(name);
}

kit::Error ServiceRegistry::Remove(const std::string& name) {
  const std::string dir = Dir(name);
  // An open handle keeps the service: it is removed on a later look once
  // the last handle is closed.
  if (HandleHeld(dir)) {
    return ServiceError(kErrorServiceMarkedForDelete, "open service " + name + ": the service is marked for deletion");
  }
  // RemoveDir takes only an empty directory, so a new kind of record file must be added to this
  // list with its .tmp name. command goes first: without it Open already answers that the service
  // does not exist.
  for (const char* f : {"command", "command.tmp", "config", "config.tmp", "control", "status", "status.tmp", "pid",
                        "pid.tmp", "deleted", "deleted.tmp", "stderr.log", "handle"}) {
    kit::Error err = env_.RemoveFile(dir + "/" + f);
    if (err && !osenv::IsNotExist(err)) return err;
  }
  return env_.RemoveDir(dir);
}

kit::Result<Spawned> ServiceRegistry::Start(const std::string& name) {
  auto config = Config(name);
  if (!config.ok()) return config.error();
  const std::vector<std::string>* command = &config->command;
  if (config->start_type == StartType::kDisabled) {
    return ServiceError(kErrorServiceDisabled, "start service " + name + " fail: the service is disabled");
  }
  kit::Result<ServiceStatus> now = LiveStatus(name);
  if (now.ok() && now->state != ServiceState::kStopped) {
    return ServiceError(kErrorServiceAlreadyRunning, "start service " + name + " fail: the service is running");
  }
  const std::string dir = Dir(name);
  // The old pid goes before the pending state is written; LiveStatus would otherwise pair that
  // state with the ended process and report an abort.
  if (kit::Error err = env_.RemoveFile(dir + "/pid"); err && !osenv::IsNotExist(err)) return err;
  // The pending state must be on disk before the child runs, or it could overwrite the child's own
  // first report.
  if (kit::Error err = WriteStatus(env_, dir, ServiceStatus{ServiceState::kStartPending})) return err;
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return osenv::PathErrno("open", "/dev/null", errno);
  const std::string log = dir + "/stderr.log";
  int err_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (err_fd < 0) {
    int code = errno;
    ::close(null_fd);
    return osenv::PathErrno("open", log, code);
  }
  SpawnOptions o;
  o.path = command->front();
  o.args = *command;
  // A manager that itself runs as a service has this variable set; the inherited entry is dropped
  // so that the child sees only its own directory.
  for (const auto& e : Environ()) {
    if (e.rfind(std::string(kServiceDirEnv) + "=", 0) != 0) o.env.push_back(e);
  }
  o.env.push_back(std::string(kServiceDirEnv) + "=" + dir);
  o.fds = {{0, null_fd}, {1, null_fd}, {2, err_fd}};
  o.own_group = true;
  auto child = Spawn(o);
  ::close(null_fd);
  ::close(err_fd);
  // If the spawn fails the status goes back to stopped, or the next Start would be refused as
  // already running. Without a pid file the child's end would go unnoticed, so a child whose pid
  // cannot be recorded is killed and waited for.
  if (child.ok()) {
    if (kit::Error err = WriteText(env_, dir + "/pid", std::to_string(child->pid) + "\n")) {
      (void)KillGroup(child->pid);
      (void)WaitExit(child->pidfd);
      ::close(child->pidfd);
      return err;
    }
  } else {
    (void)WriteStatus(env_, dir, ServiceStatus{});
  }
  return child;
}

kit::Error ServiceRegistry::Control(const std::string& name, ServiceControl control) {
  if (kit::Error err = Open(name)) return err;
  return records::SendControl(name, Dir(name), control);
}

kit::Result<ServiceStatus> ServiceRegistry::Status(const std::string& name) {
  if (kit::Error err = Open(name); err && !kit::IsKind(err, kErrorServiceMarkedForDelete)) return err;
  return LiveStatus(name);
}

kit::Result<ServiceStatus> ServiceRegistry::LiveStatus(const std::string& name) {
  const std::string dir = Dir(name);
  kit::Result<ServiceStatus> s = ReadStatus(env_, dir);
  if (!s.ok() || s->state == ServiceState::kStopped) return s;
  auto pid_text = osenv::ReadFileToString(env_, dir + "/pid");
  if (!pid_text.ok()) return s;  // not started by this manager, or not yet
  s->pid = static_cast<uint32_t>(std::strtoul(pid_text->c_str(), nullptr, 10));
  if (!ProcessRuns(s->pid)) {
    // The process ended without reporting itself stopped.
    ServiceStatus aborted;
    // Only the returned value says stopped, which is the default state; the status file keeps the
    // last report, so a later look works this result out anew.
    aborted.win32_exit_code = kErrorProcessAborted;
    return aborted;
  }
  return s;
}

kit::Result<ServiceStatus> ServiceRegistry::WaitStatus(const std::string& name, ServiceState state,
                                                       kit::Duration timeout) {
  const std::string dir = Dir(name);
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return kit::Errorf("watch service {} fail: {}", name, osenv::Errno(errno));
  // The directory is watched because a report replaces the status file by rename, which a watch on
  // the old file would not follow. The watch is set before the first read, so a change between
  // that read and the poll is not missed.
  if (::inotify_add_watch(in, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    int code = errno;
    ::close(in);
    return osenv::PathErrno("watch", dir, code);
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto s = ReadStatus(env_, dir);
    if (s.ok() && s->state == state) {
      ::close(in);
      return s;
    }
    // Rounded down, so less than a millisecond left counts as over. The state is compared before
    // this, so a timeout of zero still gets one look.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(in);
      return kit::Errorf("wait for service {} fail: state {} not reached", name, static_cast<uint32_t>(state));
    }
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char buf[4096];
      // What the events say does not matter, but they must be drained, or poll would return at
      // once on the next round. The descriptor does not block, so the loop ends when the queue is
      // empty.
      while (::read(in, buf, sizeof buf) > 0) {
      }
    }
  }
}

}  // namespace platform
