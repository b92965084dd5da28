/*
 * Turns rule signals and container events into a set of running topic pipelines and keeps that set
 * in step with the configuration table. One run task selects over the channels; each change
 * rewrites part of the table under the reload lock, and the whole table is then compared with the
 * running pipelines to work out what to stop, update and start. Stopping takes the same path with
 * an emptied table, so pipelines end through the normal stop phase. The stopped flag is set before
 * that lock is taken, which keeps a late signal from bringing pipelines back. A second, smaller
 * class just drains its signal channel until stopped.
 */
#include "reloader/reloader.h"

#include <algorithm>
#include <cstdlib>

#include "basis/logp/global.h"
#include "basis/metric/metric_list.h"
#include "common/config.h"
#include "common/data/rules.h"
#include "exit/exit.h"
#include "platform/osenv/env.h"

namespace reloader {

namespace {

// ENABLE_LOG_SCRAPE as a boolean switch: unset is true; an unreadable value
// is logged and counts as true.
bool ReadEnableLogScrape(osenv::Env& env, const logp::Logger& logger) {
  const std::optional<std::string> v = env.Getenv("ENABLE_LOG_SCRAPE");
  if (!v) return true;
  const std::string_view s(*v);
  // Only these exact spellings match, so "yes" or "tRUE" falls through both loops, is logged and
  // leaves scraping on.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  logger.Errorf("Failed to get env ENABLE_LOG_SCRAPE: {}",
                kit::Errorf("strconv.ParseBool: parsing \"{}\": invalid syntax", s));
  return true;
}

// "[k1 k2 ...]" of a map's keys.
template <class M>
std::string Keys(const M& m) {
  std::string out = "[";
  for (const auto& [k, v] : m) {
    // The size exceeds 1 once a key follows the bracket: keys a and b give "[a b]", an empty map
    // "[]".
    if (out.size() > 1) out += " ";
    out += k;
  }
  return out + "]";
}

// Runs `fn` for every entry of `m` on a task of its own and waits for all.
template <class M, class F>
void EachOnATask(const char* name, const M& m, F fn) {
  std::vector<kit::Task> tasks;
  tasks.reserve(m.size());
  for (const auto& [key, p] : m) {
    // Key and pointer are copied into the task, so it keeps its pipeline alive even when `fn`
    // erases the entry elsewhere. `fn` itself is held by reference, which is sound because every
    // task is joined before this function returns.
    tasks.push_back(kit::Go(name, [&fn, key = key, p = p] { fn(key, p); }));
  }
  for (auto& t : tasks) t.Join();
}

}  // namespace

Reloader::Reloader(Options opts)
    : opts_(std::move(opts)), logger_(opts_.Root ? opts_.Root->Named("reloader") : logp::NewLogger("reloader")) {
  if (opts_.Settings->SidecarMode) InitSidecarContainerMetadata();
  EnableLogScrape = ReadEnableLogScrape(*opts_.Env, logger_);
  logger_.Infof("log scrape enabled: {}", EnableLogScrape);
}

Reloader::~Reloader() {
  if (task_ && !stopped_.load()) {
    // Never stopped: end the run task without touching the pipelines.
    stopped_.store(true);
    done_.Close();
  }
  if (task_) task_.Join();
}

kit::Result<std::unique_ptr<Reloader>> NewReloader(Options opts) { return std::make_unique<Reloader>(std::move(opts)); }

void Reloader::Start() {
  logger_.Info("starting reloader...");
  task_ = kit::Go("reloader", [this] { Run(); });
  logger_.Info("reloader started");
}

void Reloader::Stop() {
  logger_.Info("stopping reloader...");
  // The exchange sets and tests the flag in one step, so of two concurrent calls just one sees
  // false.
  if (stopped_.exchange(true)) agentexit::Fatal(kAlreadyStopped);
  done_.Close();
  // Waits on the reload lock for a reload in progress. A reload that gets the lock afterwards
  // finds the flag set and changes nothing, so the run task can be joined last.
  TerminatePipelines();
  if (task_) task_.Join();
  logger_.Info("reloader stopped");
}

void Reloader::Run() {
  bool running = true;
  while (running) {
    kit::Select(kit::RecvCase(done_, [&] { running = false; }),
                kit::RecvCase(AutodiscoverCh,
                              [&](std::optional<std::vector<model::Container>> list) {
                                if (!list) {
                                  // A closed channel would be ready on every pass and make the
                                  // loop spin; an empty one is never chosen.
                                  AutodiscoverCh = {};  // closed: no more events
                                  return;
                                }
                                if (!EnableLogScrape) return;
                                OnContainers(*list);
                              }),
                kit::RecvCase(GetRuleCh, [&](std::optional<kit::Unit> signal) {
                  if (!signal) {
                    GetRuleCh = {};
                    return;
                  }
                  if (!EnableLogScrape) return;
                  OnRules();
                }));
    // Ends the loop without another select when Stop began while an event was being handled.
    if (stopped_.load()) running = false;
  }
}

void Reloader::OnRules() {
  rules_.clear();
  opts_.Rules->Load()->Load(rules_, opts_.Settings->Advance);
  auto table = HandleHostRules();
  // The new group replaces the whole "" entry and leaves container entries alone. With no host
  // rules it is empty, so pipelines fed by host rules alone are stopped.
  if (!table.ok()) return;  // stopped
  (void)StoreAndReload([&](ConfigTable& current) { current[""] = std::move(table).value(); });
}

std::shared_ptr<model::PipelineConfig> Reloader::NewPipelineConfig(const model::Config& rule) const {
  auto c = std::make_shared<model::PipelineConfig>(rule);
  c->TargetPaths = rule.ClonePaths();
  c->TargetExcludePaths = rule.CloneExcludePaths();
  return c;
}

bool Reloader::HashPipelineConfig(model::PipelineConfig& config) const {
  auto hash = config.ComputeHash();
  if (!hash.ok()) {
    metric::HashPipelineConfigFail.Add(1);
    logger_.Errorf("hash pipeline_config: {} fail: {}", config.JsonString(), hash.error());
    return false;
  }
  config.Hash = *hash;
  return true;
}

kit::Result<ConfigGroup> Reloader::HandleHostRules() {
  ConfigGroup table;
  for (const model::Config& rule : rules_) {
    // Checked per rule so that a long list does not delay Stop; the partly built group is dropped.
    if (stopped_.load()) return ErrReloaderStopped;
    if (rule.InputType != model::kInputTypeHost) continue;
    auto config = NewPipelineConfig(rule);
    config->HandleTargetDirs();
    if (opts_.Settings->SidecarMode) {
      config->ContainerMetadata = sidecar_metadata_;
      config->HandleContainerMetadata();
    }
    // Hashed last, once targets and metadata are filled in. A failure leaves out this rule alone,
    // and rules with equal hashes collapse into one entry, the later one winning.
    if (!HashPipelineConfig(*config)) continue;
    table[config->Hash] = std::move(config);
  }
  return table;
}

kit::Error Reloader::StoreAndReload(const std::function<void(ConfigTable&)>& change) {
  std::lock_guard lock(mutex_);
  // Must be tested after taking the lock: a test before it could pass, wait out the termination
  // and then start pipelines again.
  if (stopped_.load()) return ErrReloaderStopped;
  change(current_);
  logger_.Debug("reload topic_pipelines started");
  UpdateTopicPipelines();
  logger_.Debug("reload topic_pipelines stopped");
  return {};
}

void Reloader::TerminatePipelines() {
  std::lock_guard lock(mutex_);
  logger_.Debug("terminate topic_pipelines started");
  current_.clear();
  UpdateTopicPipelines();
  logger_.Debug("terminate topic_pipelines stopped");
}

// The caller holds the reload lock. The phase order matters: stopped pipelines have left running_
// before the update phase copies it, and new ones enter after it, so they get Start but no Update
// in the same reload.
void Reloader::UpdateTopicPipelines() {
  HandleCurrentPipelineConfigs();
  LogTopicPipelines();
  // The log input sees the new configurations before any pipeline changes.
  opts_.Published->Store(current_);
  if (!stop_.empty()) HandleStopPipelines();
  if (!running_.empty()) HandleRunningPipelines();
  if (!start_.empty()) HandleStartPipelines();
}

void Reloader::HandleCurrentPipelineConfigs() {
  start_.clear();
  // Starts from the assumption that every running pipeline goes, then strikes out each key still
  // configured. With a and b running and b and c configured, stop_ ends as a, start_ as c, and
  // per_topic_ holds b and c.
  stop_ = running_;
  std::unique_lock per_topic(per_topic_mu_);
  per_topic_.clear();
  for (const auto& [source, group] : current_) {
    for (const auto& [hash, config] : group) {
      const std::string key = pipeline::PipelineKeyOf(*config);
      if (running_.contains(key)) {
        stop_.erase(key);
      } else if (!start_.contains(key)) {
        // RuleContext may be null; the pipeline is then created with null status metrics.
        auto status = config->RuleContext ? config->RuleContext->StatusMetrics : nullptr;
        auto made = pipeline::NewTopicPipeline(config->AccountID, config->Region, config->TopicID, *config,
                                               std::move(status), opts_.PipelineOptions());
        if (!made.ok()) {
          metric::NewTopicPipelineFail.Add(1);
          logger_.Errorf("new topic_pipeline fail: {}, topic_id is: {}", made.error(), config->TopicID);
        } else {
          logger_.Infof("new topic_pipeline successfully, topic_id is: {}", config->TopicID);
          start_[key] = std::move(made).value();
        }
      }
      per_topic_[key].push_back(config);
    }
  }
}

void Reloader::LogTopicPipelines() {
  logger_.Infof("previous running topic_pipelines are: {}", Keys(running_));
  logger_.Infof("current total topic_pipelines are: {}", Keys(per_topic_));
  logger_.Infof("current stop topic_pipelines are: {}", Keys(stop_));
  logger_.Infof("current start topic_pipelines are: {}", Keys(start_));
}

void Reloader::HandleStopPipelines() {
  EachOnATask("reloader/stop_pipeline", stop_,
              [this](const std::string& key, const std::shared_ptr<pipeline::TopicPipeline>& p) {
                p->Stop();
                logger_.Infof("stop topic_pipeline successfully, topic_id is: {}", p->TopicID);
                // The tasks of a phase change the map concurrently, hence the exclusive lock. It
                // is taken after Stop returns, so slow stops run in parallel and a key stays
                // listed until its pipeline has stopped.
                std::unique_lock lock(running_mu_);
                running_.erase(key);
              });
}

void Reloader::HandleRunningPipelines() {
  std::map<std::string, std::shared_ptr<pipeline::TopicPipeline>> running;
  {
    std::shared_lock lock(running_mu_);
    // Iterates over a copy so that running_mu_ is not held while pipelines update, leaving
    // RunningKeys free to answer.
    running = running_;
  }
  EachOnATask("reloader/update_pipeline", running,
              [this](const std::string& key, const std::shared_ptr<pipeline::TopicPipeline>& p) {
                pipeline::ConfigList configs;
                {
                  std::shared_lock lock(per_topic_mu_);
                  // The list is copied under the shared lock, which is released before Update
                  // runs.
                  if (auto it = per_topic_.find(key); it != per_topic_.end()) configs = it->second;
                }
                p->Update(configs);
                logger_.Infof("update topic_pipeline successfully, topic_id is: {}", p->TopicID);
              });
}

void Reloader::HandleStartPipelines() {
  EachOnATask("reloader/start_pipeline", start_,
              [this](const std::string& key, const std::shared_ptr<pipeline::TopicPipeline>& p) {
                pipeline::ConfigList configs;
                {
                  std::shared_lock lock(per_topic_mu_);
                  if (auto it = per_topic_.find(key); it != per_topic_.end()) configs = it->second;
                }
                p->Start(configs);
                logger_.Infof("start topic_pipeline successfully, topic_id is: {}", p->TopicID);
                std::unique_lock lock(running_mu_);
                // Entered only after Start returns, so RunningKeys does not list a pipeline that
                // is still starting.
                running_[key] = p;
              });
}

std::vector<std::string> Reloader::RunningKeys() const {
  std::shared_lock lock(running_mu_);
  std::vector<std::string> out;
  for (const auto& [k, p] : running_) out.push_back(k);
  return out;
}

ConfigTable Reloader::CurrentConfigs() const {
  // Waits for a reload in progress. Calling this from a phase task would deadlock, since the
  // reload holds this lock while joining its tasks.
  std::lock_guard lock(mutex_);
  return current_;
}

void MetricReloader::Start() {
  task_ = kit::Go("reloader/metric", [this] {
    // A local copy, because the member is const and the closed channel has to be replaced by an
    // empty one.
    kit::RecvChan<kit::Unit> updates = PromRuleUpdate;
    bool running = true;
    while (running) {
      kit::Select(kit::RecvCase(updates,
                                [&](std::optional<kit::Unit> signal) {
                                  if (!signal) updates = {};  // closed: wait for done alone
                                }),
                  kit::RecvCase(done_, [&] { running = false; }));
    }
  });
}

void MetricReloader::Stop() {
  // The destructor calls Stop too, so an explicit earlier call must not close the channel twice.
  // Concurrent callers wait here until the first has joined the task.
  std::call_once(once_, [this] {
    done_.Close();
    if (task_) task_.Join();
  });
}

}  // namespace reloader
