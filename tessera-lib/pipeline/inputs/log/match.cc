/*
 * Records what a scan matched for a path and lets a later pass tell whether the file still needs
 * work. An UnchangedFile is built by Kept or LeftTo, and Holds later tests it against fresh file
 * facts. A Match gathers the configurations that claim one path, and MatchCache files matches by
 * directory and then by name. Matches come from GetMatch and go back through PutMatch, which
 * MatchCache::Clear also uses, so a null pool simply means plain allocation and destruction.
 */
#include "pipeline/inputs/log/match.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "common/poolv2/pool.h"
#include "pipeline/inputs/log/harvester.h"

namespace loginput {

// With a running harvester only device and inode must agree, since size and mtime are not
// compared; the record lapses once the harvester is stopped or destroyed. Without one, size, mtime
// and the stamp must all still hold.
bool UnchangedFile::Holds(const file::SysInfo& now) const {
  if (!Known || now.dev != Sys.dev || now.ino != Sys.ino) return false;
  if (Running) {
    std::shared_ptr<const Harvester> h = Runner.lock();
    return h && !h->Stopped();
  }
  return SameFacts(now) && Stamp.Current();
}

UnchangedFile UnchangedFile::Kept(const file::SysInfo& sys, StateStamp stamp, int64_t offset, int64_t package_seq) {
  UnchangedFile u;
  u.Known = true;
  u.Sys = sys;
  u.Stamp = std::move(stamp);
  u.Offset = offset;
  u.PackageSeq = package_seq;
  return u;
}

UnchangedFile UnchangedFile::LeftTo(const file::SysInfo& sys, const std::shared_ptr<const Harvester>& h,
                                    int64_t head_len, kit::SharedText head_sum) {
  UnchangedFile u;
  u.Known = true;
  u.Sys = sys;
  u.Running = true;
  u.Runner = h;
  u.HeadLen = head_len;
  u.HeadSum = std::move(head_sum);
  return u;
}

bool UnchangedFile::SameFacts(const file::SysInfo& now) const {
  return now.dev == Sys.dev && now.ino == Sys.ino && now.size == Sys.size && now.mtime_sec == Sys.mtime_sec &&
         now.mtime_nsec == Sys.mtime_nsec;
}

// Keeps Pathinfos either empty or as long as Configs, so index i means the same configuration in
// both. If two configurations came without info and a third brings one, Pathinfos is first padded
// to 2 empty entries, then both lists grow to 3.
void Match::Add(std::shared_ptr<model::PipelineConfig> config, std::optional<model::PathInfo> info) {
  if (info && Pathinfos.size() < Configs.size()) Pathinfos.resize(Configs.size());
  Configs.push_back(std::move(config));
  if (info || !Pathinfos.empty()) Pathinfos.push_back(std::move(info));
}

// Past the end means no info was ever added, so the shared empty value is returned by reference.
const std::optional<model::PathInfo>& Match::PathinfoOf(size_t i) const {
  static const std::optional<model::PathInfo> kNone;
  return i < Pathinfos.size() ? Pathinfos[i] : kNone;
}

bool Match::ContainInputID(const std::string& input_id) const {
  for (const auto& c : Configs) {
    if (c->InputID() == input_id) return true;
  }
  return false;
}

std::vector<std::string> Match::InputIDs() const {
  std::vector<std::string> ids;
  ids.reserve(Configs.size());
  for (const auto& c : Configs) ids.push_back(c->InputID());
  return ids;
}

MatchPool NewMatchPool() {
  return MatchPool([] { return std::make_unique<Match>(); }, {},
                   [](MatchPtr m) {
                     m->Configs.clear();
                     m->Pathinfos.clear();
                     m->Unchanged.clear();
                     return m;
                   },
                   1024);
}

MatchPtr GetMatch(MatchPool* pool) { return pool != nullptr ? pool->Get() : std::make_unique<Match>(); }

void PutMatch(MatchPool* pool, MatchPtr m) {
  if (m && pool != nullptr) pool->Put(std::move(m));
}

std::string FormatList(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

// Splits "/var/log/a.log" into "/var/log/" and "a.log"; *name is a view into path and is set even
// when null is returned.
MatchCache::Names* MatchCache::Dir(std::string_view path, bool add, std::string_view* name) {
  const size_t cut = path.find_last_of('/') + 1;  // 0 without a separator
  const std::string_view dir = path.substr(0, cut);
  *name = path.substr(cut);
  // Consecutive paths in one directory skip the map lookup.
  if (last_ && dir == last_dir_) return last_;
  auto it = dirs_.find(dir);
  if (it == dirs_.end()) {
    if (!add) return nullptr;
    it = dirs_.emplace(std::string(dir), Names()).first;
  }
  last_dir_.assign(dir);
  last_ = &it->second;  // stays valid until Clear: entries are never erased before
  return last_;
}

const MatchPtr* MatchCache::Find(std::string_view path) {
  std::string_view name;
  Names* names = Dir(path, false, &name);
  if (!names) return nullptr;
  auto it = names->find(name);
  return it == names->end() ? nullptr : &it->second;
}

// If the name is already present, the earlier match stays and is the one returned.
const MatchPtr& MatchCache::Add(std::string_view path, MatchPtr m) {
  std::string_view name;
  Names* names = Dir(path, true, &name);
  return names->emplace(std::string(name), std::move(m)).first->second;
}

void MatchCache::Clear() {
  for (auto& [dir, names] : dirs_) {
    for (auto& [name, m] : names) PutMatch(pool_, std::move(m));
  }
  dirs_.clear();
  last_dir_.clear();
  // Must be reset with the map, as it points into an entry just erased.
  last_ = nullptr;
}

}  // namespace loginput
