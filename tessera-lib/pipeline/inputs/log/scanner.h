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
// Thread safety: the mutex is held for a whole pass and for every
// configuration change; AddConfigs (which runs the first scan) and
// DeleteConfigs are called by the input under its own mutex.
// StartScanner and StopScanner are called once each.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/chan.h"
#include "kit/tasks.h"
#include "pipeline/inputs/input.h"
#include "pipeline/inputs/log/fileinfo.h"
#include "pipeline/inputs/log/match.h"

namespace loginput {

class Input;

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
  void Run();
  void ScanOnceLocked(bool first_scan);
  void Scan(bool first_scan);

  Input* input_;
  std::mutex mu_;
  kit::Task task_;
  kit::Chan<kit::Unit> done_ = kit::MakeChan<kit::Unit>(0);
  std::atomic<bool> closed_{false};
  // Guarded by mu_.
  std::map<std::string, int64_t> all_paths_;
  std::unordered_map<std::string, Path> new_paths_;
  MatchCache match_cache_;
  std::vector<std::string> paths_;
  std::vector<std::string> input_ids_;
};

}  // namespace loginput
