// The scanner: expands the target path patterns of the running pipeline
// configurations every `scan_frequency`, and at once for the patterns of
// newly added configurations (the first scan), and hands every file found
// to the log input's matching and start decisions.
//
// A pattern listed by several configurations is expanded once per periodic
// pass. In a first scan a file is handed on only when the configuration
// whose pattern found it is among the file's configurations (a newer
// configuration's file is not taken by an older one's first scan). A pass
// ends early at `harvester_limit` running harvesters and after
// `scan_files_limit` names; one that takes longer than `scan_timeout` is
// reported. Each candidate goes back to the pool as soon as it was handed
// on, so a pass over many files reuses a few pooled candidates.
//
// A pass examines each entry through its directory opened by the input's
// Env (GlobEach), and a
// periodic pass asks the input first whether the match remembers the file
// as unchanged, or as left to its running harvester (Input::SkipUnchanged):
// a steady file, or one a harvester reads, then costs its stat and one
// match-cache lookup, and no candidate is built for it.
//
// A periodic pass does not walk a pattern whose directories did not change
// since its last walk (their change notices, FileNotices::DirWatch, say
// so, and their names still stand for them: a directory removed or moved
// away and made again is walked by the next pass, though the old one's
// notices may say nothing): the files that walk examined are the files
// there, each skipped
// (Input::SkipUnchanged on the facts the walk saw, which are still the
// files' facts; writes to files that harvesters follow move no generation,
// so a file only some of whose configurations left it to a harvester is
// looked at again) or else decided on its facts of now (a file whose
// harvester ended, a stored state that moved). Idle directories, and
// directories whose files are all read by harvesters, then cost no listing
// and no stat. Once a pass found them all skipped, the next passes trust
// that answer without asking per file while the input's decision inputs
// (stored states, harvesters started and ended) stay as they were. A
// pattern is walked anyway once kFullScanPeriod has passed since its last
// walk, when a directory could not be watched or listed, when the walk met
// something other than regular files with configurations (a link's target
// may change elsewhere), and while debug lines are written.
//
// Thread safety: the mutex is held for a whole pass and for every
// configuration change; AddConfigs (which runs the first scan) and
// DeleteConfigs are called by the input under its own mutex.
// StartScanner and StopScanner are called once each.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/chan.h"
#include "kit/tasks.h"
#include "pipeline/inputs/input.h"
#include "pipeline/inputs/log/fileinfo.h"
#include "pipeline/inputs/log/match.h"
#include "pipeline/inputs/log/notices.h"

namespace loginput {

class Input;

// How long a pattern may go without a walk of its directories, however
// quiet their change notices say they are.
inline constexpr auto kFullScanPeriod = std::chrono::minutes(1);

// The target path patterns of one configuration.
struct Path {
  std::vector<std::string> Paths;
  std::shared_ptr<model::PipelineConfig> Config;
};

class Scanner {
 public:
  explicit Scanner(Input* input);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Counts the configurations' patterns, empties the match cache and runs
  // the first scan of their patterns.
  void AddConfigs(const inputs::ConfigMap& configs);
  // Uncounts the patterns and empties the match cache.
  void DeleteConfigs(const inputs::ConfigMap& configs);
  void StartScanner();
  // A second call is a fatal stop ("scanner already stopped").
  void StopScanner();

  // One periodic pass, as the task runs it (under the mutex).
  void ScanOnce();
  // Patterns counted now, by pattern (tests).
  std::map<std::string, int64_t> AllPaths();

 private:
  // A directory a walk read, watched, with its generation from before the
  // walk.
  struct WatchedDir {
    std::string Name;
    std::unique_ptr<FileNotices::DirWatch> Watch;
    uint64_t Generation = 0;
  };
  // What the last periodic walk of a pattern saw.
  struct Seen {
    std::vector<WatchedDir> Dirs;
    // A regular file with configurations the walk examined, with the facts
    // it saw and its match (the match cache's, which is emptied only
    // together with what the walks saw).
    struct File {
      std::string Name;
      file::SysInfo Sys;
      const Match* Matched = nullptr;
    };
    std::vector<File> Files;
    // Names the walk visited.
    int64_t Visited = 0;
    // Every directory the walk read was watched from before it and listed
    // in full.
    bool Watched = false;
    // The walk examined every name to the end, and each was a regular file
    // or something the walk passes by (no configuration, a directory).
    bool Examined = false;
    // A later pass found every file skipped with the facts the walk saw,
    // none of them partly left to harvesters, at the decision inputs
    // SkippedAt (Input::DecisionInputs).
    bool Skipped = false;
    uint64_t SkippedAt = 0;
    kit::TimePoint At;
  };

  void Run();
  void ScanOnceLocked(bool first_scan);
  void Scan(bool first_scan);
  // Whether nothing the last walk of `seen` read changed since.
  static bool Quiet(const Seen& seen, kit::TimePoint now);
  // A pass over a quiet pattern without a walk: the files the last walk
  // examined that are not skipped are decided as they are now (kDone);
  // kWalk when a file is no longer there as a regular file with
  // configurations, kStop at the harvester limit or the scanner's stop.
  enum class QuietPass { kDone, kWalk, kStop };
  QuietPass DecideQuiet(Seen& seen);
  // Whether some but not all configurations of `m` left its file to a
  // running harvester.
  static bool PartlyLeftToHarvesters(const Match& m);
  // Whether `limit` (harvester_limit; 0: none) harvesters run already.
  static bool AtHarvesterLimit(int64_t limit);

  Input* input_;
  std::mutex mu_;
  kit::Task task_;
  kit::Chan<kit::Unit> done_ = kit::MakeChan<kit::Unit>(0);
  std::atomic<bool> closed_{false};
  // Guarded by mu_.
  std::map<std::string, int64_t> all_paths_;
  std::unordered_map<std::string, Path> new_paths_;
  MatchCache match_cache_;
  // The last periodic walk of each pattern.
  std::unordered_map<std::string, Seen> seen_;
  std::vector<std::string> paths_;
  std::vector<std::string> input_ids_;
};

}  // namespace loginput
