#include "pipeline/inputs/log/glob.h"

#include <algorithm>
#include <utility>

#include "basis/filepath/filepath.h"
#include "common/model/path_match.h"

namespace loginput {
namespace {

constexpr filepath::Flavor kFlavor = filepath::kHostFlavor;

// The directory part of a split pattern, without its trailing separator
// (but the root stays the root, and no directory is ".").
std::string CleanGlobDir(std::string_view dir) {
  if (dir.empty()) return ".";
  std::string_view volume = filepath::VolumeName(kFlavor, dir);
  if (dir.size() == volume.size() + 1 && filepath::IsSeparator(kFlavor, dir.back())) return std::string(dir);
  return std::string(dir.substr(0, dir.size() - 1));
}

std::string JoinName(const std::string& dir, std::string_view name) {
  if (dir == ".") return std::string(name);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (!filepath::IsSeparator(kFlavor, dir.back())) out += filepath::Separator(kFlavor);
  out += name;
  return out;
}

// The names of `dir` matching the element pattern `elem`, in ascending
// order, appended to `out`.
void GlobDir(const std::string& dir, std::string_view elem, std::vector<std::string>* out, osenv::Env& env) {
  kit::Result<std::vector<osenv::DirEntry>> entries = env.ListDir(dir);
  if (!entries.ok()) return;  // unreadable, gone or not a directory: no names
  std::vector<osenv::DirEntry>& names = *entries;
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const osenv::DirEntry& e : names) {
    if (model::PathMatch(kFlavor, elem, e.name)) out->push_back(JoinName(dir, e.name));
  }
}

void GlobValid(std::string_view pattern, std::vector<std::string>* out, osenv::Env& env) {
  if (!HasGlobMeta(pattern)) {
    if (env.Lstat(std::string(pattern)).ok()) out->emplace_back(pattern);
    return;
  }
  auto [dir_part, elem] = filepath::Split(kFlavor, pattern);
  std::string dir = CleanGlobDir(dir_part);
  if (!HasGlobMeta(std::string_view(dir).substr(filepath::VolumeName(kFlavor, dir).size()))) {
    GlobDir(dir, elem, out, env);
    return;
  }
  std::vector<std::string> dirs;
  GlobValid(dir, &dirs, env);
  for (const std::string& d : dirs) GlobDir(d, elem, out, env);
}

}  // namespace

bool HasGlobMeta(std::string_view pattern) {
  const std::string_view meta = kFlavor == filepath::Flavor::kWindows ? "*?[" : "*?[\\";
  return pattern.find_first_of(meta) != std::string_view::npos;
}

kit::Error Glob(std::string_view pattern, std::vector<std::string>* out, osenv::Env& env) {
  if (!model::ValidPathPattern(kFlavor, pattern)) return ErrBadPattern;
  const size_t first = out->size();
  GlobValid(pattern, out, env);
  // Directory by directory the names come sorted; across directories a
  // name may sort before a separator ("a-b/x" before "a/x").
  auto begin = out->begin() + static_cast<std::ptrdiff_t>(first);
  if (!std::is_sorted(begin, out->end())) std::sort(begin, out->end());
  return {};
}

}  // namespace loginput
