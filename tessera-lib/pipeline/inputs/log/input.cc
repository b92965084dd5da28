/*
 * Takes discovered files from path matching to running harvesters. A path is matched against the
 * pipeline configurations and the match is cached; HandleMatchFileInfo then drops files too old
 * for a configuration and passes the rest to HandleFileInfo, where the stored state decides
 * between leaving the file alone, reading it from a start offset and resuming it. These decisions
 * run under harvester_mu_, which also guards the shared head buffer. Each match keeps one
 * UnchangedFile record per configuration, so later looks can skip the full decision. Stored states
 * must be loaded before the scanner and watcher start, and discovery stops before the harvesters
 * do.
 */
#include "pipeline/inputs/log/input.h"

#include <fmt/format.h>

#include <utility>

#include "basis/filepath/filepath.h"
#include "basis/metric/metric_list.h"
#include "basis/symlink/fs.h"
#include "common/file/identifier.h"
#include "common/util/paths.h"
#include "pipeline/inputs/log/fatal.h"
#include "kit/duration.h"
#include "pipeline/inputs/log/scanner.h"
#include "pipeline/topic_pipeline.h"

namespace loginput {
namespace {

int64_t UnixMilli(kit::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Both the type and the id must be set. MatchWhichConfigs keeps every such configuration that
// matches, while the others compete and one of them wins.
bool IsMultiCollect(const model::PipelineConfig& c) {
  return !c.HandledMultiCollectsType.empty() && !c.HandledMultiCollectsId.empty();
}

}  // namespace

// The watcher's matching: the input's match cache of written paths and the
// hand-over of their candidates (returned to the pool at once). Used under
// the watcher's mutex only.
class InputWatcherMatcher final : public WatcherMatcher {
 public:
  explicit InputWatcherMatcher(Input* input) : input_(input), cache_(&input->match_pool()) {}
  bool Match(const std::string& path) override { return input_->GetMatchFromCache(cache_, path) != nullptr; }
  void Handle(const std::string& path, FileInfoPtr fi) override {
    const MatchPtr* m = cache_.Find(path);
    // Handle looks only at what Match has cached. A path without an entry, for instance after
    // Reset, or with a null one for "no configuration" has its file info returned to the pool and
    // goes no further.
    if (!m || !*m) {
      PutFileInfo(input_->fileinfo_options().Pool, std::move(fi));
      return;
    }
    input_->HandleMatchFileInfo(**m, std::move(fi));
  }
  // The Unchanged records live inside the cached matches, so clearing them also makes the next
  // look at each path take the full decision again.
  void Reset() override { cache_.Clear(); }

 private:
  Input* input_;
  MatchCache cache_;
};

// Clock, PipelineConfigs and Env are dereferenced in the initializers and must be set by the
// caller; Logger may be left out.
Input::Input(InputOptions opts)
    : opts_(std::move(opts)),
      cfg_(opts_.Config),
      clock_(*opts_.Clock),
      logger_(opts_.Logger ? *opts_.Logger : logp::NewLogger("input.log")),
      fileinfo_opts_(opts_.FileInfo),
      pipeline_configs_(*opts_.PipelineConfigs),
      head_(cfg_.Input.Log.CheckSumBytes, *opts_.Env) {
  fileinfo_opts_.EnableSymlinks = cfg_.Input.Log.EnableSymlinks;
  fileinfo_opts_.ContainerMode = util::ResolveOptionsOf(cfg_).container_mode;
  fileinfo_opts_.Env = opts_.Env;
  fileinfo_opts_.Pool = &fileinfo_pool_;
  // Held by shared pointer because these options are copied into the watcher's options in
  // NewInput: both copies then share one set of reports.
  if (!fileinfo_opts_.Reported) fileinfo_opts_.Reported = std::make_shared<SkipReports>();
  if (!fileinfo_opts_.IsValidToSendAlarm && opts_.AgentAlarms) {
    fileinfo_opts_.IsValidToSendAlarm = [alarms = opts_.AgentAlarms] { return alarms->IsValidToSendAlarm(); };
  }
  if (!opts_.StateIdentifier) opts_.StateIdentifier = *file::NewStateIdentifier("");
}

// The order of construction matters: the harvester environment and the registry take a raw pointer
// to states_, and the closer takes one to the registry, so each must exist before the part that
// uses it.
kit::Result<std::shared_ptr<Input>> NewInput(InputOptions opts) {
  std::shared_ptr<Input> in(new Input(std::move(opts)));
  const common::Log& l = in->cfg_.Input.Log;
  if (l.EnableScan) {
    in->scanner_ = std::make_unique<Scanner>(in.get());
    in->logger_.Info("create scanner successfully");
  }
  if (l.EnableInotify) {
    in->watcher_matcher_ = std::make_unique<InputWatcherMatcher>(in.get());
    WatcherOptions wo;
    wo.Logger = in->logger_;
    wo.Clock = in->opts_.Clock;
    wo.WatchEventAggregationPeriod = l.WatchEventAggregationPeriod;
    wo.InotifyLimit = l.InotifyLimit;
    wo.Env = in->opts_.Env;
    wo.FileInfo = in->fileinfo_opts_;
    wo.Matcher = in->watcher_matcher_.get();
    // The callbacks hold a plain pointer, not the shared one. The Input owns the watcher, so a
    // shared pointer here would form a cycle and the Input would never be destroyed.
    Input* self = in.get();
    wo.Paused = [self] { return self->Paused(); };
    wo.Fatal = in->opts_.Fatal;
    wo.NewNotifier = in->opts_.NewNotifier;
    kit::Result<std::unique_ptr<Watcher>> w = NewWatcher(std::move(wo));
    // If FatalStop returns, construction goes on with watcher_ null, which is why the later uses
    // of watcher_ test it first.
    if (!w) {
      // "create watcher fail: <cause>"
      in->FatalStop(w.error().Message());
    } else {
      in->watcher_ = std::move(*w);
      in->logger_.Info("create watcher successfully");
    }
  }
  StatesOptions so;
  so.Log = l;
  so.Checkpointer = in->cfg_.Checkpointer;
  so.Clock = in->opts_.Clock;
  so.Logger = in->logger_;
  Input* raw = in.get();
  so.Paused = [raw] { return raw->Paused(); };
  // The lambda keeps the plain table pointer, so the table must outlive states_. Without a table
  // FileMetrics stays unset.
  if (const metric::StatusMetricsV2* table = in->opts_.StatusMetrics) {
    so.FileMetrics = [table](const std::string& key) { return table->GetFileMetrics(key); };
  }
  so.Fatal = in->opts_.Fatal;
  in->states_ = std::make_unique<States>(std::move(so));

  HarvesterEnv& env = in->harvester_env_;
  // The caller's environment is copied first and then partly overwritten: Config, Clock, Env,
  // States, Logger, HarvesterEnded and DueSlack from here win, while GroupSetup and Notices are
  // filled in only when the caller gave none.
  env = in->opts_.Harvester;
  env.Config = HarvesterConfig::From(in->cfg_);
  if (!env.GroupSetup) {
    env.GroupSetup =
        std::make_shared<message::GroupSetup>(message::GroupConfig::From(in->cfg_), in->clock_, in->opts_.SourceIP);
  }
  env.Clock = in->opts_.Clock;
  env.Env = in->opts_.Env;
  env.States = in->states_.get();
  env.Logger = in->logger_;
  // Gives back the slot StartHarvester took when it raised TesseraHarvesterNum. A start that fails
  // gives its slot back there instead, so each slot must be returned on exactly one of the two
  // ways.
  env.HarvesterEnded = [raw] {
    metric::TesseraHarvesterNum.Add(-1);
    raw->harvester_moves_.fetch_add(1, std::memory_order_release);
  };
  env.DueSlack = kDueSlack;
  // notices_ is set only for an object created here. Notices supplied by the caller are used by
  // the harvesters but not stopped by Stop.
  if (!env.Notices) {
    FileNoticesOptions no;
    no.Logger = in->logger_;
    no.MaxDirs = l.InotifyLimit;
    no.Env = in->opts_.Env;
    kit::Result<std::shared_ptr<FileNotices>> notices = NewFileNotices(std::move(no));
    if (notices.ok()) {
      in->notices_ = std::move(*notices);
      env.Notices = in->notices_;
    } else {
      // Idle files are then read once per back-off period.
      in->logger_.Warnf("file notices unavailable: {}", notices.error());
    }
  }

  HarvesterRegistryOptions ro;
  ro.MaxRotateQueueSize = l.MaxRotateQueueSize;
  ro.StopOtherRotateSize = l.StopOtherRotateSize;
  ro.StopInputTimeout = in->cfg_.Pipeline.StopInputTimeout;
  ro.Clock = in->opts_.Clock;
  ro.Logger = in->logger_;
  ro.States = in->states_.get();
  in->registry_ = std::make_unique<HarvesterRegistry>(std::move(ro));
  in->logger_.Info("create harvester_registry successfully");

  HarvesterCloserOptions co;
  co.CloseFrequency = l.CloseFrequency;
  co.Clock = in->opts_.Clock;
  co.Env = in->opts_.Env;
  co.Logger = in->logger_;
  co.Paused = [raw] { return raw->Paused(); };
  co.Fatal = in->opts_.Fatal;
  in->closer_ = std::make_unique<HarvesterCloser>(std::move(co), in->registry_.get());
  in->logger_.Info("create harvester_closer successfully");
  in->logger_.Info("create states successfully");
  return in;
}

// started_ becomes true only once the states are loaded, and Stop clears it. An Input whose Start
// failed, or that was already stopped, is therefore not stopped here.
Input::~Input() {
  if (started_) Stop();
}

void Input::FatalStop(std::string_view message) const { loginput::FatalStop(opts_.Fatal, message); }

// options runs each time the registry creates an input, not at registration, so every input is
// built from the settings of that moment.
void Register(inputs::Registry& registry, std::function<InputOptions()> options) {
  registry.Register(kInputName, [options = std::move(options)]() -> kit::Result<std::shared_ptr<inputs::Input>> {
    kit::Result<std::shared_ptr<Input>> in = NewInput(options());
    if (!in) return in.error();
    return std::shared_ptr<inputs::Input>(std::move(*in));
  });
}

std::string Input::JsonString() { return states_->String(); }

int64_t Input::JsonWatchNum() { return watcher_ ? watcher_->JsonWatchNum() : 0; }

std::string Input::JsonWatchPath() { return watcher_ ? watcher_->JsonWatchPath() : std::string(); }

kit::Error Input::Start() {
  logger_.Info("starting input...");
  // Loading comes first because start decisions look up the previous state of a file: without it a
  // known file would look new and be read again. An error returns before any task is started.
  if (kit::Error err = states_->LoadStates(opts_.LoadStates)) return err;
  started_ = true;
  states_->Start();
  if (scanner_) scanner_->StartScanner();
  if (watcher_) watcher_->StartWatcher();
  closer_->StartHarvesterCloser();
  checker_ = kit::Go("input/log/checker", [this] {
    RunEvery("harvester_check_frequency", cfg_.Input.Log.HarvesterCheckFrequency, [this] { registry_->Check(); });
  });
  metricor_ = kit::Go("input/log/metricor", [this] {
    RunEvery("metric_check_frequency", cfg_.Input.Log.MetricCheckFrequency, [this] { ReportMatchInputs(); });
  });
  logger_.Info("input started");
  return {};
}

void Input::Stop() {
  logger_.Info("stopping input...");
  started_ = false;
  // Closing done_ ends the loops of the checker and metricor tasks; without it the joins below
  // would wait forever.
  done_.Close();
  states_->Stop();
  // The scanner and watcher stop before StopAll, so that discovery does not hand over new files
  // while the registry is stopping its harvesters.
  if (scanner_) scanner_->StopScanner();
  if (watcher_) watcher_->StopWatcher();
  closer_->StopHarvesterCloser();
  if (kit::Error err = registry_->StopAll()) {
    logger_.Errorf("stop_all harvester_registry fail: {}", err);
  } else {
    logger_.Info("stop_all harvester_registry successfully");
  }
  if (checker_) checker_.Join();
  if (metricor_) metricor_.Join();
  // Harvesters hold these notices through harvester_env_, so they are stopped after the registry
  // has dealt with the harvesters.
  if (notices_) notices_->Stop();
  logger_.Info("input stopped");
}

void Input::StartConfigs(const inputs::ConfigMap& configs) {
  std::lock_guard<std::mutex> lock(mu_);
  // Paused() reports this flag to the watcher, the states and the closer while the configuration
  // sets change. mu_ keeps StartConfigs and StopConfigs apart; otherwise one call could clear the
  // flag while the other is still at work.
  pause_.store(true, std::memory_order_release);
  if (scanner_) scanner_->AddConfigs(configs);
  if (watcher_) watcher_->AddConfigs(configs);
  pause_.store(false, std::memory_order_release);
}

void Input::StopConfigs(const inputs::ConfigMap& configs) {
  std::lock_guard<std::mutex> lock(mu_);
  pause_.store(true, std::memory_order_release);
  if (scanner_) scanner_->DeleteConfigs(configs);
  if (watcher_) watcher_->DeleteConfigs(configs);
  // Comes after the configurations have left the scanner and watcher, as discovery could otherwise
  // start a harvester again for a configuration just stopped.
  registry_->StopRelated(configs);
  pause_.store(false, std::memory_order_release);
}

void Input::RewindDropped(const std::map<std::string, file::State>& dropped) {
  if (dropped.empty() || !opts_.CommittedStates) return;
  std::vector<std::string> ids;
  for (const auto& [id, st] : dropped) ids.push_back(id);
  // Looked up before harvester_mu_ is taken, so start decisions do not wait for the lookup.
  kit::Result<std::map<std::string, file::State>> committed = opts_.CommittedStates(ids);
  if (!committed.ok()) {
    // Rewinding without the committed positions could only guess.
    logger_.Errorf("read committed states of {} files with dropped data fail: {}", ids.size(), committed.error());
    return;
  }
  std::lock_guard<std::mutex> lock(harvester_mu_);
  for (const std::string& id : ids) {
    auto it = committed->find(id);
    // An id without a committed state is still rewound, with null in place of a position; it is
    // not skipped.
    states_->Rewind(id, it == committed->end() ? nullptr : &it->second);
  }
}

void Input::RunEvery(std::string_view setting, kit::Duration every, const std::function<void()>& fn) {
  logger_.Infof("input {} is: {}", setting, kit::FormatDuration(every));
  kit::Ticker ticker = kit::NewTicker(every, clock_);
  bool done = false;
  while (!done) {
    // fn runs inside this loop, so a closed done_ is noticed only after a call in progress
    // returns. Stop waits that long in its joins, and a slow fn delays shutdown.
    kit::Select(kit::RecvCase(done_, [&] { done = true; }), kit::RecvCase(ticker.C(), [&] { fn(); }));
  }
  ticker.Stop();
}

void Input::ReportMatchInputs() {
  std::lock_guard<std::mutex> lock(match_inputs_mu_);
  for (const auto& [path, mi] : match_inputs_) {
    metric::HarvesterMatchOtherConfig.Add(1);
    std::string text = fmt::format("file: {} is matched by multi_configs: {}, newest config is: {}", path,
                                   FormatList(mi.GetInputIDs()), mi.NewestConfig->InputID());
    if (const auto& rc = mi.NewestConfig->RuleContext) rc->AddAlarm("MULTI_RULE_MATCH_ALARM", text);
    logger_.Warn(text);
  }
  // Each recorded conflict is thus reported once. A path comes back when MatchWhichConfigs runs
  // for it again, which through GetMatchFromCache takes a cache miss.
  match_inputs_.clear();
}

// Matching.

std::unique_ptr<Match> Input::MatchWhichConfigs(const std::string& path) {
  // The agent's lists are checked against the file the path leads to as
  // well: resolved once here, not once per configuration.
  const common::Input& lists = cfg_.Input;
  // resolved is a view of either path or this string, so the string has to live until the walk
  // over the configurations is done.
  std::string resolved_storage;
  std::string_view resolved = path;
  if (!lists.Allowlist.empty() || !lists.Blocklist.empty()) {
    kit::Result<std::string> r = fileinfo_opts_.Resolve ? fileinfo_opts_.Resolve(path)
                                                        : util::ResolveSymlink(path, fileinfo_opts_.ContainerMode,
                                                                               basissymlink::EnvFS(*opts_.Env));
    // An unresolvable path counts as unmatched. GetMatchFromCache then caches that answer like any
    // other miss.
    if (!r.ok()) return nullptr;
    resolved_storage = std::move(*r);
    resolved = resolved_storage;
  }
  MatchPtr m = GetMatch(&match_pool_);
  std::shared_ptr<model::PipelineConfig> newest;
  std::optional<model::PathInfo> newest_info;
  pipeline_configs_.ForRange([&](const std::shared_ptr<model::PipelineConfig>& c) {
    std::optional<int> idx = c->Match(path, resolved, lists);
    if (!idx) return true;
    std::optional<model::PathInfo> info;
    // The matched index selects the path info, which exists only for the container path type; the
    // bounds test leaves info empty when the index has no entry.
    if (c->InputType == model::kInputTypeContainerPathInfo && static_cast<size_t>(*idx) < c->TargetPathInfos.size()) {
      info = c->TargetPathInfos[static_cast<size_t>(*idx)];
    }
    if (IsMultiCollect(*c)) {
      m->Add(c, std::move(info));
      return true;
    }
    // Of the configurations that are not multi-collect only the newest stays. With older A, newer
    // B and multi-collect M all matching, the result holds M and B, and match_inputs_ records the
    // ids of A and B with B as the newest.
    if (!newest) {
      newest = c;
      newest_info = std::move(info);
      return true;
    }
    // Computed before newest is replaced, since both the conflict record and the switch below
    // depend on the comparison with the former winner.
    const bool newer = c->Newer(*newest);
    {
      std::lock_guard<std::mutex> lock(match_inputs_mu_);
      MatchInputs& mi = match_inputs_[path];
      mi.InputIDs.insert(newest->InputID());
      mi.InputIDs.insert(c->InputID());
      mi.NewestConfig = newer ? c : newest;
    }
    if (newer) {
      newest = c;
      newest_info = std::move(info);
    }
    return true;
  });
  if (newest) {
    m->Add(std::move(newest), std::move(newest_info));
  }
  if (m->Configs.empty()) {
    PutMatch(&match_pool_, std::move(m));
    return nullptr;
  }
  // Unchanged[i] belongs to Configs[i]; HandleMatchFileInfo and SkipUnchanged index both with the
  // same i, so the two must keep the same length and order.
  m->Unchanged.resize(m->Configs.size());
  return m;
}

// A miss is cached as null, which spares an unmatched path another walk over all configurations.
// The returned pointer belongs to the cache, so callers must not keep it beyond the life of its
// entry.
const Match* Input::GetMatchFromCache(MatchCache& cache, const std::string& path) {
  if (const MatchPtr* m = cache.Find(path)) {
    if (!*m) logger_.Debugf("skip file: {} as it is not matched any config", path);
    return m->get();
  }
  MatchPtr m = MatchWhichConfigs(path);
  if (!m) {
    logger_.Debugf("skip file: {} as it is not matched any config", path);
    cache.Add(path, nullptr);
    return nullptr;
  }
  return cache.Add(path, std::move(m)).get();
}

bool Input::TooOld(const model::PipelineConfig& config, const file::SysInfo& sys, kit::WallTime now) {
  const kit::Duration bound = config.HandledIgnoreOlder;
  // A bound of zero or less turns the age check off. The comparison is strict: with a bound of one
  // hour a file exactly one hour old is kept, and a modification time in the future is not too
  // old.
  if (bound.count() <= 0) return false;
  return now - file::ModTimeOf(sys).ToSys() > bound;
}

bool Input::IsTooOld(const model::PipelineConfig& config, const FileInfo& fi) const {
  return TooOld(config, fi.ActualFileInfo->Sys(), clock_.WallNow());
}

void Input::HandOn(FileInfo& fi, UnchangedFile* unchanged) {
  kit::Error err = HandleFileInfo(fi, unchanged);
  // The limit error is left out of the log here because the place that returns it has already
  // counted it and, given a rule context, raised the alarm.
  if (err && !kit::Is(err, ErrHarvesterLimitReached)) {
    logger_.Errorf("handle file: {} fail: {}", fi.ActualFilename, err);
  }
}

void Input::HandleMatchFileInfo(const Match& match, FileInfoPtr fi) {
  const auto too_old = [&](const model::PipelineConfig& c) {
    if (!IsTooOld(c, *fi)) return false;
    if (fi->IsSymlink) {
      logger_.Debugf("skip file: {} -> {} as it is too old", fi->OriginalFilename, fi->ActualFilename);
    } else {
      logger_.Debugf("skip file: {} as it is too old", fi->OriginalFilename);
    }
    return true;
  };
  // With one configuration the file info itself is filled in and handed on, which saves a copy.
  // Every way out of this method returns fi to the pool.
  if (match.Configs.size() == 1) {
    if (too_old(*match.Configs[0])) {
      PutFileInfo(&fileinfo_pool_, std::move(fi));
      return;
    }
    fi->Config = match.Configs[0];
    fi->Pathinfo = match.PathinfoOf(0);
    HandOn(*fi, &match.Unchanged[0]);
    PutFileInfo(&fileinfo_pool_, std::move(fi));
    return;
  }
  for (size_t i = 0; i < match.Configs.size(); ++i) {
    if (too_old(*match.Configs[i])) continue;
    // Config and Pathinfo differ per configuration, so each gets its own copy from the pool, with
    // the same file facts and its own Unchanged record.
    FileInfoPtr copy = GetFileInfo(&fileinfo_pool_);
    copy->OriginalFilename = fi->OriginalFilename;
    copy->OriginalFileInfo = fi->OriginalFileInfo;
    copy->ActualFilename = fi->ActualFilename;
    copy->ActualFileInfo = fi->ActualFileInfo;
    copy->IsSymlink = fi->IsSymlink;
    copy->FirstScan = fi->FirstScan;
    copy->Config = match.Configs[i];
    copy->Pathinfo = match.PathinfoOf(i);
    HandOn(*copy, &match.Unchanged[i]);
    PutFileInfo(&fileinfo_pool_, std::move(copy));
  }
  PutFileInfo(&fileinfo_pool_, std::move(fi));
}

// Tells whether the full decision can be spared, without taking harvester_mu_: true when each
// configuration either finds the file too old or has a record that still holds. It changes no
// record, so a stale one is still there for HandleFileInfo to use.
bool Input::SkipUnchanged(const Match& match, const file::SysInfo& sys, const std::string& path) {
  // First whether every configuration skips the file, then the lines its
  // decisions would write, in their order.
  const int64_t limit = cfg_.Input.Log.HarvesterLimit;
  // Read at most once, and only if a configuration has an age bound. Both loops use the same time,
  // so the logged reasons agree with the decision.
  std::optional<kit::WallTime> now;
  const auto too_old = [&](const model::PipelineConfig& c) {
    if (c.HandledIgnoreOlder.count() <= 0) return false;
    if (!now) now = clock_.WallNow();
    return TooOld(c, sys, *now);
  };
  for (size_t i = 0; i < match.Configs.size(); ++i) {
    if (too_old(*match.Configs[i])) continue;
    // At the harvester limit the decision itself raises the alarm.
    if (limit > 0 && metric::TesseraHarvesterNum.Load() >= limit) return false;
    if (!match.Unchanged[i].Holds(sys)) return false;
  }
  if (!logger_.IsDebug()) return true;
  for (size_t i = 0; i < match.Configs.size(); ++i) {
    if (too_old(*match.Configs[i])) {
      logger_.Debugf("skip file: {} as it is too old", path);
    } else {
      LogUnchanged(path, match.Unchanged[i], sys.size);
    }
  }
  return true;
}

// Start decisions.

kit::Result<file::State> Input::NewFileState(const FileInfo& fi) {
  std::string abs;
  if (filepath::IsAbs(filepath::kHostFlavor, fi.OriginalFilename)) {
    abs = filepath::Clean(filepath::kHostFlavor, fi.OriginalFilename);
  } else {
    kit::Result<std::string> a = filepath::HostAbs(fi.OriginalFilename);
    if (!a) return kit::Errorf("get absolute path for file: {} fail: {}", fi.OriginalFilename, a.error());
    abs = std::move(*a);
  }
  kit::Result<file::State> s = file::NewState(fi.ActualFileInfo, std::move(abs), fi.Config->HandledMultiCollectsId,
                                              *opts_.StateIdentifier, opts_.Config.Checkpointer.CleanInactive);
  if (!s) return s.error();
  // The state is created under the original path made absolute, while ReadPath keeps the file it
  // leads to. The two differ for a symlink.
  s->ReadPath = fi.ActualFilename;
  return s;
}

// Start offset of a new file when tailing is on. A file not seen in the first scan is read from 0,
// and one unmodified for longer than the timeout starts at its end. Otherwise the last
// HandledTailSize bytes are read: with a tail size of 1000, a 5000-byte file starts at 4000 and a
// 600-byte file at 0.
int64_t Input::GetTailFileOffset(const FileInfo& fi) const {
  if (!fi.FirstScan) return 0;
  const int64_t size = fi.ActualFileInfo->Size();
  const model::PipelineConfig& c = *fi.Config;
  if (clock_.WallNow() - fi.ActualFileInfo->ModTime().ToSys() > c.HandledIgnoreFileModifyTimeout) return size;
  return size > c.HandledTailSize ? size - c.HandledTailSize : 0;
}

kit::Error Input::HandleFileInfo(FileInfo& fi, UnchangedFile* unchanged) {
  const int64_t limit = cfg_.Input.Log.HarvesterLimit;
  if (limit > 0) {
    // An early look that reserves nothing. The count can still change before the start, so
    // StartHarvester takes a slot first and tests the limit again.
    const int64_t running = metric::TesseraHarvesterNum.Load();
    if (running >= limit) {
      if (const auto& rc = fi.Config->RuleContext) {
        rc->AddAlarm("OPEN_FILE_LIMIT_ALARM", "open file exceed limit,file name is {}, now is {}, limit is {}",
                     fi.ActualFilename, running, limit);
      }
      metric::HarvesterLimitReached.Add(1);
      return ErrHarvesterLimitReached;
    }
  }
  // Held to the end of the decision, including the wait in SuspendCurrHarvester, so one slow
  // predecessor holds up the other start decisions of this input.
  std::lock_guard<std::mutex> lock(harvester_mu_);
  // A file left to a harvester, kept for the look after that harvester.
  std::optional<UnchangedFile> left;
  // Copied now because StillUnchanged wipes a record that no longer holds, and the steps below
  // still need its runner, file facts and head.
  if (unchanged && unchanged->Known && unchanged->Running) left = *unchanged;
  if (StillUnchanged(fi, unchanged)) return {};
  kit::Result<file::State> n = NewFileState(fi);
  if (!n) {
    logger_.Errorf("new file state fail: {}", n.error());
    return n.error();
  }
  if (left) {
    const file::SysInfo& now = fi.ActualFileInfo->Sys();
    std::shared_ptr<const Harvester> runner = left->Runner.lock();
    // Same device and inode, and the registry still has this very harvester: the wiped record is
    // put back, so that the look after its end can still use HarvestedToItsEnd.
    if (runner && now.dev == left->Sys.dev && now.ino == left->Sys.ino &&
        registry_->FindByStateKey(runner->StateKey()) == runner) {
      // Stopped, not ended yet: the look after its end decides.
      *unchanged = *left;
      return {};
    }
    // Settles a file that was read to its end from the stored state alone, before
    // HandleNewFileState is called with the head buffer.
    if (HarvestedToItsEnd(fi, *n, *left, unchanged)) return {};
  }
  kit::Result<FileDecision> d = states_->HandleNewFileState(&*n, head_);
  if (!d) {
    logger_.Errorf("check file state is new fail: {}", d.error());
    return d.error();
  }
  if (!d->IsNew) {
    StateStamp stamp;
    file::State previous = states_->FindPrevious(n->Id, &stamp);
    return HandleExistingFile(fi, d->Existed, std::move(*n), previous, stamp, unchanged);
  }
  if (fi.Config->HandledEnableLogFileVersion) n->LogFileVersionTimeMs = UnixMilli(clock_.WallNow());
  const int64_t offset = fi.Config->HandledTailFiles ? GetTailFileOffset(fi) : 0;
  const int64_t size = fi.ActualFileInfo->Size();
  logger_.Debugf("new file: {}, start offset: {}, start package_seq: {}, new size: {}", n->Source, offset, 0, size);
  // Copied because n is moved into StartHarvester and the error line still needs both texts.
  const std::string key = n->UniqueID();
  const std::string source = n->Source;
  if (kit::Error err = StartHarvester(offset, 0, fi, d->Existed, std::move(*n), unchanged)) {
    logger_.Errorf("start harvester: {} of new file: {} fail: {}", key, source, err);
    return err;
  }
  return {};
}

// Decides for a file whose state is known. An unfinished state is left to the registry's check.
// For a finished one the old offset is compared with the new size: offset 100 and size 150 resumes
// at 100, size 80 counts as truncated and starts at 0, and size 100 starts nothing.
kit::Error Input::HandleExistingFile(FileInfo& fi, bool existed, file::State n, const file::State& previous,
                                     const StateStamp& stamp, UnchangedFile* unchanged) {
  const model::PipelineConfig& config = *fi.Config;
  const bool versions = config.HandledEnableLogFileVersion;
  const int64_t new_size = n.FileInfo ? n.FileInfo->Size() : fi.ActualFileInfo->Size();
  const int64_t old_offset = previous.Offset;
  const int64_t old_seq = previous.PackageSeq;
  if (versions) n.LogFileVersionTimeMs = previous.LogFileVersionTimeMs;
  if (!previous.Finished) {
    HarvesterRegistry::CheckResult r = registry_->CheckIfStop(n, config);
    if (r.Err) return r.Err;
    if (r.Stopped) {
      logger_.Debugf("existing file: {} harvester is stopped, old offset: {}, old package_seq: {}, new size: {}",
                     n.Source, old_offset, old_seq, new_size);
      return {};
    }
    // Left to its harvester: so is the next decision while that harvester
    // runs for this configuration and the path names the same file.
    if (unchanged) {
      // The head length and checksum go into the record because HarvestedToItsEnd later compares
      // them with the state the harvester leaves behind.
      std::shared_ptr<Harvester> h = registry_->FindByStateKey(n.UniqueID());
      if (h && !h->Stopped() && h->Config()->InputID() == config.InputID()) {
        *unchanged = UnchangedFile::LeftTo(fi.ActualFileInfo->Sys(), h, n.Len, n.CheckSum);
      }
    }
    return {};
  }
  const std::string key = n.UniqueID();
  const std::string source = n.Source;
  if (old_offset < new_size) {
    // A previous state without a version time gets one now. One that has it keeps it while the
    // file grows; truncation below sets a new one.
    if (versions && n.LogFileVersionTimeMs == 0) n.LogFileVersionTimeMs = UnixMilli(clock_.WallNow());
    logger_.Debugf("existing file: {} was appended, old offset: {}, old package_seq: {}, new size: {}", source,
                   old_offset, old_seq, new_size);
    if (kit::Error err = StartHarvester(old_offset, old_seq, fi, existed, std::move(n), unchanged)) {
      logger_.Errorf("start harvester: {} of appended file: {} fail: {}", key, source, err);
      return err;
    }
    return {};
  }
  if (new_size < old_offset) {
    if (versions) n.LogFileVersionTimeMs = UnixMilli(clock_.WallNow());
    logger_.Warnf("existing file: {} was truncated, old offset: {}, old package_seq: {}, new size: {} ", source,
                  old_offset, old_seq, new_size);
    n.IsTruncate = true;
    // The offset goes back to 0 but the package sequence goes on from the old value, so numbering
    // does not restart with the truncated content.
    if (kit::Error err = StartHarvester(0, old_seq, fi, existed, std::move(n), unchanged)) {
      logger_.Errorf("start harvester: {} of truncated file: {} fail: {}", key, source, err);
      return err;
    }
    return {};
  }
  logger_.Debugf("existing file: {} was not changed, old offset: {}, old package_seq: {}, new size: {}", source,
                 old_offset, old_seq, new_size);
  // The stamp was read with `previous`: a state that moved since ends it.
  if (unchanged && stamp.Current() && previous.Finished && n.Len == previous.Len && n.CheckSum == previous.CheckSum) {
    *unchanged = UnchangedFile::Kept(fi.ActualFileInfo->Sys(), stamp, old_offset, old_seq);
  }
  return {};
}

void Input::LogUnchanged(const std::string& path, const UnchangedFile& u, int64_t size) const {
  // A file left to its running harvester is left without a word.
  if (u.Running) return;
  logger_.Debugf("existing file: {} was not changed, old offset: {}, old package_seq: {}, new size: {}", path, u.Offset,
                 u.PackageSeq, size);
}

// Called under harvester_mu_. A stale record is wiped at once, so it cannot outlive a decision
// that ends early with an error; a null or unknown record means the full decision.
bool Input::StillUnchanged(const FileInfo& fi, UnchangedFile* u) {
  if (!u || !u->Known) return false;
  const file::SysInfo& now = fi.ActualFileInfo->Sys();
  if (!u->Holds(now)) {
    *u = UnchangedFile{};
    return false;
  }
  if (logger_.IsDebug()) LogUnchanged(fi.OriginalFilename, *u, now.size);
  return true;
}

bool Input::HarvestedToItsEnd(const FileInfo& fi, const file::State& n, const UnchangedFile& left, UnchangedFile* u) {
  const file::SysInfo& now = fi.ActualFileInfo->Sys();
  if (!left.SameFacts(now)) return false;
  // Read in place: thousands of files whose harvesters closed together are
  // decided one after the other.
  StateStamp stamp;
  // Starts as false so that the file goes to the full decision if the callback does not run. The
  // values are copied out because the packed state is read in place.
  bool at_end = false;
  int64_t package_seq = 0;
  states_->ReadPrevious(n.Id, &stamp, [&](const file::PackedState& p) {
    // All four must agree: with size 500, a finished state at offset 500 with the same head
    // settles the file, while offset 480 leaves unread bytes to the full decision.
    at_end = p.Finished() && p.Offset() == now.size && p.Len() == left.HeadLen && p.SharedCheckSum() == left.HeadSum;
    package_seq = p.PackageSeq();
  });
  if (!at_end) return false;
  logger_.Debugf("existing file: {} was not changed, old offset: {}, old package_seq: {}, new size: {}", n.Source,
                 now.size, package_seq, now.size);
  *u = UnchangedFile::Kept(now, stamp, now.size, package_seq);
  return true;
}

kit::Error Input::StartHarvester(int64_t offset, int64_t package_seq, FileInfo& fi, bool existed, file::State n,
                                 UnchangedFile* unchanged) {
  const int64_t limit = cfg_.Input.Log.HarvesterLimit;
  // The slot is taken before the test, so two starts cannot share the last one: with limit 100 and
  // 99 running, the first gets 100 and goes on, the second gets 101 and gives it back. Any error
  // return added below must also subtract 1.
  const int64_t running = metric::TesseraHarvesterNum.Add(1);
  if (limit > 0 && running > limit) {
    if (const auto& rc = fi.Config->RuleContext) {
      rc->AddAlarm("OPEN_FILE_LIMIT_ALARM", "open file exceed limit, now is {}, limit is {}", running, limit);
    }
    metric::HarvesterLimitReached.Add(1);
    logger_.Errorf("open file exceed limit, now is {}, limit is {}", running, limit);
    metric::TesseraHarvesterNum.Add(-1);
    return ErrHarvesterLimitReached;
  }
  std::shared_ptr<pipeline::TopicPipeline> tp = opts_.Pipelines->Get(pipeline::PipelineKeyOf(*fi.Config));
  if (!tp) {
    metric::TopicPipelineNotFound.Add(1);
    metric::TesseraHarvesterNum.Add(-1);
    return kit::Errorf("new harvester fail: {}",
                       kit::Error::New(fmt::format("topic_pipeline not found, topic_id is: {}", fi.Config->TopicID)));
  }
  // Clearing Finished marks the file as being read: until it is set again, HandleExistingFile
  // leaves the file to its harvester and does not start another.
  n.Finished = false;
  n.Offset = offset;
  n.PackageSeq = package_seq;
  n.SkipCheckFirstLoadState = true;
  kit::Result<std::unique_ptr<Harvester>> made =
      NewHarvester(harvester_env_, fi.Config, tp->Producer(), fi.Pathinfo.value_or(model::PathInfo{}), std::move(n));
  if (!made) {
    metric::TesseraHarvesterNum.Add(-1);
    return made.error();
  }
  std::shared_ptr<Harvester> h(std::move(*made));
  // Another harvester may still be reading under this identity. The new one is built but not yet
  // running, so it can wait here for the old one's final state.
  if (existed) {
    if (kit::Error err = SuspendCurrHarvester(*h)) {
      metric::TesseraHarvesterNum.Add(-1);
      return err;
    }
  }
  // Stored before the harvester starts, so that this starting position cannot overwrite progress
  // the running harvester has already reported.
  states_->UpdateFunc(h->Packed());
  // Read before the harvester runs: the decision's head.
  const int64_t head_len = h->Packed().Len();
  kit::SharedText head_sum = h->Packed().SharedCheckSum();
  if (kit::Error err = registry_->Start(h)) {
    // The state stored above says a harvester is running. Without marking it finished, later looks
    // would leave the file to a harvester that never ran.
    file::State st = h->State();
    st.Finished = true;
    states_->Update(std::move(st));
    metric::TesseraHarvesterNum.Add(-1);
    return err;
  }
  if (unchanged) {
    *unchanged = UnchangedFile::LeftTo(fi.ActualFileInfo->Sys(), h, head_len, std::move(head_sum));
  }
  // Raised here for starts and in HarvesterEnded for ends, so a changed value means the set of
  // harvesters has moved.
  harvester_moves_.fetch_add(1, std::memory_order_release);
  return {};
}

kit::Error Input::SuspendCurrHarvester(const Harvester& h) {
  const common::Log& l = cfg_.Input.Log;
  const file::State& n = h.State();
  const kit::TimePoint start = clock_.Now();
  bool stopped = false;
  for (;;) {
    // Read afresh in each round, as the old harvester stores its final state while this loop
    // waits. No state, or a finished one, ends the wait.
    std::optional<file::State> previous = states_->FindPreviousV2(n.Id);
    if (!previous) {
      metric::PreviousStateNotFound.Add(1);
      logger_.Warnf("previous harvester state for file: {} not found, skip suspend", n.Source);
      return {};
    }
    if (previous->Finished) return {};
    // A head that changed under the same identity proves the content was
    // replaced (a copy-truncated file written again): whatever the old
    // harvester reads from its offset on is new content, which the new one
    // reads from the start. It is stopped at once, at the end of the file
    // or not, rather than waited for.
    if (previous->CheckSum != n.CheckSum) {
      std::shared_ptr<Harvester> old = registry_->FindByStateKey(previous->UniqueID());
      if (old) {
        // Stop is called again in each round while the old harvester is still registered; the flag
        // keeps the message to one line and marks that its final state must be waited for.
        if (!stopped) logger_.Infof("harvest {} stop harvest {}, file is {}", h.UUID(), old->UUID(), n.Source);
        stopped = true;
        old->Stop();
      } else if (!stopped) {
        // The state says running, but no harvester is registered for it and this call has stopped
        // none, so there is nothing to wait for.
        logger_.Infof("not found harvester state for file: {}", n.Source);
        return {};
      }
      // A stopped harvester leaves the registry before its final state is
      // stored; the new one starts only after that, so the old state never
      // lands on top of the new one.
    }
    logger_.Warnf("previous harvester for file: {} is still running, wait for it to finish", n.Source);
    kit::After(l.HarvesterWaitCheckFrequency, clock_).Recv();
    // Tested after each wait, so the real limit is rounded up to whole waits: checking every 3
    // seconds with a timeout of 10 gives up after about 12. The caller then returns its slot and
    // the file is left for a later look.
    if (clock_.Now() - start >= l.HarvesterWaitTimeout) {
      metric::HarvesterWaitTimeout.Add(1);
      return kit::Errorf("wait for previous harvester for file: {} to finish fail: timeout", n.Source);
    }
  }
}

}  // namespace loginput
