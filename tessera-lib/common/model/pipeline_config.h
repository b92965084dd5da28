// Pipeline configurations and rule contexts.
//
// A PipelineConfig is one pre-handled rule bound to what it collects on this
// host: the rule's own resolved paths for a host rule, the paths of one
// matching container for a container rule. The reloader makes it (a copy of
// the rule plus the target lists and a fresh Done channel), calls
// HandleTargetDirs, fills the container fields, takes the structure hash and
// publishes it in data::PipelineConfigs. The log input asks every published
// configuration whether it collects a discovered file (Match) and picks
// among several (Newer); each harvester reads its settings from the
// configuration it runs for.
//
// A RuleContext carries a rule's identity and its account's status record;
// it supplies the two callbacks of the rule's alarm loggers.
//
// Ownership and thread safety: a published PipelineConfig is shared by
// reference (std::shared_ptr) and is only read from then on. The caches
// behind ID, InputID, JsonString and FileLabels are filled at most once, safely for
// concurrent readers; Done is closed by the topic pipeline when the
// configuration stops. Everything else must be set before publication.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "basis/filepath/filepath.h"
#include "basis/logp/alarm_logger.h"
#include "brisa/describe.h"
#include "common/config.h"
#include "common/model/config.h"
#include "common/model/container.h"
#include "common/proto/log.h"
#include "kit/chan.h"
#include "kit/timer.h"
#include "monitor/metric/account_status.h"
#include "monitor/metric/file_metrics.h"

namespace basissymlink {
class FS;
}

namespace model {

// Identity and status record of one rule, for its alarms. Holds no lock of
// its own; the alarm buffer behind StatusMetrics locks itself, so the
// methods may be called from any thread.
struct RuleContext {
  std::string RuleID;   // the rule's ConfigID
  std::string TopicID;  // the rule's topic
  // The account's status record; null sends alarms nowhere.
  std::shared_ptr<metric::AccountStatus> StatusMetrics;

  // Adds an alarm of `alarm_type` for this rule to the account's buffer.
  void AddAlarm(std::string_view alarm_type, std::string_view message) const;
  template <class... Args>
  requires(sizeof...(Args) > 0) void AddAlarm(std::string_view alarm_type, fmt::format_string<Args...> format,
                                              Args&&... args) const {
    if (!StatusMetrics) return;
    StatusMetrics->Alarm().AddAlarm(alarm_type, TopicID, RuleID, format, std::forward<Args>(args)...);
  }
  // Whether the account's buffer takes another alarm now.
  bool IsValidToSendAlarm() const;
};
BRISA_DESCRIBE_BEGIN(RuleContext, "model.RuleContext")
  BRISA_FIELD(RuleID, R"(json:"RuleID,omitempty")")
  BRISA_FIELD(TopicID, R"(json:"TopicID,omitempty")")
BRISA_DESCRIBE_END()

// A new context for alarms that belong to no rule: empty ids and an
// agent-level status record of its own (account id empty, in no table, its
// alarm manager on `clock`'s wall time, which must outlive it). The run keeps
// one and hands it to whoever raises such alarms; the accounts' records are
// made with its manager (metric::StatusMetricsV2), so that every account's
// alarm upload carries them.
std::shared_ptr<RuleContext> NewAgentRuleContext(kit::Clock& clock = kit::SystemClock());

// An alarm logger over `logger` whose two callbacks are bound to `ctx`
// (kept alive by the logger). A null context gives callbacks that do
// nothing and never allow an alarm.
logp::AlarmLogger BindAlarmLogger(logp::Logger logger, std::shared_ptr<const RuleContext> ctx);

class PipelineConfig : public Config {
 public:
  PipelineConfig() = default;
  // A configuration over a copy of `rule`, with a fresh Done channel.
  explicit PipelineConfig(const Config& rule);

  // Shared by reference only: the caches and Done are per configuration.
  PipelineConfig(const PipelineConfig&) = delete;
  PipelineConfig& operator=(const PipelineConfig&) = delete;

  uint64_t Hash = 0;  // structure hash, set by the reloader
  std::vector<std::string> TargetPaths;
  // Container rules with per-target paths: where each entry of TargetPaths
  // lies, same index.
  std::vector<PathInfo> TargetPathInfos;
  std::vector<std::string> TargetExcludePaths;
  std::vector<std::string> TargetDirs;
  std::map<std::string, std::string> ContainerMetadata;
  std::vector<std::shared_ptr<proto::LogTag>> PbContainerMetadata;
  std::string ContainerID;  // empty for host rules
  std::string ServiceName;
  // Closed when the configuration stops (CloseDone); its harvesters end on
  // it, and a harvester waiting to hand a group to its pipeline gives up.
  kit::Chan<kit::Unit> Done;
  // Scrape settings of a metric pipeline; nothing in the agent sets them.
  std::string PrometheusScrapeYaml;
  std::vector<uint8_t> PrometheusScrapeDetail;

  // AccountID#TopicID#ConfigID#ContainerID, cached on first use.
  const std::string& ID() const;
  // ConfigID#ContainerID, cached on first use.
  const std::string& InputID() const;
  // AccountID#Region#ConfigID and AccountID#Region#TopicID.
  std::string GenConfigName() const;
  std::string GenTopicName() const;

  // Whether this configuration wins over `other`: the later rule creation
  // time wins; at equal times the greater InputID. Never newer than itself.
  bool Newer(const PipelineConfig& other) const;

  // Whether this configuration collects the file at `path`: the index of
  // the entry of TargetPaths that matched, nothing when none did. The
  // agent's allow and block lists (input.allowlist, input.blocklist) are
  // checked against the path and also against the file the path resolves
  // to, so that a link inside a collected directory cannot ship a file the
  // lists keep out; when a list is set and the path cannot be resolved,
  // nothing matches. Allocates only to resolve links, i.e. only when a list
  // is set. `agent` is the agent's record: its lists and, to resolve the
  // links on `fs`, its container modes.
  std::optional<int> Match(std::string_view path, const common::Config& agent, const basissymlink::FS& fs) const;
  // As Match, with the path's link target already resolved by the caller
  // (the log input resolves each found file once) and the agent's `input`
  // section `lists`. Allocation-free.
  std::optional<int> Match(std::string_view path, std::string_view resolved, const common::Input& lists) const;

  // Appends the directory of every absolute entry of TargetPaths: its part
  // before the first wildcard element, or its parent when it has none.
  // The host-root prefix and a bare "\" are left out.
  void HandleTargetDirs(filepath::Flavor flavor = filepath::kHostFlavor);

  // PbContainerMetadata := one log tag per entry of ContainerMetadata.
  void HandleContainerMetadata();

  // The structure hash of the configuration (structure_hash.h): the rule's
  // delivered content and the target fields, without the derived Handled
  // fields, the compiled patterns and what only names or dates a version of
  // the rule (ConfigName, Version, ModifyTimestamp). The reloader stores it
  // in Hash.
  kit::Result<uint64_t> ComputeHash() const;

  // The whole configuration as JSON, cached on first use; the encoder's
  // error text (also cached) when it cannot be encoded.
  const std::string& JsonString() const;

  // What the file metrics of every file this configuration collects share
  // (topic, input type, service, account, the rule's alarms, bound without
  // keeping the rule context alive), made on first use.
  const std::shared_ptr<const metric::FileLabels>& FileLabels() const;

  // Present for callers that treat configurations like lockable values; a
  // configuration is shared by reference and needs no lock.
  void Lock() const {}
  void Unlock() const {}

  // Closes Done; later calls do nothing. Safe from any thread.
  void CloseDone();

 private:
  std::once_flag done_once_;
  mutable std::once_flag id_once_;
  mutable std::once_flag input_id_once_;
  mutable std::once_flag json_once_;
  mutable std::once_flag labels_once_;
  mutable std::string id_;
  mutable std::string input_id_;
  mutable std::string json_string_;
  mutable std::shared_ptr<const metric::FileLabels> labels_;
};

// The embedded rule comes first (it is the only base, so it sits at offset
// 0): its fields are promoted to the top level of the JSON object, ahead of
// the configuration's own.
BRISA_DESCRIBE_BEGIN(PipelineConfig, "model.PipelineConfig")
  brisa_describer.Field<Config>("Config", 0, "", true, true);
  BRISA_FIELD(Hash, R"(json:"Hash,omitempty" hash:"-")")
  BRISA_FIELD(TargetPaths, R"(json:"TargetPaths,omitempty")")
  BRISA_FIELD(TargetPathInfos, R"(json:"TargetPathInfos,omitempty")")
  BRISA_FIELD(TargetExcludePaths, R"(json:"TargetExcludePaths,omitempty")")
  BRISA_FIELD(TargetDirs, R"(json:"TargetDirs,omitempty")")
  BRISA_FIELD(ContainerMetadata, R"(json:"ContainerMetadata,omitempty")")
  BRISA_FIELD(ContainerID, R"(json:"ContainerID,omitempty")")
  BRISA_FIELD(ServiceName, R"(json:"ServiceName,omitempty")")
  BRISA_FIELD(PrometheusScrapeYaml, R"(json:"PrometheusScrapeYaml,omitempty" hash:"-")")
  BRISA_FIELD(PrometheusScrapeDetail, R"(json:"PrometheusScrapeDetail")")
BRISA_DESCRIBE_END()

}  // namespace model
