/*
 * Turns a tenant's heartbeat answer into logging settings and into the outcome of its pending
 * operation. The number and kind of the operation give a file name in the ops directory, and the
 * files found there give the status. The member functions and the free functions that accept null
 * share their code by calling each other. The ops directory's path is shared state with its own
 * lock, which is released before any file is read.
 */
#include "common/data/heartbeat.h"

#include <mutex>

#include "platform/osenv/env.h"
#include "brisa/api.h"
#include "fmt/format.h"

namespace data {

namespace {

// The ops directory and the lock that guards it; constant-initialised, so
// usable from any static initialiser.
struct OpsPath {
  std::mutex mu;
  std::string path;  // guarded by mu
};
constinit OpsPath g_ops_path;

// Maps a kind to its file extension: operation 7 of kind modify_config is the file 7.yml. Kind
// none gives an empty extension.
std::string Suffix(const AgentOpsType& kind) {
  if (kind == kAgentOpsRestart) return "restart";
  if (kind == kAgentOpsModifyConfig) return "yml";
  if (kind == kAgentOpsChangeVersion) return "change_version";
  return "";
}

// Any Stat error counts as absent, not just a missing file.
bool Exists(osenv::Env& env, const std::string& path) { return env.Stat(path).ok(); }

// "ops" and "ops/" both give "ops/7.yml"; an empty dir leaves the bare name, which is then a
// relative path.
std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The whole content of a file, or the error of reading it as text, so that
// a failed read (a directory, an I/O error) is told apart from an empty
// file.
std::string ReadAllOrError(osenv::Env& env, const std::string& path) {
  auto file = env.NewReadableFile(path);
  if (!file) return file.error().Message();
  auto text = osenv::ReadAll(**file);
  if (!text) return text.error().Message();
  return *text;
}

}  // namespace

void SetAgentOpsPath(std::string dir) {
  std::lock_guard lock(g_ops_path.mu);
  g_ops_path.path = std::move(dir);
}

std::string AgentOpsPath() {
  std::lock_guard lock(g_ops_path.mu);
  return g_ops_path.path;
}

ServiceLoggingInfos GetServiceLoggingInfos(const HeartbeatResponse* r) {
  if (r == nullptr) return {};
  // The answer declares the status topic first, this result the business topic. Both are strings,
  // so a swap would still compile.
  return {r->EnableServiceLogging, r->TesseraBusinessTopicId, r->TesseraStatusTopicId};
}

VersionAndAgentOpsType GetVersionAndAgentOpsType(const HeartbeatResponse* r) {
  if (r == nullptr || r->AgentOps == nullptr) return {0, kAgentOpsNone};
  const AgentOps& ops = *r->AgentOps;
  if (ops.RestartTask) return {ops.Version, kAgentOpsRestart};
  if (ops.ModifyConfigTask) return {ops.Version, kAgentOpsModifyConfig};
  if (ops.ChangeVersionTask) return {ops.Version, kAgentOpsChangeVersion};
  return {ops.Version, kAgentOpsNone};
}

std::optional<AgentOpsResult> GetAgentOpsResult(const HeartbeatResponse* r, osenv::Env& env) {
  if (r == nullptr) return std::nullopt;
  return r->GetAgentOpsResult(env);
}

// The data:: prefix is needed: inside the class the member's name hides the free function.
ServiceLoggingInfos HeartbeatResponse::GetServiceLoggingInfos() const { return data::GetServiceLoggingInfos(this); }

VersionAndAgentOpsType HeartbeatResponse::GetVersionAndAgentOpsType() const {
  return data::GetVersionAndAgentOpsType(this);
}

std::optional<AgentOpsResult> HeartbeatResponse::GetAgentOpsResult(osenv::Env& env) const {
  return GetAgentOpsResultIn(AgentOpsPath(), env);
}

std::optional<AgentOpsResult> HeartbeatResponse::GetAgentOpsResultIn(const std::string& ops_dir,
                                                                     osenv::Env& env) const {
  auto [version, kind] = GetVersionAndAgentOpsType();
  // Both conditions must hold to report nothing: an operation numbered 0 that has a task is still
  // reported, and so is number 7 without a task, looked up as "7.".
  if (version == 0 && kind == kAgentOpsNone) return std::nullopt;

  const std::string name = fmt::format("{}.{}", version, Suffix(kind));
  const std::string op_file = Join(ops_dir, name);
  const std::string success_file = op_file + ".success";
  const std::string fail_file = op_file + ".fail";

  AgentOpsResult result;
  result.Version = version;
  // Result files count only while the operation's own file exists; otherwise the status stays
  // pending. With both result files present, failure wins because it is tested first.
  const bool op_exists = Exists(env, op_file);
  if (op_exists && Exists(env, fail_file)) {
    result.Status = kAgentOpsStatusFail;
    result.Error = ReadAllOrError(env, fail_file);
  } else if (op_exists && Exists(env, success_file)) {
    result.Status = kAgentOpsStatusSuccess;
  }
  return result;
}

std::shared_ptr<HeartbeatResponse> HeartbeatResult::GetHeartbeatResponse(const std::string& tenant) const {
  auto it = HeartbeatResponses.find(tenant);
  if (it == HeartbeatResponses.end()) return nullptr;
  return it->second;
}

std::string HeartbeatResult::JsonString() const {
  auto r = brisa::CompatConfig.MarshalIndent(*this, "", "  ");
  if (!r.ok()) return r.error().Message();
  return std::move(r).value();
}

kit::Result<std::string> HeartbeatResult::JsonStringV2() const { return brisa::CompatConfig.Marshal(*this); }

}  // namespace data
