// Collection path patterns: checking, "**" expansion, resolution, and the
// resolution of the files found.
//
// Collection rules name files by patterns. Before the log input scans them,
// ResolvePaths checks each pattern (Windows: an absolute local drive path),
// expands its one recursive wildcard "**" into plain glob patterns of 0 to
// `depth` directory levels, makes it absolute and, for a containerised agent,
// moves it under the host root where the host's files are mounted. When the
// input finds a file, ResolveSymlink resolves the links on its path.
//
// The text rules are those of the given path flavour (basis/filepath); the
// agent passes its host's. ResolveOptionsOf takes the options from the
// agent's record: the depth from `input.log.recursive_glob_depth`, the
// container modes from `daemonset_mode` and `docker_mode`.
//
// All functions are stateless and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "basis/filepath/filepath.h"
#include "basis/symlink/fs.h"
#include "common/config.h"
#include "kit/result.h"

namespace util {

// Where a containerised agent sees the host's file system.
inline constexpr std::string_view kHostRoot = "/tessera_host";

// The input type of log-file collection rules; only their patterns are moved
// under the host root. Callers without a rule pass kNoInputType.
inline constexpr int kLogFileInputType = 0;
inline constexpr int kNoInputType = -1;

struct ResolveOptions {
  filepath::Flavor flavor = filepath::kHostFlavor;
  // Directory levels a "**" stands for; 0 leaves "**" as it is.
  uint8_t glob_depth = 8;
  // daemonset_mode or docker_mode.
  bool container_mode = false;
  // Base of relative patterns (POSIX flavour); empty: the process's working
  // directory.
  std::string cwd;
};

// The options of the agent's record `cfg`, host flavour.
ResolveOptions ResolveOptionsOf(const common::Config& cfg);

// Resolves every pattern in order (see the file comment). The first failure
// fails the whole call with "resolve paths fail: <cause>"; no partial result.
kit::Result<std::vector<std::string>> ResolvePaths(const std::vector<std::string>& patterns, int input_type,
                                                   const ResolveOptions& opts);

// Expands the one "**" element of `pattern` into one pattern per depth from
// 0 to `depth` ("C:\app\**\*.log", 2 -> "C:\app\*.log", "C:\app\*\*.log",
// "C:\app\*\*\*.log"). Depth 0, or a pattern without "**", gives the pattern
// unchanged; a second "**" fails with `multiple ** in "<pattern>"`.
kit::Result<std::vector<std::string>> GlobPatterns(std::string_view pattern, uint8_t depth,
                                                   filepath::Flavor flavor = filepath::kHostFlavor);

// The "*" chains a "**" between `dir` and `suffix` expands to: "", "*",
// "*\*", ... up to `depth` elements. When both dir and suffix are empty the
// empty chain is left out, so that no pattern expands to nothing.
std::vector<std::string> Wildcards(uint8_t depth, std::string_view dir, std::string_view suffix,
                                   filepath::Flavor flavor = filepath::kHostFlavor);

// Windows flavour: "/C:/logs" -> "C:/logs" (a drive path written with a
// leading slash); anything else is returned unchanged.
std::string NormalizeHostPath(std::string_view path);

// Windows flavour: fails with `Windows collection requires an absolute local
// drive path: "<path>"` unless the path is absolute on a drive ("C:\...").
// Shares, device paths, rooted and drive-relative paths fail.
kit::Error ValidateHostPath(std::string_view path);

// Splits a pattern before its first wildcard ("*", "?", "[", "{") at the
// last separator ahead of it: "C:\logs\app*\x.log" -> ("C:\logs",
// "app*\x.log"); "C:\*.log" -> ("C:\", "*.log"); no wildcard -> (pattern,
// ""); no separator ahead of it -> ("", pattern). Only the flavour's own
// separator counts.
std::pair<std::string, std::string> ExtractNonWildcardPath(std::string_view pattern,
                                                           filepath::Flavor flavor = filepath::kHostFlavor);

// Resolves the links on the path of a found file on `fs`: on the whole file
// system, or, in a container mode, within the host root.
kit::Result<std::string> ResolveSymlink(std::string_view path, bool container_mode, const basissymlink::FS& fs);

}  // namespace util
