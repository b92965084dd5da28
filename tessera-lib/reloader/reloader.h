// The reloader: collection rules and containers to topic pipelines.
//
// Each signal of the rule fetcher (GetRuleCh) makes the reloader copy the
// log rules of the rule registry, build one pipeline configuration per
// host rule, hash each (model::PipelineConfig::ComputeHash) and group them
// by topic key (pipeline::PipelineKeyOf). It then publishes every current
// configuration (Options::Published) and, in three phases that
// follow each other strictly, stops the pipelines whose key is gone,
// updates the ones that stay and creates and starts the new ones; within a
// phase every pipeline has a short-lived task of its own.
//
// Container events (AutodiscoverCh) are a second source: each started
// container gets one configuration per container rule (input types 1 and 2)
// it passes, with its metadata and its paths mapped to the host
// (container.cc); a stopped container's configurations go away.
//
//   auto r = std::move(reloader::NewReloader(opts)).value();
//   r->GetRuleCh = fetcher->GetRuleCh;
//   r->Start();
//   ...
//   r->Stop();   // stops every pipeline; a second Stop is a fatal stop
//
// Thread safety: Start and Stop from one controlling thread; the run task
// and the phase tasks share the tables under the reload lock. The
// configurations built are read-only once published.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "basis/logp/logger.h"
#include "common/config.h"
#include "common/credentials/config.h"
#include "common/data/containers.h"
#include "common/data/machine_group_labels.h"
#include "common/data/pipeline_configs.h"
#include "common/data/rules.h"
#include "common/model/container.h"
#include "common/model/pipeline_config.h"
#include "kit/chan.h"
#include "kit/result.h"
#include "kit/tasks.h"
#include "pipeline/topic_pipeline.h"
#include "platform/osenv/env.h"

namespace reloader {

// Met a rule or container after Stop began.
inline const kit::Error& ErrReloaderStopped = kit::Sentinel("reloader stopped");
// The text of the fatal stop of a second Stop.
inline constexpr const char* kAlreadyStopped = "reloader already stopped";

// Failures of the container filter, each naming the first test that failed.
inline const kit::Error& ErrContainerName = kit::Sentinel("filter by container name regex");
inline const kit::Error& ErrIncludeContainerLabel = kit::Sentinel("filter by include container label regex");
inline const kit::Error& ErrExcludeContainerLabel = kit::Sentinel("filter by exclude container label regex");
inline const kit::Error& ErrIncludeContainerEnv = kit::Sentinel("filter by include container env regex");
inline const kit::Error& ErrExcludeContainerEnv = kit::Sentinel("filter by exclude container env regex");
inline const kit::Error& ErrIncludePodLabel = kit::Sentinel("filter by include pod label regex");
inline const kit::Error& ErrExcludePodLabel = kit::Sentinel("filter by exclude pod label regex");
inline const kit::Error& ErrIncludePodAnnotation = kit::Sentinel("filter by include pod annotation regex");
inline const kit::Error& ErrExcludePodAnnotation = kit::Sentinel("filter by exclude pod annotation regex");
inline const kit::Error& ErrNamespaceName = kit::Sentinel("filter by namespace name regex");
inline const kit::Error& ErrWorkloadType = kit::Sentinel("filter by workload type");
inline const kit::Error& ErrWorkloadName = kit::Sentinel("filter by workload name regex");
inline const kit::Error& ErrPodName = kit::Sentinel("filter by pod name regex");
inline const kit::Error& ErrOtherTenant = kit::Sentinel("container belongs to other tenant");
// A container value that would move a collected path elsewhere.
inline const kit::Error& ErrUnsafePathValue = kit::Sentinel("container metadata value not allowed in a path");

struct Options {
  // Where ENABLE_LOG_SCRAPE and the sidecar's variables are read; required.
  osenv::Env* Env = nullptr;
  // The settings and components of each new topic pipeline.
  std::function<pipeline::Options()> PipelineOptions;
  // The agent's rule registry (GlobalRules), whose log rules each signal
  // copies; required.
  const data::RulesRef* Rules = nullptr;
  // Where the current configurations are published; required.
  data::PipelineConfigs* Published = nullptr;
  // Hands the seen service accounts to the tenant table.
  std::function<kit::Error(const data::ServiceAccountLabels&)> ReloadSts;
  // The logger the reloader's logger is named under; the root when empty.
  std::optional<logp::Logger> Root;
  // The agent's record; must outlive the reloader. Read: the advance filter
  // of the rules, the autodiscover section of the container metadata, the
  // container modes (host-root paths) and the sidecar mode (the host rules'
  // pipelines carry the container metadata named by the sidecar's
  // environment variables).
  const common::Config* Settings = &common::BuiltInDefaults();
  // The tenant section: the pod annotations naming a container's account
  // and service.
  credentials::Config Tenants;
  // The running containers (GlobalContainers) and the services' machine-group
  // labels (GlobalMachineGroupLabels) the container events update; required
  // where containers are handled, and must outlive the reloader.
  data::Containers* Containers = nullptr;
  data::ServiceNameAccountIDMachineGroupLabels* MachineGroupLabels = nullptr;
};

// Configurations by source ("" for the host rules, a container id for a
// container's) and hash.
using ConfigTable = data::PipelineConfigMap;
using ConfigGroup = data::PipelineConfigGroup;

class Reloader {
 public:
  explicit Reloader(Options opts);
  ~Reloader();
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  void Start();
  // Marks the reloader stopped, ends the run task and stops every pipeline.
  // A second call is a fatal stop.
  void Stop();

  // The fetcher's signal of changed rules. Set before Start.
  kit::RecvChan<kit::Unit> GetRuleCh;
  // Container events. Set before Start; nil: no containers.
  kit::RecvChan<std::vector<model::Container>> AutodiscoverCh;
  // From ENABLE_LOG_SCRAPE; false ignores every signal and event.
  bool EnableLogScrape = true;

  // The running pipelines' topic keys, sorted (for the local interface and
  // tests).
  std::vector<std::string> RunningKeys() const;
  // A copy of the current configuration table.
  ConfigTable CurrentConfigs() const;
  // The sidecar metadata given to every host configuration in sidecar mode.
  const std::map<std::string, std::string>& SidecarContainerMetadata() const { return sidecar_metadata_; }

 private:
  friend class ReloaderPeer;

  void Run();
  void OnRules();
  void OnContainers(std::vector<model::Container>& containers);
  // One configuration of `rule` with its targets; no hash yet.
  std::shared_ptr<model::PipelineConfig> NewPipelineConfig(const model::Config& rule) const;
  // Stores the hash; false (counted and logged) when it cannot be computed.
  bool HashPipelineConfig(model::PipelineConfig& config) const;
  kit::Result<ConfigGroup> HandleHostRules();
  // Under the reload lock: applies `change` to the configuration table and
  // reloads the pipelines; nothing (ErrReloaderStopped) once Stop began.
  kit::Error StoreAndReload(const std::function<void(ConfigTable&)>& change);
  void TerminatePipelines();
  void UpdateTopicPipelines();
  void HandleCurrentPipelineConfigs();
  void LogTopicPipelines();
  void HandleStopPipelines();
  void HandleRunningPipelines();
  void HandleStartPipelines();

  // Containers (container.cc).
  kit::Error HandleContainers(std::vector<model::Container>& containers, ConfigTable& changes,
                              std::vector<std::string>& removed);
  kit::Result<ConfigGroup> AddContainerPipelineConfigs(const model::Container& container);
  kit::Error HandleContainerPipelineConfig(model::PipelineConfig& config, const model::Container& container) const;
  void HandleServiceNameAccountID(const model::Container& container) const;
  void InitSidecarContainerMetadata();

  Options opts_;
  logp::Logger logger_;
  std::atomic<bool> stopped_{false};
  const kit::Chan<kit::Unit> done_ = kit::MakeChan<kit::Unit>(0);
  kit::Task task_;
  std::map<std::string, std::string> sidecar_metadata_;

  // The reload lock: one reload or termination at a time.
  mutable std::mutex mutex_;
  mutable std::shared_mutex running_mu_;  // guards running_ during the phases
  std::map<std::string, std::shared_ptr<pipeline::TopicPipeline>> running_;
  std::map<std::string, std::shared_ptr<pipeline::TopicPipeline>> start_;  // under mutex_
  std::map<std::string, std::shared_ptr<pipeline::TopicPipeline>> stop_;   // under mutex_
  mutable std::shared_mutex per_topic_mu_;                                 // guards per_topic_ during the phases
  std::map<std::string, pipeline::ConfigList> per_topic_;
  ConfigTable current_;  // under mutex_

  // Scratch copy of the registry's rules, refilled at each signal; read by
  // the container events on the same task.
  std::vector<model::Config> rules_;
};

// A new reloader; the error is always empty. Reads ENABLE_LOG_SCRAPE and,
// in sidecar mode, TESSERA_ENV_TAGS.
kit::Result<std::unique_ptr<Reloader>> NewReloader(Options opts);

// The other consumer of the fetcher's signal: takes each signal and does
// nothing else.
class MetricReloader {
 public:
  explicit MetricReloader(kit::RecvChan<kit::Unit> prom_rule_update) : PromRuleUpdate(std::move(prom_rule_update)) {}
  ~MetricReloader() { Stop(); }
  MetricReloader(const MetricReloader&) = delete;
  MetricReloader& operator=(const MetricReloader&) = delete;

  void Start();
  // Runs once, however often called.
  void Stop();

  const kit::RecvChan<kit::Unit> PromRuleUpdate;

 private:
  const kit::Chan<kit::Unit> done_ = kit::MakeChan<kit::Unit>(0);
  kit::Task task_;
  std::once_flag once_;
};

// Container helpers, exposed for their tests.
//
// The container filter of a rule; empty when the container passes, else
// the error of the first failing test.
kit::Error FilterContainer(const model::Config& rule, const model::Container& container);
// The container's metadata for one rule, with the agent's autodiscover
// section `ad` (tag form, renames, drops, extra metadata).
std::map<std::string, std::string> GenerateContainerMetadata(const model::Config& rule,
                                                             const model::Container& container,
                                                             const common::Autodiscover& ad);
// The container's paths for one rule on the host: TargetPaths,
// TargetPathInfos and TargetExcludePaths of `config` (its TargetPaths and
// TargetExcludePaths hold the paths inside the container, its
// ContainerMetadata the values of "{key}" parts). Fails with
// ErrUnsafePathValue when a value put into a path holds a separator or
// "..", or a path would leave its mount or root directory. In a container
// mode (`container_mode`: daemonset_mode or docker_mode) the host paths
// lie under the host root.
kit::Error HandleContainerPaths(model::PipelineConfig& config, const model::Container& container, bool container_mode);

}  // namespace reloader
