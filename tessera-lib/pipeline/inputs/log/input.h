// The "log" input: finds files by path patterns (the scanner) and change
// notifications (the directory watcher), matches each to the pipeline
// configurations that collect it, decides where reading starts, and runs one
// harvester per file through the harvester registry.
//
// The input owns the file state table (seeded from the checkpoint store at
// Start), the scanner, the watcher, the harvester registry and closer, and
// two tasks of its own: the checker (registry consistency) and the metric
// reporter (paths that several configurations contested). Topic pipelines
// hand it the configurations they start and stop.
//
//   auto in = loginput::NewInput(options);     // or Register() at start-up
//   (*in)->Start();
//   (*in)->StartConfigs(configs);              // first scan runs here
//   (*in)->StopConfigs(configs);               // their harvesters end
//   (*in)->Stop();
//
// Matching (GetMatchFromCache): every configuration of the configuration
// registry is asked once per path and configuration change; multi-collect
// configurations all get the file, among ordinary ones only the newest
// (model::PipelineConfig::Newer) does, and the contest is reported. Links on
// the path are resolved once per path, only when the agent's allow or block
// list is set.
//
// Start decisions (HandleFileInfo): a new file starts at 0 (or its tail when
// the configuration tails files), a known finished file that grew resumes
// at its stored offset, one that shrank restarts at 0 flagged truncated, an
// unchanged one starts nothing, and one whose harvester still runs is left
// to the registry (which may hand it to another configuration).
//
// Lock order: mu_ (configuration changes), then the scanner's or the
// watcher's mutex; under those the configuration registry's read lock, then
// match_inputs_mu_; and harvester_mu_ (each start decision, held during its
// wait for a previous harvester), then the state table's and the registry's
// locks.
//
// Thread safety: the inputs::Input operations may be called from any task;
// StartConfigs and StopConfigs are serialised. GetMatchFromCache and
// HandleMatchFileInfo are for the scanner and the watcher (through its
// WatcherMatcher), each with its own cache under its own mutex. Start and
// Stop are called once each.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "basis/logp/logger.h"
#include "platform/osenv/env.h"
#include "common/config.h"
#include "common/data/pipeline_configs.h"
#include "kit/chan.h"
#include "kit/errors.h"
#include "kit/result.h"
#include "kit/tasks.h"
#include "kit/timer.h"
#include "monitor/metric/account_status.h"
#include "pipeline/inputs/input.h"
#include "pipeline/inputs/log/fileinfo.h"
#include "pipeline/inputs/log/harvester.h"
#include "pipeline/inputs/log/head.h"
#include "pipeline/inputs/log/match.h"
#include "pipeline/inputs/log/notices.h"
#include "pipeline/inputs/log/registry.h"
#include "pipeline/inputs/log/states.h"
#include "pipeline/inputs/log/watcher.h"
#include "pipeline/topic_pipeline.h"

namespace loginput {

// The name the input is registered under.
inline constexpr const char* kInputName = "log";

// The harvesters' HarvesterEnv::DueSlack: a group is sent at most this much
// after its flush_timeout (with notices followed, at most this and the
// notices' gathering after it; found at the end of the file, at most this
// much before).
inline constexpr kit::Duration kDueSlack = std::chrono::milliseconds(50);

// "harvester limit reached": the running harvesters are at
// `input.log.harvester_limit`.
inline const kit::Error& ErrHarvesterLimitReached = kit::Sentinel("harvester limit reached");

class Input;
class Scanner;

struct InputOptions {
  // The agent's configuration (sections input.log, checkpointer, pipeline
  // and the harvester's settings).
  common::Config Config;
  kit::Clock* Clock = &kit::SystemClock();
  // The files the input finds and reads; required (the input hands it to
  // its scanner, watcher, notices and harvesters).
  osenv::Env* Env = nullptr;
  // Unset: a logger named "input.log".
  std::optional<logp::Logger> Logger;
  // The published configurations a path is matched against.
  data::PipelineConfigs* PipelineConfigs = nullptr;
  // The running topic pipelines: a harvester hands its groups to the
  // producer of its configuration's pipeline, found here when it is made.
  pipeline::TopicPipelines* Pipelines = nullptr;
  // Reads the checkpoint store's states.
  StateLoader LoadStates;
  // Makes the keys of the states of new files: the checkpoint store's
  // identifier. Unset: "native".
  std::shared_ptr<const file::StateIdentifier> StateIdentifier;
  // The checkpoint store's committed state of each id that has one
  // (RewindDropped); unset: nothing is rewound.
  std::function<kit::Result<std::map<std::string, file::State>>(const std::vector<std::string>& ids)> CommittedStates;
  // The status records of the accounts, whose file records the state table
  // asks whether a suspect state's file is still read; must outlive the
  // input. Unset: no file has a record.
  const metric::StatusMetricsV2* StatusMetrics = nullptr;
  // The agent-level alarms (the run's model::NewAgentRuleContext): the
  // scanner's alarms go there, and their send limit rations the candidates'
  // warnings about volumes without file identity. Unset: no alarms, and no
  // limit on those warnings.
  std::shared_ptr<const model::RuleContext> AgentAlarms = nullptr;
  // What harvesters share. The input fills Config, Clock, Env, States,
  // Logger and HarvesterEnded, and GroupSetup when it is unset (from the
  // configuration, with SourceIP as the groups' source address); the maker
  // of the input gives the rest.
  HarvesterEnv Harvester;
  std::string SourceIP;
  // Resolution of links and the alarm send limit of candidates; the link
  // switch comes from the configuration. Without skip reports the input
  // keeps its own.
  FileInfoOptions FileInfo;
  // The directory watcher's notification facility; unset: the platform's.
  std::function<kit::Result<std::unique_ptr<notify::DirNotifier>>()> NewNotifier;
  // The stop of a failed watcher creation and of a second stop of the
  // input's components; unset: agentexit::Fatal.
  std::function<void(std::string_view)> Fatal;
};

class Input final : public inputs::Input {
 public:
  ~Input() override;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // inputs::Input.
  std::string JsonString() override;
  int64_t JsonWatchNum() override;
  std::string JsonWatchPath() override;
  kit::Error Start() override;
  void StartConfigs(const inputs::ConfigMap& configs) override;
  void Stop() override;
  void StopConfigs(const inputs::ConfigMap& configs) override;
  // Rewinds the state of every dropped file to its committed state
  // (States::Rewind) under the start decisions' lock, so that no decision
  // sees a file between the drop and its rewind.
  void RewindDropped(const std::map<std::string, file::State>& dropped) override;

  // The match of `path` from `cache`, matching it on a miss; null when no
  // configuration collects it. Valid until the cache is emptied.
  const Match* GetMatchFromCache(MatchCache& cache, const std::string& path);
  // Hands the candidate on once per configuration of the match (a copy per
  // configuration when there are several), skipping configurations for
  // which the file is too old; the candidate is back in the pool when this
  // returns. The decisions remember unchanged files in the match.
  void HandleMatchFileInfo(const Match& match, FileInfoPtr fi);
  // Whether every configuration of the match would skip the regular file
  // found at `path` with the facts `sys` (too old for it, the unchanged
  // file its last decision remembered, or the file its last decision left
  // to a harvester that still runs): then the same debug lines are
  // written as the decisions would and true is returned, else nothing
  // happens and the file needs HandleMatchFileInfo.
  bool SkipUnchanged(const Match& match, const file::SysInfo& sys, const std::string& path);
  // Moves with every change of what SkipUnchanged reads besides the file's
  // facts and the clock: a stored state that ends a stamp, a harvester
  // started or ended. While it stays, a file whose facts stay is skipped
  // again once skipped (time only makes files older).
  uint64_t DecisionInputs() const { return states_->Changes() + harvester_moves_.load(std::memory_order_acquire); }
  // The start decision for one candidate with its configuration set; with
  // `unchanged`, a file found unchanged is remembered there and decided
  // from it next time. Errors: ErrHarvesterLimitReached, file state and
  // checksum failures, the registry's refusals, the wait time-out.
  kit::Error HandleFileInfo(FileInfo& fi, UnchangedFile* unchanged = nullptr);
  // The configurations that collect `path`, and their path information.
  std::unique_ptr<Match> MatchWhichConfigs(const std::string& path);
  // Whether the file is older than the configuration's ignore-older bound.
  bool IsTooOld(const model::PipelineConfig& config, const FileInfo& fi) const;

  // The directory watcher, when `input.log.enable_inotify` is on.
  Watcher* watcher() { return watcher_.get(); }
  // The scanner, when `input.log.enable_scan` is on.
  Scanner* scanner() { return scanner_.get(); }
  // The change notices of files and directories; null where the platform
  // has none.
  FileNotices* notices() const { return notices_.get(); }
  // Whether StartConfigs or StopConfigs is running.
  bool Paused() const { return pause_.load(std::memory_order_acquire); }
  const logp::Logger& logger() const { return logger_; }
  kit::Clock& clock() const { return clock_; }
  const common::Config& config() const { return cfg_; }
  // The agent-level alarms; null: none.
  const model::RuleContext* agent_alarms() const { return opts_.AgentAlarms.get(); }
  // Options for NewFileInfo of the scanner and the watcher (with the
  // input's pool of candidates).
  const FileInfoOptions& fileinfo_options() const { return fileinfo_opts_; }
  // The pool of the match caches' records (the scanner's, the watcher's).
  MatchPool& match_pool() { return match_pool_; }
  States& states() { return *states_; }
  HarvesterRegistry& harvester_registry() { return *registry_; }
  // Runs one metric report (the reporter's tick).
  void ReportMatchInputs();
  // The stop of a failed component; see InputOptions::Fatal.
  void FatalStop(std::string_view message) const;

 private:
  friend kit::Result<std::shared_ptr<Input>> NewInput(InputOptions opts);
  explicit Input(InputOptions opts);

  // The candidate is the unchanged file `u` remembers (decided here); a
  // record that no longer holds is forgotten.
  bool StillUnchanged(const FileInfo& fi, UnchangedFile* u);
  // The candidate `n` is the file `left` left to a harvester that has ended
  // since, still as that decision saw it, and its stored state is finished
  // at the file's end with the head that decision read: then it is
  // remembered unchanged in `u` (decided here, without a head read).
  bool HarvestedToItsEnd(const FileInfo& fi, const file::State& n, const UnchangedFile& left, UnchangedFile* u);
  void LogUnchanged(const std::string& path, const UnchangedFile& u, int64_t size) const;
  // Whether the file of the facts `sys` is older than the configuration's
  // ignore-older bound at `now`.
  static bool TooOld(const model::PipelineConfig& config, const file::SysInfo& sys, kit::WallTime now);

  kit::Result<file::State> NewFileState(const FileInfo& fi);
  int64_t GetTailFileOffset(const FileInfo& fi) const;
  kit::Error HandleExistingFile(FileInfo& fi, bool existed, file::State n, const file::State& previous,
                                const StateStamp& stamp, UnchangedFile* unchanged);
  // With `unchanged`, the started harvester is remembered there as the
  // file's runner.
  kit::Error StartHarvester(int64_t offset, int64_t package_seq, FileInfo& fi, bool existed, file::State n,
                            UnchangedFile* unchanged);
  kit::Error SuspendCurrHarvester(const Harvester& h);
  void HandOn(FileInfo& fi, UnchangedFile* unchanged);
  // The checker's and the metric reporter's loop: `fn` every `every` until
  // the input stops.
  void RunEvery(std::string_view setting, kit::Duration every, const std::function<void()>& fn);

  InputOptions opts_;
  const common::Config cfg_;
  kit::Clock& clock_;
  logp::Logger logger_;
  // The candidates and match records waiting to be used again: before the
  // scanner, the watcher and their caches, which give theirs back when
  // they end.
  FileInfoPool fileinfo_pool_ = NewFileInfoPool();
  MatchPool match_pool_ = NewMatchPool();
  FileInfoOptions fileinfo_opts_;
  data::PipelineConfigs& pipeline_configs_;

  std::mutex match_inputs_mu_;
  std::unordered_map<std::string, MatchInputs> match_inputs_;  // guarded by match_inputs_mu_

  std::mutex mu_;  // StartConfigs, StopConfigs
  std::atomic<bool> pause_{false};
  kit::Chan<kit::Unit> done_ = kit::MakeChan<kit::Unit>(0);
  kit::Task checker_;
  kit::Task metricor_;

  std::mutex harvester_mu_;  // each start decision; guards head_
  Head head_;
  std::unique_ptr<States> states_;
  // Harvesters started and ended (DecisionInputs).
  std::atomic<uint64_t> harvester_moves_{0};
  HarvesterEnv harvester_env_;
  std::unique_ptr<HarvesterRegistry> registry_;
  std::unique_ptr<HarvesterCloser> closer_;
  std::unique_ptr<Scanner> scanner_;
  std::unique_ptr<WatcherMatcher> watcher_matcher_;
  std::unique_ptr<Watcher> watcher_;
  // Change notices of the harvesters' files; null where the platform has
  // none to give.
  std::shared_ptr<FileNotices> notices_;
  bool started_ = false;
};

// Makes the input (see InputOptions); the error is always empty.
kit::Result<std::shared_ptr<Input>> NewInput(InputOptions opts);

// Registers as "log" in `registry` a factory that makes the input with the
// options `options` gives when the registry starts its inputs (at process
// start; a second registration is the registry's fatal stop).
void Register(inputs::Registry& registry, std::function<InputOptions()> options);

}  // namespace loginput
