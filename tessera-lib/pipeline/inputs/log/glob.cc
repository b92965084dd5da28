#include "pipeline/inputs/log/glob.h"

#include <algorithm>
#include <memory>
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

// What goes before a name of `dir` to make its path: nothing for ".", the
// directory and one separator otherwise.
std::string PrefixOf(const std::string& dir) {
  if (dir == ".") return {};
  if (filepath::IsSeparator(kFlavor, dir.back())) return dir;
  return dir + filepath::Separator(kFlavor);
}

// Whether the entry may lead on to further names: a directory, a link (to
// one, perhaps) or what the directory did not type.
bool MayBeDirectory(const std::optional<osenv::FileType>& type) {
  return !type || *type == osenv::FileType::kDirectory || *type == osenv::FileType::kSymlink;
}

// The names of one directory that match one element, read through the
// Env's open directory; the names are kept in one buffer.
class Listing {
 public:
  Listing(osenv::Env& env, GlobReads* reads) : env_(env), reads_(reads) {}

  // Lists `dir`; false when it cannot be listed (unreadable, gone or not a
  // directory), which gives no names.
  bool Read(const std::string& dir, std::string_view elem) {
    dir_.reset();
    names_.clear();
    entries_.clear();
    kit::Result<std::unique_ptr<osenv::Directory>> d = env_.OpenDir(dir);
    if (!d) {
      if (reads_ != nullptr) reads_->Complete = false;
      return false;
    }
    if (reads_ != nullptr) {
      reads_->Dirs.push_back(filepath::IsSeparator(kFlavor, dir.back()) ? CleanGlobDir(dir) : dir);
    }
    dir_ = std::move(*d);
    osenv::DirectoryEntry e;
    for (;;) {
      kit::Result<bool> more = dir_->Next(&e);
      if (!more) {  // a listing cut short gives no names, as one never begun
        entries_.clear();
        if (reads_ != nullptr) reads_->Complete = false;
        return false;
      }
      if (!*more) break;
      if (!model::PathMatch(kFlavor, elem, e.name)) continue;
      entries_.push_back(Entry{names_.size(), e.name.size(), e.type});
      names_.append(e.name);
    }
    std::sort(entries_.begin(), entries_.end(), [&](const Entry& a, const Entry& b) { return Name(a) < Name(b); });
    return true;
  }

  // Calls `visit` for each name in byte order with `prefix` before it;
  // false when a visit ended the walk.
  bool Visit(const std::string& prefix, std::string& path, const std::function<bool(const GlobEntry&)>& visit) const {
    for (const Entry& e : entries_) {
      path.assign(prefix);
      path.append(Name(e));
      if (!visit(GlobEntry{path, Name(e), e.type, dir_.get(), nullptr})) return false;
    }
    return true;
  }

  // The names that may be directories, as paths under `prefix`.
  void Directories(const std::string& prefix, std::vector<std::string>* out) const {
    for (const Entry& e : entries_) {
      if (MayBeDirectory(e.type)) out->push_back(prefix + std::string(Name(e)));
    }
  }

 private:
  struct Entry {
    size_t at;
    size_t len;
    std::optional<osenv::FileType> type;
  };
  std::string_view Name(const Entry& e) const { return std::string_view(names_).substr(e.at, e.len); }

  osenv::Env& env_;
  GlobReads* reads_;
  std::unique_ptr<osenv::Directory> dir_;
  std::string names_;
  std::vector<Entry> entries_;
};

// The directories (and links) a pattern with wildcards names, in no given
// order.
void GlobDirs(std::string_view pattern, std::vector<std::string>* out, osenv::Env& env, GlobReads* reads);

// Expands the directory part `dir` of a pattern: the directories, each with
// the prefix of its names, sorted so that their names come out in byte
// order across directories.
std::vector<std::string> ExpandDir(const std::string& dir, osenv::Env& env, GlobReads* reads) {
  std::vector<std::string> prefixes;
  if (!HasGlobMeta(std::string_view(dir).substr(filepath::VolumeName(kFlavor, dir).size()))) {
    prefixes.push_back(PrefixOf(dir));
    return prefixes;
  }
  std::vector<std::string> dirs;
  GlobDirs(dir, &dirs, env, reads);
  prefixes.reserve(dirs.size());
  for (const std::string& d : dirs) prefixes.push_back(PrefixOf(d));
  // Every directory has as many elements, so no prefix is the start of
  // another: ordering the prefixes orders the paths.
  std::sort(prefixes.begin(), prefixes.end());
  return prefixes;
}

void GlobDirs(std::string_view pattern, std::vector<std::string>* out, osenv::Env& env, GlobReads* reads) {
  auto [dir_part, elem] = filepath::Split(kFlavor, pattern);
  Listing listing(env, reads);
  for (const std::string& prefix : ExpandDir(CleanGlobDir(dir_part), env, reads)) {
    if (listing.Read(prefix.empty() ? std::string(".") : prefix, elem)) listing.Directories(prefix, out);
  }
}

}  // namespace

bool HasGlobMeta(std::string_view pattern) {
  const std::string_view meta = kFlavor == filepath::Flavor::kWindows ? "*?[" : "*?[\\";
  return pattern.find_first_of(meta) != std::string_view::npos;
}

kit::Result<osenv::FileInfo> GlobEntry::Lstat() const {
  if (Info) return *Info;
  return Dir->Lstat(Name);
}

kit::Error GlobEach(std::string_view pattern, const std::function<bool(const GlobEntry&)>& visit, osenv::Env& env,
                    GlobReads* reads) {
  if (!model::ValidPathPattern(kFlavor, pattern)) return ErrBadPattern;
  std::string path;
  if (!HasGlobMeta(pattern)) {
    path.assign(pattern);
    kit::Result<osenv::FileInfo> info = env.Lstat(path);
    const auto [dir, name] = filepath::Split(kFlavor, filepath::Clean(kFlavor, path));
    if (reads != nullptr) {
      reads->Complete = reads->Complete && info.ok();
      reads->Dirs.push_back(CleanGlobDir(dir));
    }
    if (info) visit(GlobEntry{path, name, info->type, nullptr, &*info});
    return {};
  }
  auto [dir_part, elem] = filepath::Split(kFlavor, pattern);
  Listing listing(env, reads);
  for (const std::string& prefix : ExpandDir(CleanGlobDir(dir_part), env, reads)) {
    if (!listing.Read(prefix.empty() ? std::string(".") : prefix, elem)) continue;
    if (!listing.Visit(prefix, path, visit)) break;
  }
  return {};
}

kit::Error Glob(std::string_view pattern, std::vector<std::string>* out, osenv::Env& env) {
  return GlobEach(
      pattern,
      [out](const GlobEntry& e) {
        out->push_back(e.Path);
        return true;
      },
      env);
}

}  // namespace loginput
