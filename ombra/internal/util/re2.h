// RE2, the pattern engine of rule files, as the detection library runs it:
// default options (UTF-8, leftmost-first, Perl classes, `.` not matching a
// line feed, `^` and `$` at the text's ends), errors returned rather than
// logged. A span is matched as a text of its own, so `^`, `$` and `\b` see
// only the span. Compiled patterns are immutable and safe from any thread.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/result.h"

namespace ombrautil {

using RE2Ptr = std::shared_ptr<const re2::RE2>;

// Compiles a pattern; a refused one gives "regexp.Compile(): <RE2's reason>".
kit::Result<RE2Ptr> CompileRE2(const std::string& pattern);

// Where a match starts and ends, in bytes from the start of the text.
struct MatchSpan {
  size_t start = 0;
  size_t end = 0;
};

// The leftmost-first match of `re` in `text`; nullopt when there is none.
std::optional<MatchSpan> FindRE2(const re2::RE2& re, std::string_view text);

}  // namespace ombrautil
