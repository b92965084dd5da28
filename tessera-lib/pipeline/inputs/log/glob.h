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
// The walk reads each directory once through an open descriptor, and hands
// every match over while that descriptor is open, so that the caller can
// examine the entry relative to it (fstatat) instead of through its whole
// path. It works on the host's file system itself.
//
//   GlobEach(pattern, [&](const GlobEntry& e) {
//     struct stat st;
//     ::fstatat(e.DirFd, e.Name, &st, AT_SYMLINK_NOFOLLOW);
//     return true;                       // false ends the walk
//   });
//
// A malformed pattern fails with ErrBadPattern and looks at nothing.
//
// Stateless and safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/errors.h"

namespace loginput {

// "syntax error in pattern".
inline const kit::Error& ErrBadPattern = kit::Sentinel("syntax error in pattern");

// Whether the text holds a wildcard (and so needs a directory listing).
bool HasGlobMeta(std::string_view pattern);

// One path the pattern matched, valid during the visit only.
struct GlobEntry {
  // The whole path.
  const std::string& Path;
  // The open directory holding it and its name there; AT_FDCWD and the
  // whole path for a pattern without wildcards.
  int DirFd;
  const char* Name;
  // The directory's word on the entry's type (a DT_ value; DT_UNKNOWN when
  // it did not say): a hint only, the entry itself is not examined.
  unsigned char Type;
};

// Calls `visit` for every existing path that matches `pattern`, in byte
// order, until it returns false.
kit::Error GlobEach(std::string_view pattern, const std::function<bool(const GlobEntry&)>& visit);

// Appends every existing path that matches `pattern` to `out` (sorted by
// bytes among themselves); on ErrBadPattern `out` is unchanged.
kit::Error Glob(std::string_view pattern, std::vector<std::string>* out);

}  // namespace loginput
