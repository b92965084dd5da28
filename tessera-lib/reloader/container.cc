// The container side of the reloader: container events to pipeline
// configurations, the container filter, metadata and path mapping, and the
// sidecar metadata of host rules.
#include <cstdlib>
#include <set>
#include <string_view>

#include "basis/filepath/filepath.h"
#include "basis/metric/metric_list.h"
#include "common/config.h"
#include "common/credentials/provider_map.h"
#include "common/data/containers.h"
#include "common/model/path_match.h"
#include "common/util/paths.h"
#include "platform/osenv/env.h"
#include "regex/regex.h"
#include "reloader/reloader.h"

namespace reloader {

namespace {

// Every split, join and separator test below uses this one flavor, so a path inside the container
// is also cut by the host's separators.
constexpr filepath::Flavor kFlavor = filepath::kHostFlavor;

// The set is built on first use and never deleted, so the reference stays valid even while static
// objects are destroyed at exit. The transparent `std::less<>` lets the sidecar reader look up a
// `string_view` without building a string.
const std::set<std::string, std::less<>>& ReservedMetadataNames() {
  static const auto* names = new std::set<std::string, std::less<>>{"__namespace__", "__node_ip__", "__node_name__",
                                                                    "__pod_ip__", "__pod_name__"};
  return *names;
}

// A null pattern accepts any value, and an empty value is still put to the pattern;
// `PassesPattern` differs in that it refuses empty values.
bool Matches(const std::shared_ptr<regex::Regex>& re, std::string_view value) {
  return re == nullptr || re->MatchString(value);
}

// Whether some key of `patterns` is present in `values` and its pattern
// (none: any value) matches the value.
bool AnyMatches(const model::RegexMap& patterns, const std::map<std::string, std::string>& values) {
  // The keys are alternatives: patterns {tier: back, team: a} match the labels tier=front, team=a
  // through `team` alone. A key missing from `values` is passed over, even when it has no pattern.
  for (const auto& [key, re] : patterns) {
    auto it = values.find(key);
    if (it != values.end() && Matches(re, it->second)) return true;
  }
  return false;
}

// The empty check is needed because `AnyMatches` is false for an empty map; without it a rule with
// no include patterns would turn down every container.
bool IsIncludeContainerByRegexMap(const model::RegexMap& patterns, const std::map<std::string, std::string>& values) {
  return patterns.empty() || AnyMatches(patterns, values);
}

// No empty check here: with no patterns `AnyMatches` is false, which means nothing is excluded.
bool IsExcludeContainerByRegexMap(const model::RegexMap& patterns, const std::map<std::string, std::string>& values) {
  return AnyMatches(patterns, values);
}

// A pattern test on a value that must be non-empty when there is a pattern.
bool PassesPattern(const std::shared_ptr<regex::Regex>& re, std::string_view value) {
  // An empty value fails even against ".*", so a rule with a pod name pattern does not take
  // containers that carry no pod name.
  return re == nullptr || (!value.empty() && re->MatchString(value));
}

// Compares byte by byte. The length test comes first so that `b[i]` stays in range, and the casts
// are needed because `std::tolower` is undefined for negative `char` values.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// "prefix<key>suffix" of the autodiscover tag settings.
std::string TagOf(std::string_view key, const common::Autodiscover& ad) {
  // Prefix and suffix are switched separately. With neither enabled, "env" becomes "__tag__env__";
  // with user values "u_" and "_x", "pod" becomes "u_pod_x". An enabled but empty user value
  // removes the default.
  const auto& tag = ad.Tag;
  std::string prefix = "__tag__", suffix = "__";
  if (tag) {
    if (tag->EnableUserPrefix) prefix = tag->UserPrefix;
    if (tag->EnableUserSuffix) suffix = tag->UserSuffix;
  }
  return prefix + std::string(key) + suffix;
}

// Copies entries of `source` into `out` under tag names: first all of them under their own keys if
// `all` is set, then those listed in `tags` (source key to new name). Existing entries of the same
// name are overwritten, so the order of calls decides which source wins.
void AddMetadata(std::map<std::string, std::string>& out, const std::map<std::string, std::string>& source,
                 const std::map<std::string, std::string>& tags, bool all, const common::Autodiscover& ad) {
  if (all) {
    for (const auto& [k, v] : source) out[TagOf(k, ad)] = v;
  }
  for (const auto& [k, name] : tags) {
    auto it = source.find(k);
    if (it == source.end()) continue;
    // The entry under the original key goes away, so a renamed label appears once: with all labels
    // on and tier renamed to t, only "__tag__t__" is left. Erasing must come before writing, or a
    // tag that maps a key to itself would delete its own result.
    out.erase(TagOf(k, ad));
    out[TagOf(name, ad)] = it->second;
  }
}

// Returns a reference into `m`, or to one shared empty map that is never freed, so no map is
// copied; the result must not outlive `m`.
const std::map<std::string, std::string>& OrEmpty(const std::optional<common::MetadataMap>& m) {
  static const auto* empty = new std::map<std::string, std::string>();
  return m ? *m : *empty;
}

// Writes the fixed names through a table of key, rename, drop flag and value. An entry is left out
// if the agent settings drop it, the rule drops it, or its value is empty.
void AddFixedMetadata(std::map<std::string, std::string>& out, const model::Config& rule, const model::Container& c,
                      const common::Autodiscover& ad) {
  const common::Drop drop = ad.Drop.value_or(common::Drop{});
  const auto& drop_fix = rule.ContainerRule.KubernetesRule.DropFixMeta;
  // Two members are references into `ad` and `c`, which is fine only because the table does not
  // outlive this call.
  struct Fixed {
    const char* key;
    const std::string& rename;
    bool dropped;
    const std::string& value;
  };
  const Fixed fixed[] = {
      {"__image_name__", ad.Rename.ImageName, drop.ImageName, c.Container.Image},
      {"__container_name__", ad.Rename.ContainerName, drop.ContainerName, c.Container.Name},
      {"__container_ip__", ad.Rename.ContainerIp, drop.ContainerIp, c.Kubernetes.Pod.IP},
      {"__pod_name__", ad.Rename.PodName, drop.PodName, c.Kubernetes.Pod.Name},
      {"__pod_uid__", ad.Rename.PodUid, drop.PodUid, c.Kubernetes.Pod.UID},
      {"__namespace__", ad.Rename.Namespace, drop.Namespace, c.Kubernetes.Namespace.Name},
  };
  for (const Fixed& f : fixed) {
    const std::string name = f.rename.empty() ? f.key : f.rename;
    // The rule's drop list is searched by the final name: if the image name is renamed to "image",
    // the rule must list "image" to drop it. A listed name with the value false is kept. The
    // agent's drop flags apply whatever the rename.
    auto d = drop_fix.find(name);
    if ((d != drop_fix.end() && d->second) || f.dropped || f.value.empty()) continue;
    out[name] = f.value;
  }
}

// Empty parts are left out, so "/data//a.log/" gives "data" and "a.log", and "/" gives an empty
// list. Parts such as ".." are kept as they are and are dealt with when the path is joined again.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::string cur;
  for (char ch : path) {
    if (filepath::IsSeparator(kFlavor, ch)) {
      if (!cur.empty()) parts.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it must be cleared before the next part
      // is gathered.
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

// Every "{key}" of `path` replaced by its metadata value. A value that
// would change the path's shape (a separator or "..") is refused, so that
// container-controlled labels, annotations and variables cannot make a
// rule read outside the container's directories.
kit::Result<std::string> ReplaceMetadata(std::string path, const std::map<std::string, std::string>& metadata) {
  for (const auto& [key, value] : metadata) {
    const std::string placeholder = "{" + key + "}";
    // Only values that the path really uses are checked, so an unsafe label that no placeholder
    // names does not refuse the rule. A placeholder with no metadata stays in the path as written.
    if (path.find(placeholder) == std::string::npos) continue;
    const bool has_separator =
        std::any_of(value.begin(), value.end(), [](char ch) { return filepath::IsSeparator(kFlavor, ch); });
    // The test for ".." is on the text, not on whole path parts, so a value like "a..b" is refused
    // too.
    if (has_separator || value.find("..") != std::string::npos) {
      return kit::Error::Wrap(ErrUnsafePathValue,
                              fmt::format("{}: value of {} is {:?}", ErrUnsafePathValue.Message(), key, value));
    }
    // The search goes on behind the inserted value, so a value that contains its own placeholder
    // cannot make the loop run forever.
    for (size_t at = path.find(placeholder); at != std::string::npos; at = path.find(placeholder, at + value.size())) {
      path.replace(at, placeholder.size(), value);
    }
  }
  return path;
}

// `base` joined with `rest`, which must stay under `base`.
kit::Result<std::string> JoinUnder(const std::string& base, std::initializer_list<std::string_view> rest) {
  std::vector<std::string_view> parts{base};
  parts.insert(parts.end(), rest.begin(), rest.end());
  std::string joined;
  // Joining resolves ".." parts, so the check below sees the real target: "/host/vol" with
  // "../../etc/passwd" becomes "/etc/passwd" and is refused.
  for (auto p : parts) joined = joined.empty() ? std::string(p) : filepath::Join(kFlavor, {joined, p});
  // The base is cleaned as well, because a trailing separator or a "." in it would spoil the
  // prefix comparison with the joined path.
  const std::string root = filepath::Clean(kFlavor, base);
  // The character after the prefix must be a separator, or "/host/vol2" would count as lying under
  // "/host/vol". The bare root needs its own case, since its separator is already part of the
  // prefix. The size test guards the index.
  const bool under = joined == root || root == std::string(1, filepath::Separator(kFlavor)) ||
                     (joined.size() > root.size() && joined.compare(0, root.size(), root) == 0 &&
                      filepath::IsSeparator(kFlavor, joined[root.size()]));
  if (!under) {
    return kit::Error::Wrap(ErrUnsafePathValue,
                            fmt::format("{}: {} leaves {}", ErrUnsafePathValue.Message(), joined, root));
  }
  return joined;
}

// In container mode the host's files are reached below `util::kHostRoot`, so the prefix goes on
// last, after `JoinUnder` has compared plain host paths.
std::string HostPrefixed(const std::string& path, bool container_mode) {
  if (!container_mode) return path;
  return filepath::Join(kFlavor, {util::kHostRoot, path});
}

// The host entries of one path inside the container: one per mount that
// holds it, then the root file system's.
kit::Error GeneratePathInfos(const std::string& container_path, const model::Container& c, bool container_mode,
                             std::vector<model::PathInfo>& out) {
  const std::vector<std::string> parts = SplitPath(container_path);
  for (const model::MountSpec& mount : c.Container.Mounts) {
    const std::vector<std::string> mparts = SplitPath(mount.ContainerPath);
    // A mount with no parts ("/") is skipped, and so is one deeper than the path: "/data" does not
    // lie in a mount on "/data/deep".
    if (mparts.empty() || mparts.size() > parts.size()) continue;
    bool all = true;
    for (size_t i = 0; i < mparts.size() && all; ++i) all = model::PathMatch(kFlavor, parts[i], mparts[i]);
    if (!all) continue;
    std::string rest;
    for (size_t i = mparts.size(); i < parts.size(); ++i) {
      rest = rest.empty() ? parts[i] : filepath::Join(kFlavor, {rest, parts[i]});
    }
    auto host = JoinUnder(mount.HostPath, {rest});
    if (!host.ok()) return host.error();
    out.push_back(model::PathInfo{container_path, HostPrefixed(*host, container_mode), mount, ""});
  }
  // The root file system entry is added even when a mount matched, and it comes last. Only this
  // entry carries `RootFSDir`; the mount entries carry their mount instead.
  auto host = JoinUnder(c.Container.RootFSDir, {container_path});
  if (!host.ok()) return host.error();
  out.push_back(model::PathInfo{container_path, HostPrefixed(*host, container_mode), {}, c.Container.RootFSDir});
  return {};
}

}  // namespace

// All tests must pass, and the first that fails gives the returned error, so their order decides
// which reason is logged. An empty error means the container matches. Within one include or
// exclude map a single matching key is enough.
kit::Error FilterContainer(const model::Config& rule, const model::Container& c) {
  const model::ContainerRule& cr = rule.ContainerRule;
  const model::KubernetesRule& kr = cr.KubernetesRule;
  const model::KubernetesSpec& k8s = c.Kubernetes;
  if (!PassesPattern(cr.HandledContainerNameRegex, c.Container.Name)) return ErrContainerName;
  if (!IsIncludeContainerByRegexMap(cr.HandledIncludeContainerLabelRegex, c.Container.Labels)) {
    return ErrIncludeContainerLabel;
  }
  if (IsExcludeContainerByRegexMap(cr.HandledExcludeContainerLabelRegex, c.Container.Labels)) {
    return ErrExcludeContainerLabel;
  }
  if (!IsIncludeContainerByRegexMap(cr.HandledIncludeContainerEnvRegex, c.Container.Envs)) {
    return ErrIncludeContainerEnv;
  }
  if (IsExcludeContainerByRegexMap(cr.HandledExcludeContainerEnvRegex, c.Container.Envs)) {
    return ErrExcludeContainerEnv;
  }
  if (!IsIncludeContainerByRegexMap(kr.HandledIncludePodLabelRegex, k8s.Pod.Labels)) return ErrIncludePodLabel;
  if (IsExcludeContainerByRegexMap(kr.HandledExcludePodLabelRegex, k8s.Pod.Labels)) return ErrExcludePodLabel;
  if (!IsIncludeContainerByRegexMap(kr.HandledIncludePodAnnotationRegex, k8s.Pod.Annotations)) {
    return ErrIncludePodAnnotation;
  }
  if (IsExcludeContainerByRegexMap(kr.HandledExcludePodAnnotationRegex, k8s.Pod.Annotations)) {
    return ErrExcludePodAnnotation;
  }
  if (!PassesPattern(kr.HandledNamespaceNameRegex, k8s.Namespace.Name)) return ErrNamespaceName;
  // An empty workload type sets no limit. The comparison ignores case, so "deployment" in a rule
  // takes a "Deployment".
  if (!kr.WorkloadType.empty() && !EqualFold(kr.WorkloadType, k8s.Workload.Type)) return ErrWorkloadType;
  if (!PassesPattern(kr.HandledWorkloadNameRegex, k8s.Workload.Name)) return ErrWorkloadName;
  if (!PassesPattern(kr.HandledPodNameRegex, k8s.Pod.Name)) return ErrPodName;
  return {};
}

// Later steps overwrite earlier ones on equal names: the rule's tags, the agent-wide tags, the
// fixed names, the rewritten cluster fields, and last the pod annotations taken for `QXI`. Moving
// a step changes which value wins.
std::map<std::string, std::string> GenerateContainerMetadata(const model::Config& rule, const model::Container& c,
                                                             const common::Autodiscover& ad) {
  std::map<std::string, std::string> out;
  const model::ContainerRule& cr = rule.ContainerRule;
  const model::KubernetesRule& kr = cr.KubernetesRule;
  const auto& pod = c.Kubernetes.Pod;
  AddMetadata(out, c.Container.Envs, cr.EnvTag, false, ad);
  // Pod labels are the one source that can be taken whole; environment variables and annotations
  // appear only when a tag names them.
  AddMetadata(out, pod.Labels, kr.LabelTag, kr.EnableAllLabelTag, ad);
  AddMetadata(out, pod.Annotations, kr.AnnotationTag, false, ad);
  const common::Metadata& extra = ad.Metadata;
  AddMetadata(out, c.Container.Envs, OrEmpty(extra.Envs), false, ad);
  AddMetadata(out, pod.Labels, OrEmpty(extra.Labels), false, ad);
  AddMetadata(out, pod.Annotations, OrEmpty(extra.Annotations), false, ad);
  AddFixedMetadata(out, rule, c, ad);
  if (c.Kubernetes.IsRewriteMeta) {
    // Unlike the fixed names, these two are written even when their values are empty, and without
    // the tag prefix and suffix.
    out["cluster_id"] = c.Kubernetes.ClusterID;
    out["host_ip"] = pod.IP;
  }
  if (c.QXI) {
    // These names are taken over as they stand, without tag prefix or suffix. A missing annotation
    // leaves whatever `out` already holds.
    for (const char* k : {"__pod_ip__", "__host_ip__", "__cluster_id__"}) {
      if (auto it = pod.Annotations.find(k); it != pod.Annotations.end()) out[k] = it->second;
    }
  }
  return out;
}

// Turns the container paths in `config` into host paths, in place. It must run once per config and
// after `ContainerMetadata` is set: a second run would take the host paths for container paths.
kit::Error HandleContainerPaths(model::PipelineConfig& config, const model::Container& c, bool container_mode) {
  if (!config.ContainerRule.Stream.empty()) {
    // A rule with a stream collects just the stdout file: configured target paths are replaced,
    // exclude paths stay untouched. The target path gets the host prefix, while the path info
    // keeps the path as the container gives it.
    config.TargetPaths = {HostPrefixed(c.Container.StdoutPath, container_mode)};
    config.TargetPathInfos = {model::PathInfo{"", c.Container.StdoutPath, {}, ""}};
    return {};
  }
  // Results are gathered in local lists, so a refused path returns with the config's paths
  // unchanged, and `TargetPaths` is not altered while the loop reads it.
  std::vector<model::PathInfo> infos;
  for (const std::string& p : config.TargetPaths) {
    auto path = ReplaceMetadata(p, config.ContainerMetadata);
    if (!path.ok()) return path.error();
    if (auto err = GeneratePathInfos(*path, c, container_mode, infos)) return err;
  }
  std::vector<model::PathInfo> exclude_infos;
  for (const std::string& p : config.TargetExcludePaths) {
    auto path = ReplaceMetadata(p, config.ContainerMetadata);
    if (!path.ok()) return path.error();
    if (auto err = GeneratePathInfos(*path, c, container_mode, exclude_infos)) return err;
  }
  // One configured path can yield several host paths, one per matching mount plus the root file
  // system's. `TargetPaths` and `TargetPathInfos` are filled from the same list and so agree in
  // order and length.
  config.TargetPaths.clear();
  for (const auto& i : infos) config.TargetPaths.push_back(i.HostPath);
  config.TargetPathInfos = std::move(infos);
  config.TargetExcludePaths.clear();
  for (const auto& i : exclude_infos) config.TargetExcludePaths.push_back(i.HostPath);
  return {};
}

// Filters first, then checks the account, then fills `config` step by step. On an error the config
// may be half filled, so the caller must drop it, as `AddContainerPipelineConfigs` does.
kit::Error Reloader::HandleContainerPipelineConfig(model::PipelineConfig& config, const model::Container& c) const {
  if (kit::Error err = FilterContainer(config, c)) {
    logger_.Debugf("container: {} does not match rule: {}, reason is: {}", c.JsonString(), config.ConfigID, err);
    return err;
  }
  const credentials::Config& tenants = opts_.Tenants;
  if (!tenants.SkipAccountAnnotation && config.IsStsCred) {
    // When the pod's metadata was rewritten, the account is read from the original annotations. A
    // missing annotation counts as an empty account, which matches only a rule whose `AccountID`
    // is empty too.
    const auto& annotations =
        c.Kubernetes.IsRewriteMeta ? c.Kubernetes.PodOriginMeta.Annotations : c.Kubernetes.Pod.Annotations;
    auto it = annotations.find(tenants.AccountIDKey);
    const std::string account = it == annotations.end() ? "" : it->second;
    if (account != config.AccountID) {
      logger_.Warnf("container: {} does not belong to rule: {} which account_id is: {}", c.JsonString(),
                    config.ConfigID, config.AccountID);
      return ErrOtherTenant;
    }
  }
  // The metadata must be in place before `HandleContainerPaths`, which takes its placeholder
  // values from it.
  config.ContainerMetadata = GenerateContainerMetadata(config, c, opts_.Settings->Autodiscover);
  config.HandleContainerMetadata();
  if (kit::Error err = HandleContainerPaths(config, c, util::ResolveOptionsOf(*opts_.Settings).container_mode)) {
    logger_.Errorf("container: {} paths for rule: {} refused: {}", c.Container.Name, config.ConfigID, err);
    return err;
  }
  // Directories are set up anew only now, when `TargetPaths` already holds host paths.
  config.TargetDirs.clear();
  config.HandleTargetDirs();
  config.ContainerID = c.ID;
  const auto& pod_annotations = c.Kubernetes.Pod.Annotations;
  if (auto it = pod_annotations.find(tenants.ServiceNameKey); it != pod_annotations.end())
    config.ServiceName = it->second;
  return {};
}

kit::Result<ConfigGroup> Reloader::AddContainerPipelineConfigs(const model::Container& c) {
  ConfigGroup table;
  for (const model::Config& rule : rules_) {
    // The stop flag is read before each rule, so a long rule list does not hold up a shutdown.
    // This is the only error the method returns.
    if (stopped_.load()) return ErrReloaderStopped;
    if (rule.InputType != model::kInputTypeContainer && rule.InputType != model::kInputTypeContainerPathInfo) continue;
    auto config = NewPipelineConfig(rule);
    // A rule that does not fit, or whose paths are refused, is passed over; the other rules still
    // get their configs.
    if (kit::Error err = HandleContainerPipelineConfig(*config, c)) continue;
    if (!HashPipelineConfig(*config)) continue;
    // The group is keyed by hash, so two rules that give the same hash leave one config, the later
    // one.
    table[config->Hash] = std::move(config);
  }
  return table;
}

void Reloader::HandleServiceNameAccountID(const model::Container& c) const {
  const credentials::Config& tenants = opts_.Tenants;
  auto pick = [&](const std::string& key) {
    std::string v;
    // The pod's annotation is taken first and, for rewritten metadata, replaced by the original
    // one if that exists; otherwise the pod's value stands.
    if (auto it = c.Kubernetes.Pod.Annotations.find(key); it != c.Kubernetes.Pod.Annotations.end()) v = it->second;
    if (c.Kubernetes.IsRewriteMeta) {
      const auto& origin = c.Kubernetes.PodOriginMeta.Annotations;
      if (auto it = origin.find(key); it != origin.end()) v = it->second;
    }
    return v;
  };
  const std::string service = pick(tenants.ServiceNameKey);
  const std::string account = pick(tenants.AccountIDKey);
  const std::string group = pick(tenants.MachineGroupLabelKey);
  // A machine group alone is not enough to register anything; a service name or an account is
  // needed.
  if (service.empty() && account.empty()) return;
  logger_.Infof("add service_name: {}, account_id: {} and machine_group: {}, container is: ({})({})({})", service,
                account, group, c.Kubernetes.Namespace.Name, c.Kubernetes.Pod.Name, c.Container.Name);
  opts_.MachineGroupLabels->Add(service, account, group);
  // The reload gets a clone of the labels. A failure is only logged, so the container's start is
  // still handled.
  if (kit::Error err = opts_.ReloadSts(opts_.MachineGroupLabels->Clone())) {
    logger_.Errorf("reload sts fail: {}", err);
  }
}

// Folds a batch of events into `changes` and `removed` so that the last event of a container wins
// and no id ends up in both.
kit::Error Reloader::HandleContainers(std::vector<model::Container>& containers, ConfigTable& changes,
                                      std::vector<std::string>& removed) {
  for (model::Container& c : containers) {
    if (stopped_.load()) return ErrReloaderStopped;
    if (c.ID.empty()) {
      metric::ContainerIdIsEmpty.Add(1);
      logger_.Errorf("the id of container: {} is empty", c.JsonString());
      continue;
    }
    if (c.Action == "stop") {
      logger_.Debugf("handle stop container: {}", c.JsonString());
      opts_.Containers->Delete(c.ID);
      // A start earlier in the same batch is undone here, or the stopped container's configs would
      // be stored after all. An id listed twice in `removed` does no harm, as erasing it again
      // does nothing.
      changes.erase(c.ID);
      removed.push_back(c.ID);
    } else if (c.Action == "start") {
      logger_.Debugf("handle start container: {}", c.JsonString());
      HandleServiceNameAccountID(c);
      opts_.Containers->Add(c);
      auto table = AddContainerPipelineConfigs(c);
      if (!table.ok()) return table.error();
      // Takes back a stop seen earlier in the batch: stop then start leaves the id only in
      // `changes`. A container that no rule matches still gets an empty group, which replaces its
      // former configs.
      std::erase(removed, c.ID);
      changes[c.ID] = std::move(table).value();
    } else {
      metric::UnknownContainerAction.Add(1);
      logger_.Errorf("unknown container action: {}", c.JsonString());
    }
  }
  return {};
}

void Reloader::OnContainers(std::vector<model::Container>& containers) {
  ConfigTable changes;
  std::vector<std::string> removed;
  kit::Error err = HandleContainers(containers, changes, removed);
  // After a stop the half-built changes are thrown away and nothing is stored or reloaded.
  if (err == ErrReloaderStopped) return;
  (void)StoreAndReload([&](ConfigTable& current) {
    // The whole batch is applied in one update. Containers named in neither list keep their
    // configs, and a started container's group is replaced as a whole, not merged.
    for (const auto& id : removed) current.erase(id);
    for (auto& [id, group] : changes) current[id] = std::move(group);
  });
}

// Reads a list of variable names separated by "|" and stores the value of each one that is set.
// Without the list nothing is stored and an error is logged.
void Reloader::InitSidecarContainerMetadata() {
  const std::optional<std::string> tags = opts_.Env->Getenv("TESSERA_ENV_TAGS");
  if (!tags) {
    logger_.Errorf("the required sidecar environment variables: {} were not found", "TESSERA_ENV_TAGS");
    return;
  }
  // The views below point into `tags`, which must therefore live until the loop ends.
  std::string_view rest(*tags);
  while (true) {
    const size_t bar = rest.find('|');
    // For the last name `bar` is `npos`, and `substr` then takes all that is left.
    std::string_view name = rest.substr(0, bar);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
    if (!name.empty()) {
      // A leading or trailing "__" is open only to the reserved names, so other variables cannot
      // pass as built-in metadata. A refused name is logged; a permitted name whose variable is
      // not set is skipped silently.
      const bool underscored = name.starts_with("__") || name.ends_with("__");
      if (!ReservedMetadataNames().contains(name) && underscored) {
        logger_.Errorf(
            "except for the container metadata added by default, the name of environment variable: {} are not "
            "allowed to start with __ or end with __",
            name);
      } else if (std::optional<std::string> v = opts_.Env->Getenv(std::string(name))) {
        sidecar_metadata_[std::string(name)] = std::move(*v);
      }
    }
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  std::string text = "map[";
  // "map[" has four characters, so a longer text already holds an entry and needs a space: two
  // entries print as "map[a:1 b:2]".
  for (const auto& [k, v] : sidecar_metadata_) text += (text.size() > 4 ? " " : "") + k + ":" + v;
  logger_.Infof("sidecar container metadata: {} ", text + "]");
}

}  // namespace reloader
