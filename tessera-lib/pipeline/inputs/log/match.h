// Which pipeline configurations collect a found file.
//
// A Match lists the configurations that collect one path, with the path
// information of the matched target for configurations of files inside
// containers. The scanner and the directory watcher each keep a MatchCache
// from path to Match (or "no match", a null entry), emptied whenever
// configurations are added or removed, so that a path is matched once per
// configuration change. Match records are pooled.
//
// A Match also remembers, per configuration, the file a start decision last
// found unchanged at the path (UnchangedFile): while the file and its stored
// state stay as they were, the next pass decides it without a head read or
// a second table lookup.
//
// Thread safety: a Match and a MatchCache belong to their owner (the scanner
// or the watcher, under its mutex); the pool is safe from any task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/file/file_info.h"
#include "common/model/container.h"
#include "common/model/pipeline_config.h"
#include "common/poolv2/pool.h"
#include "kit/shared_text.h"
#include "pipeline/inputs/log/states.h"

namespace loginput {

class Harvester;

// A file a start decision found unchanged, as it was then: while it stays so
// (same identity, size and modification time, and its stored state still
// the finished one the decision read), the next decision needs no head read.
//
// Or a file a decision left to its running harvester of the same
// configuration, or started one for: while that harvester runs and the path
// still names the same file, the next decision would leave it again,
// whatever the file's size (the harvester reads what is added, and itself
// ends when the file is truncated or its head replaced, which the decision
// after that sees). Once the harvester ended, a file still as that decision
// saw it (Sys) whose stored state is finished at its end with the head the
// decision read (HeadLen, HeadSum) is unchanged without a head read.
struct UnchangedFile {
  bool Known = false;
  file::SysInfo Sys;
  StateStamp Stamp;
  int64_t Offset = 0;
  int64_t PackageSeq = 0;
  // For a file left to its running harvester: that harvester, and the head
  // the decision read.
  bool Running = false;
  std::weak_ptr<const Harvester> Runner;
  int64_t HeadLen = 0;
  // Held with the harvester's state, which holds the same text.
  kit::SharedText HeadSum;

  // A file found unchanged at `offset` with the stored state of `stamp`.
  static UnchangedFile Kept(const file::SysInfo& sys, StateStamp stamp, int64_t offset, int64_t package_seq);
  // A file left to its running harvester `h`, with the head the decision
  // read.
  static UnchangedFile LeftTo(const file::SysInfo& sys, const std::shared_ptr<const Harvester>& h, int64_t head_len,
                              kit::SharedText head_sum);

  // Whether the file of `now` is still the unchanged one (or still the one
  // its harvester runs for).
  bool Holds(const file::SysInfo& now) const;
  // Whether `now` shows the file as Sys did: same identity, size and
  // modification time.
  bool SameFacts(const file::SysInfo& now) const;
};

struct Match {
  std::vector<std::shared_ptr<model::PipelineConfig>> Configs;
  // Parallel to Configs once a configuration of files in containers (input
  // type 2) carries path information; empty until then, which is the case
  // of every other path (a cache entry per file keeps no room for it).
  std::vector<std::optional<model::PathInfo>> Pathinfos;
  // Parallel to Configs: the unchanged file of each configuration's last
  // decision; remembered decisions, so written through a const Match too.
  mutable std::vector<UnchangedFile> Unchanged;

  // Appends a configuration with its path information.
  void Add(std::shared_ptr<model::PipelineConfig> config, std::optional<model::PathInfo> info);
  // The path information of Configs[i], when it has one.
  const std::optional<model::PathInfo>& PathinfoOf(size_t i) const;

  bool ContainInputID(const std::string& input_id) const;
  std::vector<std::string> InputIDs() const;
};

using MatchPtr = std::unique_ptr<Match>;

// Records waiting to be used again: a member of the log input, handed to
// the match caches of its scanner and watcher.
using MatchPool = poolv2::Pool<MatchPtr>;
// A pool that empties every record given back and keeps at most 1024.
MatchPool NewMatchPool();

// An empty record from `pool` (null: a new one).
MatchPtr GetMatch(MatchPool* pool);
// Empties the record and returns it to `pool` (null: frees it); a null
// record is ignored.
void PutMatch(MatchPool* pool, MatchPtr m);

// Path to its Match; a null entry is a path no configuration collects.
// Paths are kept by their directory, then by their name in it: a pass meets
// the names of one directory one after the other, so most lookups stay in
// one small table. Owned by one task at a time; returns every record to
// its pool when emptied or destroyed.
class MatchCache {
 public:
  // `pool` (null: none) takes the records back and must outlive the cache.
  explicit MatchCache(MatchPool* pool = nullptr) : pool_(pool) {}
  ~MatchCache() { Clear(); }
  MatchCache(const MatchCache&) = delete;
  MatchCache& operator=(const MatchCache&) = delete;

  // The entry of `path` (a null Match for "no match"), or null when the
  // path has none.
  const MatchPtr* Find(std::string_view path);
  // Stores the entry of `path` (which has none yet) and returns it.
  const MatchPtr& Add(std::string_view path, MatchPtr m);
  // Returns every record to the pool and empties the cache.
  void Clear();
  // The pool the records go back to.
  MatchPool* pool() const { return pool_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Names = std::unordered_map<std::string, MatchPtr, Hash, std::equal_to<>>;
  // The names of the directory of `path` (created when `add`), and the
  // name in it.
  Names* Dir(std::string_view path, bool add, std::string_view* name);

  MatchPool* const pool_;
  std::unordered_map<std::string, Names, Hash, std::equal_to<>> dirs_;
  // The directory met last, and its names.
  std::string last_dir_;
  Names* last_ = nullptr;
};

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
