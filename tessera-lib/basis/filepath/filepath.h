// Path text rules of both path flavours.
//
// The agent names files by path text, and collection rules written for
// Windows hosts (drive letters, backslashes, UNC shares, the "\\?\" long-path
// prefix) must be understood the same way on every build. This module holds
// the purely lexical rules of both flavours so that either can be exercised
// on any machine:
//
//   Flavor::kPosix    "/" separates; no volume names.
//   Flavor::kWindows  "\" separates and "/" counts as a separator too; a
//                     path may start with a volume name: a drive ("C:"), a
//                     UNC share ("\\server\share") or a device path
//                     ("\\?\C:", "\\.\pipe"). Results use "\" only.
//
// kHostFlavor is the flavour of the machine the agent is built for; code that
// works on real files passes it (or uses the Host* shorthands). Nothing here
// touches the file system except HostGetwd and HostAbs.
//
// All functions are pure and thread-safe.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "kit/result.h"

namespace filepath {

enum class Flavor { kPosix, kWindows };

#ifdef _WIN32
inline constexpr Flavor kHostFlavor = Flavor::kWindows;
#else
inline constexpr Flavor kHostFlavor = Flavor::kPosix;
#endif

// The separator results are written with: '/' or '\'.
char Separator(Flavor f);
// Whether c separates path elements ('/' in both flavours, '\' on Windows).
bool IsSeparator(Flavor f, char c);

// The leading volume name ("C:", "\\host\share", "\\?\C:"); empty on POSIX
// and for paths without one.
std::string_view VolumeName(Flavor f, std::string_view path);

// Whether the path is absolute: rooted after its volume name on Windows
// ("C:\x", "\\host\share\x"; "\x" and "C:x" are not), rooted on POSIX.
bool IsAbs(Flavor f, std::string_view path);

// The shortest path naming the same file by lexical processing alone:
// repeated separators become one, "." elements go, ".." elements remove the
// element before them where there is one (and go at the root), the trailing
// separator goes except at the root. An empty result is ".". On Windows all
// '/' become '\', and a relative result whose first element holds a ':' gets
// a leading ".\" so that it cannot turn into a drive path.
std::string Clean(Flavor f, std::string_view path);

// The non-empty parts joined by the separator and cleaned; "" when every part
// is empty.
std::string Join(Flavor f, std::initializer_list<std::string_view> parts);

// Splits after the last separator: the directory keeps its trailing
// separator (and the volume name), the file is the rest. Joining the two
// gives the path back.
std::pair<std::string, std::string> Split(Flavor f, std::string_view path);

// On Windows every '/' becomes '\'; on POSIX the path is returned unchanged.
std::string FromSlash(Flavor f, std::string_view path);

// Makes the path absolute against the working directory `cwd` (itself
// absolute) and cleans it. On Windows a rooted path without a drive takes the
// drive of `cwd`, and a drive-relative path ("D:x") is taken from the root of
// its drive unless `cwd` is on that drive.
std::string Abs(Flavor f, std::string_view path, std::string_view cwd);

// The process's working directory.
kit::Result<std::string> HostGetwd();
// Abs on the host, against the current working directory.
kit::Result<std::string> HostAbs(std::string_view path);

}  // namespace filepath
