#include "pipeline/inputs/log/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "basis/metric/metric_list.h"
#include "platform/osenv/error.h"
#include "pipeline/inputs/log/fatal.h"
#include "kit/duration.h"
#include "pipeline/inputs/log/fileinfo.h"
#include "pipeline/inputs/log/notices.h"

namespace loginput {

void WaitGroups::Add(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& wg = groups_[id];
  if (!wg) wg = std::make_shared<kit::WaitGroup>();
  wg->Add(1);
}

void WaitGroups::Done(const std::string& id) {
  std::shared_ptr<kit::WaitGroup> wg;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = groups_.find(id);
    if (it == groups_.end()) return;
    wg = it->second;
  }
  wg->Done();
}

void WaitGroups::Wait(const std::string& id) {
  std::shared_ptr<kit::WaitGroup> wg;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = groups_.find(id);
    if (it == groups_.end()) return;
    wg = it->second;
  }
  wg->Wait();
  std::lock_guard<std::mutex> lock(mu_);
  // A group that got new members meanwhile stays for its next waiter.
  auto it = groups_.find(id);
  if (it != groups_.end() && it->second == wg && wg->Count() == 0) groups_.erase(it);
}

void WaitGroups::WaitAll() {
  std::vector<std::shared_ptr<kit::WaitGroup>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, wg] : groups_) all.push_back(wg);
  }
  for (const auto& wg : all) wg->Wait();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = groups_.begin(); it != groups_.end();) {
    it = it->second->Count() == 0 ? groups_.erase(it) : std::next(it);
  }
}

HarvesterRegistry::HarvesterRegistry(HarvesterRegistryOptions opts) : opts_(std::move(opts)), logger_(opts_.Logger) {}

HarvesterRegistry::~HarvesterRegistry() {
  // Harvester tasks refer to the registry: none may outlive it.
  // Not closed yet, so StopAll cannot fail.
  if (!closed_.load()) (void)StopAll();
  total_wg_.Wait();
}

kit::Error HarvesterRegistry::Start(std::shared_ptr<Harvester> h) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_.load()) return kit::Error::New("registry closed");
  const std::string& key = h->StateKey();
  const std::string& uuid = h->UUID();
  const std::string& source = h->Source();
  if (stateid_harvesters_.count(key)) {
    metric::HarvesterAlreadyExist.Add(1);
    return kit::Errorf("harvester {} already exist", key);
  }
  if (uuid_harvesters_.count(uuid)) {
    metric::HarvesterAlreadyExistInAll.Add(1);
    return kit::Errorf("harvester {}/{} already exist in all", key, uuid);
  }
  const auto running = static_cast<int64_t>(by_source_.count(source));
  if (running >= opts_.MaxRotateQueueSize) {
    metric::MoreThan20FilesWithTheSameNameBeingRead.Add(1);
    if (const auto& rc = h->Config()->RuleContext) {
      rc->AddAlarm("DROP_LOG_ALARM", "{} files {} are being read, can't read one more same file",
                   opts_.MaxRotateQueueSize, source);
    }
    return kit::Errorf("{} files named {} are being read, ignore current file", opts_.MaxRotateQueueSize, source);
  }
  if (running + 1 >= opts_.StopOtherRotateSize) StopOther(*h);
  by_source_.emplace(source, h.get());
  stateid_harvesters_.emplace(key, h);
  uuid_harvesters_.emplace(uuid, h);
  if (follow_starts_) started_.push_back(h);
  related_wgs_.Add(h->Config()->InputID());
  total_wg_.Add(1);
  // One per open file, on pooled tasks, so that thousands of files cost no
  // thread each; waiting at the end of its file, a harvester keeps no task
  // at all (the end callback keeps it alive until then). The configuration
  // (and its input id) lives as long as the harvester.
  kit::GoPooled("harvester", [this, h] {
    h->Start([this, h](kit::Error err) {
      if (err) logger_.Errorf("run harvester: {} fail: {}", h->StateKey(), err);
      Remove(*h);
      if (opts_.States) opts_.States->UpdateFunc(h->Packed());
      related_wgs_.Done(h->Config()->InputID());
      total_wg_.Done();
    });
  });
  return {};
}

void HarvesterRegistry::Remove(const Harvester& h) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto [it, end] = by_source_.equal_range(h.Source()); it != end; ++it) {
    if (it->second == &h) {
      by_source_.erase(it);
      break;
    }
  }
  stateid_harvesters_.erase(h.StateKey());
  uuid_harvesters_.erase(h.UUID());
}

void HarvesterRegistry::StopOther(const Harvester& h) {
  for (auto [it, end] = by_source_.equal_range(h.Source()); it != end; ++it) {
    Harvester* other = it->second;
    // The end-of-file flag is set after the file metrics exist.
    if (!other->ReachEOF()) continue;
    if (other->FileMetrics()->ReadOffset.load() < other->StateFileSize()) continue;
    logger_.Infof("harvester {} is reaching EOF, will be stop by {}", other->UUID(), h.UUID());
    other->Stop();
  }
}

HarvesterRegistry::CheckResult HarvesterRegistry::CheckIfStop(const file::State& state,
                                                              const model::PipelineConfig& config) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_.load()) return {kit::Error::New("registry closed"), false};
  const std::string key = state.UniqueID();
  auto it = stateid_harvesters_.find(key);
  if (it == stateid_harvesters_.end()) return {kit::Errorf("harvester {} not exist", key), false};
  const std::shared_ptr<Harvester>& h = it->second;
  if (!uuid_harvesters_.count(h->UUID())) {
    metric::HarvesterNotExistInAll.Add(1);
    return {kit::Errorf("harvester {}/{} not exist in all", key, h->UUID()), false};
  }
  const model::PipelineConfig& running = *h->Config();
  if (running.InputID() == config.InputID()) return {};
  const auto host_and_container = [](int64_t a, int64_t b) {
    return a == model::kInputTypeHost && b == model::kInputTypeContainerPathInfo;
  };
  if (host_and_container(running.InputType, config.InputType) ||
      host_and_container(config.InputType, running.InputType)) {
    logger_.Warnf("harvester duplicate between host and container: file: {}, running config: {}, waitting config: {}",
                  state.Source, running.InputID(), config.InputID());
    metric::HarvesterDuplicateBetweenHostAndContainer.Add(1);
    return {};
  }
  logger_.Warnf("existing file: {} is matched by other config: {} -> {}", state.Source, running.InputID(),
                config.InputID());
  // Stop only asks; it never waits for the harvester.
  h->Stop();
  return {kit::Error(), true};
}

std::pair<int, int> HarvesterRegistry::StopLocked(const std::string* input_id) {
  int by_key = 0, by_uuid = 0;
  for (const auto& [key, h] : stateid_harvesters_) {
    if (input_id && h->Config()->InputID() != *input_id) continue;
    h->Stop();
    ++by_key;
  }
  for (const auto& [uuid, h] : uuid_harvesters_) {
    if (input_id && h->Config()->InputID() != *input_id) continue;
    h->Stop();
    ++by_uuid;
  }
  return {by_key, by_uuid};
}

void HarvesterRegistry::ReportStops(int by_key, int by_uuid) {
  if (by_key == by_uuid) return;
  metric::HarvesterStopsInconsistent.Add(1);
  logger_.Warnf("harvester_stops are inconsistent, stateidStops: {}, uuidStops: {}", by_key, by_uuid);
}

void HarvesterRegistry::StopRelated(const std::map<uint64_t, std::shared_ptr<model::PipelineConfig>>& configs) {
  kit::Chan<kit::Unit> finished = kit::MakeChan<kit::Unit>(0);
  kit::Task worker = kit::Go("harvester_registry/stop_related", [this, &configs, finished] {
    std::vector<std::string> ids;
    {
      std::lock_guard<std::mutex> lock(mu_);
      int by_key = 0, by_uuid = 0;
      for (const auto& [hash, config] : configs) {
        ids.push_back(config->InputID());
        auto [k, u] = StopLocked(&ids.back());
        by_key += k;
        by_uuid += u;
      }
      ReportStops(by_key, by_uuid);
    }
    for (const std::string& id : ids) related_wgs_.Wait(id);
    finished.Close();
  });
  bool in_time = false;
  kit::Select(kit::RecvCase(finished, [&] { in_time = true; }),
              kit::RecvCase(kit::After(opts_.StopInputTimeout, *opts_.Clock), [] {}));
  if (!in_time) {
    // Release harvesters blocked in handing a group to their pipeline (the
    // topic pipeline closes Done before it withdraws configurations; other
    // callers may not have).
    for (const auto& [hash, config] : configs) config->CloseDone();
    finished.Recv();
  }
  worker.Join();
}

kit::Error HarvesterRegistry::StopAll() {
  bool was_closed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    was_closed = closed_.exchange(true);
    if (!was_closed) {
      auto [by_key, by_uuid] = StopLocked(nullptr);
      ReportStops(by_key, by_uuid);
    }
  }
  related_wgs_.WaitAll();
  total_wg_.Wait();
  return was_closed ? kit::Error::New("registry already closed") : kit::Error();
}

void HarvesterRegistry::Check() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stateid_harvesters_.size() == uuid_harvesters_.size()) return;
  metric::HarvestersInconsistent.Add(1);
  logger_.Warnf("harvesters are inconsistent, stateidHarvesters: {}, uuidHarvesters: {}", stateid_harvesters_.size(),
                uuid_harvesters_.size());
}

void HarvesterRegistry::ForRange(const std::function<bool(const std::shared_ptr<Harvester>&)>& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [key, h] : stateid_harvesters_) {
    if (!fn(h)) return;
  }
  for (const auto& [uuid, h] : uuid_harvesters_) {
    if (!fn(h)) return;
  }
}

std::vector<std::weak_ptr<Harvester>> HarvesterRegistry::FollowStarts() {
  std::lock_guard<std::mutex> lock(mu_);
  follow_starts_ = true;
  std::vector<std::weak_ptr<Harvester>> running;
  running.reserve(uuid_harvesters_.size());
  for (const auto& [uuid, h] : uuid_harvesters_) running.push_back(h);
  return running;
}

std::vector<std::weak_ptr<Harvester>> HarvesterRegistry::TakeStarted() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(started_, {});
}

std::shared_ptr<Harvester> HarvesterRegistry::FindByStateKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = stateid_harvesters_.find(key);
  return it == stateid_harvesters_.end() ? nullptr : it->second;
}

size_t HarvesterRegistry::Count() {
  std::lock_guard<std::mutex> lock(mu_);
  return stateid_harvesters_.size();
}

HarvesterCloser::HarvesterCloser(HarvesterCloserOptions opts, HarvesterRegistry* registry)
    : opts_(std::move(opts)), logger_(opts_.Logger), registry_(registry), fresh_(registry_->FollowStarts()) {}

HarvesterCloser::~HarvesterCloser() {
  if (!closed_.exchange(true) && task_) {
    done_.Close();
    task_.Join();
  }
}

void HarvesterCloser::StartHarvesterCloser() {
  task_ = kit::Go("harvester_closer", [this] { Run(); });
}

void HarvesterCloser::StopHarvesterCloser() {
  if (closed_.exchange(true)) {
    FatalStop(opts_.Fatal, "harvester_closer already stopped");
    return;
  }
  done_.Close();
  if (task_) task_.Join();
}

void HarvesterCloser::Run() {
  logger_.Infof("harvester_closer started");
  logger_.Infof("harvester_closer close_frequency is: {}", kit::FormatDuration(opts_.CloseFrequency));
  kit::Ticker ticker = kit::NewTicker(opts_.CloseFrequency, *opts_.Clock);
  bool done = false;
  while (!done) {
    kit::Select(kit::RecvCase(done_, [&] { done = true; }), kit::RecvCase(ticker.C(), [&] {
                  if (opts_.Paused && opts_.Paused()) return;
                  CloseHarvester();
                }));
  }
  ticker.Stop();
  logger_.Infof("harvester_closer stopped");
}

void HarvesterCloser::CloseHarvester() {
  std::lock_guard<std::mutex> lock(mu_);
  const kit::TimePoint now = opts_.Clock->Now();
  // Harvesters new to the closer are looked at in this pass.
  for (std::weak_ptr<Harvester>& h : fresh_) due_.emplace(now, std::move(h));
  fresh_.clear();
  for (std::weak_ptr<Harvester>& h : registry_->TakeStarted()) due_.emplace(now, std::move(h));
  looked_ = 0;
  std::vector<decltype(due_)::node_type> later;
  // The closed harvesters whose waits this pass took over, by configuration.
  std::map<const model::PipelineConfig*, std::vector<std::shared_ptr<Harvester>>> taken;
  while (!due_.empty() && due_.begin()->first <= now && !closed_.load()) {
    decltype(due_)::node_type entry = due_.extract(due_.begin());
    std::shared_ptr<Harvester> h = entry.mapped().lock();
    // Ended, or asked to stop (here or elsewhere): not judged, nor its
    // reason logged, again.
    if (!h || h->Stopped()) continue;
    ++looked_;
    // Stopping only asks; it never waits for the harvester.
    if (ShouldCloseHarvester(*h)) {
      if (h->StopAndTake()) taken[h->Config().get()].push_back(std::move(h));
      continue;
    }
    entry.key() = NextLook(*h, now);
    later.push_back(std::move(entry));
  }
  for (auto& entry : later) due_.insert(std::move(entry));
  EndTaken(std::move(taken));
}

void HarvesterCloser::EndTaken(std::map<const model::PipelineConfig*, std::vector<std::shared_ptr<Harvester>>> taken) {
  // A close by inactivity ends thousands of idle harvesters in one pass:
  // they end a few hundred to a task, not on a task each (whose start, stack
  // and end cost more than the end itself). A task ends the harvesters of
  // one configuration, so that one whose pipeline holds its last hand-on
  // (or stops) holds up no other configuration's.
  for (auto& [config, hs] : taken) {
    for (size_t from = 0; from < hs.size(); from += kEndsPerTask) {
      const size_t to = std::min(hs.size(), from + kEndsPerTask);
      std::vector<std::shared_ptr<Harvester>> batch(std::make_move_iterator(hs.begin() + static_cast<ptrdiff_t>(from)),
                                                    std::make_move_iterator(hs.begin() + static_cast<ptrdiff_t>(to)));
      kit::GoPooled("harvester/close", [batch = std::move(batch)]() mutable {
        for (std::shared_ptr<Harvester>& h : batch) {
          h->Resume();
          h.reset();
        }
      });
    }
  }
}

kit::TimePoint HarvesterCloser::NextLook(const Harvester& h, kit::TimePoint now) const {
  const model::CloserConfig closer =
      h.Config()->HandledCloserConfig ? *h.Config()->HandledCloserConfig : model::CloserConfig{};
  // A rename or removal is found by looking (the harvester's notices spare
  // it the file system meanwhile): every pass.
  if (closer.CloseRemoved || closer.CloseRenamed) return now + kit::Duration(1);
  // Inactivity counts from the end of the file, which only moves later (a
  // harvester still reading gets there no earlier than now), and age from
  // the start: neither can be due before the times below. At least one
  // look a minute, which also forgets ended harvesters.
  kit::TimePoint next = now + kNoticedIdleCheck;
  if (closer.CloseInactive.count() > 0) {
    const std::optional<kit::TimePoint> eof = h.EofStartTime();
    next = std::min(next, (eof ? *eof : now) + closer.CloseInactive);
  }
  if (closer.CloseTimeout.count() > 0) {
    const std::optional<kit::TimePoint> start = h.StartTime();
    next = std::min(next, (start ? *start : now) + closer.CloseTimeout);
  }
  // Both limits are strict: a look at the limit itself is followed by the
  // next pass's.
  return std::max(next, now + kit::Duration(1));
}

size_t HarvesterCloser::LookedAtLastPass() {
  std::lock_guard<std::mutex> lock(mu_);
  return looked_;
}

bool HarvesterCloser::ShouldCloseHarvester(const Harvester& h) {
  const model::CloserConfig closer =
      h.Config()->HandledCloserConfig ? *h.Config()->HandledCloserConfig : model::CloserConfig{};
  if (std::optional<std::string> reason = h.TimeToClose(closer, opts_.Clock->Now())) {
    logger_.Infof("{}", *reason);
    return true;
  }
  if (!closer.CloseRemoved && !closer.CloseRenamed) return false;
  std::optional<Harvester::OpenFileCheck> open = h.CheckOpenFile(closer.CloseRemoved);
  if (!open || open->InPlace) return false;
  if (!open->Info.ok()) {
    if (closer.CloseRemoved && osenv::IsNotExist(open->Info.error())) {
      logger_.Infof("CloseRemoved is enabled and file has been removed");
      return true;
    }
    logger_.Errorf("unexpected stat error: {}", open->Info.error());
    return false;
  }
  if (closer.CloseRenamed && !IsSameFile(open->Path, **open->Info, *opts_.Env)) {
    logger_.Infof("CloseRenamed is enabled and file has been renamed");
    return true;
  }
  if (closer.CloseRemoved && open->Removed) {
    logger_.Infof("CloseRemoved is enabled and file has been removed");
    return true;
  }
  h.KeepOpenFile(*open);
  return false;
}

}  // namespace loginput
