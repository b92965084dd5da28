// The agent's home: its directories, the single-instance lock and the state
// files written at every start.
//
//   <home>/data/tessera.lock   locked while an agent runs on this home
//   <home>/data/meta.json      the installation id and the first version
//   <home>/data/ops/           pushed configurations and operation files
//   <home>/logs/               the default log directory
//   <home>/agent_info.json     who runs, since when
//   <home>/pid                 the running agent's process id
//
// Everything here runs on the main task during start-up; nothing is safe to
// call from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/osenv/env.h"
#include "brisa/describe.h"
#include "common/host/host.h"
#include "common/tessera/tessera.h"
#include "kit/result.h"

namespace instance {

// The directories of one run.
struct Paths {
  std::string exe_dir;  // the directory of the program as invoked, absolute
  std::string home;     // option --home made absolute, else exe_dir
  std::string data;     // <home>/data
  std::string ops;      // <data>/ops
  std::string logs;     // <home>/logs
};

// The agent's process id, written by CreatePidFile and read by the
// resource monitor to watch its own process.
extern int64_t AgentPID;

// Resolves the directories from the program path as invoked (`argv0`) and
// option --home (`home_option`, empty when not given), and creates data,
// ops and logs (with every missing parent, mode 0755).
kit::Result<Paths> InitPaths(std::string_view argv0, std::string_view home_option, osenv::Env& env);

// The exclusive lock on <data>/tessera.lock, held until destroyed. A second
// agent on the same home, in this process or another, fails with
// "filelock: <path> already locked by another tessera".
class HomeLock {
 public:
  static kit::Result<std::unique_ptr<HomeLock>> Lock(const std::string& data_dir, osenv::Env& env);
  const std::string& path() const { return path_; }

 private:
  HomeLock(std::string path, std::unique_ptr<osenv::FileLock> lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::string path_;
  std::unique_ptr<osenv::FileLock> lock_;
};

// 1 when version a is newer than b, -1 when older, 0 when equal. Versions
// are dot-separated numbers; a missing or non-numeric component counts as 0
// ("2.4" equals "2.4.0" and "2.4.x").
int CompareVersions(std::string_view a, std::string_view b);

// The current version: "2.4.6" of the version text "tessera-2.4.6".
std::string CurrentVersion();

// Reads <data>/meta.json, or creates it with a new installation id; sets the
// life-cycle metric of this start (installed, upgraded, restarted or
// downgraded) and installs the id into `agent` (tessera::InitUUID). The file is
// rewritten when it has no version or no id, so that the id stays the same
// from one start to the next. An empty version is filled with this one.
kit::Error HandleMetaJson(const std::string& data_dir, tessera::Identity& agent, osenv::Env& env);

// The content of agent_info.json.
struct AgentInfo {
  std::string HostName;
  std::string Ip;
  std::string Version;
  std::string StartTime;
};
BRISA_DESCRIBE_BEGIN(AgentInfo, "instance.AgentInfo")
  BRISA_FIELD(HostName, R"(json:"hostname")")
  BRISA_FIELD(Ip, R"(json:"ip")")
  BRISA_FIELD(Version, R"(json:"version")")
  BRISA_FIELD(StartTime, R"(json:"start_time")")
BRISA_DESCRIBE_END()

// Writes <home>/agent_info.json (host name and IP of `host`, the current
// version, the local start time "2006.01.02 15:04:05"), after comparing the
// version the previous file names with the current one for the life-cycle
// metrics. Sets "tessera.start_timestamp".
kit::Error CreateAgentInfoFile(const std::string& home, const host::Identity& host, osenv::Env& env);

// Writes <home>/pid with this process's id (decimal, no newline) and sets
// AgentPID.
kit::Error CreatePidFile(const std::string& home, osenv::Env& env);

}  // namespace instance
