// The detection engine: the entry of the detection library. It owns a
// detector built from a rule profile and a de-identifier, applies length
// limits to each input, finds and masks sensitive values in place, reports
// statistics for every detection call, and can swap in a newer profile,
// when told or from a periodic hot-update task.
//
// No failure inside a detection reaches the caller: it is caught, counted
// (Failures) and logged once with its stack, and what the caller asked to
// hide stays hidden: a value whose masking failed is masked wholly with "*"
// at its byte length, and a text whose detection failed comes back wholly
// masked.
//
// Every detection and masking method may run from any number of threads at
// once. Each thread keeps its own reference to the current detector and
// takes it again, under a lock, only after a swap, so detections on many
// threads write no shared memory, a swap never waits for running
// detections, and a detection finishes on the detector it took. A thread's
// reference keeps a replaced detector (or that of an engine since
// destroyed) alive until the thread next detects with an engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/duration.h"
#include "kit/result.h"
#include "kit/tasks.h"
#include "kit/timer.h"
#include "ombra/deidentify/deidentify.h"
#include "ombra/detect/detect.h"
#include "ombra/io/call.h"
#include "ombra/io/match.h"
#include "ombra/io/profile.h"

namespace ombra {

using ProfileFetcher = std::function<kit::Result<std::shared_ptr<const io::Profile>>()>;

struct EngineConf {
  std::shared_ptr<const io::Profile> Profile;                         // required
  bool SkipFailure = false;                                           // leave failing rules out
  std::shared_ptr<const ombradeidentify::Deidentifier> Deidentifier;  // required
  kit::Duration HotUpdateDuration{0};                                 // the hot-update task runs only for 60 s or more
  ProfileFetcher HotUpdateProfileFetcher;
  int64_t ProfileUpdateLogsCap = 0;                  // entries kept in the update log; 0 keeps none
  int64_t MaxDetectionLen = 0;                       // longer inputs are not examined; <= 0: no limit
  int64_t TruncationLen = 0;                         // only this many leading bytes are examined; <= 0: no limit
  std::shared_ptr<io::MetricsClient> MetricsClient;  // null: statistics go nowhere
  kit::Clock* Clock = nullptr;                       // the hot-update ticks; null: the system clock
};

// One attempt to take a profile.
struct ProfileUpdateLog {
  kit::WallTime Timestamp;
  int64_t ProfileID = 0;
  bool IsSuccess = false;
  std::string ErrorMessage;                                       // empty on success
  std::shared_ptr<const detect::FailedRules> CompileFailedRules;  // on success only
};

// The marker behind a truncated text.
inline constexpr std::string_view kTruncationMark = "[TRUNCATION]";

// The class of an input's length for the statistics tag
// "input_length_range": "0_64", "64_256", ... "65536_INF".
std::string_view LengthClass(size_t len);

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The values found in `text` (statistics "detect").
  io::MatchList Detect(std::string_view text, const std::vector<io::CallOption>& options) const;
  // The same (statistics "detect_bytes").
  io::MatchList DetectBytes(std::string_view text, const std::vector<io::CallOption>& options) const;
  // The text with every found value masked in place; a text longer than
  // TruncationLen comes back cut to it and marked with "[TRUNCATION]".
  std::string DetectAndDeidentify(std::string_view text, const std::vector<io::CallOption>& options) const;
  // The value of the record field `key` with every found value masked.
  // Where `key` is a key word of the profile (IsKeyWord) and the value does
  // not hold it (in any case), the value is examined as it would stand
  // behind its key, "key=value", so that a field holding only a card
  // number or a token is found by the rules that expect it behind that
  // key; only the value's bytes come back. Otherwise DetectAndDeidentify.
  std::string DetectAndDeidentifyField(std::string_view key, std::string_view value,
                                       const std::vector<io::CallOption>& options) const;
  // Masks the caller's buffer in place. A buffer longer than TruncationLen
  // keeps its length: only its first TruncationLen bytes are examined.
  void DetectAndDeidentifyBytes(std::string* buf, const std::vector<io::CallOption>& options) const;
  // A copy of `text` with the given matches masked; matches outside the
  // text are passed over. No limits, no statistics.
  std::string Deidentify(std::string_view text, const io::MatchList& matches,
                         const std::vector<io::CallOption>& options) const;
  std::string& DeidentifyBytes(std::string& buf, const io::MatchList& matches,
                               const std::vector<io::CallOption>& options) const;
  // Detection over key/value records, by record id: a match covering a
  // whole value is the record's Match, one inside it goes to Inner.
  std::map<std::string, io::KVMatch> DetectKVs(const std::vector<io::KV>& kvs,
                                               const std::vector<io::CallOption>& options) const;

  // Builds a detector from `profile` and swaps it in; on failure the engine
  // keeps its detector and the error is logged and returned.
  kit::Error UpdateProfile(std::shared_ptr<const io::Profile> profile);
  // Records an attempt to take a profile (see ProfileUpdateLog).
  void InsertProfileUpdateLog(int64_t profile_id, const detect::Detector* detector, const kit::Error& err);
  // Ends hot update; waits for the task. Safe to call more than once.
  void Close();

  std::shared_ptr<const detect::Detector> detector() const;
  std::vector<ProfileUpdateLog> ProfileUpdateLogs() const;
  // Failures caught inside detections since the engine was made.
  int64_t Failures() const { return failures_.load(std::memory_order_relaxed); }

 private:
  friend kit::Result<std::unique_ptr<Engine>> NewEngine(EngineConf conf);
  explicit Engine(EngineConf conf);

  void HotUpdate(kit::Duration period, const kit::Context& ctx, const kit::Ticker& ticker);
  // Runs fn, catching any failure: logs "<what> recovered from panic..."
  // once with the stack, counts it, and gives false.
  template <class Fn>
  bool Guard(std::string_view what, Fn&& fn) const {
    try {
      fn();
      return true;
    } catch (const std::exception& e) {
      Failed(what, e.what());
    } catch (...) {
      Failed(what, "unknown exception");
    }
    return false;
  }
  // Counts and logs a failure that Guard caught.
  void Failed(std::string_view what, std::string_view error) const;
  // The matches of `text` by `d`, with the length limits and statistics.
  io::MatchList DetectLimited(std::string_view op, std::string_view what, std::string_view text,
                              const std::vector<io::CallOption>& options) const;
  // Masks one match's span of buf where it stands, as MaskValues does; a
  // span outside buf is left alone. `ctx` is the options applied
  // (io::NewCallCtx).
  void MaskMatch(std::string* buf, const io::Match& m, const std::vector<io::CallOption>& options,
                 const io::CallCtx& ctx) const;
  // Masks each of `values` where it stands in `text`, through the
  // de-identifier's DeidentifyEachInPlace; a value whose masking failed is
  // masked wholly with "*", and the rest go on.
  void MaskValues(std::span<char> text, std::span<const ombradeidentify::TextValue> values,
                  const std::vector<io::CallOption>& options, const io::CallCtx& ctx) const;
  // Finds the values of the examined head of `buf` and masks them in
  // place; the matches for the statistics when a hook was given.
  io::MatchList FindAndMask(const detect::Detector& d, std::string* buf, size_t examined,
                            const std::vector<io::CallOption>& options) const;
  // The statistics of one call, when a hook was given.
  void Emit(std::string_view op, const io::MatchList& matches, kit::WallTime start, size_t len, bool skipped,
            bool truncated) const {
    if (stats_) EmitStats(op, matches, start, len, skipped, truncated);
  }
  void EmitStats(std::string_view op, const io::MatchList& matches, kit::WallTime start, size_t len, bool skipped,
                 bool truncated) const;
  // The start of a detection for its statistics; the clock is read only
  // when a statistics hook was given.
  kit::WallTime StatsStart() const;

  EngineConf conf_;
  bool stats_ = true;  // a statistics hook was given
  kit::Clock& clock_;
  mutable std::shared_mutex mu_;
  // The detector a detection runs on: the calling thread's copy of
  // detector_, taken again only when the engine's generation moved on, so
  // that detections on many threads share no written cache line.
  const detect::Detector& Current() const;

  std::shared_ptr<const detect::Detector> detector_;  // guarded by mu_
  // Which engine this is, and how often its detector was swapped: a
  // thread's copy names both.
  const uint64_t id_;
  std::atomic<uint64_t> generation_{0};
  std::shared_ptr<const io::Profile> profile_;  // guarded by mu_
  std::vector<ProfileUpdateLog> logs_;          // guarded by mu_
  mutable std::atomic<int64_t> failures_{0};

  kit::CancelFunc cancel_;
  kit::Ticker ticker_;
  kit::Task task_;
};

// Makes an engine: "EngineConf.Profile should not be nil",
// "EngineConf.Deidentifier should not be nil", the detector's build error,
// or, for a hot-update period of 60 s or more without a fetcher,
// "EngineConf.HotUpdateDuration is <period> but conf.HotUpdateProfileFetcher
// is nil".
kit::Result<std::unique_ptr<Engine>> NewEngine(EngineConf conf);

}  // namespace ombra
