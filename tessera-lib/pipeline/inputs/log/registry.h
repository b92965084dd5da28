// The harvester registry and the harvester closer.
//
// The registry keeps every running harvester of the log input: it starts
// each harvester's task, refuses duplicates, limits how many harvesters read
// files found under one source path at once (rotated files), stops the
// harvesters of a rotated path that have read to their end, settles which
// configuration owns a file two configurations match, and stops harvesters
// by configuration or all together, waiting for them to end. Each harvester
// is indexed twice, by state key and by UUID; the two are checked against
// each other.
//
// The closer is a task that periodically stops harvesters whose file went
// idle, got too old, was renamed away or was removed, by their
// configuration's close settings. It keeps its own schedule of the
// harvesters (learnt from the registry's starts), and a pass judges only
// those due for a look: each one when it could first be closed for
// inactivity or age, at least once a minute, and at every pass when its
// configuration closes renamed or removed files. A harvester that follows its file's
// change notices is asked the file system only when a notice may have
// renamed or removed its file, and at least once per kNoticedIdleCheck
// (a directory above the file's own renamed is reported to no one). The
// harvesters a pass closes that wait without a task are ended together, a
// few hundred of one configuration to a pooled task, rather than each
// resumed on a task of its own.
//
//   HarvesterRegistry reg(opts);
//   if (auto err = reg.Start(std::move(harvester))) ...;   // start decisions
//   reg.StopRelated(configs);                               // configurations stop
//   reg.StopAll();                                          // the input stops
//
// Thread safety: every method of the registry is safe from any task; one
// lock guards both indexes, the per-source counts and the closed test. No
// lock is held while harvesters end. The closer's passes do not overlap;
// StartHarvesterCloser and StopHarvesterCloser are called once each.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "basis/logp/logger.h"
#include "common/config.h"
#include "common/model/pipeline_config.h"
#include "kit/chan.h"
#include "kit/errors.h"
#include "kit/tasks.h"
#include "kit/timer.h"
#include "kit/waitgroup.h"
#include "platform/osenv/env.h"
#include "pipeline/inputs/log/harvester.h"
#include "pipeline/inputs/log/states.h"

namespace loginput {

// One wait group per input id with running harvesters.
class WaitGroups {
 public:
  // Adds one to the group of `id`, making it when absent.
  void Add(const std::string& id);
  // Subtracts one; nothing when the group is absent.
  void Done(const std::string& id);
  // Waits for the group of `id`, then deletes it; nothing when absent.
  void Wait(const std::string& id);
  // Waits for every group, then empties the map.
  void WaitAll();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<kit::WaitGroup>> groups_;  // guarded by mu_
};

struct HarvesterRegistryOptions {
  // `input.log.max_rotate_queue_size` and `input.log.stop_other_rotate_size`.
  int64_t MaxRotateQueueSize = common::BuiltInDefaults().Input.Log.MaxRotateQueueSize;
  int64_t StopOtherRotateSize = common::BuiltInDefaults().Input.Log.StopOtherRotateSize;
  // `pipeline.stop_input_timeout`.
  kit::Duration StopInputTimeout = common::BuiltInDefaults().Pipeline.StopInputTimeout;
  kit::Clock* Clock = &kit::SystemClock();
  logp::Logger Logger;
  // Where a harvester's final state goes (the input's state table).
  loginput::States* States = nullptr;
};

class HarvesterRegistry {
 public:
  explicit HarvesterRegistry(HarvesterRegistryOptions opts);
  ~HarvesterRegistry();
  HarvesterRegistry(const HarvesterRegistry&) = delete;
  HarvesterRegistry& operator=(const HarvesterRegistry&) = delete;

  // Enters the harvester and starts its task. Errors: "registry closed",
  // "harvester <key> already exist", "harvester <key>/<uuid> already exist
  // in all", "<max> files named <source> are being read, ignore current
  // file" (with the alarm "DROP_LOG_ALARM"). A refused harvester never runs.
  kit::Error Start(std::shared_ptr<Harvester> h);

  struct CheckResult {
    kit::Error Err;
    bool Stopped = false;
  };
  // Whether the running harvester of the file of `state` must give way to
  // `config` (a candidate's configuration), and if so tells it to stop.
  CheckResult CheckIfStop(const file::State& state, const model::PipelineConfig& config);

  // Stops every harvester of the given configurations and returns when they
  // have ended. After `stop_input_timeout` the configurations' Done
  // channels are closed, to release harvesters blocked on their pipeline
  // (the topic pipeline closes them before it withdraws configurations, so
  // there they are released at once).
  void StopRelated(const std::map<uint64_t, std::shared_ptr<model::PipelineConfig>>& configs);

  // Stops every harvester, closes the registry and waits for all to end.
  // A second call waits alike and answers "registry already closed".
  kit::Error StopAll();

  // Counts and reports indexes that hold different numbers of harvesters.
  void Check();

  // Visits the running harvesters under the lock (first index, then the
  // second) until `fn` answers false.
  void ForRange(const std::function<bool(const std::shared_ptr<Harvester>&)>& fn);

  // From now on keeps each harvester that starts for TakeStarted; returns
  // those running now. (The closer's schedule learns of new harvesters so.)
  std::vector<std::weak_ptr<Harvester>> FollowStarts();
  // The harvesters started since the last call, or since FollowStarts.
  std::vector<std::weak_ptr<Harvester>> TakeStarted();

  // The running harvester of a state key (the start decisions' wait).
  std::shared_ptr<Harvester> FindByStateKey(const std::string& key);
  // Running harvesters by state key (diagnostics and tests).
  size_t Count();

 private:
  void Remove(const Harvester& h);
  // The running harvesters of each source path, one entry each.
  using BySource = std::unordered_multimap<std::string_view, Harvester*>;
  // Stops the other harvesters of h's source that read their file to its
  // end; under mu_.
  void StopOther(const Harvester& h);
  // Stops the harvesters of `input_id` in both indexes; the counts.
  std::pair<int, int> StopLocked(const std::string* input_id);
  void ReportStops(int by_key, int by_uuid);

  const HarvesterRegistryOptions opts_;
  logp::Logger logger_;

  std::mutex mu_;
  std::atomic<bool> closed_{false};
  kit::WaitGroup total_wg_;
  WaitGroups related_wgs_;
  // Guarded by mu_. The keys view the harvester's own UUID, state key and
  // source, which stay as they are while it runs (an entry holds the
  // harvester, and goes before it does), so that an entry costs no copy of
  // them.
  std::unordered_map<std::string_view, std::shared_ptr<Harvester>> uuid_harvesters_;
  std::unordered_map<std::string_view, std::shared_ptr<Harvester>> stateid_harvesters_;
  // The running harvesters of each source path (held by uuid_harvesters_);
  // each entry's key views its own harvester's source.
  BySource by_source_;
  bool follow_starts_ = false;
  std::vector<std::weak_ptr<Harvester>> started_;
};

struct HarvesterCloserOptions {
  // `input.log.close_frequency`.
  kit::Duration CloseFrequency = common::BuiltInDefaults().Input.Log.CloseFrequency;
  kit::Clock* Clock = &kit::SystemClock();
  // Examines the paths of open files (whether they were renamed); required.
  osenv::Env* Env = nullptr;
  logp::Logger Logger;
  // Whether the input is changing its configurations; passes are skipped
  // meanwhile. Unset: never paused.
  std::function<bool()> Paused;
  // The stop of a second StopHarvesterCloser; unset: agentexit::Fatal.
  std::function<void(std::string_view)> Fatal;
};

class HarvesterCloser {
 public:
  HarvesterCloser(HarvesterCloserOptions opts, HarvesterRegistry* registry);
  ~HarvesterCloser();
  HarvesterCloser(const HarvesterCloser&) = delete;
  HarvesterCloser& operator=(const HarvesterCloser&) = delete;

  void StartHarvesterCloser();
  void StopHarvesterCloser();

  // One closing pass (the task runs one every close_frequency): judges the
  // harvesters due for a look.
  void CloseHarvester();
  // How many harvesters the last pass judged (diagnostics and tests).
  size_t LookedAtLastPass();
  // Whether the harvester must be closed by its configuration's settings.
  bool ShouldCloseHarvester(const Harvester& h);

 private:
  void Run();
  // Ends the harvesters a pass closed and took the waits of
  // (Harvester::StopAndTake), by configuration, on pooled tasks that each
  // end up to kEndsPerTask of them.
  static constexpr size_t kEndsPerTask = 256;
  static void EndTaken(std::map<const model::PipelineConfig*, std::vector<std::shared_ptr<Harvester>>> taken);
  // When `h`, judged and kept at `now`, is looked at again: the earliest
  // time its settings could close it, at most a minute on; the next pass
  // when renames or removals close it.
  kit::TimePoint NextLook(const Harvester& h, kit::TimePoint now) const;

  const HarvesterCloserOptions opts_;
  logp::Logger logger_;
  HarvesterRegistry* registry_;
  std::mutex mu_;  // one pass at a time; guards the schedule
  // The harvesters to judge, by the time of their next look, and those the
  // registry ran before the closer was made (judged at the first pass).
  std::multimap<kit::TimePoint, std::weak_ptr<Harvester>> due_;
  std::vector<std::weak_ptr<Harvester>> fresh_;
  size_t looked_ = 0;
  kit::Task task_;
  kit::Chan<kit::Unit> done_ = kit::MakeChan<kit::Unit>(0);
  std::atomic<bool> closed_{false};
};

}  // namespace loginput
