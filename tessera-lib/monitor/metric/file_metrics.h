// Per-file metrics: where each collected file is, how far it has been read
// and sent, and how many bytes and records went which way.
//
// The log input makes one FileMetrics per file it reads and registers it in
// the FileMetricsMap of the file's account (held by the account's
// AccountStatus). From the map the agent derives the per-topic lag of every
// heartbeat (CurrentLags), raises READ_LOG_DELAY_ALARM when reading falls
// behind, finds files whose reading has stalled (CheckAbnormal) and uploads
// one self-monitoring record per file (ToLogGroupList).
//
// Ownership: records are shared through std::shared_ptr; the map holds one
// reference and the harvester that made the record another. Replacing or
// removing a record in the map leaves the harvester's copy valid.
//
// Thread safety: a record is written by its harvester while the heartbeat
// and the service-log upload read it, so every field that changes after
// registration is atomic (relaxed: each field is read on its own). The texts,
// callbacks and CreateTime are set before registration and never changed
// afterwards. The map's lock guards only its map; all map methods are safe
// from any thread. No lock but the logger's is taken while the map's lock is
// held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/config.h"
#include "common/proto/log.h"
#include "kit/duration.h"
#include "kit/result.h"
#include "kit/shared_text.h"
#include "kit/timer.h"
#include "monitor/metric/common_metrics.h"
#include "platform/osenv/env.h"

namespace metric {

// A record's harvester is still reading the file, or has finished.
enum class FileStatus : uint8_t { Running = 0, Stopped = 1 };

// "running" or "stopped".
std::string_view FileStatusText(FileStatus s);

// How long a stopped file stays in its map (and in the uploads).
inline constexpr std::chrono::seconds kInactiveFileRetention{300};
// A running file younger than this is never reported as stalled.
inline constexpr std::chrono::seconds kAbnormalMinAge{300};
// Records per group in a file-metrics upload.
inline constexpr size_t kFileMetricsGroupCapacity = 10000;

// Adds n to a counter of a record that only its harvester writes (the
// others only read it): a load and a store, without the locked
// read-modify-write a counter of several writers needs.
inline void AddByOwner(std::atomic<int64_t>& counter, int64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// A point in wall-clock time that may be absent, readable and writable from
// several threads.
class AtomicTime {
 public:
  std::optional<std::chrono::system_clock::time_point> Load() const;
  void Store(std::chrono::system_clock::time_point t);
  void Clear();

 private:
  static constexpr int64_t kNone = INT64_MIN;
  std::atomic<int64_t> ns_{kNone};  // nanoseconds since the Unix epoch
};

// What the records of every file of one configuration report alike: made
// once per configuration (model::PipelineConfig::FileLabels) and shared by
// its files' records, so that a record carries only its own file's texts.
struct FileLabels {
  std::string TopicId;
  std::string InputType;  // "File" or "Stdout"
  std::string ServiceName;
  std::string AccountId;
  // Records one alarm for the rule that collects the files: the alarm code
  // and the finished message. The log input binds it to the rule's alarm
  // manager (with the rule's topic and id). May be null.
  std::function<void(std::string_view code, std::string_view message)> AddAlarm;
};

class FileMetrics {
 public:
  FileMetrics() = default;
  FileMetrics(const FileMetrics&) = delete;
  FileMetrics& operator=(const FileMetrics&) = delete;

  // Set before registration, never changed afterwards. Labels is never
  // null (empty labels by default).
  std::shared_ptr<const FileLabels> Labels = NoLabels();
  // The paths, held as the harvester's state holds its path (one text per
  // file, shared by its holders).
  kit::SharedText FilePath;      // as shown to users
  kit::SharedText RealFilePath;  // the path actually read
  std::string Identifier;        // "<state id>-<checksum>-<length>", the map key

  // Offsets are byte positions; timestamps are Unix milliseconds.
  std::atomic<int64_t> FileSize{0};
  std::atomic<int64_t> ReadOffset{0};
  std::atomic<int64_t> SendOffset{0};
  std::atomic<int64_t> StartReadTimestamp{0};
  std::atomic<int64_t> LastReadTimestamp{0};
  std::atomic<int64_t> TotalSize{0};
  std::atomic<int64_t> TotalCount{0};
  std::atomic<int64_t> ParseSuccessSize{0};
  std::atomic<int64_t> ParseSuccessCount{0};
  std::atomic<int64_t> ParseFailSize{0};
  std::atomic<int64_t> ParseFailCount{0};
  std::atomic<int64_t> FormatTimeSuccessSize{0};
  std::atomic<int64_t> FormatTimeSuccessCount{0};
  std::atomic<int64_t> FormatTimeFailSize{0};
  std::atomic<int64_t> FormatTimeFailCount{0};
  std::atomic<int64_t> FilterSize{0};
  std::atomic<int64_t> FilterCount{0};
  std::atomic<FileStatus> Status{FileStatus::Running};
  std::atomic<bool> Truncated{false};

  // Asks the harvester for the file's current size. May be null.
  std::function<kit::Result<int64_t>()> CurrentSizeFn;

  std::chrono::system_clock::time_point CreateTime;
  // Set when the harvester finishes; absent while it runs.
  AtomicTime DeleteTime;

  // The file's current size: CurrentSizeFn's answer when it succeeds,
  // otherwise FileSize (with an error record).
  int64_t CurrentSize() const;

  struct LagResult {
    std::string TopicId;
    std::string AccountId;
    int64_t SendLag = 0;
    int64_t ReadLag = 0;
  };
  // Refreshes FileSize, tracks the read-delay period (raising
  // READ_LOG_DELAY_ALARM once per mon.ReadDelayTimeThreshold while the file
  // stays mon.ReadDelaySizeThreshold or more behind; `mon` is the agent's
  // `monitor` section) and answers the send and read lags. Called by the
  // heartbeat task only.
  LagResult CurrentLag(std::chrono::system_clock::time_point now, const common::Monitor& mon);

  // The file's self-monitoring record, stamped `now` and carrying
  // `identity`.
  proto::Log ToLog(std::chrono::system_clock::time_point now, const CommonMetrics& identity) const;

 private:
  // The empty labels, shared by every record made without its own.
  static const std::shared_ptr<const FileLabels>& NoLabels();

  AtomicTime read_delay_start_time_;
};

// The lag of one topic of one account: bytes not yet sent and not yet read.
struct Lag {
  std::string TopicId;
  std::string AccountId;
  int64_t Lag = 0;
  int64_t ReadLag = 0;

  friend bool operator==(const struct Lag&, const struct Lag&) = default;
};

// The file metrics of one account, keyed by Identifier.
class FileMetricsMap {
 public:
  // The wall time of `clock` dates every check of this map; the clock must
  // outlive the map.
  explicit FileMetricsMap(kit::Clock& clock = kit::SystemClock());
  FileMetricsMap(const FileMetricsMap&) = delete;
  FileMetricsMap& operator=(const FileMetricsMap&) = delete;

  // Stores `m` under `key`, replacing any previous record, and returns the
  // previous one (null when there was none). A null `m` is not stored.
  std::shared_ptr<FileMetrics> AddFileMetrics(const std::string& key, std::shared_ptr<FileMetrics> m);

  // The record under `key`, or null.
  std::shared_ptr<FileMetrics> GetFileMetrics(const std::string& key) const;

  // Deletes every record stopped at least kInactiveFileRetention ago.
  void RemoveInactive();

  // Reports running files whose reading has stalled, unread for longer
  // than `stalled_after` (the agent's
  // `input.log.last_read_timestamp_threshold`; see the .cc), counts them and
  // writes the task profile when there are any. Returns their number.
  int64_t CheckAbnormal(kit::Duration stalled_after);

  // One Lag per topic with a positive send lag, in no fixed order; `mon`
  // as for FileMetrics::CurrentLag.
  std::vector<Lag> CurrentLags(const common::Monitor& mon);

  // One self-monitoring record per file (stopped files only for
  // kInactiveFileRetention after they stopped), in groups of at most
  // kFileMetricsGroupCapacity records, each carrying `identity`; none when
  // there is no record.
  std::optional<proto::LogGroupList> ToLogGroupList(const CommonMetrics& identity) const;

  size_t size() const;

  // Calls fn for each record while holding the read lock. fn must not call
  // back into this map.
  void ForEach(const std::function<void(std::string_view, const std::shared_ptr<FileMetrics>&)>& fn) const;

 private:
  std::chrono::system_clock::time_point Now() const;

  // A record and the key it is stored under: the key views the record's own
  // Identifier where the two are alike (every record of the log input), so
  // that a file's entry keeps no second copy of it; another key is kept
  // beside the record.
  struct Slot {
    std::shared_ptr<FileMetrics> m;
    std::unique_ptr<const std::string> own_key;
  };

  kit::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string_view, Slot> metrics_;  // guarded by mu_
};

// Sets the directory the task profile is written to: the agent's data
// directory, set once at start-up, and the environment it is written
// through. Until it is set no profile is written.
void SetProfileDir(std::string dir, osenv::Env& env);

// The name of the task profile inside the profile directory.
inline constexpr const char* kProfileFileName = "tessera.pprof";

// Writes the list of running tasks (kit::TaskDump) to
// <profile dir>/tessera.pprof with mode 0644, replacing the file as a
// whole. Failures are written as error records. Returns whether a file was
// written.
bool WriteTesseraProfile();

}  // namespace metric
