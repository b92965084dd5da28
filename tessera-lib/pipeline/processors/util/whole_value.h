// Patterns that must match a whole value: the user's pattern wrapped in one
// more group and anchored at both ends, as the processors that take a value
// apart by a pattern compile it.
#pragma once

#include <string_view>

#include "kit/result.h"
#include "regex/regex.h"

namespace procutil {

// Compiles "^(<pattern>)$": group 1 is the whole match, the pattern's own
// groups follow it. The pattern is compiled on its own first, so a text
// such as "a)|(b", which balances the wrapper's parentheses and would no
// longer span the whole value, is refused with the engine's error.
kit::Result<regex::Regex> CompileWholeValue(std::string_view pattern);

}  // namespace procutil
