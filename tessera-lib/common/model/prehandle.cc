// Rule pre-handling: turns a decoded rule into one the agent can run.
#include <cctype>
#include <limits>

#include "brisa/api.h"
#include "common/config.h"
#include "common/model/config.h"
#include "common/util/paths.h"
#include "regex/regex.h"

namespace model {
namespace {

// Turns a rule decoded from the service into the form the agent runs. Log rules enter through
// Config::PreHandle and metric rules through Config::PreHandleForMetric; both write their results
// into the rule's own members. PreHandle merges the rule's settings with the agent's, resolves
// paths, compiles patterns and builds the console processor trees, and its steps depend on order
// because later ones read what earlier ones parsed. Processor settings that come from the rule
// pass through LiteralTree, which keeps their texts from being expanded. An error ends the run at
// once and leaves the members set so far as they are.
constexpr const char* kContentField = "__content__";
constexpr const char* kDefaultLogFileVersionKey = "logfileversion";
constexpr const char* kDefaultLogStartOffsetKey = "__file_offset_start__";
constexpr const char* kDefaultLogEndOffsetKey = "__file_offset_end__";
constexpr const char* kPrometheusInput = "metric.prometheus";
constexpr const char* kJournalAcker = "journal_acker";
constexpr const char* kNoopAcker = "noop_acker";

// Rule content reaches processors through configuration trees, whose
// readers expand "${...}" references and "$$". Rules come from the service,
// so their texts must arrive as written: a pattern such as "a$$b" must stay
// intact, and a value "${HOME}" must not pull the agent's environment into
// records. Doubling every "$" makes every reader give the text back as it is.
std::string Literal(std::string_view s) {
  // For example "a$$b" becomes "a$$$$b" and "${HOME}" becomes "$${HOME}". The reserve covers a
  // text without any "$"; each doubled one may make the string grow.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '$') out += '$';
  }
  return out;
}

// Works in place and descends through arrays and objects, so a text at any depth is doubled.
// Object keys, numbers, flags and nulls stay as they are. It must run exactly once per value,
// since a second pass would double the doubled signs again.
void Literalize(brisa::Value& v) {
  if (const std::string* s = v.if_string()) {
    if (s->find('$') != std::string::npos) v = brisa::Value(Literal(*s));
  } else if (brisa::Value::Array* a = v.if_array()) {
    for (brisa::Value& e : *a) Literalize(e);
  } else if (brisa::Value::Object* o = v.if_object()) {
    for (auto& [k, e] : *o) Literalize(e);
  }
}

// The configuration tree of an object whose texts are taken literally.
kit::Result<std::shared_ptr<config::C>> LiteralTree(const brisa::Value::Object& obj) {
  std::map<std::string, brisa::Value> m;
  for (const auto& [k, v] : obj) {
    // Works on a copy because the caller's object is const and must keep the text as delivered;
    // only the tree carries the doubled signs.
    brisa::Value copy = v;
    Literalize(copy);
    m.emplace(k, std::move(copy));
  }
  return config::NewConfigFrom(m);
}

// Overload for entries decoded into a std::map, such as the metric processors; it copies them into
// an object and takes the same path as above.
kit::Result<std::shared_ptr<config::C>> LiteralTree(const std::map<std::string, brisa::Value>& in) {
  brisa::Value::Object obj(in.begin(), in.end());
  return LiteralTree(obj);
}

// v × unit, held at the largest duration instead of wrapping around.
kit::Duration Scaled(int64_t v, kit::Duration unit) {
  // The unit must be positive, as it is the divisor in the range checks below.
  const int64_t u = unit.count();
  const int64_t max = std::numeric_limits<int64_t>::max();
  // The bound is checked by division before multiplying, because signed overflow is undefined in
  // C++. A value too far below zero is held at -max, so the result stays symmetric. Zero passes
  // both tests and gives zero.
  if (v > 0 && v > max / u) return kit::Duration(max);
  if (v < 0 && v < -(max / u)) return kit::Duration(-max);
  return kit::Duration(v * u);
}

// Kilobytes to bytes with the same clamping as Scaled. For example 64 gives 65536, while
// 9007199254740992 is one above max / 1024 and gives the largest int64_t.
int64_t ScaledBytes(int64_t kb) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  if (kb > max / 1024) return max;
  if (kb < -(max / 1024)) return -max;
  return kb * 1024;
}

// Compares byte by byte, ignoring case. The casts to unsigned char are needed because std::tolower
// is undefined for negative values, which a plain char above 127 may have.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A missing key and a key with an empty value both give an empty string, so callers need a single
// empty() check to reject either.
std::string FieldOf(const std::map<std::string, std::string>& fields, const char* key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

// The search text must not be empty, or the loop would find a match at every position without end.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Continues behind the inserted text, so a replacement that contains the search text is not
    // replaced again.
    pos += to.size();
  }
  return s;
}

brisa::Value Strings(const std::vector<std::string>& list) {
  brisa::Value::Array a;
  a.reserve(list.size());
  for (const std::string& s : list) a.emplace_back(s);
  return brisa::Value(std::move(a));
}

brisa::Value TrimNone() {
  brisa::Value v;
  v["mode"] = "none";
  return v;
}

// {name: settings} as a literal tree.
kit::Result<std::shared_ptr<config::C>> ProcessorTree(const char* name, brisa::Value settings) {
  // The single key names the processor and its value holds the settings, for example {"drop_log":
  // [...]}.
  brisa::Value::Object obj;
  obj.emplace(name, std::move(settings));
  return LiteralTree(obj);
}

}  // namespace

// The pattern has to match the whole text. The group keeps the anchors around every alternative:
// "a|b" becomes "^(a|b)$", where "^a|b$" would also take "ax". An empty pattern succeeds with a
// null pointer, so users of the result must test it before use.
kit::Result<std::shared_ptr<regex::Regex>> CompileRegex(std::string_view pattern) {
  if (pattern.empty()) return std::shared_ptr<regex::Regex>();
  kit::Result<regex::Regex> r = regex::Compile(fmt::format("^({})$", pattern));
  if (!r.ok()) return r.error();
  return std::make_shared<regex::Regex>(std::move(r).value());
}

// Stops at the first pattern that does not compile and returns no partial map. A name with an
// empty pattern keeps its entry, with a null regex as its value.
kit::Result<RegexMap> CompileRegexMap(const std::map<std::string, std::string>& patterns) {
  RegexMap out;
  for (const auto& [name, pattern] : patterns) {
    auto r = CompileRegex(pattern);
    if (!r.ok()) return r.error();
    out.emplace(name, std::move(r).value());
  }
  return out;
}

// The prefix tells the kinds apart, so a rule id and a topic id with the same text cannot give the
// same result. For example topic "t1" and rule "r1" give "ri::r1", "ti::t1" or "tiri::t1@r1",
// depending on the type. An unknown type is an error, the empty one included, which is why
// PreHandle calls this only for a type that is set.
kit::Result<std::string> GenerateMultiCollectsId(std::string_view topic_id, std::string_view rule_id,
                                                 std::string_view rule_name, std::string_view type) {
  if (type == kMultiCollectsRuleID) return fmt::format("{}::{}", "ri", rule_id);
  if (type == kMultiCollectsTopicID) return fmt::format("{}::{}", "ti", topic_id);
  if (type == kMultiCollectsRuleName) return fmt::format("{}::{}", "rn", rule_name);
  if (type == kMultiCollectsTopicIDRuleID) return fmt::format("{}::{}@{}", "tiri", topic_id, rule_id);
  if (type == kMultiCollectsTopicIDRuleName) {
    return fmt::format("{}::{}@{}", "tirn", topic_id, rule_name);
  }
  return kit::Errorf("unknown multi_collects_type: {}", type);
}

kit::Error Config::PreHandle(const common::Config& agent) {
  // Wraps a cause with the name of the failing field and the rule's JSON, so the message shows
  // which rule was refused and why.
  auto fail = [this](std::string_view label, const kit::Error& cause) {
    return kit::Errorf("pre handle field: {} of config: {} fail: {}", label, JsonString(), cause);
  };
  const common::Log& log = agent.Input.Log;

  // Syslog and journal rules of the extra input need just their identity and their input details.
  // They return here, so none of the path, closer, tail or container steps below run for them.
  if (InputType == kInputTypeExtra && (LogType == kLogTypeSyslog || LogType == kLogTypeJournal)) {
    TopicID = FieldOf(Fields, "topic");
    if (TopicID.empty()) return fail("fields", ErrEmptyTopic);
    AccountID = FieldOf(Fields, "tenant_name");
    if (AccountID.empty()) return fail("fields", ErrEmptyTenantName);
    if (kit::Error err = HandleExtraLogDetailConfig()) return fail("log_detail_config", err);
    return {};
  }

  const int input_type = static_cast<int>(InputType);
  // Without paths HandledPaths is left untouched; the input type and the agent's options decide
  // how the patterns are resolved.
  if (!Paths.empty()) {
    auto r = util::ResolvePaths(Paths, input_type, util::ResolveOptionsOf(agent));
    if (!r.ok()) return fail("paths", r.error());
    HandledPaths = std::move(r).value();
  }

  if (!ExcludePaths.empty()) {
    std::vector<std::string> values;
    values.reserve(ExcludePaths.size());
    for (const ExcludePath& e : ExcludePaths) {
      // Rewrites escaped brackets into a form that needs no backslash: "[[]" is a class holding
      // only "[", and a "]" outside a class stands for itself. For example "/logs/a\[1\].log"
      // becomes "/logs/a[[]1].log", which matches the file "/logs/a[1].log".
      values.push_back(ReplaceAll(ReplaceAll(e.Value, "\\[", "[[]"), "\\]", "]"));
    }
    auto r = util::ResolvePaths(values, input_type, util::ResolveOptionsOf(agent));
    if (!r.ok()) return fail("exclude_paths", r.error());
    HandledExcludePaths = std::move(r).value();
  }

  // Has to come before everything that reads UserDefineRule, starting with the processor trees
  // just below, which take their plugin entries from it.
  if (!UserDefineRuleJson.empty()) {
    if (kit::Error err = brisa::CompatConfig.Unmarshal(UserDefineRuleJson, &UserDefineRule)) {
      return fail("user_define_rule", err);
    }
  }

  {
    auto r = NewHandledConsoleProcessorsConfig();
    if (!r.ok()) return fail("console_processors_config", r.error());
    HandledConsoleProcessorsConfig = std::move(r).value();
    // Made anew together with the processor trees, so it goes with the list stored on the line
    // above.
    HandledProcessorsShare = std::make_shared<ChainShare>();
  }

  // Fields from the user-defined part replace the handled list as a whole; when there are none,
  // the list stays as it was.
  if (!UserDefineRule.Fields.empty()) {
    HandledFields.clear();
    for (const auto& [k, v] : UserDefineRule.Fields) HandledFields.push_back(util::Pair{k, v});
  }

  if (UserDefineRule.ParsePathRule) {
    // Anchored like CompileRegex, but an empty pattern is compiled too: it becomes "^()$", which
    // matches only an empty text, instead of a null regex.
    auto r = regex::Compile(fmt::format("^({})$", UserDefineRule.ParsePathRule->Regex));
    if (!r.ok()) return fail("parse_path_rule", r.error());
    UserDefineRule.ParsePathRule->HandledRegex = std::make_shared<regex::Regex>(std::move(r).value());
  }

  // The rule's value, in hours, wins whenever it is present, even when it is 0; the agent's
  // setting applies only when the rule has none.
  HandledIgnoreOlder =
      UserDefineRule.IgnoreOlder ? Scaled(*UserDefineRule.IgnoreOlder, std::chrono::hours(1)) : log.IgnoreOlder;

  // Here the agent's setting comes first and the rule's type is used only when the agent names
  // none, the reverse of most settings in this method.
  HandledMultiCollectsType = !agent.Checkpointer.StateMultiCollectsType.empty()
                                 ? agent.Checkpointer.StateMultiCollectsType
                                 : UserDefineRule.MultiCollectsType;
  // Cleared first, so that a rule without a type ends with an empty id instead of one left from
  // before.
  HandledMultiCollectsId.clear();
  if (!HandledMultiCollectsType.empty()) {
    // The topic id as delivered: the topic field replaces it further down.
    auto r = GenerateMultiCollectsId(TopicID, ConfigID, ConfigName, HandledMultiCollectsType);
    if (!r.ok()) return fail("multi_collects_id", r.error());
    HandledMultiCollectsId = std::move(r).value();
  }

  // The extra settings arrive as JSON text inside the rule's JSON and need a decoding step of
  // their own. They are decoded into a new object that is attached only on success. This must
  // happen before NewHandledCloserConfig and before `more` is taken below, as both read the
  // attached object.
  if (UserDefineRule.Advanced && UserDefineRule.Advanced->MoreConfigStr) {
    auto more = std::make_shared<model::MoreConfig>();
    if (kit::Error err = brisa::CompatConfig.Unmarshal(*UserDefineRule.Advanced->MoreConfigStr, more.get())) {
      return fail("advanced", err);
    }
    UserDefineRule.Advanced->MoreConfig = std::move(more);
  }

  HandledCloserConfig = NewHandledCloserConfig(log);

  // Either side can turn tailing on, but neither can turn off what the other has set.
  HandledTailFiles = log.TailFiles || UserDefineRule.TailFiles;
  // The rule's size counts only when the rule itself asks for tailing, and then it wins over the
  // agent's. For example TailSizeKb 64 gives 65536 bytes whatever log.TailSize is. Without tailing
  // the size is 0.
  if (UserDefineRule.TailFiles) {
    HandledTailSize = ScaledBytes(UserDefineRule.TailSizeKb);
  } else if (log.TailFiles) {
    HandledTailSize = log.TailSize;
  } else {
    HandledTailSize = 0;
  }

  // A borrowed pointer, null when the rule has no extra settings; UserDefineRule.Advanced keeps
  // the object alive. Each use below tests it first and otherwise falls back to the agent's value.
  const model::MoreConfig* more = UserDefineRule.Advanced ? UserDefineRule.Advanced->MoreConfig.get() : nullptr;

  HandledEnableLogFileVersion =
      (more && more->EnableLogFileVersion) ? *more->EnableLogFileVersion : log.EnableLogFileVersion;
  HandledLogFileVersionKey =
      (more && !more->LogFileVersionKey.empty()) ? more->LogFileVersionKey : log.LogFileVersionKey;
  // The key is looked for in three places: the rule, the agent, then the built-in default, so it
  // is never empty after this line.
  if (HandledLogFileVersionKey.empty()) HandledLogFileVersionKey = kDefaultLogFileVersionKey;

  // The offset settings come from the agent alone; the rule has no say in them here. Empty key
  // names get the built-in defaults.
  HandledEnableLogOffset = log.EnableLogOffset;
  HandledLogStartOffsetKey = log.LogStartOffsetKey.empty() ? kDefaultLogStartOffsetKey : log.LogStartOffsetKey;
  HandledLogEndOffsetKey = log.LogEndOffsetKey.empty() ? kDefaultLogEndOffsetKey : log.LogEndOffsetKey;

  // The units differ between these settings: this one is given in seconds, the file modify timeout
  // below in minutes.
  HandledNoLineTerminatorEOFMaxTime =
      (UserDefineRule.Advanced && UserDefineRule.Advanced->NoLineTerminatorEOFMaxTime)
          ? Scaled(*UserDefineRule.Advanced->NoLineTerminatorEOFMaxTime, std::chrono::seconds(1))
          : log.Reader.Line.NoLineTerminatorEOFMaxTime;
  HandledIgnoreFileModifyTimeout = (more && more->IgnoreFileModifyTimeout)
                                       ? Scaled(*more->IgnoreFileModifyTimeout, std::chrono::minutes(1))
                                       : log.IgnoreFileModifyTimeout;
  HandledEnableStopOtherInWait =
      (more && more->EnableHarvestWaitStopOther) ? *more->EnableHarvestWaitStopOther : log.EnableStopOtherInWait;
  UnMatchedContentTreatment = (more && more->UnMatchContentTreatment) ? *more->UnMatchContentTreatment
                                                                      : log.Reader.Multiline.UnmatchedContentTreatment;
  HandledReadDelaySkipBytes = (more && more->ReadDelaySkipBytes) ? *more->ReadDelaySkipBytes : log.DelaySkipBytes;
  if (more && !more->DropFixMeta.empty()) {
    // Turns the list into a map for lookup by name, so duplicates collapse into one entry. The
    // result replaces the map in the Kubernetes rule instead of adding to it.
    std::map<std::string, bool> drop;
    for (const std::string& name : more->DropFixMeta) drop[name] = true;
    ContainerRule.KubernetesRule.DropFixMeta = std::move(drop);
  }

  // The topic field replaces the delivered TopicID only now, after the multi-collect id was built
  // from the delivered one. Moving this up would change those ids.
  TopicID = FieldOf(Fields, "topic");
  if (TopicID.empty()) return fail("fields", ErrEmptyTopic);
  AccountID = FieldOf(Fields, "tenant_name");
  if (AccountID.empty()) return fail("fields", ErrEmptyTenantName);

  model::ContainerRule& cr = ContainerRule;
  model::KubernetesRule& kr = cr.KubernetesRule;
  // Compiles one pattern into `out` and names `label` in the error. `out` is written only on
  // success, and an empty pattern stores a null regex.
  auto one = [&](const char* label, const std::string& pattern, std::shared_ptr<regex::Regex>* out) -> kit::Error {
    auto r = CompileRegex(pattern);
    if (!r.ok()) return fail(label, r.error());
    *out = std::move(r).value();
    return {};
  };
  // The same for a map of patterns: one bad entry fails the whole map under a single label.
  auto many = [&](const char* label, const std::map<std::string, std::string>& patterns, RegexMap* out) -> kit::Error {
    auto r = CompileRegexMap(patterns);
    if (!r.ok()) return fail(label, r.error());
    *out = std::move(r).value();
    return {};
  };
  // From here on the container and Kubernetes patterns are compiled in turn, and the first that
  // fails ends pre-handling. The label passed is what the error message shows, so it should name
  // the field the pattern comes from.
  if (auto e = one("container_name_regex", cr.ContainerNameRegex, &cr.HandledContainerNameRegex)) return e;
  if (auto e =
          many("include_container_label_regex", cr.IncludeContainerLabelRegex, &cr.HandledIncludeContainerLabelRegex)) {
    return e;
  }
  if (auto e =
          many("exclude_container_label_regex", cr.ExcludeContainerLabelRegex, &cr.HandledExcludeContainerLabelRegex)) {
    return e;
  }
  if (auto e = many("include_container_env_regex", cr.IncludeContainerEnvRegex, &cr.HandledIncludeContainerEnvRegex)) {
    return e;
  }
  if (auto e = many("exclude_container_env_regex", cr.ExcludeContainerEnvRegex, &cr.HandledExcludeContainerEnvRegex)) {
    return e;
  }
  if (auto e = one("namespace_name_regex", kr.NamespaceNameRegex, &kr.HandledNamespaceNameRegex)) return e;
  if (auto e = one("workload_name_regex", kr.WorkloadNameRegex, &kr.HandledWorkloadNameRegex)) return e;
  if (auto e = one("pod_name_regex", kr.PodNameRegex, &kr.HandledPodNameRegex)) return e;
  if (auto e = many("include_pod_label_regex", kr.IncludePodLabelRegex, &kr.HandledIncludePodLabelRegex)) {
    return e;
  }
  if (auto e = many("exclude_pod_label_regex", kr.ExcludePodLabelRegex, &kr.HandledExcludePodLabelRegex)) {
    return e;
  }
  if (auto e =
          many("include_pod_annotation_regex", kr.IncludePodAnnotationRegex, &kr.HandledIncludePodAnnotationRegex)) {
    return e;
  }
  if (auto e =
          many("exclude_pod_annotation_regex", kr.ExcludePodAnnotationRegex, &kr.HandledExcludePodAnnotationRegex)) {
    return e;
  }
  return {};
}

// Builds the closer settings in layers: the defaults of CloserConfig, then the rule's values, then
// the agent's. The later layer wins, so with CloseInactive 300 in the rule and 60 in the agent's
// settings the result is 60 seconds. A value that is not set leaves the layer below it in place.
std::shared_ptr<CloserConfig> Config::NewHandledCloserConfig(const common::Log& log) const {
  auto c = std::make_shared<CloserConfig>();
  if (const Advanced* a = UserDefineRule.Advanced.get()) {
    if (a->CloseInactive) c->CloseInactive = Scaled(*a->CloseInactive, std::chrono::seconds(1));
    if (a->CloseRemoved) c->CloseRemoved = *a->CloseRemoved;
    if (a->CloseRenamed) c->CloseRenamed = *a->CloseRenamed;
    if (a->CloseEOF) c->CloseEOF = *a->CloseEOF;
    if (a->CloseTimeout) c->CloseTimeout = Scaled(*a->CloseTimeout, std::chrono::seconds(1));
    // The read timeout comes only from the rule's extra settings, with no counterpart among the
    // agent's values below, and it needs MoreConfig to be decoded already.
    if (a->MoreConfig && a->MoreConfig->CloseReadTimeout) {
      c->CloseReadTimeout = Scaled(*a->MoreConfig->CloseReadTimeout, std::chrono::seconds(1));
    }
  }
  if (log.CloseInactive) c->CloseInactive = Scaled(*log.CloseInactive, std::chrono::seconds(1));
  if (log.CloseRemoved) c->CloseRemoved = *log.CloseRemoved;
  if (log.CloseRenamed) c->CloseRenamed = *log.CloseRenamed;
  if (log.CloseEOF) c->CloseEOF = *log.CloseEOF;
  if (log.CloseTimeout) c->CloseTimeout = Scaled(*log.CloseTimeout, std::chrono::seconds(1));
  // Zero counts as not set, whichever layer it came from, and takes the agent's default.
  if (c->CloseInactive.count() == 0) c->CloseInactive = log.DefaultCloseInactive;
  return c;
}

kit::Result<std::vector<std::shared_ptr<config::C>>> Config::NewHandledConsoleProcessorsConfig() const {
  auto r = NewConsoleProcessorsConfig();
  if (!r.ok()) return r.error();
  if (r->empty()) return std::vector<std::shared_ptr<config::C>>();
  return r;
}

// Collects the trees in a fixed order: the log type's parser, the rule's plugin processors, the
// filter, then the time parser. A null tree means the rule needs no such step and is skipped. The
// first failure drops the whole list.
kit::Result<std::vector<std::shared_ptr<config::C>>> Config::NewConsoleProcessorsConfig() const {
  std::vector<std::shared_ptr<config::C>> out;
  // The generated trees below hold nothing but the rule's texts, lists and
  // flags; a failure to build one is still reported rather than trusted
  // away, since those texts come from outside.
  auto parser = NewLogTypeConfig();
  if (!parser.ok()) return parser.error();
  // Tests the pointer, not the content: the empty tree returned for an unknown log type is not
  // null and does enter the list.
  if (*parser) out.push_back(std::move(parser).value());
  if (UserDefineRule.Plugin) {
    for (const auto& entry : UserDefineRule.Plugin->Processors) {
      auto t = LiteralTree(entry);
      if (!t.ok()) return t.error();
      out.push_back(std::move(t).value());
    }
  }
  auto filter = NewLogFilterConfig();
  if (!filter.ok()) return filter.error();
  if (*filter) out.push_back(std::move(filter).value());
  auto time = NewTimeParserConfig();
  if (!time.ok()) return time.error();
  if (*time) out.push_back(std::move(time).value());
  return out;
}

kit::Result<std::shared_ptr<config::C>> Config::NewLogTypeConfig() const {
  const model::ExtractRule& x = ExtractRule;
  // Each log type with a parser gets one processor that reads the content field. Trimming is set
  // to "none", so the settings ask for values to be left as they were written.
  if (LogType == kLogTypeJson) {
    brisa::Value s;
    s["field"] = kContentField;
    s["allow_empty_values"] = true;
    s["skip_overwrite_keys_validate"] = true;
    s["trim_keys"] = TrimNone();
    s["trim_values"] = TrimNone();
    return ProcessorTree("json", std::move(s));
  }
  if (LogType == kLogTypeDelimiter) {
    brisa::Value s;
    s["field"] = kContentField;
    s["delimiter"] = x.Delimiter;
    s["quote"] = x.Quote;
    s["keys"] = Strings(x.Keys);
    s["allow_empty_values"] = true;
    s["skip_overwrite_keys_validate"] = true;
    s["trim_values"] = TrimNone();
    return ProcessorTree("delimiter", std::move(s));
  }
  if (LogType == kLogTypeFullRegex) {
    brisa::Value s;
    s["field"] = kContentField;
    s["keys"] = Strings(x.Keys);
    s["allow_empty_values"] = true;
    s["skip_overwrite_keys_validate"] = true;
    s["trim_values"] = TrimNone();
    // Multi-line records: "." must also take the line breaks inside one.
    s["pattern"] = x.BeginRegex.empty() ? x.LogRegex : "(?s)" + x.LogRegex;
    return ProcessorTree("fullregex", std::move(s));
  }
  // These types need no parser, so the null tree makes the caller add nothing.
  if (LogType == kLogTypeMultiline || LogType == kLogTypeMinimalist) {
    return std::shared_ptr<config::C>();
  }
  // No action at all: the processor chain builder refuses it, so the
  // rule's harvesters do not start on a log type nothing can parse.
  return config::C::New();
}

kit::Result<std::shared_ptr<config::C>> Config::NewLogFilterConfig() const {
  if (ExtractRule.FilterKeyRegex.empty()) return std::shared_ptr<config::C>();
  brisa::Value::Array entries;
  for (const FilterKeyRegex& f : ExtractRule.FilterKeyRegex) {
    brisa::Value e;
    e["field"] = f.Key;
    // The group and anchors make the filter match the whole field value, so "GET|POST" becomes
    // "^(GET|POST)$".
    e["keep_regex"] = fmt::format("^({})$", f.Regex);
    entries.push_back(std::move(e));
  }
  return ProcessorTree("drop_log", brisa::Value(std::move(entries)));
}

kit::Result<std::shared_ptr<config::C>> Config::NewTimeParserConfig() const {
  const model::ExtractRule& x = ExtractRule;
  // Both the key and the format are required; with either one empty the rule gets no time parser
  // and no error.
  if (x.TimeKey.empty() || x.TimeFormat.empty()) return std::shared_ptr<config::C>();
  brisa::Value s;
  s["field"] = x.TimeKey;
  s["format"] = x.TimeFormat;
  s["time_zone"] = x.TimeZone;
  s["extract_regex"] = x.TimeExtractRegex;
  s["enable_nanosecond"] = x.EnableNanosecond;
  return ProcessorTree("strp_time", std::move(s));
}

// Decodes the details of a syslog or journal rule, takes the input's name from them and makes sure
// an acker type is set. For any other log type it does nothing and succeeds.
kit::Error Config::HandleExtraLogDetailConfig() {
  const bool journal = IsJournalLog();
  if (!journal && !IsSyslog()) return {};
  if (LogDetailConfigStr.empty()) return kit::Error::New("log detail config is required for extra log input");
  std::map<std::string, brisa::Value> detail;
  if (kit::Error err = brisa::CompatConfig.Unmarshal(LogDetailConfigStr, &detail)) {
    return kit::Errorf("unmarshal log detail config: {}", err);
  }
  LogExtraJsonConfig = std::move(detail);
  auto it = LogExtraJsonConfig.find("input");
  if (it == LogExtraJsonConfig.end()) return kit::Error::New("log detail input not found");
  const std::string* input = it->second.if_string();
  // The name must be a non-empty string; a number, object or null under "input" is refused as
  // well.
  if (!input || input->empty()) return kit::Error::New("log detail input is invalid");
  InputName = *input;
  const char* acker = journal ? kJournalAcker : kNoopAcker;
  if (!Acker) Acker.emplace();
  // try_emplace adds the type only when none was delivered, so a rule that names its own acker
  // keeps it. The emplace above gives it a map to write into.
  Acker->try_emplace("type", acker);
  return {};
}

kit::Error Config::PreHandleForMetric() {
  // As in PreHandle, the identity comes from the rule's fields, and an empty topic or account
  // refuses the rule. The errors are returned without the rule's JSON around them.
  TopicID = FieldOf(Fields, "topic");
  if (TopicID.empty()) return ErrEmptyTopic;
  AccountID = FieldOf(Fields, "tenant_name");
  if (AccountID.empty()) return ErrEmptyTenantName;
  if (!MetricScrapeConfigStr.empty()) {
    std::map<std::string, brisa::Value> scrape;
    if (kit::Error err = brisa::CompatConfig.Unmarshal(MetricScrapeConfigStr, &scrape)) {
      return kit::Errorf("unmarshal metric scrape config: {}", err);
    }
    MetricScrapeConfig = std::move(scrape);
  }
  // A Prometheus YAML decides the input by itself; otherwise the scrape settings must name one as
  // a string, so they have to be decoded first.
  if (!PrometheusScrapeYaml.empty()) {
    InputName = kPrometheusInput;
  } else {
    auto it = MetricScrapeConfig.find("input");
    const std::string* input = it == MetricScrapeConfig.end() ? nullptr : it->second.if_string();
    if (!input) return kit::Errorf("get metric input: {}", kit::Error::New("metric input not found"));
    InputName = *input;
  }
  // Runs once the identity and the input name are set, so that the log-output copy made there
  // carries them. The processors follow afterwards, so the trees they add go to this rule only.
  PreHandleMetricToLogOutputRule();
  if (InputName != kPrometheusInput) {
    if (kit::Error err = PreHandleMetricProcessors()) return kit::Errorf("pre handle metric processors: {}", err);
  }
  return {};
}

// For a metric rule whose topic is a log topic, keeps a second rule for the output side: a copy of
// this one with the extra input type and an acker. Other topic types are left alone.
void Config::PreHandleMetricToLogOutputRule() {
  if (!EqualFold(TopicType, kTopicTypeLog)) return;
  auto copy = std::make_shared<Config>(*this);
  copy->InputType = kInputTypeExtra;
  // The copy must not hold an output rule of its own, or an earlier one would stay attached to it
  // and the rules would form a chain.
  copy->MetricToLogOutputRule.reset();
  std::map<std::string, brisa::Value> acker = Acker ? *Acker : std::map<std::string, brisa::Value>();
  // A delivered acker type is kept; "noop_acker" only fills the gap. The map is a copy, so this
  // rule's own Acker does not change.
  acker.try_emplace("type", kNoopAcker);
  copy->Acker = std::move(acker);
  MetricToLogOutputRule = std::move(copy);
}

kit::Error Config::PreHandleMetricProcessors() {
  auto it = MetricScrapeConfig.find("processors");
  // Processors are optional, so a rule without them succeeds with nothing added.
  if (it == MetricScrapeConfig.end()) return {};
  // Through JSON and back, so that the entries take exactly the shape a
  // list of processor maps decodes to.
  auto text = brisa::CompatConfig.Marshal(it->second);
  if (!text.ok()) return kit::Errorf("marshal metric processors: {}", text.error());
  std::vector<std::map<std::string, brisa::Value>> list;
  if (kit::Error err = brisa::CompatConfig.Unmarshal(*text, &list)) {
    return kit::Errorf("unmarshal metric processors: {}", err);
  }
  // Trees are gathered here first and appended only after every entry has been built, so a failing
  // entry leaves MetricProcessorConfig as it was.
  std::vector<std::shared_ptr<config::C>> trees;
  for (const auto& entry : list) {
    auto t = LiteralTree(entry);
    if (!t.ok()) return t.error();
    trees.push_back(std::move(t).value());
  }
  for (auto& t : trees) MetricProcessorConfig.push_back(std::move(t));
  return {};
}

}  // namespace model
