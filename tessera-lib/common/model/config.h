// The collection-rule model.
//
// model::Config is one collection rule as the log service delivers it in
// the configuration answer, plus the "handled" half that pre-handling fills
// from it and from the agent's own configuration. The delivered fields carry
// `json` tags with the answer's keys; fields the rest of the agent reads
// after pre-handling carry the Handled prefix.
//
// Field tags:
//   json:"Key,omitempty"  wire key of the field (omitted when empty)
//   json:"-"              never read or written as JSON
//   hash:"-"              left out of a pipeline configuration's structure
//                         hash; every other described field enters it
// Fields that are neither JSON nor hashed (compiled patterns, the rule
// context, the log-output copy of a metric rule, the user field list) are
// not described at all: no consumer of the descriptions needs them.
//
// Ownership: a rule is made by decoding, completed once by pre-handling and
// then only read. Copies share what sits behind shared_ptr (compiled
// patterns, configuration trees, sub-records); none of it is changed after
// pre-handling, so copies may be read from several threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basis/config/config.h"
#include "typeconv/time.h"
#include "brisa/describe.h"
#include "brisa/value.h"
#include "common/config.h"
#include "common/model/chain_share.h"
#include "common/util/pair.h"
#include "kit/duration.h"
#include "kit/errors.h"
#include "kit/result.h"

namespace regex {
class Regex;
}

namespace model {

struct RuleContext;  // identity and alarm callbacks of a rule

// Input kinds of a rule.
inline constexpr int64_t kInputTypeHost = 0;
inline constexpr int64_t kInputTypeContainer = 1;
inline constexpr int64_t kInputTypeContainerPathInfo = 2;
inline constexpr int64_t kInputTypeExtra = 3;

// Log types of a rule.
inline constexpr const char* kLogTypeJson = "json_log";
inline constexpr const char* kLogTypeDelimiter = "delimiter_log";
inline constexpr const char* kLogTypeFullRegex = "fullregex_log";
inline constexpr const char* kLogTypeMultiline = "multiline_log";
inline constexpr const char* kLogTypeMinimalist = "minimalist_log";
inline constexpr const char* kLogTypeSyslog = "sys_log";
inline constexpr const char* kLogTypeJournal = "journal_log";

// Multi-collect types.
inline constexpr const char* kMultiCollectsRuleID = "RuleID";
inline constexpr const char* kMultiCollectsTopicID = "TopicID";
inline constexpr const char* kMultiCollectsRuleName = "RuleName";
inline constexpr const char* kMultiCollectsTopicIDRuleID = "TopicIDRuleID";
inline constexpr const char* kMultiCollectsTopicIDRuleName = "TopicIDRuleName";

// A metric rule has ConfigType 1; any other value is a log rule.
inline constexpr int64_t kConfigTypeMetric = 1;

// Topic types as pre-handling writes them into Config::TopicType.
inline constexpr const char* kTopicTypeLog = "log";
inline constexpr const char* kTopicTypeMetric = "metric";

// The input name of rules of InputType 0 to 2.
inline constexpr const char* kInputNameLog = "log";

struct FilterKeyRegex {
  std::string Key;
  std::string Regex;
};
BRISA_DESCRIBE_BEGIN(FilterKeyRegex, "model.FilterKeyRegex")
  BRISA_FIELD(Key, R"(json:"Key,omitempty")")
  BRISA_FIELD(Regex, R"(json:"Regex,omitempty")")
BRISA_DESCRIBE_END()

struct ExcludePath {
  std::string Type;   // carried, not interpreted
  std::string Value;  // a path pattern
};
BRISA_DESCRIBE_BEGIN(ExcludePath, "model.ExcludePath")
  BRISA_FIELD(Type, R"(json:"Type,omitempty")")
  BRISA_FIELD(Value, R"(json:"Value,omitempty")")
BRISA_DESCRIBE_END()

// Parsing settings of a rule.
struct ExtractRule {
  std::string Delimiter;
  std::string Quote;
  std::string BeginRegex;  // first line of a multi-line record, matched whole
  std::string LogRegex;    // whole-record pattern of fullregex_log rules
  std::vector<std::string> Keys;
  std::string TimeKey;
  std::string TimeFormat;
  std::string TimeZone;
  std::string TimeExtractRegex;
  bool EnableNanosecond = false;
  std::vector<model::FilterKeyRegex> FilterKeyRegex;
  // A record the console processors fail on is still sent as its raw text
  // under UnMatchLogKey; both must be set.
  bool UnMatchUpLoadSwitch = false;
  std::string UnMatchLogKey;
};
BRISA_DESCRIBE_BEGIN(ExtractRule, "model.ExtractRule")
  BRISA_FIELD(Delimiter, R"(json:"Delimiter,omitempty")")
  BRISA_FIELD(Quote, R"(json:"Quote,omitempty")")
  BRISA_FIELD(BeginRegex, R"(json:"BeginRegex,omitempty")")
  BRISA_FIELD(LogRegex, R"(json:"LogRegex,omitempty")")
  BRISA_FIELD(Keys, R"(json:"Keys,omitempty")")
  BRISA_FIELD(TimeKey, R"(json:"TimeKey,omitempty")")
  BRISA_FIELD(TimeFormat, R"(json:"TimeFormat,omitempty")")
  BRISA_FIELD(TimeZone, R"(json:"TimeZone,omitempty")")
  BRISA_FIELD(TimeExtractRegex, R"(json:"TimeExtractRegex,omitempty")")
  BRISA_FIELD(EnableNanosecond, R"(json:"EnableNanosecond,omitempty")")
  BRISA_FIELD(FilterKeyRegex, R"(json:"FilterKeyRegex,omitempty")")
  BRISA_FIELD(UnMatchUpLoadSwitch, R"(json:"UnMatchUpLoadSwitch,omitempty")")
  BRISA_FIELD(UnMatchLogKey, R"(json:"UnMatchLogKey,omitempty")")
BRISA_DESCRIBE_END()

// Fields taken from the file path.
struct ParsePathRule {
  std::shared_ptr<regex::Regex> HandledRegex;  // compiled Regex; not described
  std::string PathSample;
  std::string Regex;
  std::vector<std::string> Keys;
};
BRISA_DESCRIBE_BEGIN(ParsePathRule, "model.ParsePathRule")
  BRISA_FIELD(PathSample, R"(json:"PathSample,omitempty")")
  BRISA_FIELD(Regex, R"(json:"Regex,omitempty")")
  BRISA_FIELD(Keys, R"(json:"Keys,omitempty")")
BRISA_DESCRIBE_END()

struct ShardHashKey {
  std::string HashKey;
};
BRISA_DESCRIBE_BEGIN(ShardHashKey, "model.ShardHashKey")
  BRISA_FIELD(HashKey, R"(json:"HashKey,omitempty")")
BRISA_DESCRIBE_END()

struct Plugin {
  // Each entry holds one processor name and its settings.
  std::vector<std::map<std::string, brisa::Value>> Processors;
};
BRISA_DESCRIBE_BEGIN(Plugin, "model.Plugin")
  BRISA_FIELD(Processors, R"(json:"processors,omitempty")")
BRISA_DESCRIBE_END()

// Further settings, carried as a JSON object inside Advanced.MoreConfig.
struct MoreConfig {
  std::optional<int64_t> IgnoreFileModifyTimeout;  // minutes
  std::optional<int64_t> CloseReadTimeout;         // seconds
  std::optional<bool> EnableHarvestWaitStopOther;
  std::optional<std::string> UnMatchContentTreatment;
  std::optional<int64_t> ReadDelaySkipBytes;
  std::vector<std::string> DropFixMeta;
  std::optional<bool> EnableLogFileVersion;
  std::string LogFileVersionKey;
};
BRISA_DESCRIBE_BEGIN(MoreConfig, "model.MoreConfig")
  BRISA_FIELD(IgnoreFileModifyTimeout, R"(json:"IgnoreFileModifyTimeout,omitempty")")
  BRISA_FIELD(CloseReadTimeout, R"(json:"CloseReadTimeout,omitempty")")
  BRISA_FIELD(EnableHarvestWaitStopOther, R"(json:"EnableHarvestWaitStopOther,omitempty")")
  BRISA_FIELD(UnMatchContentTreatment, R"(json:"UnMatchContentTreatment,omitempty")")
  BRISA_FIELD(ReadDelaySkipBytes, R"(json:"ReadDelaySkipBytes,omitempty")")
  BRISA_FIELD(DropFixMeta, R"(json:"DropFixMeta,omitempty")")
  BRISA_FIELD(EnableLogFileVersion, R"(json:"EnableLogFileVersion,omitempty")")
  BRISA_FIELD(LogFileVersionKey, R"(json:"LogFileVersionKey,omitempty")")
BRISA_DESCRIBE_END()

// Closing and reading settings. An absent optional differs from zero.
struct Advanced {
  std::optional<int64_t> CloseInactive;  // seconds
  std::optional<bool> CloseRemoved;
  std::optional<bool> CloseRenamed;
  std::optional<bool> CloseEOF;
  std::optional<int64_t> CloseTimeout;                // seconds
  std::optional<int64_t> NoLineTerminatorEOFMaxTime;  // seconds
  std::optional<std::string> MoreConfigStr;           // a JSON object as text
  std::shared_ptr<model::MoreConfig> MoreConfig;      // decoded MoreConfigStr
};
BRISA_DESCRIBE_BEGIN(Advanced, "model.Advanced")
  BRISA_FIELD(CloseInactive, R"(json:"CloseInactive,omitempty")")
  BRISA_FIELD(CloseRemoved, R"(json:"CloseRemoved,omitempty")")
  BRISA_FIELD(CloseRenamed, R"(json:"CloseRenamed,omitempty")")
  BRISA_FIELD(CloseEOF, R"(json:"CloseEOF,omitempty")")
  BRISA_FIELD(CloseTimeout, R"(json:"CloseTimeout,omitempty")")
  BRISA_FIELD(NoLineTerminatorEOFMaxTime, R"(json:"NoLineTerminatorEOFMaxTime,omitempty")")
  BRISA_FIELD(MoreConfigStr, R"(json:"MoreConfig,omitempty")")
  BRISA_FIELD(MoreConfig, R"(json:"-")")
BRISA_DESCRIBE_END()

// The user-defined part of a rule, decoded from Config::UserDefineRuleJson.
struct UserDefineRule {
  std::shared_ptr<model::ParsePathRule> ParsePathRule;
  std::shared_ptr<model::ShardHashKey> ShardHashKey;
  bool EnableRawLog = false;
  std::string RawLogKey;
  std::map<std::string, std::string> Fields;
  std::shared_ptr<model::Plugin> Plugin;
  std::shared_ptr<model::Advanced> Advanced;
  bool TailFiles = false;
  int64_t TailSizeKb = 0;
  std::optional<int64_t> IgnoreOlder;  // hours
  bool EnableHostname = false;
  std::string HostnameKey;
  bool EnableHostGroupLabel = false;
  std::string HostGroupLabelKey;
  std::string MultiCollectsType;
};
BRISA_DESCRIBE_BEGIN(UserDefineRule, "model.UserDefineRule")
  BRISA_FIELD(ParsePathRule, R"(json:"ParsePathRule,omitempty")")
  BRISA_FIELD(ShardHashKey, R"(json:"ShardHashKey,omitempty")")
  BRISA_FIELD(EnableRawLog, R"(json:"EnableRawLog,omitempty")")
  BRISA_FIELD(RawLogKey, R"(json:"RawLogKey,omitempty")")
  BRISA_FIELD(Fields, R"(json:"Fields,omitempty")")
  BRISA_FIELD(Plugin, R"(json:"Plugin,omitempty")")
  BRISA_FIELD(Advanced, R"(json:"Advanced,omitempty")")
  BRISA_FIELD(TailFiles, R"(json:"TailFiles,omitempty")")
  BRISA_FIELD(TailSizeKb, R"(json:"TailSizeKb,omitempty")")
  BRISA_FIELD(IgnoreOlder, R"(json:"IgnoreOlder,omitempty")")
  BRISA_FIELD(EnableHostname, R"(json:"EnableHostname,omitempty")")
  BRISA_FIELD(HostnameKey, R"(json:"HostnameKey,omitempty")")
  BRISA_FIELD(EnableHostGroupLabel, R"(json:"EnableHostGroupLabel,omitempty")")
  BRISA_FIELD(HostGroupLabelKey, R"(json:"HostGroupLabelKey,omitempty")")
  BRISA_FIELD(MultiCollectsType, R"(json:"MultiCollectsType,omitempty")")
BRISA_DESCRIBE_END()

using RegexMap = std::map<std::string, std::shared_ptr<regex::Regex>>;

struct KubernetesRule {
  // Compiled forms of the patterns below, filled by pre-handling.
  std::shared_ptr<regex::Regex> HandledNamespaceNameRegex;
  std::shared_ptr<regex::Regex> HandledWorkloadNameRegex;
  std::shared_ptr<regex::Regex> HandledPodNameRegex;
  RegexMap HandledIncludePodLabelRegex;
  RegexMap HandledExcludePodLabelRegex;
  RegexMap HandledIncludePodAnnotationRegex;
  RegexMap HandledExcludePodAnnotationRegex;

  std::string NamespaceNameRegex;
  std::string WorkloadType;
  std::string WorkloadNameRegex;
  std::string PodNameRegex;
  std::map<std::string, std::string> IncludePodLabelRegex;
  std::map<std::string, std::string> ExcludePodLabelRegex;
  std::map<std::string, std::string> IncludePodAnnotationRegex;
  std::map<std::string, std::string> ExcludePodAnnotationRegex;
  bool EnableAllLabelTag = false;
  std::map<std::string, std::string> LabelTag;
  std::map<std::string, std::string> AnnotationTag;
  std::map<std::string, bool> DropFixMeta;
};
BRISA_DESCRIBE_BEGIN(KubernetesRule, "model.KubernetesRule")
  BRISA_FIELD(NamespaceNameRegex, R"(json:"NamespaceNameRegex,omitempty")")
  BRISA_FIELD(WorkloadType, R"(json:"WorkloadType,omitempty")")
  BRISA_FIELD(WorkloadNameRegex, R"(json:"WorkloadNameRegex,omitempty")")
  BRISA_FIELD(PodNameRegex, R"(json:"PodNameRegex,omitempty")")
  BRISA_FIELD(IncludePodLabelRegex, R"(json:"IncludePodLabelRegex,omitempty")")
  BRISA_FIELD(ExcludePodLabelRegex, R"(json:"ExcludePodLabelRegex,omitempty")")
  BRISA_FIELD(IncludePodAnnotationRegex, R"(json:"IncludePodAnnotationRegex,omitempty")")
  BRISA_FIELD(ExcludePodAnnotationRegex, R"(json:"ExcludePodAnnotationRegex,omitempty")")
  BRISA_FIELD(EnableAllLabelTag, R"(json:"EnableAllLabelTag,omitempty")")
  BRISA_FIELD(LabelTag, R"(json:"LabelTag,omitempty")")
  BRISA_FIELD(AnnotationTag, R"(json:"AnnotationTag,omitempty")")
  BRISA_FIELD(DropFixMeta, R"(json:"DropFixMeta,omitempty")")
BRISA_DESCRIBE_END()

// Container selection of a container rule.
struct ContainerRule {
  std::shared_ptr<regex::Regex> HandledContainerNameRegex;
  RegexMap HandledIncludeContainerLabelRegex;
  RegexMap HandledExcludeContainerLabelRegex;
  RegexMap HandledIncludeContainerEnvRegex;
  RegexMap HandledExcludeContainerEnvRegex;

  // A non-empty stream makes the rule collect the container's standard output.
  std::string Stream;
  std::string ContainerNameRegex;
  std::map<std::string, std::string> IncludeContainerLabelRegex;
  std::map<std::string, std::string> ExcludeContainerLabelRegex;
  std::map<std::string, std::string> IncludeContainerEnvRegex;
  std::map<std::string, std::string> ExcludeContainerEnvRegex;
  std::map<std::string, std::string> EnvTag;
  model::KubernetesRule KubernetesRule;
};
BRISA_DESCRIBE_BEGIN(ContainerRule, "model.ContainerRule")
  BRISA_FIELD(Stream, R"(json:"Stream,omitempty")")
  BRISA_FIELD(ContainerNameRegex, R"(json:"ContainerNameRegex,omitempty")")
  BRISA_FIELD(IncludeContainerLabelRegex, R"(json:"IncludeContainerLabelRegex,omitempty")")
  BRISA_FIELD(ExcludeContainerLabelRegex, R"(json:"ExcludeContainerLabelRegex,omitempty")")
  BRISA_FIELD(IncludeContainerEnvRegex, R"(json:"IncludeContainerEnvRegex,omitempty")")
  BRISA_FIELD(ExcludeContainerEnvRegex, R"(json:"ExcludeContainerEnvRegex,omitempty")")
  BRISA_FIELD(EnvTag, R"(json:"EnvTag,omitempty")")
  BRISA_FIELD(KubernetesRule, R"(json:"KubernetesRule")")
BRISA_DESCRIBE_END()

// Effective harvester closing settings. A zero duration turns a check off.
struct CloserConfig {
  kit::Duration CloseInactive{0};
  bool CloseRemoved = false;
  bool CloseRenamed = false;
  bool CloseEOF = false;
  kit::Duration CloseTimeout{0};
  kit::Duration CloseReadTimeout{0};
};
BRISA_DESCRIBE_BEGIN(CloserConfig, "model.CloserConfig")
  BRISA_FIELD(CloseInactive, R"(json:"CloseInactive,omitempty")")
  BRISA_FIELD(CloseRemoved, R"(json:"CloseRemoved,omitempty")")
  BRISA_FIELD(CloseRenamed, R"(json:"CloseRenamed,omitempty")")
  BRISA_FIELD(CloseEOF, R"(json:"CloseEOF,omitempty")")
  BRISA_FIELD(CloseTimeout, R"(json:"CloseTimeout,omitempty")")
  BRISA_FIELD(CloseReadTimeout, R"(json:"CloseReadTimeout,omitempty")")
BRISA_DESCRIBE_END()

// Causes of the pre-handling failures for a rule without a topic or tenant.
inline const kit::Error& ErrEmptyTopic = kit::Sentinel("empty topic");
inline const kit::Error& ErrEmptyTenantName = kit::Sentinel("empty tenant name");

// Pattern helpers of pre-handling: the pattern is compiled as "^(" p ")$"
// (matched whole). An empty pattern / an empty map gives none and no error.
kit::Result<std::shared_ptr<regex::Regex>> CompileRegex(std::string_view pattern);
kit::Result<RegexMap> CompileRegexMap(const std::map<std::string, std::string>& patterns);
// The multi-collect id of a rule for a multi-collect type (compared
// exactly): "ri::<rule id>", "ti::<topic id>", "rn::<rule name>",
// "tiri::<topic id>@<rule id>", "tirn::<topic id>@<rule name>".
kit::Result<std::string> GenerateMultiCollectsId(std::string_view topic_id, std::string_view rule_id,
                                                 std::string_view rule_name, std::string_view type);

// One collection rule.
struct Config {
  // ---- handled half (filled by pre-handling) ----
  std::vector<std::string> HandledPaths;
  std::vector<std::string> HandledExcludePaths;
  // Processor configurations, in the order the harvester runs them.
  std::vector<std::shared_ptr<config::C>> HandledConsoleProcessorsConfig;
  // What the chains built from HandledConsoleProcessorsConfig share (a data
  // key, say); made anew with it by every pre-handling. Not described.
  std::shared_ptr<ChainShare> HandledProcessorsShare;
  util::PairList HandledFields;  // user fields added to each record; not described
  kit::Duration HandledIgnoreOlder{0};
  bool HandledTailFiles = false;
  int64_t HandledTailSize = 0;  // bytes
  std::shared_ptr<CloserConfig> HandledCloserConfig;
  std::string HandledMultiCollectsType;
  std::string HandledMultiCollectsId;
  kit::Duration HandledNoLineTerminatorEOFMaxTime{0};
  kit::Duration HandledIgnoreFileModifyTimeout{0};
  int64_t HandledReadDelaySkipBytes = 0;
  bool HandledEnableStopOtherInWait = false;
  std::string UnMatchedContentTreatment;
  bool HandledEnableLogFileVersion = false;
  std::string HandledLogFileVersionKey;
  bool HandledEnableLogOffset = false;
  std::string HandledLogStartOffsetKey;
  std::string HandledLogEndOffsetKey;

  // ---- delivered half ----
  // Acknowledger settings; absent (written null) differs from empty.
  std::optional<std::map<std::string, brisa::Value>> Acker;
  std::string ConfigID;
  std::string ConfigName;
  std::string AccountID;
  std::string Region;
  std::string TopicID;
  int64_t Version = 0;
  std::vector<std::string> Paths;
  std::string LogType;
  model::ExtractRule ExtractRule;
  std::vector<ExcludePath> ExcludePaths;
  model::UserDefineRule UserDefineRule;  // decoded UserDefineRuleJson
  std::string UserDefineRuleJson;
  std::map<std::string, std::string> Fields;
  int64_t InputType = 0;
  model::ContainerRule ContainerRule;
  typeconv::Time CreateTimestamp;
  typeconv::Time ModifyTimestamp;
  bool IsStsCred = false;
  int64_t ConfigType = 0;
  std::string TopicType;  // "log", "metric" or empty (log rules)
  std::string PrometheusScrapeYaml;
  std::vector<std::shared_ptr<config::C>> MetricProcessorConfig;
  std::map<std::string, brisa::Value> MetricScrapeConfig;  // decoded MetricScrapeConfigStr
  std::string MetricScrapeConfigStr;
  std::string InputName;
  // The log-output copy of a metric rule of a log topic; not described.
  std::shared_ptr<Config> MetricToLogOutputRule;
  // Identity and alarm callbacks of the rule; not described.
  std::shared_ptr<model::RuleContext> RuleContext;
  std::string LogDetailConfigStr;
  std::map<std::string, brisa::Value> LogExtraJsonConfig;  // decoded LogDetailConfigStr

  // The rule as one JSON object (map keys sorted); the encoder's error text
  // when it cannot be encoded.
  std::string JsonString() const;
  // New lists holding the resolved paths; changing them leaves the rule alone.
  std::vector<std::string> ClonePaths() const;
  std::vector<std::string> CloneExcludePaths() const;
  // TopicType is "log" in any letter case.
  bool IsLogTopicType() const;
  // An extra-input rule reading the system log / the journal.
  bool IsSyslog() const;
  bool IsJournalLog() const;

  // Pre-handling (prehandle.cc): completes a decoded rule in place so the
  // agent can run it. Runs once, on the fetching task, before the rule is
  // published. A failure leaves the rule partly filled; callers drop it.
  // Rule content never goes through reference expansion: the processor
  // configuration trees built here hold the rule's texts literally.
  //
  // A log rule, with the agent's record `agent` (input.log's defaults and
  // overrides, checkpointer.state_multi_collects_type and the path options,
  // util::ResolveOptionsOf); every failure reads
  // "pre handle field: <label> of config: <rule JSON> fail: <cause>".
  kit::Error PreHandle(const common::Config& agent);
  // A metric rule (ConfigType 1); failures are not wrapped.
  kit::Error PreHandleForMetric();
  // Appends the trees of the "processors" entry of MetricScrapeConfig to
  // MetricProcessorConfig.
  kit::Error PreHandleMetricProcessors();

 private:
  kit::Error HandleExtraLogDetailConfig();
  std::shared_ptr<CloserConfig> NewHandledCloserConfig(const common::Log& log) const;
  kit::Result<std::vector<std::shared_ptr<config::C>>> NewHandledConsoleProcessorsConfig() const;
  kit::Result<std::vector<std::shared_ptr<config::C>>> NewConsoleProcessorsConfig() const;
  kit::Result<std::shared_ptr<config::C>> NewLogTypeConfig() const;
  kit::Result<std::shared_ptr<config::C>> NewLogFilterConfig() const;
  kit::Result<std::shared_ptr<config::C>> NewTimeParserConfig() const;
  void PreHandleMetricToLogOutputRule();
};
BRISA_DESCRIBE_BEGIN(Config, "model.Config")
  BRISA_FIELD(HandledPaths, R"(json:"HandledPaths,omitempty" hash:"-")")
  BRISA_FIELD(HandledExcludePaths, R"(json:"HandledExcludePaths,omitempty" hash:"-")")
  BRISA_FIELD(HandledConsoleProcessorsConfig, R"(json:"-" hash:"-")")
  BRISA_FIELD(HandledIgnoreOlder, R"(json:"HandledIgnoreOlder,omitempty" hash:"-")")
  BRISA_FIELD(HandledTailFiles, R"(json:"HandledTailFiles,omitempty" hash:"-")")
  BRISA_FIELD(HandledTailSize, R"(json:"HandledTailSize,omitempty" hash:"-")")
  BRISA_FIELD(HandledCloserConfig, R"(json:"HandledCloserConfig,omitempty" hash:"-")")
  BRISA_FIELD(HandledMultiCollectsType, R"(json:"HandledMultiCollectsType,omitempty" hash:"-")")
  BRISA_FIELD(HandledMultiCollectsId, R"(json:"HandledMultiCollectsId,omitempty" hash:"-")")
  BRISA_FIELD(HandledNoLineTerminatorEOFMaxTime, R"(json:"HandledNoLineTerminatorEOFMaxTime,omitempty" hash:"-")")
  BRISA_FIELD(HandledIgnoreFileModifyTimeout, R"(json:"HandledIgnoreFileModifyTimeout,omitempty" hash:"-")")
  BRISA_FIELD(HandledReadDelaySkipBytes, R"(json:"ReadDelaySkipBytes,omitempty" hash:"-")")
  BRISA_FIELD(HandledEnableStopOtherInWait, R"(json:"HandledEnableStopOtherInWait,omitempty" hash:"-")")
  BRISA_FIELD(UnMatchedContentTreatment, R"(json:"UnMatchedContentTreatment,omitempty" hash:"-")")
  BRISA_FIELD(HandledEnableLogFileVersion, R"(json:"HandledEnableLogFileVersion,omitempty" hash:"-")")
  BRISA_FIELD(HandledLogFileVersionKey, R"(json:"HandledLogFileVersionKey,omitempty" hash:"-")")
  BRISA_FIELD(HandledEnableLogOffset, R"(json:"HandledEnableLogOffset,omitempty" hash:"-")")
  BRISA_FIELD(HandledLogStartOffsetKey, R"(json:"HandledLogStartOffsetKey,omitempty" hash:"-")")
  BRISA_FIELD(HandledLogEndOffsetKey, R"(json:"HandledLogEndOffsetKey,omitempty" hash:"-")")
  BRISA_FIELD(Acker, R"(json:"Acker")")
  BRISA_FIELD(ConfigID, R"(json:"ConfigId,omitempty")")
  BRISA_FIELD(ConfigName, R"(json:"ConfigName,omitempty" hash:"-")")
  BRISA_FIELD(AccountID, R"(json:"AccountId,omitempty")")
  BRISA_FIELD(Region, R"(json:"Region,omitempty")")
  BRISA_FIELD(TopicID, R"(json:"TopicId,omitempty")")
  BRISA_FIELD(Version, R"(json:"Version,omitempty" hash:"-")")
  BRISA_FIELD(Paths, R"(json:"Paths,omitempty")")
  BRISA_FIELD(LogType, R"(json:"LogType,omitempty")")
  BRISA_FIELD(ExtractRule, R"(json:"ExtractRule")")
  BRISA_FIELD(ExcludePaths, R"(json:"ExcludePaths,omitempty")")
  BRISA_FIELD(UserDefineRule, R"(json:"-")")
  BRISA_FIELD(UserDefineRuleJson, R"(json:"UserDefineRule,omitempty")")
  BRISA_FIELD(Fields, R"(json:"Fields,omitempty")")
  BRISA_FIELD(InputType, R"(json:"InputType,omitempty")")
  BRISA_FIELD(ContainerRule, R"(json:"ContainerRule")")
  BRISA_FIELD(CreateTimestamp, R"(json:"CreateTimestamp")")
  BRISA_FIELD(ModifyTimestamp, R"(json:"ModifyTimestamp" hash:"-")")
  BRISA_FIELD(IsStsCred, R"(json:"IsStsCred,omitempty")")
  BRISA_FIELD(ConfigType, R"(json:"ConfigType,omitempty")")
  BRISA_FIELD(TopicType, R"(json:"TopicType,omitempty")")
  BRISA_FIELD(PrometheusScrapeYaml, R"(json:"PrometheusYaml,omitempty")")
  BRISA_FIELD(MetricProcessorConfig, R"(json:"-" hash:"-")")
  BRISA_FIELD(MetricScrapeConfig, R"(json:"-" hash:"-")")
  BRISA_FIELD(MetricScrapeConfigStr, R"(json:"MetricScrapeConfig,omitempty")")
  BRISA_FIELD(InputName, R"(json:"InputName")")
  BRISA_FIELD(LogDetailConfigStr, R"(json:"LogDetailConfig,omitempty")")
  BRISA_FIELD(LogExtraJsonConfig, R"(json:"-" hash:"-")")
BRISA_DESCRIBE_END()

}  // namespace model
