// Whole-path glob matching for collection targets and the agent's path lists.
//
// PathMatch answers whether `name` as a whole matches `pattern` under the
// glob rules of a path flavour:
//   *       any run of characters except the separator
//   ?       one character except the separator
//   [...]   one character of a class: ranges "a-z", "^" first negates;
//           a class may match any character, separators included
//   \c      the character c literally (POSIX only; on Windows the backslash
//           is the separator and escapes nothing)
// Letters must agree in case. A malformed pattern (unclosed class, empty
// class, a class range starting with "-" or "]", a trailing escape) never
// matches.
//
// Characters are UTF-8 sequences: "?" and classes take one code point.
//
// Pure, allocation-free and thread-safe: the log input calls it for every
// discovered file against every published configuration.
#pragma once

#include <string_view>

#include "basis/filepath/filepath.h"

namespace model {

bool PathMatch(filepath::Flavor flavor, std::string_view pattern, std::string_view name);

// Whether the pattern is well formed under the flavour's rules.
bool ValidPathPattern(filepath::Flavor flavor, std::string_view pattern);

}  // namespace model
