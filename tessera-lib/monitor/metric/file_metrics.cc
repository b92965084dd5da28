/*
 * Turns the counters of each collected file into lags, delay alarms, stall reports and upload
 * records. Harvesters update a FileMetrics through relaxed atomics, while FileMetricsMap walks its
 * records under a shared lock and asks each one for its lag or its log. Only adding and removing
 * records takes the lock exclusively. CheckAbnormal ends in WriteTesseraProfile, which needs
 * SetProfileDir to have been called first and otherwise only logs an error.
 */
#include "monitor/metric/file_metrics.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "basis/file/safe_file_rotate.h"
#include "basis/metric/metric_list.h"
#include "common/config.h"
#include "kit/tasks.h"
#include "monitor/metric/logger.h"

namespace metric {

namespace {

using SysTime = std::chrono::system_clock::time_point;

int64_t UnixMillis(SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

void Add(proto::Log& log, const char* key, std::string value) {
  log.Contents.push_back(proto::LogContent{key, std::move(value)});
}

// The load is relaxed and covers this one counter, so a record built while its harvester is
// writing may pair a new size with an old count.
void AddInt(proto::Log& log, const char* key, const std::atomic<int64_t>& v) {
  Add(log, key, std::to_string(v.load(std::memory_order_relaxed)));
}

// The profile directory and the lock that guards it.
struct ProfileDirState {
  std::mutex mu;
  std::string dir;            // guarded by mu
  osenv::Env* env = nullptr;  // guarded by mu
};

// The state is built on first use, and the language makes that initialization thread-safe, so
// neither caller depends on the order of static initialization.
ProfileDirState& ProfileDir() {
  static ProfileDirState state;
  return state;
}

}  // namespace

std::string_view FileStatusText(FileStatus s) { return s == FileStatus::Stopped ? "stopped" : "running"; }

std::optional<SysTime> AtomicTime::Load() const {
  const int64_t ns = ns_.load(std::memory_order_relaxed);
  if (ns == kNone) return std::nullopt;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(ns)));
}

void AtomicTime::Store(SysTime t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The sentinel stands for "none"; a real time never lands on it.
  ns_.store(ns == kNone ? ns + 1 : ns, std::memory_order_relaxed);
}

void AtomicTime::Clear() { ns_.store(kNone, std::memory_order_relaxed); }

const std::shared_ptr<const FileLabels>& FileMetrics::NoLabels() {
  // Never destroyed: tasks still running at exit may make records.
  static const auto* none = new std::shared_ptr<const FileLabels>(std::make_shared<FileLabels>());
  return *none;
}

int64_t FileMetrics::CurrentSize() const {
  // Each call without a callback logs an error, then falls back to the stored size, which is 0
  // until something sets it.
  if (!CurrentSizeFn) {
    Log().Errorf("[{}]CurrentSizeFn is nil", RealFilePath);
    return FileSize.load(std::memory_order_relaxed);
  }
  kit::Result<int64_t> size = CurrentSizeFn();
  if (!size.ok()) {
    Log().Errorf("[{}]execute CurrentSizeFn fail: {}", RealFilePath, size.error());
    return FileSize.load(std::memory_order_relaxed);
  }
  return *size;
}

FileMetrics::LagResult FileMetrics::CurrentLag(SysTime now, const common::Monitor& mon) {
  // The size is asked for once and used for both lags, so they are measured against the same
  // value. Storing it also renews the fallback that CurrentSize answers with when a later query
  // fails.
  const int64_t size = CurrentSize();
  FileSize.store(size, std::memory_order_relaxed);
  const int64_t read_offset = ReadOffset.load(std::memory_order_relaxed);
  int64_t read_lag = size - read_offset;

  // A read offset past the size gives a negative lag, which also ends the period as long as the
  // threshold is positive.
  if (read_lag < mon.ReadDelaySizeThreshold) {
    read_delay_start_time_.Clear();
  } else if (auto start = read_delay_start_time_.Load(); !start) {
    // The first heartbeat that finds the file behind only starts the period. With a 60 s threshold
    // and a start at 0 s, a heartbeat at 59 s stays quiet and one at 60 s raises the alarm.
    read_delay_start_time_.Store(now);
  } else if (now - *start >= mon.ReadDelayTimeThreshold) {
    // Restarting the period makes a file that stays behind raise the alarm
    // once per threshold period rather than at every heartbeat.
    read_delay_start_time_.Store(now);
    // The callback is optional; the warning below is written with or without it.
    if (Labels->AddAlarm) {
      Labels->AddAlarm(
          "READ_LOG_DELAY_ALARM",
          fmt::format("read log delay, file name is {} fall behind bytes {}, file size is {}, read offset is {}",
                      FilePath, read_lag, size, read_offset));
    }
    Log().Warnf("[{}]read log delay, fall behind bytes {}, file size is {}, read offset is {}", RealFilePath, read_lag,
                size, read_offset);
  }

  const bool truncated = Truncated.load(std::memory_order_relaxed);
  const int64_t send_offset = SendOffset.load(std::memory_order_relaxed);
  int64_t send_lag = size - send_offset;
  // An offset past the size counts as no lag when Truncated is set. Otherwise the negative value
  // is logged and returned as it is: size 100 with SendOffset 150 gives -50, which CurrentLags
  // then skips because it is not positive.
  if (send_lag < 0) {
    if (truncated) {
      send_lag = 0;
    } else {
      Log().Warnf("[{}]SendOffset: {} is greater than FileSize: {}", RealFilePath, send_offset, size);
    }
  }
  if (read_lag < 0) {
    if (truncated) {
      read_lag = 0;
    } else {
      Log().Warnf("[{}]ReadOffset: {} is greater than FileSize: {}", RealFilePath, read_offset, size);
    }
  }
  return LagResult{Labels->TopicId, Labels->AccountId, send_lag, read_lag};
}

proto::Log FileMetrics::ToLog(SysTime now, const CommonMetrics& identity) const {
  proto::Log log;
  log.Time = UnixMillis(now);
  // One slot for each key added below, so the vector is not reallocated while it fills. Raise the
  // number when a key is added.
  log.Contents.reserve(27);
  Add(log, "InstanceId", identity.InstanceId);
  Add(log, "Label", identity.Label);
  Add(log, "IP", identity.IP);
  Add(log, "Version", identity.Version);
  Add(log, "Identifier", Identifier);
  Add(log, "TopicId", Labels->TopicId);
  Add(log, "FilePath", FilePath);
  Add(log, "RealFilePath", RealFilePath);
  // Asks the harvester again instead of reading FileSize, so the upload shows the size at this
  // moment. The answer is not stored, since this method is const.
  Add(log, "FileSize", std::to_string(CurrentSize()));
  AddInt(log, "ReadOffset", ReadOffset);
  AddInt(log, "SendOffset", SendOffset);
  AddInt(log, "StartReadTimestamp", StartReadTimestamp);
  AddInt(log, "LastReadTimestamp", LastReadTimestamp);
  AddInt(log, "TotalSize", TotalSize);
  AddInt(log, "TotalCount", TotalCount);
  AddInt(log, "ParseSuccessSize", ParseSuccessSize);
  AddInt(log, "ParseSuccessCount", ParseSuccessCount);
  AddInt(log, "ParseFailSize", ParseFailSize);
  AddInt(log, "ParseFailCount", ParseFailCount);
  AddInt(log, "FormatTimeSuccessSize", FormatTimeSuccessSize);
  AddInt(log, "FormatTimeSuccessCount", FormatTimeSuccessCount);
  AddInt(log, "FormatTimeFailSize", FormatTimeFailSize);
  AddInt(log, "FormatTimeFailCount", FormatTimeFailCount);
  AddInt(log, "FilterSize", FilterSize);
  AddInt(log, "FilterCount", FilterCount);
  Add(log, "Status", std::string(FileStatusText(Status.load(std::memory_order_relaxed))));
  Add(log, "Truncated", Truncated.load(std::memory_order_relaxed) ? "true" : "false");
  return log;
}

FileMetricsMap::FileMetricsMap(kit::Clock& clock) : clock_(clock) {}

SysTime FileMetricsMap::Now() const { return clock_.WallNow(); }

std::shared_ptr<FileMetrics> FileMetricsMap::AddFileMetrics(const std::string& key, std::shared_ptr<FileMetrics> m) {
  // Every reader of the map dereferences its records; keep nulls out.
  if (!m) return nullptr;
  // Exclusive, because the old entry is erased and the new one inserted as one step for readers.
  std::unique_lock lock(mu_);
  std::shared_ptr<FileMetrics> previous;
  if (auto it = metrics_.find(key); it != metrics_.end()) {
    // The entry goes with its key, which may view the previous record.
    previous = std::move(it->second.m);
    // The entry is erased, not assigned to, because an assignment would keep the old key, a view
    // of text owned by the record being replaced. Holding that record in `previous` keeps the text
    // alive until the entry is gone.
    metrics_.erase(it);
  }
  Slot slot;
  std::string_view view = m->Identifier;
  if (key != m->Identifier) {
    // The copy sits behind a pointer so that its characters stay in place when the slot is moved
    // into the map; a short std::string held directly could carry them inside itself and leave the
    // view dangling. A record identified as "1-2-3" but stored under "another key" takes this
    // path.
    slot.own_key = std::make_unique<const std::string>(key);
    view = *slot.own_key;
  }
  slot.m = std::move(m);
  metrics_.emplace(view, std::move(slot));
  return previous;
}

std::shared_ptr<FileMetrics> FileMetricsMap::GetFileMetrics(const std::string& key) const {
  // The lock covers only the lookup. The returned shared_ptr keeps the record alive even if it is
  // removed from the map right afterwards.
  std::shared_lock lock(mu_);
  auto it = metrics_.find(key);
  return it == metrics_.end() ? nullptr : it->second.m;
}

void FileMetricsMap::RemoveInactive() {
  const SysTime now = Now();
  std::unique_lock lock(mu_);
  std::erase_if(metrics_, [now](const auto& kv) {
    const FileMetrics& m = *kv.second.m;
    if (m.Status.load(std::memory_order_relaxed) != FileStatus::Stopped) return false;
    auto deleted = m.DeleteTime.Load();
    // A stopped record without a delete time is kept. One that has a delete time goes once its age
    // reaches the retention, so at exactly 300 s it is removed.
    return deleted && now - *deleted >= kInactiveFileRetention;
  });
}

int64_t FileMetricsMap::CheckAbnormal(kit::Duration stalled_after) {
  const SysTime now = Now();
  const int64_t now_ms = UnixMillis(now);
  const int64_t threshold_ms = std::chrono::duration_cast<std::chrono::milliseconds>(stalled_after).count();
  int64_t abnormal = 0;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, slot] : metrics_) {
      const std::shared_ptr<FileMetrics>& m = slot.m;
      if (m->Status.load(std::memory_order_relaxed) != FileStatus::Running) continue;
      // A file that was never read still has timestamp 0, so its difference is huge and it passes
      // this test as stalled. The age check below is what spares a file registered a moment ago.
      if (now_ms - m->LastReadTimestamp.load(std::memory_order_relaxed) <= threshold_ms) continue;
      if (now - m->CreateTime <= kAbnormalMinAge) continue;
      Log().Errorf("file_metrics[{}][{}] is abnormal: last_read_timestamp not updated for more than 5 minutes", key,
                   m->RealFilePath);
      ++abnormal;
    }
  }
  // The profile takes its time; write it after the map is released.
  if (abnormal > 0) {
    LastReadTimestampNotUpdatedForMoreThan5Minutes.Add(abnormal);
    // A failed write is logged there and does not change the count returned here.
    WriteTesseraProfile();
  }
  return abnormal;
}

std::vector<Lag> FileMetricsMap::CurrentLags(const common::Monitor& mon) {
  const SysTime now = Now();
  std::unordered_map<std::string, Lag> by_topic;
  {
    // A shared lock is enough although CurrentLag changes the records: it writes only their atomic
    // fields, and the map itself stays as it is.
    std::shared_lock lock(mu_);
    for (const auto& [key, slot] : metrics_) {
      FileMetrics::LagResult r = slot.m->CurrentLag(now, mon);
      // The skip comes after CurrentLag, so a fully sent file still gets its FileSize refreshed
      // and its read delay tracked. Its read lag is left out of the topic's sum.
      if (r.SendLag <= 0) continue;
      auto [it, inserted] = by_topic.try_emplace(r.TopicId);
      if (inserted) {
        it->second.TopicId = r.TopicId;
        it->second.AccountId = r.AccountId;
      }
      it->second.Lag += r.SendLag;
      it->second.ReadLag += r.ReadLag;
    }
  }
  std::vector<Lag> out;
  out.reserve(by_topic.size());
  for (auto& [topic, lag] : by_topic) out.push_back(std::move(lag));
  return out;
}

std::optional<proto::LogGroupList> FileMetricsMap::ToLogGroupList(const CommonMetrics& identity) const {
  const SysTime now = Now();
  proto::LogGroupList list;
  auto group = std::make_shared<proto::LogGroup>();
  group->Logs.reserve(kFileMetricsGroupCapacity);
  // The first group is added before the loop so that back() is valid for the first record. If
  // nothing is appended, the list with its empty group is dropped and nullopt returned.
  list.LogGroups.push_back(group);
  size_t appended = 0;
  std::shared_lock lock(mu_);
  for (const auto& [key, slot] : metrics_) {
    const std::shared_ptr<FileMetrics>& m = slot.m;
    if (m->Status.load(std::memory_order_relaxed) == FileStatus::Stopped) {
      auto deleted = m->DeleteTime.Load();
      if (deleted && now - *deleted > kInactiveFileRetention) continue;
    }
    // A new group is opened only when another record needs room, so no group after the first is
    // ever empty: 20001 records give groups of 10000, 10000 and 1.
    if (list.LogGroups.back()->Logs.size() >= kFileMetricsGroupCapacity) {
      auto next = std::make_shared<proto::LogGroup>();
      next->Logs.reserve(kFileMetricsGroupCapacity);
      list.LogGroups.push_back(std::move(next));
    }
    list.LogGroups.back()->Logs.push_back(std::make_shared<proto::Log>(m->ToLog(now, identity)));
    ++appended;
  }
  if (appended == 0) return std::nullopt;
  return list;
}

size_t FileMetricsMap::size() const {
  std::shared_lock lock(mu_);
  return metrics_.size();
}

void FileMetricsMap::ForEach(
    const std::function<void(std::string_view, const std::shared_ptr<FileMetrics>&)>& fn) const {
  std::shared_lock lock(mu_);
  for (const auto& [key, slot] : metrics_) fn(key, slot.m);
}

void SetProfileDir(std::string dir, osenv::Env& env) {
  ProfileDirState& state = ProfileDir();
  std::lock_guard lock(state.mu);
  state.dir = std::move(dir);
  // Only the address is kept, so the environment must outlive every later profile write. Directory
  // and environment change under one lock, so a writer gets a matching pair.
  state.env = &env;
}

bool WriteTesseraProfile() {
  std::string dir;
  osenv::Env* env = nullptr;
  {
    // Both values are copied and the lock released before the dump and the file write, so slow
    // disk work does not hold up SetProfileDir.
    ProfileDirState& state = ProfileDir();
    std::lock_guard lock(state.mu);
    dir = state.dir;
    env = state.env;
  }
  // This check also covers the environment, which is null only until SetProfileDir stores it
  // together with the directory.
  if (dir.empty()) {
    Log().Errorf("create tessera.pprof fail: {}", "profile directory is not set");
    return false;
  }
  const std::string path = dir + "/" + kProfileFileName;
  // A fresh temporary file renamed over the old profile: a link planted
  // under the profile's name is replaced, never followed, and readers see
  // a whole profile or the previous one.
  kit::Error err = basisfile::WriteFileAtomic(*env, path, kit::TaskDump(), {.perm = 0644, .temp_path = {}});
  if (err) {
    // The failed step picks the wording: an error from creating the file is logged as "create",
    // any other as "write".
    const auto* step = kit::As<basisfile::ReplaceError>(err);
    if (step && step->step() == basisfile::ReplaceStep::kCreate) {
      Log().Errorf("create tessera.pprof fail: {}", err);
    } else {
      Log().Errorf("write tessera.pprof fail: {}", err);
    }
    return false;
  }
  return true;
}

}  // namespace metric
