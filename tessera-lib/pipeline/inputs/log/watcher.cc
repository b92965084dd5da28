#include "pipeline/inputs/log/watcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "basis/metric/metric_list.h"
#include "platform/osenv/error.h"
#include "common/config.h"
#include "pipeline/inputs/log/fatal.h"
#include "kit/duration.h"

namespace loginput {
namespace {

// The longest a report waits before the facility reads it.
constexpr auto kWatchGather = std::chrono::milliseconds(50);

}  // namespace

const kit::Error& ErrInotifyMaxDirNum() {
  // Named after the built-in limit: the error is made before the
  // configuration file is read.
  static const kit::Error& err =
      kit::Sentinel(fmt::format("exceed_inotify_max_dir_num_{}", common::Log{}.InotifyLimit));
  return err;
}

kit::Result<std::unique_ptr<Watcher>> NewWatcher(WatcherOptions opts) {
  if (opts.WatchEventAggregationPeriod <= kit::Duration::zero()) {
    return kit::Errorf("create watcher fail: watch_event_aggregation_period {} is not positive",
                       kit::FormatDuration(opts.WatchEventAggregationPeriod));
  }
  // Reports gather for a while before they are read: files written
  // steadily cost the facility's task one wake-up per burst, not one per
  // write, and the names wait for the next period anyway.
  notify::Handlers gather;
  gather.Gather = std::min(opts.WatchEventAggregationPeriod, kit::Duration(kWatchGather));
  kit::Result<std::unique_ptr<notify::DirNotifier>> notifier =
      opts.NewNotifier ? opts.NewNotifier() : notify::NewDirNotifier(std::move(gather));
  if (!notifier.ok()) return notifier.error();
  return std::unique_ptr<Watcher>(new Watcher(std::move(opts), std::move(*notifier)));
}

Watcher::Watcher(WatcherOptions opts, std::unique_ptr<notify::DirNotifier> notifier)
    : opts_(std::move(opts)), logger_(opts_.Logger), watcher_(std::move(notifier)) {}

Watcher::~Watcher() {
  if (!closed_.exchange(true)) {
    done_.Close();
    if (task_) task_.Join();
    if (watcher_) {
      if (kit::Error err = watcher_->Close()) logger_.Errorf("close watcher fail: {}", err);
    }
  }
}

void Watcher::AddConfigs(const Configs& configs) {
  std::lock_guard<std::mutex> lock(mu_);
  bool limited = false;
  for (const auto& [hash, config] : configs) {
    for (const std::string& dir : config->TargetDirs) {
      if (++all_dirs_[dir] != 1) continue;
      kit::Error err = AddRecursive(dir);
      if (!err) continue;
      logger_.Errorf("addRecursive({}) fail: {}", dir, err);
      if (kit::Is(err, ErrInotifyMaxDirNum())) {
        limited = true;
        break;
      }
    }
    if (limited) break;
  }
  opts_.Matcher->Reset();
}

void Watcher::DeleteConfigs(const Configs& configs) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [hash, config] : configs) {
    for (const std::string& dir : config->TargetDirs) {
      auto it = all_dirs_.find(dir);
      if (it == all_dirs_.end()) {
        // Directories past the limit were never counted; say so only when
        // the limit is not the reason, and once per metric report.
        if (metric::InotifyExceededLimit.Load() == 0 && metric::TargetDirNotExist.Add(1) == 1) {
          logger_.Warnf("target_dir: {} not exist in all_dirs: {}", dir, AllDirsText());
        }
        continue;
      }
      // A count of 0 stays in the map, so a removal never goes below it.
      if (it->second == 0 || --it->second != 0) continue;
      if (kit::Error err = DeleteRecursive(dir)) logger_.Errorf("deleteRecursive({}) fail: {}", dir, err);
    }
  }
  opts_.Matcher->Reset();
}

std::string Watcher::AllDirsText() const {
  std::string out = "map[";
  bool first = true;
  for (const auto& [dir, n] : all_dirs_) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}:{}", dir, n);
  }
  return out + "]";
}

kit::Error Watcher::Walk(const std::string& dir, const std::function<kit::Error(const std::string&, bool)>& fn) {
  kit::Result<osenv::FileInfo> root = opts_.Env->Lstat(dir);
  if (!root.ok()) return osenv::IsNotExist(root.error()) ? kit::Error() : root.error();
  // Depth first by hand: a stack of (path, is directory), names pushed in
  // descending order so they come off ascending.
  std::vector<std::pair<std::string, bool>> stack{{dir, root->IsDir()}};
  while (!stack.empty()) {
    auto [path, is_dir] = std::move(stack.back());
    stack.pop_back();
    if (kit::Error err = fn(path, is_dir)) return err;
    if (!is_dir) continue;
    kit::Result<std::vector<osenv::DirEntry>> entries = opts_.Env->ListDir(path);
    if (!entries.ok()) {
      if (osenv::IsNotExist(entries.error())) continue;  // removed meanwhile
      return entries.error();
    }
    std::sort(entries->begin(), entries->end(),
              [](const osenv::DirEntry& a, const osenv::DirEntry& b) { return a.name > b.name; });
    const std::string prefix = path.ends_with('/') ? path : path + "/";
    for (osenv::DirEntry& e : *entries) {
      stack.emplace_back(prefix + e.name, e.type == osenv::FileType::kDirectory);
    }
  }
  return {};
}

kit::Error Watcher::AddRecursive(const std::string& dir) {
  const kit::TimePoint start = opts_.Clock->Now();
  kit::Error err = Walk(dir, [this](const std::string& path, bool is_dir) -> kit::Error {
    // Tested before the addition: one directory more than the limit gets in.
    if (watcher_num_ > opts_.InotifyLimit) {
      metric::InotifyExceededLimit.Add(1);
      logger_.Errorf("inotify dir exceeded: {}, stop add watch", opts_.InotifyLimit);
      return ErrInotifyMaxDirNum();
    }
    if (!is_dir) return {};
    auto it = dir_cache_.find(path);
    if (it != dir_cache_.end() && it->second > 0) {
      if (watcher_->Watching(path)) {
        logger_.Debugf("dir: {} already watched", path);
        ++it->second;
        return {};
      }
      // The registration ended with a directory removed from the disk
      // (its report not processed yet); this one is new.
      dir_cache_.erase(it);
      --watcher_num_;
    }
    if (kit::Error err = watcher_->Add(path)) return err;
    dir_cache_[path] = 1;
    ++watcher_num_;
    logger_.Infof("add dir: {} successfully", path);
    return {};
  });
  const int64_t took = std::chrono::duration_cast<std::chrono::seconds>(opts_.Clock->Now() - start).count();
  int64_t held = metric::WatchMaxDuration.Load();
  while (took > held && !metric::WatchMaxDuration.Value->compare_exchange_weak(held, took)) {
  }
  return err;
}

kit::Error Watcher::DeleteRecursive(const std::string& dir) {
  return Walk(dir, [this](const std::string& path, bool is_dir) -> kit::Error {
    if (!is_dir) return {};
    auto it = dir_cache_.find(path);
    if (it == dir_cache_.end()) {
      // Never registered (past the limit, or made after the last walk and
      // not yet noticed): nothing to undo, and no reason to leave the
      // registrations after it in place.
      logger_.Debugf("dir: {} not watched", path);
      return {};
    }
    if (it->second > 1) {
      logger_.Debugf("dir: {} still watched", path);
      --it->second;
      return {};
    }
    // A registration that ended with its directory needs no undoing.
    if (watcher_->Watching(path)) {
      if (kit::Error err = watcher_->Remove(path)) return err;
    }
    --watcher_num_;
    dir_cache_.erase(it);
    logger_.Infof("delete dir: {} successfully", path);
    return {};
  });
}

void Watcher::StartWatcher() {
  task_ = kit::Go("input.log/watcher", [this] { Run(); });
}

void Watcher::StopWatcher() {
  if (closed_.exchange(true)) {
    FatalStop(opts_.Fatal, "watcher already stopped");
    return;
  }
  done_.Close();
  if (task_) task_.Join();
  if (kit::Error err = watcher_->Close()) logger_.Errorf("close watcher fail: {}", err);
}

void Watcher::Run() {
  logger_.Infof("watcher started");
  logger_.Infof("watcher event_aggregation_period is: {}", kit::FormatDuration(opts_.WatchEventAggregationPeriod));
  kit::Ticker ticker = kit::NewTicker(opts_.WatchEventAggregationPeriod, *opts_.Clock);
  const kit::RecvChan<notify::Event> events = watcher_->Events();
  const kit::RecvChan<kit::Error> errors = watcher_->Errors();
  bool done = false;
  while (!done) {
    kit::Select(kit::RecvCase(done_, [&] { done = true; }),
                kit::RecvCase(events,
                              [&](notify::Event ev, bool ok) {
                                if (ok) Gather(ev);
                              }),
                kit::RecvCase(errors,
                              [&](kit::Error err, bool ok) {
                                if (ok) logger_.Errorf("watcher error: {}", err);
                              }),
                kit::RecvCase(ticker.C(), [&] {
                  if (opts_.Paused && opts_.Paused()) return;
                  ProcessEventCache();
                  WatchLostTargets();
                }));
  }
  ticker.Stop();
  logger_.Infof("watcher stopped");
}

void Watcher::Gather(const notify::Event& ev) {
  if (ev.Gone) gone_event_cache_.insert(ev.Name);
  if (ev.Created) create_event_cache_.insert(ev.Name);
  if (ev.Written) write_event_cache_.insert(ev.Name);
  UpdatePending();
}

void Watcher::UpdatePending() {
  pending_.store(create_event_cache_.size() + write_event_cache_.size() + gone_event_cache_.size());
}

void Watcher::ProcessEventCache() {
  if (create_event_cache_.empty() && write_event_cache_.empty() && gone_event_cache_.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  // Removals first: a directory removed and made again within one period
  // must be registered afresh by its creation.
  ProcessGoneEventCache();
  gone_event_cache_.clear();
  UpdatePending();
  if (ProcessCreateEventCache()) return;
  create_event_cache_.clear();
  UpdatePending();
  if (ProcessWriteEventCache()) return;
  write_event_cache_.clear();
  UpdatePending();
}

void Watcher::ProcessGoneEventCache() {
  for (const std::string& dir : gone_event_cache_) {
    auto it = dir_cache_.find(dir);
    // Registered again since (an unregistration walk found the new
    // directory first): the report is about the old one.
    if (it == dir_cache_.end() || watcher_->Watching(dir)) continue;
    dir_cache_.erase(it);
    --watcher_num_;
    logger_.Infof("dir: {} removed, stop watching", dir);
    // Nothing above a target directory is watched, so no creation will be
    // reported when it comes back: look for it every period.
    auto target = all_dirs_.find(dir);
    if (target != all_dirs_.end() && target->second > 0) lost_targets_.insert(dir);
  }
}

void Watcher::WatchLostTargets() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = lost_targets_.begin(); it != lost_targets_.end();) {
    const std::string& dir = *it;
    auto target = all_dirs_.find(dir);
    if (target == all_dirs_.end() || target->second == 0) {
      it = lost_targets_.erase(it);
      continue;
    }
    kit::Result<osenv::FileInfo> info = opts_.Env->Lstat(dir);
    if (!info.ok() || !info->IsDir()) {
      ++it;
      continue;
    }
    logger_.Infof("target dir: {} is back, watch it again", dir);
    if (kit::Error err = AddRecursive(dir)) logger_.Errorf("addRecursive({}) fail: {}", dir, err);
    it = lost_targets_.erase(it);
  }
}

bool Watcher::ProcessCreateEventCache() {
  for (const std::string& name : create_event_cache_) {
    if (closed_.load()) return true;
    logger_.Debugf("watch create file/dir: {}", name);
    kit::Result<osenv::FileInfo> info = opts_.Env->Lstat(name);
    if (!info.ok()) {
      logger_.Debugf("Lstat created file/dir: {} fail: {}", name, info.error());
      continue;
    }
    if (!info->IsDir()) continue;  // its contents arrive as written names
    if (kit::Error err = AddRecursive(name)) logger_.Errorf("addRecursive({}) fail: {}", name, err);
  }
  return false;
}

bool Watcher::ProcessWriteEventCache() {
  for (const std::string& name : write_event_cache_) {
    if (closed_.load()) return true;
    logger_.Debugf("watch write file: {}", name);
    if (!opts_.Matcher->Match(name)) continue;
    FileInfoPtr fi = NewFileInfo(logger_, name, opts_.FileInfo);
    if (!fi) continue;
    if (fi->IsSymlink) {
      // Links are found by the scanner only.
      metric::WatchedFileIsSymlink.Add(1);
      PutFileInfo(opts_.FileInfo.Pool, std::move(fi));
      continue;
    }
    opts_.Matcher->Handle(name, std::move(fi));
  }
  return false;
}

int64_t Watcher::JsonWatchNum() {
  std::lock_guard<std::mutex> lock(mu_);
  return watcher_num_;
}

std::string Watcher::JsonWatchPath() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const auto& [dir, n] : dir_cache_) {
    if (n > 0) out += dir + "\n";
  }
  return out;
}

int64_t Watcher::WatchCount(const std::string& dir) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = dir_cache_.find(dir);
  return it == dir_cache_.end() ? 0 : it->second;
}

}  // namespace loginput
