/*
 * Carries out one installer command, from the checks of the caller and machine to the change of
 * the service. RunInstaller fills in default directories, validates them and then branches:
 * upgrade hands over to a worker service through ManualUpgrade, while install, uninstall and
 * run-upgrade first take the machine-wide lock. Under that lock the installed service's command
 * line is read back and matched with the options, so that the later steps work on the directories
 * the service really uses. Install and run-upgrade both stage the package in a fresh directory
 * under home and verify that copy before they touch the service. Home's upgrade.lock is taken
 * after the machine-wide one, and an interrupted earlier change is recovered before a new one
 * begins.
 */
#include "deploy/windows/installer/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "basis/file/safe_file_rotate.h"
#include "basis/filepath/filepath.h"
#include "cmd/windowsagent/job.h"
#include "deploy/windows/installer/package.h"
#include "deploy/windows/installer/service.h"
#include "deploy/windows/installer/transaction.h"
#include "kit/errors.h"
#include "kit/quote.h"
#include "kit/version.h"
#include "platform/machine.h"
#include "platform/osenv/descriptor.h"
#include "platform/osenv/error.h"
#include "platform/resource_job.h"
#include "platform/service.h"
#include "platform/winerror.h"

namespace installer {
namespace {

using filepath::Flavor;

std::string Clean(const std::string& p) { return filepath::Clean(Flavor::kPosix, p); }
// Splitting the root gives the root again, so Parent("/") is "/"; ResolveDirectory uses this to
// end its walk upwards.
std::string Parent(const std::string& p) { return Clean(filepath::Split(Flavor::kPosix, Clean(p)).first); }
std::string Base(const std::string& p) { return filepath::Split(Flavor::kPosix, Clean(p)).second; }
bool IsRoot(const std::string& p) { return Clean(p) == "/"; }

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 have where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The final path of an existing directory, from its open descriptor.
kit::Result<std::string> FinalPath(osenv::Env& env, const std::string& path) {
  // O_PATH needs no read permission on the directory itself, and O_DIRECTORY makes anything else
  // fail with ENOTDIR, which gets its own message below. The open follows symbolic links, so the
  // descriptor stands for the target.
  kit::Result<int> opened = osenv::OpenDescriptor(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!opened) {
    if (osenv::ErrnoOf(opened.error()) == ENOTDIR) return kit::Errorf("not a directory: {}", path);
    return opened.error();
  }
  const int fd = *opened;
  // The kernel's link for the descriptor names the opened directory with its symbolic links
  // resolved. It has to be read before the close, since the entry goes away with the descriptor.
  kit::Result<std::string> final_path = env.ReadLink("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  return final_path;
}

// The error for a service that could not be opened: its cause is the
// manager's refusal, so its number is still found.
kit::Error InstalledServiceOpenError(const kit::Error& cause) {
  return kit::Error::Wrap(cause, "installed.OpenService: " + cause.Message());
}

// Uninstall adopts the installed directories for those the caller left out. For the other commands
// a default that differs from the installed place is refused just like a wrong explicit one, so a
// service in a custom directory needs both flags.
kit::Error MatchInstallation(osenv::Env& env, Options& o, bool directory_given, bool home_given,
                             const InstallOptions& installed) {
  if (o.Command == "uninstall") {
    if (!directory_given) o.Install.Directory = installed.Directory;
    if (!home_given) o.Install.Home = installed.Home;
  }
  if (!SameDirectory(env, o.Install.Directory, installed.Directory) ||
      !SameDirectory(env, o.Install.Home, installed.Home)) {
    return kit::Error::New("installed service directories do not match; specify its --home and --install-directory");
  }
  // A match may differ in case or go through a link, so the installed spelling replaces the
  // caller's and later paths are built from what the service itself uses.
  o.Install.Directory = installed.Directory;
  o.Install.Home = installed.Home;
  return {};
}

// The PEM text of the --package-public-key file; none named: empty.
kit::Result<std::string> PublicKey(osenv::Env& env, const std::string& path) {
  if (path.empty()) return std::string();
  kit::Result<std::string> pem = osenv::ReadFileToString(env, path);
  if (!pem) return kit::Errorf("read package public key: {}", pem.error());
  return pem;
}

// Checks a staged package: its checksums (and signature, with a key) and
// the versions its programs report.
kit::Error VerifyStaged(std::ostream& out, const RunContext& ctx, const std::string& dir, const std::string& version,
                        const std::string& key) {
  kit::Result<Verified> verified = Verify(ctx.env, dir, version, key);
  if (!verified) return verified.error();
  if (!verified->signature_checked) out << kNoSignatureNote << "\n";
  // This comes after the checksums because it runs the staged programs: a package that fails
  // Verify has none of its programs started here.
  return VerifyVersions(dir, version, ctx.version_limit);
}

// The install phases after the checks and locks.
kit::Error InstallPhases(std::ostream& out, WindowsService& service, Options& o, const RunContext& ctx) {
  osenv::Env& env = ctx.env;
  out << "Install phase: validate resource limits\n";
  // sysconf gives -1 when it cannot tell. The max with 1 below keeps that from turning into
  // 4294967295 processors in the unsigned cast.
  long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  kit::Result<windowsagent::Limits> limits =
      windowsagent::ResolveLimits(o.Install.CPU, o.Install.Memory, static_cast<uint32_t>(std::max(processors, 1L)));
  // Just the error matters here; the resolved limits are not used further. Checking first means a
  // bad quota fails before a staging directory is made.
  if (!limits) return limits.error();
  kit::Result<std::string> staged = CreateUniqueDir(env, o.Install.Home, "install-");
  if (!staged) return staged.error();
  // Removes the staging directory on each way out from here on, success included. A failed removal
  // is ignored, so it does not hide the result of the install.
  struct RemoveStaged {
    osenv::Env& env;
    std::string dir;
    ~RemoveStaged() { (void)RemoveAll(env, dir); }
  } remove_staged{env, *staged};
  if (kit::Error err = ProtectDirectory(env, *staged)) return err;
  out << "Install phase: copy and verify package\n";
  if (kit::Error err = CopyPayload(env, o.Install.Payload, *staged)) return err;
  kit::Result<std::string> key = PublicKey(env, o.Install.PublicKey);
  if (!key) return key.error();
  if (kit::Error err = VerifyStaged(out, ctx, *staged, o.Version, *key)) return err;
  // Install gets the verified copy instead of the caller's directory, so a change to the source
  // after the check has no effect on what is installed.
  o.Install.Payload = *staged;
  out << "Install phase: generate configuration and change service\n";
  if (kit::Error err = Install(service, o.Install, InstallContext{env, out, ctx.start_limit})) return err;
  out << "Service running. Logs: " << o.Install.Home << "/logs\n";
  if (!service.manager().Supervises()) out << platform::kUnsupervisedNotice << "\n";
  return {};
}

// run-upgrade's steps after the lock and the result check. `temp` receives
// the temporary directory once it was made.
kit::Error UpgradeSteps(std::ostream& out, WindowsService& service, const Options& o, const RunContext& ctx,
                        std::string* temp) {
  osenv::Env& env = ctx.env;
  // Checked before the directory is made, so a bad version leaves no temporary directory and *temp
  // stays empty.
  if (!ValidVersion(o.Version)) return ErrInvalidUpgradeVersion;
  kit::Result<std::string> dir = CreateUniqueDir(env, o.Install.Home, "upgrade-");
  if (!dir) return dir.error();
  *temp = *dir;
  const std::string payload = *dir + "/payload";
  // The package gets a subdirectory of its own, which keeps package.zip and the backup, both
  // placed beside it, out of the tree that is verified.
  if (kit::Error err = env.CreateDir(payload, 0700)) return err;
  // Read before the download, so an unreadable key file fails without fetching anything.
  kit::Result<std::string> key = PublicKey(env, o.Install.PublicKey);
  if (!key) return key.error();
  // Addresses win over a package directory when both are given.
  if (!o.URLs.empty()) {
    out << "Upgrade phase: download and extract package\n";
    const std::string zip = *dir + "/package.zip";
    if (kit::Error err = Download(env, o.URLs, zip, ctx.package_limits)) return err;
    if (kit::Error err = Extract(env, zip, payload, *key, ctx.package_limits)) return err;
  } else if (!o.Install.Payload.empty()) {
    out << "Upgrade phase: stage local package\n";
    if (kit::Error err = CopyPayload(env, o.Install.Payload, payload)) return err;
  } else {
    return ErrMissingUpgradePackage;
  }
  out << "Upgrade phase: verify checksums and executable versions\n";
  // Both sources meet here, so a local package passes the same checks as a downloaded one before
  // the service is changed.
  if (kit::Error err = VerifyStaged(out, ctx, payload, o.Version, *key)) return err;
  // The backup lies inside the temporary directory, which RunUpgrade keeps on failure, so the
  // replaced programs' backup outlasts a failed run.
  if (kit::Error err = Upgrade(env, payload, o.Install.Directory, *dir + "/backup", o.Install.Home, service, out)) {
    return err;
  }
  out << "Upgraded to tessera-" << o.Version << ". Configuration and checkpoints preserved.\n";
  return {};
}

// run-upgrade, after the dispatch's checks and the machine-wide lock. The
// upgrade lock is let go before the resource job (reverse order of their
// declaration), and the result is written while both are held.
kit::Error RunUpgrade(std::ostream& out, WindowsService& service, const Options& o, const RunContext& ctx) {
  osenv::Env& env = ctx.env;
  // The joined job is held in this local until the function returns, so it covers the whole
  // upgrade.
  kit::Result<windowsagent::Joined> joined =
      windowsagent::JoinResources(ctx.env, o.Install.Home, o.Install.CPU, o.Install.Memory, ctx.job_places);
  if (!joined) return joined.error();
  // A version change that the daemon started runs among the service's
  // processes, which the service's stop would end.
  if (kit::Error err = service.manager().LeaveService(kServiceName)) return err;
  kit::Result<std::unique_ptr<osenv::FileLock>> lock = env.LockFile(o.Install.Home + "/upgrade.lock");
  if (!lock) {
    if (!kit::IsKind(lock.error(), kit::ErrorKind::kBusy)) return lock.error();
    // A run without an operation reports the conflict as an error. One with an operation ends
    // successfully and writes no result, which leaves the operation open for another attempt.
    if (o.Operation.empty()) return ErrAnotherRun;
    out << kDeferLine << "\n";
    return {};
  }
  // Comes before the result check, so an interrupted change is recovered even when this operation
  // turns out to be handled already.
  if (kit::Error err = RecoverInterruptedChange(env, o.Install.Home, service, out)) return err;
  // For the operation path /d/op these are /d/op.success and /d/op.fail. With no operation the
  // names are meaningless, and both uses below are guarded by a test for that.
  const std::string success = o.Operation + ".success";
  const std::string fail = o.Operation + ".fail";
  if (!o.Operation.empty()) {
    // An operation with a result has been handled.
    for (const std::string& result : {success, fail}) {
      // Lstat does not follow links, so even a dangling link under a result's name counts as a
      // result.
      kit::Result<osenv::FileInfo> info = env.Lstat(result);
      if (info) return {};
      // An error other than "not found" leaves open whether a result exists, so the run stops here
      // instead of risking a second upgrade for one operation.
      if (!osenv::IsNotExist(info.error())) return info.error();
    }
  }
  std::string temp;
  kit::Error err = UpgradeSteps(out, service, o, ctx, &temp);
  if (!o.Operation.empty()) {
    const basisfile::ReplaceOptions mode{.perm = 0600, .temp_path = ""};
    kit::Error written = err ? basisfile::WriteFileAtomic(env, fail, err.Message(), mode)
                             : basisfile::WriteFileAtomic(env, success, "installed tessera-" + o.Version, mode);
    // A result that could not be written makes the run fail even if the upgrade went through; the
    // temporary directory is then kept by the branch below.
    err = kit::Join({err, written});
  }
  // Empty when the steps failed before their directory was made, so there is nothing to report or
  // remove.
  if (!temp.empty()) {
    if (err) {
      out << "Upgrade evidence and backup: " << temp << "\n";
    } else if (kit::Error removed = RemoveAll(env, temp)) {
      // A failed removal is reported but not returned: the upgrade itself has succeeded.
      out << "Upgrade succeeded; temporary files remain at " << temp << ": " << removed.Message() << "\n";
    }
  }
  return err;
}

// The interactive upgrade: the same run-upgrade, by a copy of this
// installer in a worker directory run as a temporary service.
kit::Error ManualUpgrade(std::ostream& out, platform::ServiceManager& manager, const Options& o,
                         const InstallOptions& installed, const std::string& executable, const RunContext& ctx) {
  // Directories and quotas come from the installed service, not from the caller's options, so the
  // worker joins the resource job with the service's own limits. The package, version and key are
  // the caller's.
  std::vector<std::string> args = {
      "--package",         o.Install.Payload, "--version",    o.Version, "--install-directory",
      installed.Directory, "--home",          installed.Home, "--cpu",   installed.CPU,
      "--memory",          installed.Memory};
  if (!o.Install.PublicKey.empty()) args.insert(args.end(), {"--package-public-key", o.Install.PublicKey});
  kit::Result<UpgradeWorker> worker = UpgradeCommand(ctx.env, executable, installed.Home, args);
  if (!worker) return worker.error();
  return StartUpgradeService(manager, *worker, out,
                             UpgradeServiceContext{.env = ctx.env, .clock = ctx.clock, .wait_limit = ctx.worker_wait});
}

}  // namespace

kit::Result<std::string> RunningExecutable(const RunContext& ctx) {
  if (!ctx.executable.empty()) return ctx.executable;
  // The kernel's link names the program file itself, whatever name or relative path the process
  // was started with.
  return ctx.env.ReadLink("/proc/self/exe");
}

// Walks up from the path to the nearest part that exists, resolves that part and appends the
// missing names again. If /a/link points to /b and x does not exist, /a/link/x/y collects y, then
// x, and gives /b/x/y.
kit::Result<std::string> ResolveDirectory(osenv::Env& env, const std::string& path) {
  std::string current = Clean(path);
  std::vector<std::string> missing;
  for (;;) {
    kit::Result<osenv::FileInfo> info = env.Lstat(current);
    if (info) {
      // A dangling symbolic link passes Lstat but fails here, so it is an error and not taken for
      // a missing part. The same goes for a plain file on the way.
      kit::Result<std::string> final_path = FinalPath(env, current);
      if (!final_path) return final_path.error();
      std::string out = *final_path;
      // The names were collected deepest first, hence the reverse order. Clean then removes the
      // double slash that arises when the existing part is the root.
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out += "/" + *it;
      return Clean(out);
    }
    // A file on the way (ENOTDIR) is found as the nearest existing part.
    if (!osenv::IsNotExist(info.error()) && osenv::ErrnoOf(info.error()) != ENOTDIR) return info.error();
    // The top has been reached and even that does not exist; without this test the loop would not
    // end.
    if (Parent(current) == current) return info.error();
    std::string last = Base(current);
    // Windows drops trailing dots and spaces from names and reads a colon as a drive or stream
    // mark, so such a name could mean another directory than it says. Parts that exist are not
    // tested, since their final path is looked up.
    if (last.find(':') != std::string::npos || last.ends_with('.') || last.ends_with(' ')) {
      return kit::Errorf("ambiguous directory component: {}", last);
    }
    missing.push_back(last);
    current = Parent(current);
  }
}

kit::Error ValidateDirectories(osenv::Env& env, const std::string& program, const std::string& data,
                               const std::string& package) {
  std::vector<std::string> dirs = {program, data};
  if (!package.empty()) dirs.push_back(package);
  std::vector<std::string> resolved;
  for (const std::string& d : dirs) {
    if (d.empty() || d[0] != '/' || IsRoot(d)) {
      return kit::Error::New("installer requires absolute, non-root directories");
    }
    kit::Result<std::string> r = ResolveDirectory(env, d);
    if (!r) return kit::Errorf("resolve installer directory {}: {}", kit::Quote(d), r.error());
    // The test above saw just the spelling; a link that leads to the root is caught here.
    if (IsRoot(*r)) return kit::Error::New("installer directory must not resolve to a volume root");
    // Lower case makes the comparison ignore case, as Windows file names do; these forms serve for
    // comparing and are not handed back.
    const std::string mine = Lower(Clean(*r));
    for (const std::string& earlier : resolved) {
      // The added slash limits the match to whole components: /srv/tessera overlaps
      // /srv/Tessera/logs but not /srv/tessera2. Comparing with the earlier ones covers each pair
      // once.
      if (mine == earlier || mine.starts_with(earlier + "/") || earlier.starts_with(mine + "/")) {
        return kit::Error::New("program, data and package directories must not overlap");
      }
    }
    resolved.push_back(mine);
  }
  return {};
}

bool SameDirectory(osenv::Env& env, const std::string& a, const std::string& b) {
  if (Lower(Clean(a)) == Lower(Clean(b))) return true;
  // Stat follows links, so a link and its target compare equal by device and inode. If either path
  // cannot be examined, the answer is false.
  kit::Result<osenv::FileInfo> ia = env.Stat(a);
  kit::Result<osenv::FileInfo> ib = env.Stat(b);
  return ia && ib && ia->dev == ib->dev && ia->ino == ib->ino;
}

kit::Result<InstallOptions> InstalledOptions(WindowsService& service) {
  platform::ServiceManager& manager = service.manager();
  if (kit::Error err = manager.Open(kServiceName)) return InstalledServiceOpenError(err);
  kit::Result<platform::ServiceConfig> config = manager.Config(kServiceName);
  // Closed before the outcome of Config is looked at, so the handle is released on failure too;
  // both errors are then joined.
  kit::Error close = service.CloseService("installed.CloseServiceHandle");
  if (kit::Error err = kit::Join({config ? kit::Error() : config.error(), close})) return err;
  const std::vector<std::string>& args = config->command;
  if (args.empty() || args[0].empty()) return kit::Error::New("installed service has no executable");
  InstallOptions o;
  o.Directory = Parent(args[0]);
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Strips any number of leading dashes, so -home and --home are alike. For an argument of
    // dashes alone find_first_not_of gives npos, and the min limits the cut to its length.
    a.remove_prefix(std::min(a.find_first_not_of('-'), a.size()));
    size_t eq = a.find('=');
    std::string_view name = a.substr(0, eq);
    std::string* field = name == "cpu" ? &o.CPU : name == "memory" ? &o.Memory : name == "home" ? &o.Home : nullptr;
    if (field == nullptr) continue;
    // Both forms are read: --home=/d splits at the equals sign, while --home /d takes the next
    // argument and skips it in the loop. A repeated flag keeps its last value.
    if (eq != std::string_view::npos) {
      *field = std::string(a.substr(eq + 1));
    } else if (i + 1 < args.size()) {
      *field = args[++i];
    } else {
      field->clear();
    }
  }
  // Empty quotas are let through here; the upgrade command, which must pass them on, checks them
  // itself.
  if (o.Home.empty()) return kit::Error::New("installed service has no --home");
  return o;
}

// The order matters: local checks come first, then the upgrade hand-over, then the machine-wide
// lock, and after it the service's state, home's lock and the change.
kit::Error RunInstaller(std::ostream& out, Options o, const RunContext& ctx) {
  osenv::Env& env = ctx.env;
  if (!platform::Elevated()) return kit::Error::New("run the installer as Administrator");
  kit::Result<std::string> machine = platform::NativeMachine();
  if (!machine) return machine.error();
  if (*machine != "x86_64") return kit::Error::New("only Windows x86-64 is supported");
  kit::Result<std::string> running = RunningExecutable(ctx);
  if (!running) return running.error();
  const std::string executable = *running;
  const bool install_or_upgrade = o.Command == "install" || o.Command == "upgrade";
  // Noted before the defaults are filled in, because MatchInstallation must still tell a caller's
  // directory from a default one.
  const bool directory_given = !o.Install.Directory.empty();
  const bool home_given = !o.Install.Home.empty();
  if (!directory_given) o.Install.Directory = platform::ProgramFilesDir(env) + "/Tessera";
  if (!home_given) o.Install.Home = platform::ProgramDataDir(env) + "/Tessera";
  if (install_or_upgrade && o.Install.Payload.empty()) o.Install.Payload = Parent(executable);
  if (kit::Error err = ValidateDirectories(env, o.Install.Directory, o.Install.Home, o.Install.Payload)) return err;
  if (install_or_upgrade && SameDirectory(env, Parent(executable), o.Install.Directory)) {
    return kit::Error::New("run install/upgrade from the extracted ZIP, not from the installed program directory");
  }
  // run-upgrade replaces the program it runs from, and a running program's
  // file cannot be written: neither the replacement nor its rollback would
  // go through, and the service would be left stopped.
  if (o.Command == "run-upgrade" && SameDirectory(env, Parent(executable), o.Install.Directory)) {
    return ErrRunUpgradeFromProgramDir;
  }
  // The installer's own version stands in for install and upgrade. For run-upgrade an empty
  // version stays empty and is left to the check in UpgradeSteps.
  if (install_or_upgrade && o.Version.empty()) o.Version = std::string(kit::VersionNumber());

  std::unique_ptr<platform::ServiceManager> host = platform::HostServiceManager(
      ctx.state_dir.empty() ? platform::DefaultStateDir() : ctx.state_dir, ctx.systemd, env);
  platform::ServiceManager& manager = *host;
  WindowsService service(manager, &out, ctx.clock, ctx.limits, env);
  // Branches off before the lock is taken: the worker's run-upgrade needs that lock, and holding
  // it here while waiting for the worker would make it find another run.
  if (o.Command == "upgrade") {
    kit::Result<InstallOptions> installed = InstalledOptions(service);
    if (!installed) return installed.error();
    if (!SameDirectory(env, o.Install.Directory, installed->Directory) ||
        !SameDirectory(env, o.Install.Home, installed->Home) || installed->CPU.empty() || installed->Memory.empty()) {
      return kit::Error::New(
          "installed service directories or resource arguments do not match; specify its --home and "
          "--install-directory");
    }
    return ManualUpgrade(out, manager, o, *installed, executable, ctx);
  }

  // Held in this local until RunInstaller returns, so it spans the reading of the service's state
  // and the whole change.
  kit::Result<platform::MachineName> lock = platform::MachineName::Take(ctx.service_change_name);
  if (!lock) {
    if (!kit::IsKind(lock.error(), kit::ErrorKind::kBusy)) return lock.error();
    if (o.Command == "run-upgrade" && !o.Operation.empty()) {
      out << kDeferLine << "\n";
      return {};
    }
    return ErrAnotherRun;
  }

  kit::Result<InstallOptions> installed = InstalledOptions(service);
  if (!installed) {
    const kit::Error& err = installed.error();
    // The Unwrap test asks for an error with a cause, the form InstalledServiceOpenError builds.
    // With no service, uninstall has nothing to do and succeeds, install goes on with the
    // directories it has, and run-upgrade fails.
    if (kit::IsKind(err, platform::kErrorServiceDoesNotExist) && !err.Unwrap().ok()) {
      if (o.Command == "uninstall") return {};
      if (o.Command != "install") return err;
    } else if (kit::IsKind(err, platform::kErrorServiceMarkedForDelete) && !err.Unwrap().ok() &&
               o.Command == "uninstall") {
      // The service is already on its way out, so uninstall just sees the deletion through; there
      // is no command line left to match.
      return service.DeleteAndWait(ctx.limits.deletion);
    } else {
      return err;
    }
  } else if (kit::Error err = MatchInstallation(env, o, directory_given, home_given, *installed)) {
    return err;
  }
  // Checked again because MatchInstallation may have put the installed directories in place of
  // those validated earlier.
  if (kit::Error err = ValidateDirectories(env, o.Install.Directory, o.Install.Home, o.Install.Payload)) return err;
  if (kit::Error err = ProtectDirectory(env, o.Install.Home)) return err;
  // Dispatched before the lock below, since RunUpgrade takes upgrade.lock itself, after joining
  // the resource job; taking it here first would make that attempt collide with this one.
  if (o.Command == "run-upgrade") return RunUpgrade(out, service, o, ctx);
  kit::Result<std::unique_ptr<osenv::FileLock>> file_lock = env.LockFile(o.Install.Home + "/upgrade.lock");
  if (!file_lock) {
    if (kit::IsKind(file_lock.error(), kit::ErrorKind::kBusy)) return ErrAnotherRun;
    return file_lock.error();
  }
  // Both uninstall and install start from a recovered state, under both locks.
  if (kit::Error err = RecoverInterruptedChange(env, o.Install.Home, service, out)) return err;
  if (o.Command == "uninstall") {
    if (kit::Error err = UninstallService(service)) return err;
    out << "Service removed. Programs, configuration, UUID, logs and checkpoints are preserved.\n";
    return {};
  }
  return InstallPhases(out, service, o, ctx);
}

}  // namespace installer
