// The library's version text: the switch -version and the line in front
// of the usage text of the library's flag set.
#pragma once

#include <string_view>

namespace buildinfo {

// The version text fixed at build time (empty in this agent).
inline constexpr std::string_view kVersion = "";

// Registers -version and wraps the flag set's usage printer. The first call
// wins.
void Init();

}  // namespace buildinfo
