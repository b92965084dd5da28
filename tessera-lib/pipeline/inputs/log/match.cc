#include "pipeline/inputs/log/match.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "common/poolv2/pool.h"

namespace loginput {
namespace {

poolv2::Pool<MatchPtr>& MatchPool() {
  static auto* pool = new poolv2::Pool<MatchPtr>(
      [] { return std::make_unique<Match>(); }, {},
      [](MatchPtr m) {
        m->Configs.clear();
        m->Pathinfos.clear();
        m->Unchanged.clear();
        return m;
      },
      1024);
  return *pool;
}

}  // namespace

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

MatchPtr GetMatch() { return MatchPool().Get(); }

void PutMatch(MatchPtr m) {
  if (m) MatchPool().Put(std::move(m));
}

std::string FormatList(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

void ClearMatchCache(MatchCache& cache) {
  for (auto& [path, m] : cache) PutMatch(std::move(m));
  cache.clear();
}

}  // namespace loginput
