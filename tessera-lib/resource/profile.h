// The profiles the resource monitor writes when the agent stays above its
// limits, and the one routine that puts a profile file in place.
#pragma once

#include <string>
#include <string_view>

#include "kit/result.h"
#include "platform/osenv/env.h"

namespace resource {

// The C library's own report of its heap: arenas, free lists and totals
// (malloc_info's XML text).
kit::Result<std::string> HeapProfile();

// Puts a file holding `content` at `path` (mode 0644) in one step, through
// basisfile::WriteFileAtomic: readers see the whole new file or the
// previous one, also after a crash. Errors read "create <path>: <cause>";
// on error the previous file, if any, is left as it was.
kit::Error ReplaceFile(osenv::Env& env, const std::string& path, std::string_view content);

}  // namespace resource
