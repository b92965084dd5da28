/*
 * Manages services as systemd units, with the unit file as the only store of a service's settings.
 * SystemdUnitText writes that file and ReadUnit parses it back, so the quoting and the splitting
 * of the command must stay inverse to each other. The service's directory holds the status report,
 * the handle lock and the deletion mark. Most operations first pass through Open, which refuses
 * unknown or marked services and may itself finish a pending deletion. Requests to systemd run as
 * child processes through Call, and Status combines systemd's answer with the service's own report
 * by comparing process ids.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "kit/timer.h"
#include "platform/osenv/error.h"
#include "platform/service.h"
#include "platform/service_records.h"
#include "platform/spawn.h"
#include "platform/winerror.h"

namespace platform {
namespace {

using records::ServiceError;

// The longest one systemctl or busctl call may take: a reload or a start
// job waits for systemd.
constexpr auto kCallLimit = std::chrono::seconds(90);
// The target an automatic service is started with at boot.
constexpr const char* kWantedBy = "multi-user.target";
// systemd ignores sections whose name starts with "X-", so settings it does not know can live in
// the unit file without being taken for directives.
constexpr const char* kOwnSection = "X-Tessera";

// The name becomes part of file paths, unit names and the scope name in LeaveService. With at most
// 200 characters it leaves room for suffixes such as ".service" within systemd's limit on unit
// names, and since no slash passes it stays one path component.
bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A value in a unit file: specifiers (%) and variables ($) of systemd are
// doubled so that they stand for themselves.
std::string Literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The character is added once here and once below: "50%" becomes "50%%", which systemd reads
    // as "50%" again.
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out;
}

// One argument of ExecStart in double quotes, with backslashes and quotes
// escaped; a line end or another control character has no place in a
// unit's line.
kit::Result<std::string> QuoteArg(std::string_view arg) {
  std::string out = "\"";
  for (char c : Literal(arg)) {
    // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative there
    // and so count as below 0x20.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return kit::Errorf("service argument {:?} holds a control character", std::string(arg));
    }
    // The argument a"b% leaves this loop as "a\"b%%" with its outer quotes. Doubling and escaping
    // touch different characters, so neither disturbs the other's result.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The arguments of an ExecStart line as QuoteArg wrote them.
std::vector<std::string> SplitExec(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) return out;
    std::string arg;
    // An empty argument is written as two quotes. It enters the loop below, ends at once on the
    // closing quote and is still pushed as an empty string, so the number of arguments survives
    // the round trip.
    const bool quoted = line[i] == '"';
    if (quoted) ++i;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (quoted && c == '"') {
        ++i;
        break;
      }
      if (!quoted && c == ' ') break;
      // A backslash hands over the next character as it is, so an escaped quote does not reach the
      // test for the closing quote above.
      if (c == '\\' && i + 1 < line.size()) c = line[++i];
      // Skips the first of a doubled pair. The loop's own step then passes the second, so "%%"
      // yields one "%".
      if ((c == '%' || c == '$') && i + 1 < line.size() && line[i + 1] == c) ++i;
      arg += c;
    }
    out.push_back(std::move(arg));
  }
}

// A line end inside a description would end the directive, and the rest would be read as another
// line of the unit.
std::string OneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

// "5", or "1500ms" where the delay is not whole seconds.
std::string Seconds(uint32_t ms) { return ms % 1000 == 0 ? std::to_string(ms / 1000) : std::to_string(ms) + "ms"; }

// "activating" includes the pause before an automatic restart, so a service waiting for its next
// attempt still counts as active. "inactive", "failed" and an empty state do not.
bool Active(const std::string& state) {
  return state == "active" || state == "reloading" || state == "activating" || state == "deactivating";
}

// The program `name` on PATH (of `env`), or `name` itself when it holds a
// slash.
std::string Which(osenv::Env& env, const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const std::string path = env.Getenv("PATH").value_or("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry, which a shell would take as the current directory, is skipped.
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // Not found: the bare name goes back, and the caller's attempt to run it decides.
  return name;
}

// Runs the program with its output (standard output and error together)
// captured, within kCallLimit. The output, or an error naming the call.
kit::Result<std::string> Call(osenv::Env& env, const std::string& program, const std::vector<std::string>& args) {
  std::string shown = program;
  for (const std::string& a : args) shown += " " + a;
  int pipe_fds[2];
  // Close-on-exec keeps the pipe's ends out of other children that this process may start
  // meanwhile; a stray copy of the write end would delay the end of the output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return kit::Errorf("run {} fail: {}", shown, osenv::Errno(errno));
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  SpawnOptions o;
  o.path = Which(env, program);
  o.args = {program};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = Environ();
  o.fds = {{0, null_fd}, {1, pipe_fds[1]}, {2, pipe_fds[1]}};
  // A failed open of /dev/null takes the same path as a failed spawn, so the descriptors are
  // closed in one place for both.
  kit::Result<Spawned> child = null_fd < 0 ? kit::Result<Spawned>(osenv::Errno(errno)) : Spawn(o);
  // The parent's copies have to go before reading starts. While it held the write end itself, read
  // would never report the end of the output and each call would last until the deadline.
  if (null_fd >= 0) ::close(null_fd);
  ::close(pipe_fds[1]);
  if (!child) {
    ::close(pipe_fds[0]);
    return kit::Errorf("run {} fail: {}", shown, child.error());
  }
  std::string output;
  // One deadline covers the whole call; output that trickles in does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + kCallLimit;
  bool open = true;
  while (open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast cuts off fractions, so less than one millisecond left counts as none. Leaving by
    // break keeps `open` true, which marks the call as not finished.
    if (left.count() <= 0) break;
    pollfd p{pipe_fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // After a signal the loop starts over and computes the remaining time afresh.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[4096];
    ssize_t got = ::read(pipe_fds[0], buf, sizeof buf);
    if (got > 0) {
      output.append(buf, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      // Reached at the end of the output and on a read error other than an interruption. The exit
      // status then decides whether the call succeeded.
      open = false;
    }
  }
  ::close(pipe_fds[0]);
  if (open) {
    // The call ran out of time (or its output could not be read).
    (void)::kill(child->pid, SIGKILL);
    (void)WaitExit(child->pidfd);
    ::close(child->pidfd);
    return kit::Errorf("run {} fail: no answer within {}", shown, kit::FormatDuration(kCallLimit));
  }
  kit::Result<uint32_t> code = WaitExit(child->pidfd);
  ::close(child->pidfd);
  if (!code) return kit::Errorf("run {} fail: {}", shown, code.error());
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  // Since standard error is captured too, the program's own complaint becomes part of the error
  // text.
  if (*code != 0) return kit::Errorf("run {} fail: exit status {}: {}", shown, *code, output);
  return output;
}

// Whether the control groups of this process (as `cgroup_file` lists them)
// lie in the unit `unit`.
bool InUnit(osenv::Env& env, const std::string& cgroup_file, const std::string& unit) {
  // A list that cannot be read counts as "not in the unit".
  kit::Result<std::string> text = osenv::ReadFileToString(env, cgroup_file);
  if (!text) return false;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    // The path follows the last colon of a line such as "0::/system.slice/a.service". The added
    // slash lets "/a.service/" match at the end of the path as well as above a subgroup, while
    // "/ba.service" does not match. Without a colon, rfind's npos plus one wraps to 0 and the
    // whole line is used.
    const std::string path = line.substr(std::min(line.rfind(':') + 1, line.size())) + "/";
    if (path.find("/" + unit + "/") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

SystemdPlaces DefaultSystemdPlaces(osenv::Env& env) {
  SystemdPlaces places;
  // A variable that is set but empty counts as unset and leaves the default.
  if (auto root = env.Getenv("TESSERA_SYSTEMD_ROOT"); root && !root->empty()) places.root = *root;
  if (auto dir = env.Getenv("TESSERA_SYSTEMD_UNIT_DIR"); dir && !dir->empty()) places.unit_dir = *dir;
  return places;
}

// Only asks whether the root directory exists; a failed Stat counts as no systemd.
bool SystemdRuns(const SystemdPlaces& places, osenv::Env& env) {
  kit::Result<osenv::FileInfo> info = env.Stat(places.root);
  return info && info->IsDir();
}

// The choice is made once, at the call. Both managers get the same state directory.
std::unique_ptr<ServiceManager> HostServiceManager(const std::string& state_dir, const SystemdPlaces& places,
                                                   osenv::Env& env) {
  if (SystemdRuns(places, env)) return std::make_unique<SystemdRegistry>(state_dir, places, env);
  return std::make_unique<ServiceRegistry>(state_dir, env);
}

kit::Result<std::string> SystemdUnitText(const std::string& name, const ServiceConfig& c,
                                         const std::string& service_dir) {
  // Tested before any text is built. The empty checks come first because the last one reads the
  // first character.
  if (c.command.empty() || c.command.front().empty() || c.command.front()[0] != '/') {
    return kit::Errorf("create service {:?} fail: the program must be an absolute path", name);
  }
  std::string exec;
  for (const std::string& a : c.command) {
    kit::Result<std::string> quoted = QuoteArg(a);
    if (!quoted) return kit::Errorf("create service {:?} fail: {}", name, quoted.error());
    exec += (exec.empty() ? "" : " ") + *quoted;
  }
  // The whole assignment is quoted, not just its value, so that a directory with spaces remains
  // one assignment.
  kit::Result<std::string> dir = QuoteArg(std::string(kServiceDirEnv) + "=" + service_dir);
  if (!dir) return kit::Errorf("create service {:?} fail: {}", name, dir.error());
  std::string restart = "no";
  // Only the first action counts. "on-failure" also restarts after a nonzero exit status, whereas
  // "on-abnormal" restarts after a signal, a timeout or a missed watchdog but not after an
  // ordinary exit.
  if (!c.actions.empty() && c.actions.front().type == 1) restart = c.non_crash ? "on-failure" : "on-abnormal";
  const std::string title = c.description.empty() ? c.display_name : c.description;

  std::string text = "# The service " + name + " of tessera_installer, which writes and changes this file.\n";
  text += "[Unit]\n";
  if (!title.empty()) text += "Description=" + Literal(OneLine(title)) + "\n";
  text += "Wants=network-online.target\nAfter=network-online.target\n";
  // systemd never gives up restarting; RestartSec paces the restarts.
  text += "StartLimitIntervalSec=0\n";
  text += "\n[Service]\nType=simple\n";
  text += "ExecStart=" + exec + "\n";
  text += "Environment=" + *dir + "\n";
  text += "Restart=" + restart + "\n";
  // Here `restart` differs from "no" only if there is a first action, so front() is valid. A delay
  // of 5000 gives "5", one of 1500 gives "1500ms".
  if (restart != "no") text += "RestartSec=" + Seconds(c.actions.front().delay_ms) + "\n";
  // SIGTERM to the daemon alone, which stops its agent; what remains once
  // the daemon has ended is killed.
  text += "KillMode=mixed\nKillSignal=SIGTERM\n";
  // Zero writes no line and leaves systemd's default timeout in force.
  if (c.stop_timeout_s != 0) text += "TimeoutStopSec=" + std::to_string(c.stop_timeout_s) + "\n";
  // The daemon keeps the resource job in the control groups below its own.
  text += "Delegate=yes\n";
  text += "\n[Install]\nWantedBy=" + std::string(kWantedBy) + "\n";
  // What systemd has no word for, as the registry reads it back.
  text += "\n[" + std::string(kOwnSection) + "]\n";
  std::istringstream settings(records::ConfigText(c));
  for (std::string line; std::getline(settings, line);) {
    // Only the first space separates, so "k a b" becomes "k=a b" and ReadUnit can restore it. A
    // line without a space becomes a key with an empty value.
    const size_t sp = line.find(' ');
    text += line.substr(0, sp) + "=" + (sp == std::string::npos ? "" : line.substr(sp + 1)) + "\n";
  }
  return text;
}

struct SystemdRegistry::Unit {
  ServiceConfig config;
};

SystemdRegistry::SystemdRegistry(std::string state_dir, SystemdPlaces places, osenv::Env& env)
    : state_dir_(std::move(state_dir)), places_(std::move(places)), env_(env) {}

kit::Result<std::string> SystemdRegistry::Systemctl(const std::vector<std::string>& args) {
  return Call(env_, places_.systemctl, args);
}

kit::Result<SystemdRegistry::Show> SystemdRegistry::ShowUnit(const std::string& name) {
  kit::Result<std::string> text =
      Systemctl({"show", name + ".service", "--property=ActiveState,MainPID,ExecMainPID,ExecMainCode,ExecMainStatus"});
  if (!text) return text.error();
  Show show;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    // Splits at the first "="; further ones belong to the value.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    // Text that is not a number gives 0, which Status treats as "no process".
    const auto number = [&] { return static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10)); };
    if (key == "ActiveState") show.active = value;
    if (key == "MainPID") show.main_pid = number();
    if (key == "ExecMainPID") show.exec_main_pid = number();
    if (key == "ExecMainCode") show.exec_main_code = static_cast<int>(number());
    if (key == "ExecMainStatus") show.exec_main_status = static_cast<int>(number());
  }
  return show;
}

// Takes back only the command and the section of own settings. The other lines are derived from
// these, so the next WriteUnit regenerates them and drops changes made there by hand.
kit::Result<SystemdRegistry::Unit> SystemdRegistry::ReadUnit(const std::string& name) {
  kit::Result<std::string> text = osenv::ReadFileToString(env_, UnitPath(name));
  if (!text) return text.error();
  Unit unit;
  std::string section, own;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // For "[Service]" the bracket is found at 8, and the 7 characters after the first one are
      // the name.
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (section == "Service" && key == "ExecStart") unit.config.command = SplitExec(value);
    // Rebuilds the "key value" lines that ConfigText produced, for ParseConfig to read in one go.
    if (section == kOwnSection) own += key + " " + value + "\n";
  }
  records::ParseConfig(own, &unit.config);
  return unit;
}

kit::Error SystemdRegistry::WriteUnit(const std::string& name, const ServiceConfig& config, bool created) {
  if (!ValidName(name)) return kit::Errorf("create service {:?} fail: invalid name", name);
  // The old start type has to be read before the file is replaced, since nothing else records it.
  // A new service starts from kDemand, so only kAuto leads to a call below.
  StartType before = StartType::kDemand;
  if (!created) {
    kit::Result<Unit> old = ReadUnit(name);
    if (!old) return old.error();
    before = old->config.start_type;
  }
  const std::string dir = Dir(name);
  // The text is built before any directory or file is touched, so a refused command or service
  // directory leaves the existing unit as it was.
  kit::Result<std::string> text = SystemdUnitText(name, config, dir);
  if (!text) return text.error();
  if (kit::Error err = osenv::CreateDirs(env_, dir, 0700)) return err;
  if (kit::Error err = osenv::CreateDirs(env_, places_.unit_dir, 0755)) return err;
  if (kit::Error err = records::WriteText(env_, UnitPath(name), *text, 0644)) return err;
  if (created && !env_.Stat(dir + "/status").ok()) {
    if (kit::Error err = records::WriteStatus(env_, dir, ServiceStatus{})) return err;
  }
  // systemd works from its loaded copy of the unit, and a later start would use the old settings
  // without this reload.
  if (kit::Result<std::string> r = Systemctl({"daemon-reload"}); !r) return r.error();
  const bool automatic = config.start_type == StartType::kAuto;
  // Acts only when kAuto is entered or left: kDemand to kAuto enables, kAuto to kDisabled
  // disables, kDisabled to kDemand does neither. systemd is not told of kDisabled; Start enforces
  // it.
  if (automatic && before != StartType::kAuto) {
    if (kit::Result<std::string> r = Systemctl({"enable", "--quiet", name + ".service"}); !r) return r.error();
  } else if (!automatic && before == StartType::kAuto) {
    if (kit::Result<std::string> r = Systemctl({"disable", "--quiet", name + ".service"}); !r) return r.error();
  }
  return {};
}

kit::Error SystemdRegistry::CreateService(const std::string& name, const ServiceConfig& config) {
  kit::Error err = Open(name);
  if (!err) return ServiceError(kErrorServiceExists, "create service " + name + " fail: the service exists");
  // "Does not exist" is the one answer that lets creation go on, and Open may have just produced
  // it by finishing an old deletion. It also gives that answer for an invalid name, which
  // WriteUnit then refuses with its own message.
  if (!kit::IsKind(err, kErrorServiceDoesNotExist)) return err;
  return WriteUnit(name, config, true);
}

kit::Error SystemdRegistry::Open(const std::string& name) {
  if (!ValidName(name) || !env_.Stat(UnitPath(name)).ok()) {
    return ServiceError(kErrorServiceDoesNotExist, "open service " + name + ": the service does not exist");
  }
  // The file "deleted" is the mark that Delete leaves when it cannot remove the service at once.
  if (!env_.Stat(Dir(name) + "/deleted").ok()) return {};
  kit::Result<Show> show = ShowUnit(name);
  // If systemd gives no answer, the service stays marked and a later Open tries again.
  if (show && !Active(show->active) && !records::HandleHeld(Dir(name))) {
    // Its process has ended and no handle holds it: the requested deletion
    // completes now.
    if (kit::Error err = Remove(name)) return err;
    return ServiceError(kErrorServiceDoesNotExist, "open service " + name + ": the service does not exist");
  }
  return ServiceError(kErrorServiceMarkedForDelete, "open service " + name + ": the service is marked for deletion");
}

kit::Result<ServiceHandle> SystemdRegistry::OpenHandle(const std::string& name) {
  if (kit::Error err = Open(name)) return err;
  if (kit::Error err = osenv::CreateDirs(env_, Dir(name), 0700)) return err;
  // The shared lock lasts as long as the descriptor in the handle. HandleHeld sees it from other
  // processes too, which is how an open handle holds back a deletion.
  kit::Result<int> fd = records::LockHandle(Dir(name));
  if (!fd) return fd.error();
  return ServiceHandle(*fd);
}

kit::Result<std::vector<std::string>> SystemdRegistry::Command(const std::string& name) {
  kit::Result<ServiceConfig> config = Config(name);
  if (!config) return config.error();
  return config->command;
}

kit::Result<ServiceConfig> SystemdRegistry::Config(const std::string& name) {
  if (kit::Error err = Open(name)) return err;
  kit::Result<Unit> unit = ReadUnit(name);
  if (!unit) return unit.error();
  return unit->config;
}

kit::Error SystemdRegistry::SetConfig(const std::string& name, const ServiceConfig& config) {
  if (kit::Error err = Open(name)) return err;
  return WriteUnit(name, config, false);
}

kit::Error SystemdRegistry::Delete(const std::string& name) {
  if (kit::Error err = Open(name)) return err;
  kit::Result<Show> show = ShowUnit(name);
  if (!show) return show.error();
  // Does not stop the service. It only leaves the mark, and the first Open after the process has
  // ended and the handles are closed does the removal.
  if (Active(show->active) || records::HandleHeld(Dir(name))) {
    if (kit::Error err = osenv::CreateDirs(env_, Dir(name), 0700)) return err;
    return records::WriteText(env_, Dir(name) + "/deleted", "");
  }
  return Remove(name);
}

kit::Error SystemdRegistry::Remove(const std::string& name) {
  const std::string dir = Dir(name);
  // Looked at again, since a handle may have been opened after the caller's own check.
  if (records::HandleHeld(dir)) {
    return ServiceError(kErrorServiceMarkedForDelete, "open service " + name + ": the service is marked for deletion");
  }
  // Must come before the file is removed: the start type is read from it, and disabling relies on
  // its [Install] section.
  kit::Result<Unit> unit = ReadUnit(name);
  if (unit && unit->config.start_type == StartType::kAuto) {
    if (kit::Result<std::string> r = Systemctl({"disable", "--quiet", name + ".service"}); !r) return r.error();
  }
  if (kit::Error err = env_.RemoveFile(UnitPath(name)); err && !osenv::IsNotExist(err)) return err;
  // Only after the file is gone does the reload make systemd drop the unit.
  if (kit::Result<std::string> r = Systemctl({"daemon-reload"}); !r) return r.error();
  // A unit that ended in failure stays listed until its failure is reset;
  // one that did not fail refuses the reset, which is fine.
  (void)Systemctl({"reset-failed", name + ".service"});
  kit::Result<std::vector<osenv::DirEntry>> entries = env_.ListDir(dir);
  if (entries) {
    // Takes the deletion mark along with the reports, so a new service of the same name does not
    // begin as marked. The directory must be empty before RemoveDir.
    for (const osenv::DirEntry& e : *entries) {
      kit::Error err = env_.RemoveFile(dir + "/" + e.name);
      if (err && !osenv::IsNotExist(err)) return err;
    }
    if (kit::Error err = env_.RemoveDir(dir); err && !osenv::IsNotExist(err)) return err;
  }
  return {};
}

kit::Result<Spawned> SystemdRegistry::Start(const std::string& name) {
  kit::Result<ServiceConfig> config = Config(name);
  if (!config) return config.error();
  if (config->start_type == StartType::kDisabled) {
    return ServiceError(kErrorServiceDisabled, "start service " + name + " fail: the service is disabled");
  }
  kit::Result<ServiceStatus> now = Status(name);
  if (!now) return now.error();
  // Pending states are refused as well, not just a running service.
  if (now->state != ServiceState::kStopped) {
    return ServiceError(kErrorServiceAlreadyRunning, "start service " + name + " fail: the service is running");
  }
  if (kit::Error err = osenv::CreateDirs(env_, Dir(name), 0700)) return err;
  // Must precede the start, or it could overwrite the new process's own report. It is written with
  // reporter 0, which Status never accepts as a process's report, so the last run's report no
  // longer counts.
  if (kit::Error err = records::WriteStatus(env_, Dir(name), ServiceStatus{ServiceState::kStartPending})) return err;
  // For a simple service the start job ends once its process runs; the
  // caller waits for the service's own report of running.
  if (kit::Result<std::string> r = Systemctl({"start", name + ".service"}); !r) {
    (void)records::WriteStatus(env_, Dir(name), ServiceStatus{});
    return kit::Errorf("start service {} fail: {}", name, r.error());
  }
  // The process is systemd's child, not this one's, so there is no process id or descriptor to
  // hand over.
  return Spawned{};
}

kit::Error SystemdRegistry::Control(const std::string& name, ServiceControl control) {
  if (kit::Error err = Open(name)) return err;
  // Stopping goes through systemd because it then knows the end was requested and does not apply
  // Restart=. Other requests go straight to the service's channel.
  if (control == ServiceControl::kStop || control == ServiceControl::kShutdown) {
    kit::Result<Show> show = ShowUnit(name);
    if (!show) return show.error();
    if (!Active(show->active)) {
      return ServiceError(kErrorServiceNotActive, "control service " + name + " fail: the service is not running");
    }
    // Returns once the stop job is queued; a caller that needs the end itself waits with
    // WaitStatus.
    kit::Result<std::string> r = Systemctl({"stop", "--no-block", name + ".service"});
    return r ? kit::Error() : r.error();
  }
  return records::SendControl(name, Dir(name), control);
}

kit::Result<ServiceStatus> SystemdRegistry::Status(const std::string& name) {
  // A service marked for deletion may still be running, so its status stays readable.
  if (kit::Error err = Open(name); err && !kit::IsKind(err, kErrorServiceMarkedForDelete)) return err;
  kit::Result<Show> show = ShowUnit(name);
  if (!show) return show.error();
  uint32_t reporter = 0;
  kit::Result<ServiceStatus> reported = records::ReadStatus(env_, Dir(name), &reporter);
  // Keeps its defaults if no branch below applies, as for a service that never ran or one that
  // exited with 0 without reporting its stop.
  ServiceStatus s;
  if (show->active == "active" || show->active == "reloading") {
    // Running, as far as systemd knows; the state is the one the present
    // process reported, else it has not reported yet.
    if (reported && reporter != 0 && reporter == show->main_pid && reported->state != ServiceState::kStopped) {
      s = *reported;
    } else {
      s.state = ServiceState::kStartPending;
    }
    s.pid = show->main_pid;
  } else if (show->active == "activating") {
    s.state = ServiceState::kStartPending;
    // Zero during the pause before a restart, when there is no main process.
    s.pid = show->main_pid;
  } else if (show->active == "deactivating") {
    s.state = ServiceState::kStopPending;
    s.pid = show->main_pid;
  } else if (reported && reporter != 0 && reporter == show->exec_main_pid &&
             reported->state == ServiceState::kStopped) {
    // Stopped, with the exit codes its last process reported.
    s = *reported;
    s.pid = 0;
  } else if (show->exec_main_pid != 0 && !(show->exec_main_code == CLD_EXITED && show->exec_main_status == 0)) {
    // Its process ended without reporting it.
    s.win32_exit_code = kErrorProcessAborted;
  }
  return s;
}

kit::Result<ServiceStatus> SystemdRegistry::WaitStatus(const std::string& name, ServiceState state,
                                                       kit::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The status is read before the clock is checked, so even a zero timeout looks once. A failed
    // read is not passed on but tried again until the deadline.
    kit::Result<ServiceStatus> s = Status(name);
    if (s && s->state == state) return s;
    if (std::chrono::steady_clock::now() >= deadline) {
      return kit::Errorf("wait for service {} fail: state {} not reached", name, static_cast<uint32_t>(state));
    }
    ::usleep(100 * 1000);
  }
}

// Moves the calling process out of the service's control group into a scope of its own. With
// KillMode=mixed, systemd kills what remains in the unit's group once the daemon has ended, and a
// process still inside would go with it. Outside the unit there is nothing to do.
kit::Error SystemdRegistry::LeaveService(const std::string& name) {
  const std::string unit = name + ".service";
  if (!InUnit(env_, places_.self_cgroup, unit)) return {};
  const std::string pid = std::to_string(::getpid());
  // The process id keeps the scopes of different callers apart, as in "a-upgrade-4321.scope".
  const std::string scope = name + "-upgrade-" + pid + ".scope";
  // The signature reads: scope name, job mode, an array of properties, an array of auxiliary
  // units. "2" counts the properties: PIDs, an array of one number, and CollectMode, a string that
  // lets systemd drop the scope even after a failure. The last "0" is the empty auxiliary array.
  // Mode "fail" refuses the request if it conflicts with a queued job.
  kit::Result<std::string> r =
      Call(env_, places_.busctl,
           {"call", "org.freedesktop.systemd1", "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
            "StartTransientUnit", "ssa(sv)a(sa(sv))", scope, "fail", "2", "PIDs", "au", "1", pid, "CollectMode", "s",
            "inactive-or-failed", "0"});
  if (!r) return kit::Errorf("leave service {} fail: {}", name, r.error());
  // systemd moves the process when the scope's start job runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (InUnit(env_, places_.self_cgroup, unit)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return kit::Errorf("leave service {} fail: still in {} after 10s", name, unit);
    }
    ::usleep(50 * 1000);
  }
  return {};
}

}  // namespace platform
