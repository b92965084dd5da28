/*
 * Drives a version change of the daemon from operation files. After a one-time setup, a ticker
 * runs the check: unless the daemon runs in a container or the feature is switched off, it works
 * out the package regions and the running version, reads the target version from the newest
 * operation file and, when the two differ, launches the Windows installer as a separate process.
 * These steps pass values on through change_version_, so their order matters. That object's lock
 * is taken before the launch and held until a background task stops watching the installer, which
 * keeps ticks from launching a second one meanwhile.
 */
#include "daemon/daemon/change_version.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <regex>

#include <nlohmann/json.hpp>

#include "basis/file/safe_file_rotate.h"
#include "basis/filepath/filepath.h"
#include "brisa/api.h"
#include "common/credentials/config.h"
#include "daemon/daemon/daemon.h"
#include "deploy/windows/installer/package.h"
#include "deploy/windows/installer/transaction.h"
#include "deploy/windows/installer/upgrade_worker.h"
#include "kit/tasks.h"
#include "platform/osenv/descriptor.h"
#include "platform/osenv/error.h"
#include "platform/spawn.h"
#include "typeconv/time.h"

namespace tesseradaemon {
namespace {

constexpr filepath::Flavor kF = filepath::kHostFlavor;

// Returns every piece, empty ones included, so "a--b" split at '-' gives three and empty text
// gives one. Callers count the pieces to check a format. The pieces are views and stay valid only
// as long as the text.
std::vector<std::string_view> SplitAll(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (size_t from = 0;;) {
    size_t at = text.find(sep, from);
    parts.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// A piece that is missing, not wholly a number or too large for int64_t counts as 0, so "1.2"
// equals "1.2.0" and "rc1" reads as 0. A leading plus is dropped first, because from_chars takes
// none, and the pointer comparison then turns away "+-5".
int64_t VersionPart(const std::vector<std::string_view>& parts, size_t i) {
  if (i >= parts.size()) return 0;
  std::string_view p = parts[i];
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v, 10);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || (p.data() != parts[i].data() && p[0] == '-')) {
    return 0;
  }
  return v;
}

// The search goes on after the inserted text, so a replacement that contains the searched text is
// not replaced again. from must not be empty, or the loop would match forever.
void ReplaceAll(std::string* text, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = text->find(from, at)) != std::string::npos; at += to.size()) {
    text->replace(at, from.size(), to);
  }
}

// The section as it may be shown: the tenants' keys masked.
std::string MaskedCredentials(credentials::Config cfg) {
  auto mask = [](credentials::TenantConfig* t) {
    if (t == nullptr) return;
    if (!t->SecretId.empty()) t->SecretId = "******";
    if (!t->SecretKey.empty()) t->SecretKey = "******";
  };
  mask(&cfg.Tenant);
  for (auto* list : {&cfg.OldMultiTenantConfig, &cfg.NewMultiTenantConfig}) {
    for (auto& t : *list) {
      if (t) {
        // The copied section still shares these tenants with the caller's, so each is cloned
        // before masking; otherwise the keys in use would be overwritten.
        t = std::make_shared<credentials::TenantConfig>(*t);
        mask(t.get());
      }
    }
  }
  return brisa::CompatConfig.Marshal(cfg).value_or("{}");
}

}  // namespace

std::string MarshalChangeVersionData(const ChangeVersionData& data) {
  nlohmann::ordered_json j;
  j["start_time"] = data.StartTime;
  j["quill_region"] = data.QuillRegion;
  j["obrix_region"] = data.ObrixRegion;
  j["current_version"] = data.CurrentVersion;
  j["target_version"] = data.TargetVersion;
  // Keys keep the order of assignment, and invalid UTF-8 is replaced instead of making dump throw.
  return j.dump(1, '\t', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Compares piece by piece as numbers, so "1.10" is newer than "1.9", where a text comparison would
// say the opposite. Gives -1, 0 or 1.
int CompareVersions(std::string_view a, std::string_view b) {
  const auto pa = SplitAll(a, '.'), pb = SplitAll(b, '.');
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const int64_t x = VersionPart(pa, i), y = VersionPart(pb, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// The first set wins when a region is in both. The second set gives the two packages separate
// settings; a region in neither set is used as it is.
PackageRegions MapRegion(const common::VersionChange& settings, const std::string& region) {
  auto in = [&](const std::vector<std::string>& set) { return std::find(set.begin(), set.end(), region) != set.end(); };
  if (in(settings.TestRegions)) return {settings.TestEnvironment, settings.TestEnvironment};
  if (in(settings.SecondTestRegions)) return {settings.SecondTestEnvironment, settings.TestEnvironment};
  return {region, region};
}

kit::Result<std::vector<std::string>> WindowsUpgradeURLs(const common::VersionChange& settings,
                                                         const std::string& version, const PackageRegions& regions,
                                                         const std::string& url_template) {
  if (!url_template.empty()) {
    auto url = installer::PackageURL(url_template, version);
    if (!url.ok()) return url.error();
    return std::vector<std::string>{*url};
  }
  // Regions go into the addresses as text, so only lower-case letters and digits in runs joined by
  // single hyphens pass: "eu-west-1" does, "eu--west" and "eu/west" do not.
  static const std::regex kRegion("^[a-z0-9]+(-[a-z0-9]+)*$");
  if (!std::regex_match(regions.quill, kRegion) || !std::regex_match(regions.obrix, kRegion)) {
    return kit::Errorf("invalid package Region");
  }
  std::vector<std::string> urls;
  for (std::string address : settings.PackageURLTemplates) {
    ReplaceAll(&address, "{quill_region}", regions.quill);
    ReplaceAll(&address, "{obrix_region}", regions.obrix);
    auto url = installer::PackageURL(address, version);
    if (!url.ok()) return url.error();
    urls.push_back(*url);
  }
  return urls;
}

// Does not overrule an earlier verdict: nothing is written when a success file exists, and an
// existing fail file is kept and counts as no error, since kCreateNew refuses to overwrite it. If
// the look for the success file fails for a reason other than absence, that error is returned and
// nothing is written.
kit::Error RecordWindowsUpgradeFailure(osenv::Env& env, const std::string& path, const std::string& failure) {
  if (auto st = env.Lstat(path + ".success"); st.ok()) {
    return {};
  } else if (!osenv::IsNotExist(st.error())) {
    return st.error();
  }
  auto file = env.NewWritableFile(path + ".fail", osenv::WriteMode::kCreateNew, 0600);
  if (!file.ok()) return kit::IsKind(file.error(), kit::ErrorKind::kExists) ? kit::Error() : file.error();
  kit::Error err =
      (*file)->Append(fmt::format("Windows upgrade process failed: {}; inspect the operation log", failure));
  if (!err) err = (*file)->Sync();
  kit::Error close = (*file)->Close();
  return err ? err : close;
}

void TesseraDaemon::WatchChangeVersion() {
  const logp::Logger& log = deps_.logger;
  log.Infof("watch change_version agent_ops file started");
  // Must come before the first tick, which fills in the path patterns set here.
  PrepareChangeVersion();
  kit::Ticker tick = kit::NewTicker(settings_.ChangeVersion.CheckInterval, *deps_.clock);
  for (;;) {
    if (!NextTick(tick)) break;
    ChangeVersionTick();
    if (deps_.on_tick_handled) deps_.on_tick_handled("change_version");
  }
  log.Infof("done channel is closed");
  tick.Stop();
  log.Infof("watch change_version agent_ops file finished");
}

void TesseraDaemon::PrepareChangeVersion() {
  LoadDebugConfig();
  InitChangeVersionPaths();
}

const config::C& TesseraDaemon::RawConfig() const {
  // Without a configuration, lookups run against a shared empty one, so callers need no null check
  // and get their defaults. Being static, it outlives the returned reference.
  static const std::shared_ptr<config::C> kEmpty = config::C::New();
  return deps_.change_version.raw_config ? *deps_.change_version.raw_config : *kEmpty;
}

void TesseraDaemon::LoadDebugConfig() {
  ChangeVersionConfig& cv = change_version_;
  const config::C& raw = RawConfig();
  cv.debug_sh_path = raw.String("debug.change_version.tessera_sh_path", -1).value_or("");
  cv.debug_download_address = raw.String("debug.change_version.download_address", -1).value_or("");
  deps_.logger.Infof("debug.change_version.tessera_sh_path is: {}", cv.debug_sh_path);
  deps_.logger.Infof("debug.change_version.download_address is: {}", cv.debug_download_address);
}

void TesseraDaemon::InitChangeVersionPaths() {
  ChangeVersionConfig& cv = change_version_;
  cv.sh_path = filepath::Join(kF, {paths_.ops, "tessera.sh"});
  // %d stays as literal text here; HandleChangeVersionFile puts in the number of the operation.
  cv.log_path_pattern = filepath::Join(kF, {paths_.ops, "%d.change_version.log"});
  cv.data_path_pattern = filepath::Join(kF, {paths_.ops, "%d.change_version.data"});
  deps_.logger.Infof("tessera.sh path is: {}", cv.sh_path);
  deps_.logger.Infof("change_version_log path pattern is: {}", cv.log_path_pattern);
  deps_.logger.Infof("change_version_data path pattern is: {}", cv.data_path_pattern);
}

// One true key is enough; a key that is missing or cannot be read as a boolean counts as false.
bool TesseraDaemon::CheckRunInContainer() const {
  const config::C& raw = RawConfig();
  bool in = false;
  for (const char* key : {"oldagent.deploy_in_container", "oldagent.is_sidecar", "in_container", "sidecar_mode",
                          "daemonset_mode", "docker_mode"}) {
    in = in || raw.Bool(key, -1).value_or(false);
  }
  deps_.logger.Debugf(in ? "tessera run in container" : "tessera not run in container");
  return in;
}

bool TesseraDaemon::CheckChangeVersion() const {
  auto v = RawConfig().Bool("enable_change_version", -1);
  // Only a readable false turns the feature off; a missing or unreadable setting leaves it on.
  const bool enabled = !v.ok() || *v;
  deps_.logger.Debugf(enabled ? "tessera enable change_version" : "tessera explicitly disable change_version");
  return enabled;
}

kit::Result<std::string> TesseraDaemon::DetermineRegion() const {
  auto section = RawConfig().Child("output.quill", -1);
  if (!section.ok()) return kit::Errorf("get output.quill config fail: {}", section.error());
  credentials::Config cfg;
  if (kit::Error err = (*section)->Unpack(cfg)) return kit::Errorf("unpack output.quill config fail: {}", err);
  auto region = cfg.AnyRegion();
  if (!region.ok()) {
    return kit::Errorf("get any region from credentials_config: {} fail: {}", MaskedCredentials(cfg), region.error());
  }
  return region;
}

bool TesseraDaemon::AllowChangeVersionNow() const {
  const ChangeVersionConfig& cv = change_version_;
  // Any difference allows the change, so a lower target passes too. Versions that differ only in
  // trailing zero pieces, such as "1.2" and "1.2.0", count as equal.
  if (CompareVersions(cv.current_version, cv.target_version) != 0) return true;
  deps_.logger.Infof("tessera current version: {} is equal to target version: {}, not allow change_version now",
                     cv.current_version, cv.target_version);
  return false;
}

// One pass of the check. Regions and the current version are worked out anew and stored in
// change_version_ before the operation file is handled, because the comparison and the launch read
// them from there. Failures before that point are logged and end the pass, and the next tick tries
// again.
void TesseraDaemon::ChangeVersionTick() {
  const logp::Logger& log = deps_.logger;
  ChangeVersionConfig& cv = change_version_;
  const bool in_container = CheckRunInContainer();
  const bool enabled = CheckChangeVersion();
  if (in_container || !enabled) {
    log.Debugf("tessera disallow change_version");
    return;
  }
  log.Debugf("tessera allow change_version");
  auto region = DetermineRegion();
  if (!region.ok()) {
    log.Errorf("determine change_version region fail: {}", region.error());
    return;
  }
  log.Debugf("determined change_version region is: {}", *region);
  PackageRegions mapped = MapRegion(settings_.ChangeVersion, *region);
  cv.quill_region = mapped.quill;
  cv.obrix_region = mapped.obrix;
  log.Debugf("determined change_version quill_region is: {}", cv.quill_region);
  log.Debugf("determined change_version obrix_region is: {}", cv.obrix_region);
  const std::string& text = deps_.change_version.version_text;
  auto parts = SplitAll(text, '-');
  // The text must hold exactly one hyphen: "tessera-7.1.2" gives "7.1.2", while "7.1.2" and
  // "tessera-7.1.2-rc1" are refused.
  if (parts.size() != 2) {
    log.Errorf("tessera current version is invalid: {}", text);
    return;
  }
  cv.current_version = std::string(parts[1]);
  log.Debugf("tessera current version is: {}", cv.current_version);
  const bool handled = HandleNewestAgentOpsFile(log, *deps_.env, paths_.ops, kChangeVersionSuffix,
                                                [this](const OpsFile& op) { return HandleChangeVersionFile(op); });
  if (handled && AllowChangeVersionNow()) {
    if (kit::Error err = StartChangeVersion()) log.Errorf("start change_version fail: {}", err);
  }
}

// Fills the operation's paths and target version into change_version_; operation 7 gets
// "7.change_version.log" and "7.change_version.data". The paths are stored before the file is
// read, because a read or format error writes its message to fail_path.
kit::Error TesseraDaemon::HandleChangeVersionFile(const OpsFile& op) {
  const logp::Logger& log = deps_.logger;
  ChangeVersionConfig& cv = change_version_;
  log.Infof("detect change_version agent_ops file: {}", op.path);
  cv.path = op.path;
  cv.success_path = op.success;
  cv.fail_path = op.fail;
  log.Infof("change_version_path is: {}", cv.path);
  log.Infof("change_version_success_path is: {}", cv.success_path);
  log.Infof("change_version_fail_path is: {}", cv.fail_path);
  cv.log_path = cv.log_path_pattern;
  cv.data_path = cv.data_path_pattern;
  ReplaceAll(&cv.log_path, "%d", std::to_string(op.n));
  ReplaceAll(&cv.data_path, "%d", std::to_string(op.n));
  log.Infof("change_version_log_path is: {}", cv.log_path);
  log.Infof("change_version_data_path is: {}", cv.data_path);
  auto content = osenv::ReadFileToString(*deps_.env, op.path);
  kit::Error err;
  if (!content.ok()) {
    err = kit::Errorf("read change_version agent_ops file: {} fail: {}", op.path, content.error());
  } else if (auto parts = SplitAll(TrimSpace(*content), '-'); parts.size() == 2) {
    cv.target_version = std::string(parts[1]);
    log.Infof("target_version is: {}", cv.target_version);
    return {};
  } else {
    err = kit::Errorf("read change_version agent_ops file: {} fail: invalid version: {}", op.path, *content);
  }
  log.Errorf("{}", err);
  CreateChangeVersionAgentOpsFailFile(err.Message());
  return err;
}

kit::Error TesseraDaemon::StartChangeVersion() { return PlatformChangeVersion(); }

kit::Error TesseraDaemon::CreateChangeVersionData() {
  const ChangeVersionConfig& cv = change_version_;
  ChangeVersionData data{typeconv::Time::FromSys(deps_.clock->WallNow()).FormatRFC3339Nano(), cv.quill_region,
                         cv.obrix_region, cv.current_version, cv.target_version};
  const std::string text = MarshalChangeVersionData(data);
  if (kit::Error err = basisfile::WriteFileAtomic(*deps_.env, cv.data_path, text, {.perm = 0644, .temp_path = {}})) {
    return kit::Errorf("write change_version.data file: {} content: {} fail: {}", cv.data_path, text, err);
  }
  return {};
}

void TesseraDaemon::CreateChangeVersionAgentOpsFailFile(const std::string& text) {
  WriteOpsResult(deps_.logger, *deps_.env, change_version_.fail_path, text, "change_version agent_ops fail");
}

// On success the lock stays held, and WaitWindowsUpgrade releases it when it is done. A failed
// launch has started no waiter, so the lock is released here and the reason goes to the fail file.
kit::Error TesseraDaemon::PlatformChangeVersion() {
  // An installer launched earlier still runs: the operation is looked at
  // again on the next tick.
  if (!change_version_.TryLock()) return {};
  if (kit::Error err = LaunchWindowsUpgrade()) {
    change_version_.Unlock();
    CreateChangeVersionAgentOpsFailFile(err.Message());
    return err;
  }
  return {};
}

// Returns no error only once the waiter task has been started, since the caller leaves the lock to
// that task. Each failure on the way closes the log descriptor if it is open and, once the worker
// has been built, removes its directory.
kit::Error TesseraDaemon::LaunchWindowsUpgrade() {
  const ChangeVersionConfig& cv = change_version_;
  const ChangeVersionOptions& o = deps_.change_version;
  osenv::Env& env = *deps_.env;
  if (kit::Error err = CreateChangeVersionData()) return err;
  const std::string installer_path = filepath::Join(kF, {paths_.exe_dir, installer::kInstallerProgram});
  if (auto st = env.Stat(installer_path); !st.ok()) return st.error();
  auto urls = WindowsUpgradeURLs(settings_.ChangeVersion, cv.target_version, {cv.quill_region, cv.obrix_region},
                                 o.package_url_template);
  if (!urls.ok()) return urls.error();
  // A link planted in the operation directory is not followed.
  kit::Result<int> log_opened =
      osenv::OpenDescriptor(cv.log_path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!log_opened) return log_opened.error();
  const int log_fd = *log_opened;
  std::vector<std::string> args = {
      "--version", cv.target_version, "--install-directory", paths_.exe_dir, "--home", paths_.home, "--cpu", o.cpu,
      "--memory",  o.memory,          "--operation-path",    cv.path};
  if (!o.package_public_key.empty()) args.insert(args.end(), {"--package-public-key", o.package_public_key});
  for (const std::string& url : *urls) args.insert(args.end(), {"--url", url});
  auto worker = installer::UpgradeCommand(env, installer_path, paths_.home, args);
  if (!worker.ok()) {
    ::close(log_fd);
    return worker.error();
  }
  if (!upgrade_wake_) {
    auto wake = platform::Event::Create(false);
    if (!wake.ok()) {
      ::close(log_fd);
      return kit::Join({wake.error(), installer::RemoveAll(env, worker->dir)});
    }
    upgrade_wake_ = std::make_shared<platform::Event>(std::move(*wake));
  }
  // The installer restarts the service that runs this daemon: it leads a
  // session of its own, outside every group the daemon ends, and outlives
  // the daemon.
  platform::SpawnOptions spawn;
  spawn.path = worker->command.path;
  spawn.args = worker->command.args;
  spawn.env = platform::Environ();
  spawn.new_session = true;
  // The lambda gives the spawn a single result, so the log descriptor is closed in one place below
  // whether or not the child started. Input comes from /dev/null, and both output streams go to
  // the operation log.
  kit::Result<platform::Spawned> child = [&]() -> kit::Result<platform::Spawned> {
    kit::Result<int> null_fd = osenv::OpenDescriptor("/dev/null", O_RDONLY | O_CLOEXEC);
    if (!null_fd) return null_fd.error();
    spawn.fds = {{0, *null_fd}, {1, log_fd}, {2, log_fd}};
    kit::Result<platform::Spawned> spawned = platform::Spawn(spawn);
    ::close(*null_fd);
    return spawned;
  }();
  ::close(log_fd);
  if (!child.ok()) return kit::Join({child.error(), installer::RemoveAll(env, worker->dir)});
  deps_.logger.Infof("start Windows upgrade process: {} in {} successfully", child->pid, worker->dir);
  // Counted before the task starts, so that a wait on the group cannot miss it.
  upgrade_waiters_.Add(1);
  // The operation path is copied, since a later tick may store another one in change_version_
  // while the installer runs.
  kit::Go("daemon/upgrade_waiter", [this, child = *child, op = cv.path, wake = upgrade_wake_] {
    WaitWindowsUpgrade(child, op, *wake);
    upgrade_waiters_.Done();
  });
  return {};
}

// Three outcomes are possible: the wait itself fails, the installer exits with a code, or the wake
// event ends the wait with no code. A wait error or a nonzero code is recorded as a failure; a
// wake records nothing and does not stop the installer.
void TesseraDaemon::WaitWindowsUpgrade(const platform::Spawned& child, const std::string& op,
                                       const platform::Event& wake) {
  auto code = platform::WaitExitOrWake(child.pidfd, wake.handle());
  ::close(child.pidfd);
  std::string failure;
  if (!code.ok()) {
    failure = code.error().Message();
  } else if (code->has_value() && **code != 0) {
    failure = fmt::format("exit status {}", **code);
  }
  if (code.ok() && code->has_value()) {
    deps_.logger.Infof("Windows upgrade process: {} exited with code {}", child.pid, **code);
  }
  if (!failure.empty()) {
    if (kit::Error err = RecordWindowsUpgradeFailure(*deps_.env, op, failure)) {
      deps_.logger.Errorf("record Windows upgrade failure: {}", err);
    }
  }
  // Released after the failure has been recorded, so that no new launch starts before that, and
  // ahead of the callback, which runs with this upgrade's hold already gone.
  change_version_.Unlock();
  if (deps_.on_upgrade_ended) deps_.on_upgrade_ended();
}

}  // namespace tesseradaemon
