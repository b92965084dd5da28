// Expanding a path pattern into the files that exist: the scanner's walk of
// the file system.
//
// The pattern is matched one path element at a time (model::PathMatch):
// "*" is any run of characters but the separator (names starting with a dot
// included), "?" one such character, "[...]" a character class, "\c" the
// character c (POSIX). An element with wildcards is compared with the names
// its directory lists; an element without them is looked up directly. A
// directory that cannot be listed gives no names. The results are sorted by
// their bytes.
//
// The walk reads each directory once, opened through the Env
// (osenv::Directory), and hands every match over while that directory is
// open, so that the caller examines the entry relative to it instead of
// through its whole path.
//
//   GlobEach(pattern, [&](const GlobEntry& e) {
//     kit::Result<osenv::FileInfo> info = e.Lstat();
//     return true;                       // false ends the walk
//   }, env);
//
// A malformed pattern fails with ErrBadPattern and looks at nothing.
//
// Stateless and safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/osenv/env.h"
#include "kit/errors.h"
#include "kit/result.h"

namespace loginput {

// "syntax error in pattern".
inline const kit::Error& ErrBadPattern = kit::Sentinel("syntax error in pattern");

// Whether the text holds a wildcard (and so needs a directory listing).
bool HasGlobMeta(std::string_view pattern);

// One path the pattern matched, valid during the visit only.
struct GlobEntry {
  // The whole path.
  const std::string& Path;
  // Its name in its directory.
  std::string_view Name;
  // The directory's word on the entry's type, a link not followed (nullopt
  // when it did not say): a hint only, the entry itself is not examined.
  std::optional<osenv::FileType> Type;

  // The entry's own information (a link not followed): examined through
  // its open directory, or as the walk already found it for a pattern
  // without wildcards. Failures read as Env::Lstat of the whole path.
  kit::Result<osenv::FileInfo> Lstat() const;

  // Set by the walk for Lstat: the open directory holding the entry, or
  // the information already taken.
  osenv::Directory* Dir = nullptr;
  const osenv::FileInfo* Info = nullptr;
};

// What a walk read, for a caller that wants to know later whether any of
// it changed: every directory it listed, or for a pattern without
// wildcards the directory of the path. Complete is false when the walk met
// a directory it could not list, or a path without wildcards that does not
// exist: what makes them appear may change no directory it read.
struct GlobReads {
  std::vector<std::string> Dirs;
  bool Complete = true;
};

// Calls `visit` for every existing path that matches `pattern`, in byte
// order, until it returns false; with `reads`, also says what it read.
kit::Error GlobEach(std::string_view pattern, const std::function<bool(const GlobEntry&)>& visit, osenv::Env& env,
                    GlobReads* reads = nullptr);

// Appends every existing path that matches `pattern` to `out` (sorted by
// bytes among themselves); on ErrBadPattern `out` is unchanged.
kit::Error Glob(std::string_view pattern, std::vector<std::string>* out, osenv::Env& env);

}  // namespace loginput
