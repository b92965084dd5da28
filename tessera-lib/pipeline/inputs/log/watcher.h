// The directory watcher of the log input.
//
// The watcher lets the input react to change notifications instead of
// waiting for its next scan. It registers the target directories of the
// running configurations, and every directory below them, with the
// platform's notification facility (platform/notify); it gathers the
// names reported as created or written, and once per aggregation period
// turns created directories into further registered directories and
// written files into candidates that the input matches to its
// configurations and hands on (disposal mode 1: the candidate goes back to
// the pool at once). A file is thereby handed on once per period however
// often it was written.
//
// A directory stays registered from the first registration walk that
// reaches it until as many unregistration walks have reached it (target
// directories nested in one another are counted once per walk). A
// registered directory that is removed from the disk is forgotten at once,
// so one made again under the same name is registered afresh; a removed
// target directory, whose parent nobody watches, is looked for every
// period until it is back. At most `inotify_limit` + 1 directories are
// registered.
//
//   WatcherOptions o{.Logger = logger, .Matcher = &input_matcher, ...};
//   auto w = NewWatcher(std::move(o));          // fatal in the input when it fails
//   (*w)->StartWatcher();
//   (*w)->AddConfigs(configs);                  // StartConfigs
//   (*w)->DeleteConfigs(configs);               // StopConfigs
//   (*w)->StopWatcher();
//
// Thread safety: AddConfigs, DeleteConfigs, JsonWatchNum, JsonWatchPath,
// WatchCount and the processing of gathered names each take the watcher's
// mutex, so they are safe from any task; the processing calls the matcher
// with it held (lock order: the watcher's mutex, then the input's locks).
// StartWatcher and StopWatcher are called once each, by the input.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "basis/logp/logger.h"
#include "platform/osenv/env.h"
#include "common/config.h"
#include "common/model/pipeline_config.h"
#include "kit/chan.h"
#include "kit/errors.h"
#include "kit/result.h"
#include "kit/tasks.h"
#include "kit/timer.h"
#include "pipeline/inputs/log/fileinfo.h"
#include "platform/notify/notify.h"

namespace loginput {

// The registration walk stopped at the limit of registered directories.
// Its text names the built-in limit ("exceed_inotify_max_dir_num_1000")
// whatever the configured one; test it with kit::Is.
const kit::Error& ErrInotifyMaxDirNum();

// What the watcher needs of the input's matching: its own cache of the
// configurations that collect each written path, and the hand-over of a
// candidate to them. The log input implements it over its match cache and
// candidate hand-over; it is used only under the watcher's mutex.
class WatcherMatcher {
 public:
  virtual ~WatcherMatcher() = default;
  // Whether some running configuration collects `path`. The answer, match
  // or no match, is kept until Reset.
  virtual bool Match(const std::string& path) = 0;
  // Hands the candidate of a path that Match accepted to every
  // configuration collecting it; the candidate is back in the pool when
  // this returns.
  virtual void Handle(const std::string& path, FileInfoPtr fi) = 0;
  // Forgets every answer (the configurations changed).
  virtual void Reset() = 0;
};

struct WatcherOptions {
  // The input's logger.
  logp::Logger Logger;
  kit::Clock* Clock = &kit::SystemClock();
  // `input.log.watch_event_aggregation_period` (positive) and
  // `input.log.inotify_limit`.
  kit::Duration WatchEventAggregationPeriod = common::BuiltInDefaults().Input.Log.WatchEventAggregationPeriod;
  int64_t InotifyLimit = common::BuiltInDefaults().Input.Log.InotifyLimit;
  // Lists directories and examines created names; required.
  osenv::Env* Env = nullptr;
  // How written names become candidates (`input.log.enable_symlinks`).
  FileInfoOptions FileInfo;
  // The input's matching (required); must outlive the watcher.
  WatcherMatcher* Matcher = nullptr;
  // Whether the input is changing its configurations; processing waits
  // meanwhile, gathering goes on. Unset: never.
  std::function<bool()> Paused;
  // The stop of a second StopWatcher; unset: agentexit::Fatal.
  std::function<void(std::string_view)> Fatal;
  // Makes the notification facility; unset: notify::NewDirNotifier.
  std::function<kit::Result<std::unique_ptr<notify::DirNotifier>>()> NewNotifier;
};

class Watcher {
 public:
  using Configs = std::map<uint64_t, std::shared_ptr<model::PipelineConfig>>;

  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Counts the configurations' target directories and registers each one
  // that was not listed before, with everything below it. Reaching the
  // limit ends the call: later directories are not counted.
  void AddConfigs(const Configs& configs);
  // Uncounts the target directories and unregisters those no longer listed.
  void DeleteConfigs(const Configs& configs);

  void StartWatcher();
  // Ends the task, then closes the facility. A second call is a fatal stop
  // ("watcher already stopped").
  void StopWatcher();

  // Registers `dir` and every directory below it; a directory that does not
  // exist is walked as empty. Directories registered before a failure stay
  // registered. Takes no lock: the caller holds the mutex (tests excepted).
  kit::Error AddRecursive(const std::string& dir);
  // Unregisters them (a registration counted by several walks is only
  // uncounted). The caller holds the mutex (tests excepted).
  kit::Error DeleteRecursive(const std::string& dir);

  // Processes the names gathered since the last call: directories removed
  // from the disk, created directories, written files.
  void ProcessEventCache();
  // Each processes one set, with the mutex held by the caller; true when
  // the watcher is closing (the set is then left as it is).
  bool ProcessCreateEventCache();
  bool ProcessWriteEventCache();

  // Directories registered now.
  int64_t JsonWatchNum();
  // Every registered directory followed by a line feed, in no fixed order.
  std::string JsonWatchPath();
  // How many registration walks cover `dir`; 0 when it is not registered.
  int64_t WatchCount(const std::string& dir);
  // Names gathered and not yet processed (created, written, removed).
  size_t PendingEvents() const { return pending_.load(); }

 private:
  friend kit::Result<std::unique_ptr<Watcher>> NewWatcher(WatcherOptions opts);
  Watcher(WatcherOptions opts, std::unique_ptr<notify::DirNotifier> notifier);

  void Run();
  void Gather(const notify::Event& ev);
  void UpdatePending();
  // Forgets the registrations of directories removed from the disk. mu_ held.
  void ProcessGoneEventCache();
  // Registers again the removed target directories that are back.
  void WatchLostTargets();
  // Walks `dir` depth first, entries in ascending name order, calling `fn`
  // with each entry's path and whether it is a directory. mu_ held.
  kit::Error Walk(const std::string& dir, const std::function<kit::Error(const std::string&, bool)>& fn);
  std::string AllDirsText() const;

  const WatcherOptions opts_;
  logp::Logger logger_;

  std::mutex mu_;
  kit::Task task_;
  kit::Chan<kit::Unit> done_ = kit::MakeChan<kit::Unit>(0);
  std::atomic<bool> closed_{false};
  // Guarded by mu_.
  std::map<std::string, int64_t> all_dirs_;
  std::unique_ptr<notify::DirNotifier> watcher_;
  int64_t watcher_num_ = 0;
  std::unordered_map<std::string, int64_t> dir_cache_;
  // Target directories removed from the disk while listed.
  std::set<std::string> lost_targets_;
  // Written by the watcher task only; processed under mu_ by that task (or
  // by a test calling ProcessEventCache while the task is not running).
  std::unordered_set<std::string> create_event_cache_;
  std::unordered_set<std::string> write_event_cache_;
  std::unordered_set<std::string> gone_event_cache_;
  std::atomic<size_t> pending_{0};
};

// The watcher with its facility and empty maps; fails with
// "create watcher fail: <cause>" (also for a period that is not positive).
kit::Result<std::unique_ptr<Watcher>> NewWatcher(WatcherOptions opts);

}  // namespace loginput
