// Resolving symbolic links in paths.
//
// EvalSymlinks resolves every link along a path on the file system the path
// lives on (the host's own, or the one given) and returns the path in its
// long name form with an upper-case drive letter (Windows). FollowSymlinkInScope
// resolves a path as if `root` were the file system's root: links, also
// absolute ones and "..", never lead out of root. Containerised agents see
// the host's files under such a root.
//
// Every walk follows at most 255 links; one more fails with a "too many
// links in <path>" error, which is how link loops end. Elements that are not
// links cost nothing, so deep paths are not mistaken for loops.
//
// All functions are stateless and thread-safe; `fs` must outlive the call.
#pragma once

#include <string>
#include <string_view>

#include "basis/symlink/fs.h"
#include "kit/errors.h"
#include "kit/result.h"

namespace basissymlink {

// The number of links a walk follows before it gives up.
inline constexpr int kMaxLinks = 255;
// The cause of the "too many links in <path>" failure (a link loop); test
// for it with kit::Is.
inline const kit::Error& ErrTooManyLinks = kit::Sentinel("too many links");

// Resolves `path` within `root`: both have "/" turned into "\" (Windows), are
// made absolute against the working directory, then EvalSymlinksInScope.
kit::Result<std::string> FollowSymlinkInScope(std::string_view path, std::string_view root, const FS& fs);

// Resolves the absolute `path`, which must lie under the absolute `root`,
// treating root as the top of the file system. Elements that do not exist
// are kept as they are. The result lies under root.
kit::Result<std::string> EvalSymlinksInScope(std::string_view path, std::string_view root, const FS& fs);

// WalkSymlinks, then the short and the long name forms (Windows: the letter
// case stored on disk), a lower-case drive letter made upper-case, cleaned.
kit::Result<std::string> EvalSymlinks(std::string_view path, const FS& fs);

// Replaces every link along the path by its target. Every element must
// exist (a failure to examine one is returned). The result is cleaned.
kit::Result<std::string> WalkSymlinks(std::string_view path, const FS& fs);

// The short and long name forms of the path.
kit::Result<std::string> ToShort(std::string_view path, const FS& fs);
kit::Result<std::string> ToLong(std::string_view path, const FS& fs);

// Whether a link target replaces the whole path: absolute, or rooted ("\x"
// on Windows). Call it qualified: argument lookup also finds filepath::IsAbs.
bool IsAbs(filepath::Flavor flavor, std::string_view path);

}  // namespace basissymlink
