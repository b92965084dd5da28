/*
 * Decides which paths a collection rule picks up, derives the ids, labels and directories that go
 * with the rule, and routes alarms to its account status. Ids, file labels and the JSON text are
 * built on first use under std::call_once and then returned by reference, so the fields behind
 * them must be final before the first call. A path passes the agent's lists first, then the rule's
 * exclude patterns, then its targets.
 */
#include "common/model/pipeline_config.h"

#include "brisa/api.h"
#include "common/config.h"
#include "common/model/path_match.h"
#include "common/model/structure_hash.h"
#include "common/util/paths.h"

namespace model {

void RuleContext::AddAlarm(std::string_view alarm_type, std::string_view message) const {
  // Without an account status the alarm is dropped silently.
  if (!StatusMetrics) return;
  StatusMetrics->Alarm().AddAlarm(alarm_type, TopicID, RuleID, message);
}

bool RuleContext::IsValidToSendAlarm() const { return StatusMetrics && StatusMetrics->Alarm().IsValidToSendAlarm(); }

std::shared_ptr<RuleContext> NewAgentRuleContext(kit::Clock& clock) {
  return std::make_shared<RuleContext>(RuleContext{"", "", std::make_shared<metric::AccountStatus>("", clock)});
}

// Both callbacks hold a shared reference, so the logger keeps the context alive. A null context
// gives a logger without alarm callbacks.
logp::AlarmLogger BindAlarmLogger(logp::Logger logger, std::shared_ptr<const RuleContext> ctx) {
  if (!ctx) return logp::AlarmLogger(std::move(logger), nullptr, nullptr);
  return logp::AlarmLogger(
      std::move(logger), [ctx](std::string_view code, std::string_view message) { ctx->AddAlarm(code, message); },
      [ctx] { return ctx->IsValidToSendAlarm(); });
}

PipelineConfig::PipelineConfig(const Config& rule) : Config(rule), Done(kit::MakeChan<kit::Unit>()) {}

void PipelineConfig::CloseDone() {
  // Repeated or concurrent calls close the channel only once.
  std::call_once(done_once_, [this] {
    if (Done) Done.Close();
  });
}

const std::string& PipelineConfig::ID() const {
  std::call_once(id_once_, [this] { id_ = AccountID + "#" + TopicID + "#" + ConfigID + "#" + ContainerID; });
  return id_;
}

// Leaves out account and topic: ConfigID "r" with no container gives "r#", where ID() would give
// "acc#t#r#".
const std::string& PipelineConfig::InputID() const {
  std::call_once(input_id_once_, [this] { input_id_ = ConfigID + "#" + ContainerID; });
  return input_id_;
}

const std::shared_ptr<const metric::FileLabels>& PipelineConfig::FileLabels() const {
  std::call_once(labels_once_, [this] {
    auto labels = std::make_shared<metric::FileLabels>();
    labels->TopicId = TopicID;
    labels->InputType = InputType == kInputTypeContainer ? "Stdout" : "File";
    labels->ServiceName = ServiceName;
    labels->AccountId = AccountID;
    if (RuleContext) {
      // Weak: the rule context owns the account status that holds the
      // metrics, so a strong reference would keep all of them alive for ever.
      std::weak_ptr<model::RuleContext> weak = RuleContext;
      labels->AddAlarm = [weak](std::string_view code, std::string_view message) {
        // Once the rule context is gone, the alarm is dropped.
        if (std::shared_ptr<model::RuleContext> rc = weak.lock()) rc->AddAlarm(code, message);
      };
    }
    labels_ = std::move(labels);
  });
  return labels_;
}

std::string PipelineConfig::GenConfigName() const { return AccountID + "#" + Region + "#" + ConfigID; }

std::string PipelineConfig::GenTopicName() const { return AccountID + "#" + Region + "#" + TopicID; }

// The later creation time wins. On a tie the greater input id does, so "r2#" is newer than "r1#",
// and a config is never newer than itself.
bool PipelineConfig::Newer(const PipelineConfig& other) const {
  if (other.CreateTimestamp.Before(CreateTimestamp)) return true;
  if (!CreateTimestamp.Equal(other.CreateTimestamp)) return false;
  const std::string& mine = InputID();
  const std::string& theirs = other.InputID();
  return mine != theirs && mine > theirs;
}

namespace {

constexpr filepath::Flavor kFlavor = filepath::kHostFlavor;

// False for an empty list, which is why an empty allow list needs its own check in the caller.
bool AnyMatches(const std::vector<std::string>& patterns, std::string_view path) {
  for (const std::string& p : patterns) {
    if (PathMatch(kFlavor, p, path)) return true;
  }
  return false;
}

// The agent's allow and block lists for one path text.
bool PassesAgentLists(const common::Input& in, std::string_view path) {
  // An empty allow list admits every path. The block list is checked afterwards, so it wins when
  // both match.
  if (!in.Allowlist.empty() && !AnyMatches(in.Allowlist, path)) return false;
  if (!in.Blocklist.empty() && AnyMatches(in.Blocklist, path)) return false;
  return true;
}

}  // namespace

std::optional<int> PipelineConfig::Match(std::string_view path, const common::Config& agent,
                                         const basissymlink::FS& fs) const {
  const common::Input& in = agent.Input;
  // With no lists to check, the link target cannot change the answer, so the path stands in for it
  // and the file system is not touched.
  if (in.Allowlist.empty() && in.Blocklist.empty()) return Match(path, path, in);
  if (!PassesAgentLists(in, path)) return std::nullopt;
  // A path the lists cannot be checked for is not collected.
  kit::Result<std::string> resolved = util::ResolveSymlink(path, util::ResolveOptionsOf(agent).container_mode, fs);
  if (!resolved.ok()) return std::nullopt;
  return Match(path, *resolved, in);
}

std::optional<int> PipelineConfig::Match(std::string_view path, std::string_view resolved,
                                         const common::Input& in) const {
  if (!PassesAgentLists(in, path)) return std::nullopt;
  if (resolved != path && !PassesAgentLists(in, resolved)) return std::nullopt;
  if (AnyMatches(TargetExcludePaths, path)) return std::nullopt;
  for (size_t i = 0; i < TargetPaths.size(); ++i) {
    if (PathMatch(kFlavor, TargetPaths[i], path)) return static_cast<int>(i);
  }
  return std::nullopt;
}

void PipelineConfig::HandleTargetDirs(filepath::Flavor flavor) {
  for (const std::string& target : TargetPaths) {
    if (!filepath::IsAbs(flavor, target)) continue;
    std::string dir = util::ExtractNonWildcardPath(target, flavor).first;
    // When the extracted part is the whole target, its parent is used: /var/log/a.log gives
    // /var/log.
    if (dir == target) dir = filepath::Clean(flavor, filepath::Split(flavor, target).first);
    // Relative targets and those at the root add nothing, so indexes into TargetDirs need not line
    // up with TargetPaths.
    if (dir == util::kHostRoot || dir == "\\") continue;
    TargetDirs.push_back(std::move(dir));
  }
}

void PipelineConfig::HandleContainerMetadata() {
  // Cleared first, so a second run rebuilds the tags instead of doubling them.
  PbContainerMetadata.clear();
  PbContainerMetadata.reserve(ContainerMetadata.size());
  for (const auto& [key, value] : ContainerMetadata) {
    PbContainerMetadata.push_back(std::make_shared<proto::LogTag>(proto::LogTag{key, value}));
  }
}

const std::string& PipelineConfig::JsonString() const {
  std::call_once(json_once_, [this] {
    auto r = brisa::CompatConfig.Marshal(*this);
    // A failed encoding is kept too: later calls return the same error text.
    json_string_ = r.ok() ? std::move(r).value() : r.error().Message();
  });
  return json_string_;
}

kit::Result<uint64_t> PipelineConfig::ComputeHash() const { return StructureHashOf(*this); }

}  // namespace model
