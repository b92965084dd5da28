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
// A malformed pattern fails with ErrBadPattern and looks at nothing.
//
// Stateless and safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "basis/osenv/env.h"
#include "kit/errors.h"

namespace loginput {

// "syntax error in pattern".
inline const kit::Error& ErrBadPattern = kit::Sentinel("syntax error in pattern");

// Whether the text holds a wildcard (and so needs a directory listing).
bool HasGlobMeta(std::string_view pattern);

// Appends every existing path that matches `pattern` to `out` (sorted by
// bytes among themselves); on ErrBadPattern `out` is unchanged.
kit::Error Glob(std::string_view pattern, std::vector<std::string>* out, osenv::Env& env = osenv::Default());

}  // namespace loginput
