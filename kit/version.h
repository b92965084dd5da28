// The version text that every program of the build prints and compares
// ("tessera-2.4.6"), and its part after the prefix ("2.4.6").
//
// VersionText is defined in version.cc alone, which holds nothing else: a
// program linked with an object of another definition (a test build that
// reports another version) takes that one instead of the library's, and
// every part of the program reports the same text.
#pragma once

#include <string_view>

namespace kit {

std::string_view VersionText();

// The version without its prefix: what follows the first '-'.
inline std::string_view VersionNumber() {
  std::string_view text = VersionText();
  size_t dash = text.find('-');
  return dash == std::string_view::npos ? text : text.substr(dash + 1);
}

}  // namespace kit
