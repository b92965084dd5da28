// Which pipeline configurations collect a found file.
//
// A Match lists the configurations that collect one path, with the path
// information of the matched target for configurations of files inside
// containers. The scanner and the directory watcher each keep a MatchCache
// from path to Match (or "no match", a null entry), emptied whenever
// configurations are added or removed, so that a path is matched once per
// configuration change. Match records are pooled.
//
// Thread safety: a Match and a MatchCache belong to their owner (the scanner
// or the watcher, under its mutex); the pool is safe from any task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/model/container.h"
#include "common/model/pipeline_config.h"

namespace loginput {

struct Match {
  std::vector<std::shared_ptr<model::PipelineConfig>> Configs;
  // Parallel to Configs: set for configurations of files in containers
  // (input type 2) only.
  std::vector<std::optional<model::PathInfo>> Pathinfos;

  bool ContainInputID(const std::string& input_id) const;
  std::vector<std::string> InputIDs() const;
};

using MatchPtr = std::unique_ptr<Match>;

// An empty record from the pool.
MatchPtr GetMatch();
// Empties the record and returns it to the pool; null is ignored.
void PutMatch(MatchPtr m);

// Path to its Match; a null entry is a path no configuration collects.
using MatchCache = std::unordered_map<std::string, MatchPtr>;

// Returns every record to the pool and empties the cache.
void ClearMatchCache(MatchCache& cache);

// "[a b c]": a list as the log lines show it.
std::string FormatList(const std::vector<std::string>& v);

// One path that several ordinary configurations matched, since the last
// metric report.
struct MatchInputs {
  std::unordered_set<std::string> InputIDs;
  std::shared_ptr<model::PipelineConfig> NewestConfig;

  std::vector<std::string> GetInputIDs() const { return {InputIDs.begin(), InputIDs.end()}; }
};

}  // namespace loginput
