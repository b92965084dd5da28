/*
 * Turns collection patterns into absolute glob patterns, and splits patterns and resolves links
 * for found files. ResolvePaths sends each pattern through ResolveOne, which checks Windows paths,
 * expands "**" with GlobPatterns and Wildcards, makes each result absolute and, where asked, moves
 * it under kHostRoot. Later steps rely on the form the earlier ones leave. No state is kept
 * between calls.
 */
#include "common/util/paths.h"

#include <fmt/format.h>

#include <string>
#include <tuple>

#include "basis/symlink/symlink.h"
#include "common/config.h"
#include "kit/quote.h"

namespace util {

namespace {

using filepath::Flavor;

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Appends to `out` as it goes, so on an error some results of this pattern may already be there;
// ResolvePaths then discards the whole list.
kit::Error ResolveOne(std::string pattern, int input_type, const ResolveOptions& opts, std::vector<std::string>* out) {
  const Flavor f = opts.flavor;
  if (f == Flavor::kWindows) {
    // Must precede the check: "/C:/logs" has no drive volume until its leading slash is gone.
    pattern = NormalizeHostPath(pattern);
    if (kit::Error err = ValidateHostPath(pattern)) return err;
  }
  kit::Result<std::vector<std::string>> globs = GlobPatterns(pattern, opts.glob_depth, f);
  if (!globs) return globs.error();
  for (const std::string& g : *globs) {
    std::string abs;
    if (filepath::IsAbs(f, g)) {
      abs = filepath::Clean(f, g);
    } else if (!opts.cwd.empty()) {
      abs = filepath::Abs(f, g, opts.cwd);
    } else {
      kit::Result<std::string> cwd = filepath::HostGetwd();
      if (!cwd) return cwd.error();
      abs = filepath::Abs(f, g, *cwd);
    }
    // Comes last because the host root goes in front of an absolute path: "/var/a.log" becomes
    // "/tessera_host/var/a.log".
    if (input_type == kLogFileInputType && opts.container_mode) abs = filepath::Join(f, {kHostRoot, abs});
    out->push_back(std::move(abs));
  }
  return {};
}

}  // namespace

ResolveOptions ResolveOptionsOf(const common::Config& cfg) {
  ResolveOptions opts;
  opts.glob_depth = cfg.Input.Log.RecursiveGlobDepth;
  opts.container_mode = cfg.DaemonsetMode || cfg.DockerMode;
  return opts;
}

kit::Result<std::vector<std::string>> ResolvePaths(const std::vector<std::string>& patterns, int input_type,
                                                   const ResolveOptions& opts) {
  std::vector<std::string> out;
  out.reserve(patterns.size());
  for (const std::string& p : patterns) {
    if (kit::Error err = ResolveOne(p, input_type, opts, &out)) return kit::Errorf("resolve paths fail: {}", err);
  }
  return out;
}

std::vector<std::string> Wildcards(uint8_t depth, std::string_view dir, std::string_view suffix, Flavor flavor) {
  std::vector<std::string> list;
  std::string w;
  // A wide counter: with depth 255 an 8-bit one would never pass it.
  int level = 0;
  if (dir.empty() && suffix.empty()) {
    w = "*";
    level = 1;
  }
  for (; level <= depth; ++level) {
    list.push_back(w);
    w = filepath::Join(flavor, {w, "*"});
  }
  return list;
}

kit::Result<std::vector<std::string>> GlobPatterns(std::string_view pattern, uint8_t depth, Flavor flavor) {
  // Returns before any parsing, so even a pattern with two "**" passes here.
  if (depth == 0) return std::vector<std::string>{std::string(pattern)};
  std::vector<std::string> list;
  bool found = false;
  std::string prefix, suffix;
  std::string dir, elem;
  std::tie(dir, elem) = filepath::Split(flavor, filepath::Clean(flavor, pattern));
  while (!elem.empty() && elem != ".") {
    if (elem == "**") {
      if (found) return kit::Errorf("multiple ** in {}", kit::Quote(pattern));
      found = true;
      list = Wildcards(depth, dir, suffix, flavor);
      prefix = dir;
    } else if (!found) {
      suffix = filepath::Join(flavor, {elem, suffix});
    }
    std::tie(dir, elem) = filepath::Split(flavor, filepath::Clean(flavor, dir));
  }
  if (!found) return std::vector<std::string>{std::string(pattern)};
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const std::string& w : list) out.push_back(filepath::Join(flavor, {prefix, w, suffix}));
  return out;
}

std::string NormalizeHostPath(std::string_view path) {
  if (path.size() > 3 && path[0] == '/' && IsAsciiLetter(path[1]) && path[2] == ':' && path[3] == '/') {
    return std::string(path.substr(1));
  }
  return std::string(path);
}

kit::Error ValidateHostPath(std::string_view path) {
  std::string_view vol = filepath::VolumeName(Flavor::kWindows, path);
  // The volume must be exactly a letter and a colon, which rules out shares and device paths;
  // IsAbs rules out "C:a.log".
  if (!filepath::IsAbs(Flavor::kWindows, path) || vol.size() != 2 || vol[1] != ':' || !IsAsciiLetter(vol[0])) {
    return kit::Errorf("Windows collection requires an absolute local drive path: {}", kit::Quote(path));
  }
  return {};
}

std::pair<std::string, std::string> ExtractNonWildcardPath(std::string_view pattern, Flavor flavor) {
  size_t idx = pattern.find_first_of("*?[{");
  if (idx == std::string_view::npos) return {std::string(pattern), std::string()};
  size_t sep = pattern.substr(0, idx).rfind(filepath::Separator(flavor));
  if (sep == std::string_view::npos) return {std::string(), std::string(pattern)};
  std::string_view rest = pattern.substr(sep + 1);
  // The separator right after the volume is the root and stays ("C:\", "/").
  if (sep == filepath::VolumeName(flavor, pattern).size()) {
    return {std::string(pattern.substr(0, sep + 1)), std::string(rest)};
  }
  return {std::string(pattern.substr(0, sep)), std::string(rest)};
}

kit::Result<std::string> ResolveSymlink(std::string_view path, bool container_mode, const basissymlink::FS& fs) {
  if (!container_mode) return basissymlink::EvalSymlinks(path, fs);
  return basissymlink::FollowSymlinkInScope(path, kHostRoot, fs);
}

}  // namespace util
