// Heartbeat answers and the results of agent operations.
//
// Each heartbeat sends one request per tenant; the answer of a tenant
// (HeartbeatResponse) tells whether service logging is on, into which
// topics it goes, and may carry one pending agent operation. The agent
// writes that operation as a numbered file into the ops directory; the
// daemon executes it and leaves "<name>.success" or "<name>.fail" beside it.
// With the next heartbeat the agent reads the outcome back
// (GetAgentOpsResult) and reports it.
//
// A HeartbeatRegistry (the agent's GlobalHeartbeatResult) holds the latest
// answers of all tenants. The heartbeat replaces its map whole under the
// write lock; every reader holds the read lock around its use. The methods
// here take no lock themselves.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "brisa/describe.h"
#include "kit/result.h"
#include "platform/osenv/env.h"

namespace data {

struct RestartInfo {};
BRISA_DESCRIBE_BEGIN(RestartInfo, "data.RestartInfo")
BRISA_DESCRIBE_END()

struct ModifyConfigInfo {
  std::string Config;  // YAML text of the new configuration
};
BRISA_DESCRIBE_BEGIN(ModifyConfigInfo, "data.ModifyConfigInfo")
  BRISA_FIELD(Config, R"(json:"Config,omitempty")")
BRISA_DESCRIBE_END()

struct ChangeVersionInfo {
  std::string AgentVersion;  // the target version
};
BRISA_DESCRIBE_BEGIN(ChangeVersionInfo, "data.ChangeVersionInfo")
  BRISA_FIELD(AgentVersion, R"(json:"AgentVersion,omitempty")")
BRISA_DESCRIBE_END()

// A pending operation. At most one task is acted upon, in the order
// restart, configuration, version.
struct AgentOps {
  int64_t Version = 0;  // the operation's number, also that of its file
  std::shared_ptr<RestartInfo> RestartTask;
  std::shared_ptr<ModifyConfigInfo> ModifyConfigTask;
  std::shared_ptr<ChangeVersionInfo> ChangeVersionTask;
};
BRISA_DESCRIBE_BEGIN(AgentOps, "data.AgentOps")
  BRISA_FIELD(Version, R"(json:"Version,omitempty")")
  BRISA_FIELD(RestartTask, R"(json:"RestartTask,omitempty")")
  BRISA_FIELD(ModifyConfigTask, R"(json:"ModifyConfigTask,omitempty")")
  BRISA_FIELD(ChangeVersionTask, R"(json:"ChangeVersionTask,omitempty")")
BRISA_DESCRIBE_END()

// The kind of an operation.
using AgentOpsType = std::string;
inline constexpr const char* kAgentOpsRestart = "restart";
inline constexpr const char* kAgentOpsModifyConfig = "modify_config";
inline constexpr const char* kAgentOpsChangeVersion = "change_version";
inline constexpr const char* kAgentOpsNone = "none";

// Status values of AgentOpsResult.
inline constexpr int64_t kAgentOpsStatusPending = 0;  // not finished, or no result file
inline constexpr int64_t kAgentOpsStatusSuccess = 1;
inline constexpr int64_t kAgentOpsStatusFail = 2;

// The outcome of an operation as the next heartbeat reports it.
struct AgentOpsResult {
  int64_t Version = 0;
  int64_t Status = kAgentOpsStatusPending;
  // For a failure: the failure file's content, or the error of reading it.
  std::optional<std::string> Error;
};
BRISA_DESCRIBE_BEGIN(AgentOpsResult, "data.AgentOpsResult")
  BRISA_FIELD(Version, R"(json:"Version")")
  BRISA_FIELD(Status, R"(json:"Status")")
  BRISA_FIELD(Error, R"(json:"Error")")
BRISA_DESCRIBE_END()

// Whether the agent logs its own service logs, and to which topics.
struct ServiceLoggingInfos {
  bool Enabled = false;
  std::string BusinessTopicId;
  std::string StatusTopicId;

  bool operator==(const ServiceLoggingInfos&) const = default;
};

// The pending operation's number and kind.
struct VersionAndAgentOpsType {
  int64_t Version = 0;
  AgentOpsType Type = kAgentOpsNone;

  bool operator==(const VersionAndAgentOpsType&) const = default;
};

// The answer of one tenant to a heartbeat.
struct HeartbeatResponse {
  bool NeedUpdate = false;
  std::string AgentLatestVersion;
  bool EnableServiceLogging = false;
  std::string TesseraStatusTopicId;
  std::string TesseraBusinessTopicId;
  std::shared_ptr<data::AgentOps> AgentOps;

  ServiceLoggingInfos GetServiceLoggingInfos() const;
  // The operation's number and kind; (0, "none") without an operation.
  VersionAndAgentOpsType GetVersionAndAgentOpsType() const;
  // The outcome of the pending operation read from the ops directory
  // AgentOpsPath() of `env`; none when there is nothing to report.
  std::optional<AgentOpsResult> GetAgentOpsResult(osenv::Env& env) const;
  // As GetAgentOpsResult, reading the given ops directory.
  std::optional<AgentOpsResult> GetAgentOpsResultIn(const std::string& ops_dir, osenv::Env& env) const;
};
BRISA_DESCRIBE_BEGIN(HeartbeatResponse, "data.HeartbeatResponse")
  BRISA_FIELD(NeedUpdate, R"(json:"NeedUpdate,omitempty")")
  BRISA_FIELD(AgentLatestVersion, R"(json:"AgentLatestVersion,omitempty")")
  BRISA_FIELD(EnableServiceLogging, R"(json:"EnableServiceLogging,omitempty")")
  BRISA_FIELD(TesseraStatusTopicId, R"(json:"TesseraStatusTopicId,omitempty")")
  BRISA_FIELD(TesseraBusinessTopicId, R"(json:"TesseraBusinessTopicId,omitempty")")
  BRISA_FIELD(AgentOps, R"(json:"AgentOps,omitempty")")
BRISA_DESCRIBE_END()

// The same operations on an answer that may be absent (null): an absent
// answer gives (false, "", ""), (0, "none") and no result.
ServiceLoggingInfos GetServiceLoggingInfos(const HeartbeatResponse* r);
VersionAndAgentOpsType GetVersionAndAgentOpsType(const HeartbeatResponse* r);
std::optional<AgentOpsResult> GetAgentOpsResult(const HeartbeatResponse* r, osenv::Env& env);

// The latest answers, by tenant key.
struct HeartbeatResult {
  std::map<std::string, std::shared_ptr<HeartbeatResponse>> HeartbeatResponses;

  // The answer of a tenant, or null.
  std::shared_ptr<HeartbeatResponse> GetHeartbeatResponse(const std::string& tenant) const;
  // Indented JSON (two spaces, keys sorted); the encoder's error text on
  // failure.
  std::string JsonString() const;
  // Compact JSON.
  kit::Result<std::string> JsonStringV2() const;
};
BRISA_DESCRIBE_BEGIN(HeartbeatResult, "data.HeartbeatResult")
  BRISA_FIELD(HeartbeatResponses, R"(json:"HeartbeatResponses,omitempty")")
BRISA_DESCRIBE_END()

// The heartbeat registry: the latest answers with their lock. The heartbeat
// loop writes under the write lock, readers hold the read lock.
struct HeartbeatRegistry {
  mutable std::shared_mutex lock;
  HeartbeatResult result;  // guarded by lock
};

// The ops directory (data/ops under the home directory). Set once when the
// heartbeat loop is made, before any heartbeat runs.
void SetAgentOpsPath(std::string dir);
std::string AgentOpsPath();

}  // namespace data
