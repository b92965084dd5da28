/*
 * Prepares the home directory at start-up and records the start in it. InitPaths comes first,
 * because the other steps work in the directories it resolves and creates. HandleMetaJson and
 * CreateAgentInfoFile each compare the version in their own state file with the running one
 * through MarkStartKind. Both read the old file before replacing it, since afterwards the previous
 * version would be lost. Failures are returned with the path in the message and leave the decision
 * to the caller.
 */
#include "cmd/instance/home.h"

#include <unistd.h>

#include <charconv>
#include <ctime>
#include <vector>

#include "basis/file/safe_file_rotate.h"
#include "basis/filepath/filepath.h"
#include "basis/metric/metric_list.h"
#include "platform/osenv/error.h"
#include "brisa/api.h"
#include "common/host/host.h"
#include "common/tessera/meta.h"
#include "common/tessera/tessera.h"
#include "kit/error_kind.h"
#include "kit/version.h"

namespace instance {

// Stays 0 until CreatePidFile has succeeded.
int64_t AgentPID = 0;

namespace {

constexpr filepath::Flavor kF = filepath::kHostFlavor;

// The parts are views into `s`, so its text must outlive them. Empty parts are kept: "2..4" gives
// "2", "" and "4", and an empty string gives one empty part.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// A component past the end counts as 0, which makes "2.4" equal "2.4.0". A number too large for
// int64_t also becomes 0, while a leading minus is accepted: "-2" is -2 and sorts below 0.
int64_t ComponentValue(const std::vector<std::string_view>& parts, size_t i) {
  if (i >= parts.size()) return 0;
  int64_t v = 0;
  std::string_view p = parts[i];
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v, 10);
  // The parse has to use up the whole component; without the check on `end`, "4x" would count as 4
  // instead of 0.
  if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return 0;
  return v;
}

// Sets the life-cycle metric of a start from the version a state file names.
void MarkStartKind(std::string_view previous) {
  // An empty `previous` compares as 0, so any version above that counts as an upgrade.
  switch (CompareVersions(CurrentVersion(), previous)) {
    case 1:
      metric::TesseraUpgraded.Store(1);
      break;
    case -1:
      metric::TesseraDowngraded.Store(1);
      break;
    default:
      metric::TesseraRestarted.Store(1);
  }
}

}  // namespace

kit::Result<Paths> InitPaths(std::string_view argv0, std::string_view home_option, osenv::Env& env) {
  Paths p;
  // A bare program name has no directory part and resolves to the current directory.
  std::string dir = filepath::Clean(kF, filepath::Split(kF, argv0).first);
  auto exe = filepath::HostAbs(dir);
  if (!exe) return kit::Errorf("get absolute path for: {} fail: {}", argv0, exe.error());
  p.exe_dir = *exe;
  if (!home_option.empty()) {
    auto home = filepath::HostAbs(home_option);
    if (!home) return home.error();
    p.home = *home;
  } else {
    p.home = p.exe_dir;
  }
  p.data = filepath::Join(kF, {p.home, "data"});
  p.ops = filepath::Join(kF, {p.data, "ops"});
  p.logs = filepath::Join(kF, {p.home, "logs"});
  // data goes before ops, which lies inside it, so a home that cannot be written is reported under
  // the name of the data directory.
  if (kit::Error err = osenv::CreateDirs(env, p.data, 0755)) {
    return kit::Errorf("create data path: {} fail: {}", p.data, err);
  }
  if (kit::Error err = osenv::CreateDirs(env, p.ops, 0755)) {
    return kit::Errorf("create agent_ops path: {} fail: {}", p.ops, err);
  }
  if (kit::Error err = osenv::CreateDirs(env, p.logs, 0755)) {
    return kit::Errorf("create logs path: {} fail: {}", p.logs, err);
  }
  return p;
}

kit::Result<std::unique_ptr<HomeLock>> HomeLock::Lock(const std::string& data_dir, osenv::Env& env) {
  std::string path = filepath::Join(kF, {data_dir, "tessera.lock"});
  auto lock = env.LockFile(path);
  if (!lock) {
    // Only a lock held by someone else gets the "another tessera" message; a permission or disk
    // error keeps its own cause.
    if (kit::IsKind(lock.error(), kit::ErrorKind::kBusy)) {
      return kit::Errorf("filelock: {} already locked by another tessera", path);
    }
    return kit::Errorf("trylock filelock: {} fail: {}", path, lock.error());
  }
  // The constructor is private, which rules out std::make_unique. The returned object takes over
  // the lock and releases it when destroyed.
  return std::unique_ptr<HomeLock>(new HomeLock(path, std::move(*lock)));
}

// The first differing component decides, compared as a number: "2.10.0" against "2.9.9" stops at
// 10 > 9 and gives 1, where text order would say the opposite.
int CompareVersions(std::string_view a, std::string_view b) {
  auto pa = SplitDots(a), pb = SplitDots(b);
  for (size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
    int64_t x = ComponentValue(pa, i), y = ComponentValue(pb, i);
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

// Takes what lies between the first and the second dash: "tessera-2.4.6-rc1" would give "2.4.6". A
// text without a dash is returned whole.
std::string CurrentVersion() {
  std::string_view text = kit::VersionText();
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::string(text);
  text.remove_prefix(dash + 1);
  return std::string(text.substr(0, text.find('-')));
}

kit::Error HandleMetaJson(const std::string& data_dir, tessera::Identity& agent, osenv::Env& env) {
  std::string path = filepath::Join(kF, {data_dir, "meta.json"});
  // The version is filled in beforehand, so when there is no file the new one records the running
  // version.
  tessera::Meta meta{"", CurrentVersion()};
  auto found = tessera::ReadMetaFile(path, &meta, env);
  if (!found) return found.error();
  bool write = false;
  if (!*found) {
    metric::TesseraInstalled.Store(1);
    write = true;
  } else {
    // Must run before an empty version is filled in below, which would make the start look like a
    // restart. A version that is present is never updated, so after an upgrade later starts count
    // as upgrades too.
    MarkStartKind(meta.version);
    if (meta.version.empty()) {
      // The first version is unknown; this one is the earliest known.
      meta.version = CurrentVersion();
      write = true;
    }
  }
  if (meta.uuid.empty()) {
    auto id = tessera::NewUUID();
    if (!id) return id.error();
    meta.uuid = *id;
    // An installation id that changed from one start to the next would make
    // the agent look like a new machine to the log service.
    write = true;
  }
  if (write) {
    if (kit::Error err = tessera::WriteMetaFile(path, meta, env)) return err;
  }
  // Comes after the write: an id that could not be stored is not handed to `agent`.
  return tessera::InitUUID(meta.uuid, agent);
}

kit::Error CreateAgentInfoFile(const std::string& home, const host::Identity& host, osenv::Env& env) {
  std::string path = filepath::Join(kF, {home, "agent_info.json"});
  AgentInfo previous;
  // A missing, unreadable or malformed previous file is no error; the start just gets no
  // life-cycle metric from here.
  if (auto text = osenv::ReadFileToString(env, path); text.ok()) {
    if (brisa::CompatConfig.Unmarshal(*text, &previous).ok() && !previous.Version.empty()) {
      MarkStartKind(previous.Version);
    }
  }
  // One reading of the clock serves both the metric and the file, so the two agree.
  std::time_t now = std::time(nullptr);
  metric::TesseraStartTimestamp.Store(static_cast<int64_t>(now));
  std::tm local{};
  localtime_r(&now, &local);
  char when[32];
  std::strftime(when, sizeof when, "%Y.%m.%d %H:%M:%S", &local);
  AgentInfo info{host.Hostname, host.IP, CurrentVersion(), when};
  auto bytes = brisa::CompatConfig.MarshalIndent(info, "", "\t");
  if (!bytes) {
    return kit::Errorf("json marshal agent info: {{HostName:{} Ip:{} Version:{} StartTime:{}}} fail: {}", info.HostName,
                       info.Ip, info.Version, info.StartTime, bytes.error());
  }
  if (kit::Error err = basisfile::WriteFileAtomic(env, path, *bytes)) {
    // The failed step picks the wording: "create" when the new file could not be made, "write" for
    // any other step or error type.
    const auto* rep = kit::As<basisfile::ReplaceError>(err);
    if (rep != nullptr && rep->step() == basisfile::ReplaceStep::kCreate) {
      return kit::Errorf("create agent_info file: {} fail: {}", path, err);
    }
    return kit::Errorf("write agent_info file: {} fail: {}", path, err);
  }
  return {};
}

kit::Error CreatePidFile(const std::string& home, osenv::Env& env) {
  std::string path = filepath::Join(kF, {home, "pid"});
  int64_t pid = ::getpid();
  if (kit::Error err = basisfile::WriteFileAtomic(env, path, std::to_string(pid))) {
    const auto* rep = kit::As<basisfile::ReplaceError>(err);
    if (rep != nullptr && rep->step() == basisfile::ReplaceStep::kCreate) {
      return kit::Errorf("create pid file: {} fail: {}", path, err);
    }
    return kit::Errorf("write pid file: {} fail: {}", path, err);
  }
  // Set only once the file is in place; a failed write leaves the old value.
  AgentPID = pid;
  return {};
}

}  // namespace instance
